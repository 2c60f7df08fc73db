// ctl_ping.cpp: lyrctl ping: the node manager's ping (LYR_NETSTATEST),
// sent as a synchronous call so that its answer times the round trip.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/ctl_commands.h"
#include "tools/ctl_host.h"

namespace lyr::tools {

// Measures round trips to the node manager of each given host and prints statistics in the style
// of ping. RunPing checks the operands and options first, then handles the hosts in turn, and
// PingOne connects, sends the numbered calls and disconnects. Only answered calls enter the times.
// A host counts as reached with a single answer, and the exit code is 0 when each host gave one.
const std::vector<OptSpec> kPingOptions = {{"--count", true}, {"--interval", true}, {"--timeout", true}};

namespace {

constexpr uint32_t kNodeManagerId = LYR_MAKE_ID(122, 1);

// Pings one host; true when it answered at least once.
bool PingOne(const Endpoint& ep, uint64_t count, uint64_t interval, uint64_t timeout) {
    CtlHost host(ep, "host", static_cast<uint16_t>(timeout));
    if (!host.Connect()) return false;
    std::printf("PING %s (node manager, event %d)\n", ep.text.c_str(), LYR_NETSTATEST);
    uint32_t answered = 0;
    double minMs = 0, maxMs = 0, sumMs = 0;
    for (uint64_t seq = 1; seq <= count; ++seq) {
        auto t0 = std::chrono::steady_clock::now();
        uint8_t reply[64];
        uint16_t len = 0;
        int rc = host.Call(kNodeManagerId, LYR_NETSTATEST, nullptr, 0, reply, sizeof(reply), &len,
                           static_cast<uint16_t>(timeout));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (rc == LYR_OK) {
            ++answered;
            minMs = answered == 1 ? ms : std::min(minMs, ms);
            maxMs = std::max(maxMs, ms);
            sumMs += ms;
            std::printf("answer from %s: seq=%llu time=%.3f ms\n", ep.text.c_str(),
                        static_cast<unsigned long long>(seq), ms);
        } else if (rc == LYR_FAIL) {
            std::printf("%s: cannot send seq=%llu (connection lost)\n", ep.text.c_str(),
                        static_cast<unsigned long long>(seq));
            break;
        } else {
            std::printf("no answer from %s: seq=%llu\n", ep.text.c_str(), static_cast<unsigned long long>(seq));
        }
        std::fflush(stdout);
        if (seq < count) PauseMs(static_cast<uint32_t>(interval));
    }
    host.Disconnect();
    uint64_t lost = count - answered;
    std::printf("--- %s ping statistics ---\n%llu sent, %u answered, %llu%% lost\n", ep.text.c_str(),
                static_cast<unsigned long long>(count), answered, static_cast<unsigned long long>(lost * 100 / count));
    if (answered > 0) std::printf("round trip min/avg/max = %.3f/%.3f/%.3f ms\n", minMs, sumMs / answered, maxMs);
    // A lyr node's node manager always answers; a port where something else
    // listens takes the connection and never does.
    if (answered == 0)
        std::printf("%s: not a lyr node, or one that has stopped (it took the connection, answered no ping)\n",
                    ep.text.c_str());
    std::fflush(stdout);
    return answered > 0;
}

}  // namespace

int RunPing(const CtlArgs& a) {
    if (a.operands().empty()) {
        std::fprintf(stderr, "lyrctl ping: at least one HOST:PORT is needed\n");
        return 2;
    }
    std::vector<Endpoint> targets;
    std::string err;
    for (const std::string& text : a.operands()) {
        Endpoint ep;
        if (!ParseEndpoint(text, &ep, &err)) {
            std::fprintf(stderr, "lyrctl: ping %s: %s\n", text.c_str(), err.c_str());
            return 2;
        }
        targets.push_back(ep);
    }
    uint64_t count, interval, timeout;
    if (!a.Number("--count", 1, 100000, 4, &count, &err) || !a.Number("--interval", 0, 60000, 1000, &interval, &err) ||
        !a.Number("--timeout", 100, 60000, 2000, &timeout, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    // Each host in turn, one node at a time: any number of hosts fits the
    // controller's small node table.
    bool all = true;
    // PingOne comes first in the expression, so a host that failed earlier does not keep the later
    // ones from being pinged.
    for (const Endpoint& ep : targets) all = PingOne(ep, count, interval, timeout) && all;
    return all ? 0 : 1;
}

}  // namespace lyr::tools
