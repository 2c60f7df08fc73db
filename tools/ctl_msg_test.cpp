// ctl_msg_test.cpp: lyrctl msg: a message test between two hosts' agents.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/ctl_commands.h"
#include "tools/ctl_host.h"

namespace lyr::tools {

using agent::MsgTestConfig;
using agent::MsgTestResult;

// Runs a message test between two agents and judges it from their counters. The options become one
// parameter set, both agents are selected, the receiver is configured, and the sender's
// configuration then starts the traffic. The controller carries none of that traffic: it polls
// both sides until the counters agree or stand still for the time-out. Either way the last
// counters are printed as a table and compared, and the faults found decide the exit code.
const std::vector<OptSpec> kMsgOptions = {{"--sender", true},      {"--receiver", true},      {"--method", true},
                                          {"--bursts", true},      {"--per-burst", true},     {"--interval", true},
                                          {"--min-len", true},     {"--max-len", true},       {"--check", false},
                                          {"--sender-inst", true}, {"--receiver-inst", true}, {"--timeout", true}};

namespace {

// The application halves of the two instance ids: the receiver is addressed under 120 and the
// sender under 121. The instance halves come from the options, so both ends can live on one host.
constexpr uint16_t kServerApp = 120;
constexpr uint16_t kClientApp = 121;
constexpr uint32_t kPollMs = 200;

// Filled by ReadParams, which checks the ranges before it narrows the numbers to these field
// widths.
struct MsgParams {
    Endpoint sender, receiver;
    uint8_t method;
    uint32_t bursts;
    uint16_t perBurst, interval, minLen, maxLen;
    bool check;
    uint16_t senderInst, receiverInst;
    uint32_t timeoutMs;
};

// Stops at the first bad option, with err holding that one message. Nothing has been sent yet, so
// the caller can return 2 without any cleanup.
bool ReadParams(const CtlArgs& a, MsgParams* p, std::string* err) {
    if (!a.Has("--sender") || !a.Has("--receiver")) {
        *err = "lyrctl msg: --sender HOST:PORT and --receiver HOST:PORT are needed";
        return false;
    }
    std::string why;
    if (!ParseEndpoint(a.Text("--sender", ""), &p->sender, &why)) {
        *err = "lyrctl: --sender: " + why;
        return false;
    }
    if (!ParseEndpoint(a.Text("--receiver", ""), &p->receiver, &why)) {
        *err = "lyrctl: --receiver: " + why;
        return false;
    }
    // The numbers are read as 64-bit values in the order of the calls below, and the same indexes
    // are used again for the checks and the casts.
    uint64_t v[9];
    if (!a.Number("--method", 0, 7, 0, &v[0], err) || !a.Number("--bursts", 1, LYR_AGENT_MAX_BURSTS, 10, &v[1], err) ||
        !a.Number("--per-burst", 1, 65535, 50, &v[2], err) || !a.Number("--interval", 0, 65535, 100, &v[3], err) ||
        !a.Number("--min-len", 0, LYR_AGENT_MAX_DATA_LEN, 64, &v[4], err) ||
        !a.Number("--max-len", 0, LYR_AGENT_MAX_DATA_LEN, 1024, &v[5], err) ||
        !a.Number("--sender-inst", 1, 10, 1, &v[6], err) || !a.Number("--receiver-inst", 1, 10, 1, &v[7], err) ||
        !a.Number("--timeout", 100, 60000, 10000, &v[8], err))
        return false;
    // Equal lengths are fine and give messages of one size. The defaults take part too: --max-len
    // 32 alone fails, because --min-len is then still 64.
    if (v[4] > v[5]) {
        *err = "lyrctl: --min-len: larger than --max-len";
        return false;
    }
    p->method = static_cast<uint8_t>(v[0]);
    p->bursts = static_cast<uint32_t>(v[1]);
    p->perBurst = static_cast<uint16_t>(v[2]);
    p->interval = static_cast<uint16_t>(v[3]);
    p->minLen = static_cast<uint16_t>(v[4]);
    p->maxLen = static_cast<uint16_t>(v[5]);
    p->senderInst = static_cast<uint16_t>(v[6]);
    p->receiverInst = static_cast<uint16_t>(v[7]);
    p->timeoutMs = static_cast<uint32_t>(v[8]);
    p->check = a.Has("--check");
    return true;
}

// A side that has no measured time gets a rate of 0 instead of a division by zero. 500 messages in
// 250 ms give 2000 per second.
double PerSecond(double amount, uint32_t ms) { return ms == 0 ? 0.0 : amount * 1000.0 / ms; }

void PrintTable(const MsgTestResult& s, const MsgTestResult& r, const std::string& sName, const std::string& rName) {
    std::printf("\n%-26s %20s %20s\n", "", sName.c_str(), rName.c_str());
    // The receiver sends no bursts of its own: it echoes what it receives,
    // and its agent keeps no send counters for the echoes.
    struct Row {
        const char* label;
        uint32_t a, b;
        bool bothSides;
    } rows[] = {{"bursts", s.bursts, r.bursts, false},
                {"messages sent", s.sent, r.sent, false},
                {"sent successfully", s.sentOk, r.sentOk, false},
                {"send time-outs", s.timeouts, r.timeouts, false},
                {"bytes sent", s.bytesSent, r.bytesSent, false},
                {"send time (ms)", s.sendMs, r.sendMs, false},
                {"messages echoed", 0, r.received, false},
                {"messages received", s.received, r.received, true},
                {"length errors", s.lenErrors, r.lenErrors, true},
                {"content errors", s.contentErrors, r.contentErrors, true},
                {"bytes received", s.bytesReceived, r.bytesReceived, true},
                {"receive time (ms)", s.receiveMs, r.receiveMs, true}};
    for (const Row& row : rows) {
        bool echoRow = std::strcmp(row.label, "messages echoed") == 0;
        if (row.bothSides)
            std::printf("%-26s %20" PRIu32 " %20" PRIu32 "\n", row.label, row.a, row.b);
        else if (echoRow)
            std::printf("%-26s %20s %20" PRIu32 "\n", row.label, "-", row.b);
        else
            std::printf("%-26s %20" PRIu32 " %20s\n", row.label, row.a, "-");
    }
    std::printf("%-26s %20.0f %20s\n", "messages/s sent", PerSecond(s.sentOk, s.sendMs), "-");
    std::printf("%-26s %20.0f %20.0f\n", "messages/s received", PerSecond(s.received, s.receiveMs),
                PerSecond(r.received, r.receiveMs));
    std::printf("%-26s %20.2f %20s\n", "MB/s sent", PerSecond(s.bytesSent, s.sendMs) / 1e6, "-");
    std::printf("%-26s %20.2f %20.2f\n", "MB/s received", PerSecond(s.bytesReceived, s.receiveMs) / 1e6,
                PerSecond(r.bytesReceived, r.receiveMs) / 1e6);
}

// Every fault the two sides' counters show, one line each.
std::vector<std::string> Faults(const MsgParams& p, const MsgTestResult& s, const MsgTestResult& r) {
    std::vector<std::string> f;
    uint64_t expected = uint64_t{p.bursts} * p.perBurst;
    if (s.sent != expected)
        f.push_back("the sender sent " + std::to_string(s.sent) + " of " + std::to_string(expected));
    if (s.sentOk != s.sent) f.push_back(std::to_string(s.sent - s.sentOk) + " sends failed");
    if (s.timeouts != 0) f.push_back(std::to_string(s.timeouts) + " sends timed out");
    uint32_t dropped = 0;
    if (r.received < s.sentOk) dropped += s.sentOk - r.received;
    if (s.received < r.received) dropped += r.received - s.received;
    if (r.received != s.sentOk)
        f.push_back("the receiver got " + std::to_string(r.received) + " of " + std::to_string(s.sentOk));
    if (s.received != s.sentOk)
        f.push_back("the sender got " + std::to_string(s.received) + " echoes of " + std::to_string(s.sentOk));
    if (dropped != 0) f.push_back(std::to_string(dropped) + " messages dropped (to the receiver or echoed back)");
    // Each side expects every next length in turn, so a dropped message
    // makes the message after it count as a length error.
    uint32_t lenErrors = s.lenErrors + r.lenErrors;
    if (lenErrors != 0 && dropped != 0)
        f.push_back(std::to_string(lenErrors) + " messages out of length order after the drops");
    else if (lenErrors != 0)
        f.push_back(std::to_string(lenErrors) + " length errors");
    if (s.contentErrors + r.contentErrors != 0)
        f.push_back(std::to_string(s.contentErrors + r.contentErrors) + " content errors");
    return f;
}

// True once the bursts are out and both the messages and their echoes have caught up with the
// successful sends. Failed sends do not hold it up. The comparisons use >= so that a surplus ends
// the polling as well; Faults then reports it, because it tests for inequality.
bool Finished(const MsgParams& p, const MsgTestResult& s, const MsgTestResult& r) {
    return s.bursts >= p.bursts && s.received >= s.sentOk && r.received >= s.sentOk;
}

}  // namespace

int RunMsgTest(const CtlArgs& args) {
    MsgParams p{};
    std::string err;
    if (!ReadParams(args, &p, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    // Fits 16 bits, since ReadParams limits the time-out to 60000. The same value bounds each
    // answer here and the time without progress in the polling loop.
    uint16_t answerMs = static_cast<uint16_t>(p.timeoutMs);
    CtlHost rx(p.receiver, "receiver", answerMs);
    CtlHost tx(p.sender, "sender", answerMs);
    if (!rx.Connect()) return 1;
    // When both roles name one endpoint, the sender uses the receiver's node instead of opening a
    // second one. The number is copied, so the receiver has to be connected before this.
    if (tx.SameEndpoint(rx)) {
        tx.ShareNode(rx);
    } else if (!tx.Connect()) {
        return 1;
    }
    uint32_t rxId = LYR_MAKE_ID(kServerApp, p.receiverInst);
    uint32_t txId = LYR_MAKE_ID(kClientApp, p.senderInst);
    std::string rxAlias, txAlias;
    if (!rx.Select(rxId, agent::AGT_KIND_MSG, &rxAlias) || !tx.Select(txId, agent::AGT_KIND_MSG, &txAlias)) return 1;

    MsgTestConfig c;
    c.dstId = rxId;
    // Counts the terminator that Select dropped, so an alias "echo" gives 5; the copy below
    // includes that byte.
    c.aliasLen = static_cast<uint8_t>(rxAlias.size() + 1);
    std::memcpy(c.alias, rxAlias.c_str(), rxAlias.size() + 1);
    c.minLen = p.minLen;
    c.maxLen = p.maxLen;
    c.checkLen = p.check ? 1 : 0;
    c.checkContent = p.check ? 1 : 0;
    uint8_t content[agent::kConfigPrefix + agent::kMsgConfigLen];
    // The receiver gets its configuration with start 0 and is served first, so it is posted before
    // the sender's start goes out.
    c.start = 0;
    agent::EncodeMsgConfig(c, content);
    if (!rx.Configure(rxId, content, sizeof(content))) return 1;
    // The same structure is reused for the sender: destination id, alias, lengths and check flags
    // stay as they were for the receiver. The peer address is the one resolved on this machine and
    // is passed on unchanged.
    c.start = 1;
    c.peerIp = p.receiver.ip;
    c.peerPort = p.receiver.port;
    c.method = p.method;
    c.bursts = p.bursts;
    c.interval = p.interval;
    c.perBurst = p.perBurst;
    c.initLen = p.maxLen;  // the receiver's copy covers every length it checks
    agent::EncodeMsgConfig(c, content);
    if (!tx.Configure(txId, content, sizeof(content))) return 1;

    std::printf(
        "lyrctl: message test: %s (%s) -> %s (%s), method %u, %u bursts of %u, %u ms apart, "
        "lengths %u-%u%s\n",
        p.sender.text.c_str(), txAlias.c_str(), p.receiver.text.c_str(), rxAlias.c_str(), p.method, p.bursts,
        p.perBurst, p.interval, p.minLen, p.maxLen, p.check ? ", checked" : "");
    std::fflush(stdout);

    uint8_t buf[agent::kMsgResultLen];
    MsgTestResult s, r;
    uint64_t lastChange = NowMs();
    for (;;) {
        // The two sides are asked one after the other, so the snapshots are not of the same
        // moment, and the receiver's can be ahead of the sender's while traffic runs.
        if (!tx.Query(txId, agent::AGT_KIND_MSG, buf, sizeof(buf))) return 1;
        MsgTestResult s2 = agent::DecodeMsgResult(buf);
        if (!rx.Query(rxId, agent::AGT_KIND_MSG, buf, sizeof(buf))) return 1;
        MsgTestResult r2 = agent::DecodeMsgResult(buf);
        // A change in either side's counters restarts the clock. The time-out therefore limits
        // standstill and not the length of the test: with 10000 ms a run of several minutes goes
        // on as long as something moves.
        if (std::memcmp(&s, &s2, sizeof(s)) != 0 || std::memcmp(&r, &r2, sizeof(r)) != 0) lastChange = NowMs();
        s = s2;
        r = r2;
        Progress("bursts " + std::to_string(s.bursts) + "/" + std::to_string(p.bursts) + ", sent " +
                 std::to_string(s.sentOk) + ", received " + std::to_string(r.received) + ", echoed " +
                 std::to_string(s.received));
        if (Finished(p, s, r)) break;
        // Giving up only leaves the loop. The table and the fault list still follow, so the last
        // counters show which side fell short.
        if (NowMs() - lastChange > p.timeoutMs) {
            ProgressDone();
            std::fprintf(stderr, "lyrctl: no progress for %u ms, giving up\n", p.timeoutMs);
            break;
        }
        PauseMs(kPollMs);
    }
    ProgressDone();
    PrintTable(s, r, "sender", "receiver");
    std::vector<std::string> faults = Faults(p, s, r);
    // The verdict rests on the counters alone, not on how the loop ended.
    if (faults.empty()) {
        std::printf("lyrctl: message test passed: %u messages each way, none lost%s\n", s.sentOk,
                    p.check ? ", lengths and contents checked" : "");
        return 0;
    }
    for (const std::string& f : faults) std::printf("lyrctl: FAILED: %s\n", f.c_str());
    return 1;
}

}  // namespace lyr::tools
