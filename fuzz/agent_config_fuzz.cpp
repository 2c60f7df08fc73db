// The agent's configuration blocks: whatever a controller sends, in any
// length, a Parse function refuses it, keeps the previous configuration or
// takes one within the agent's limits; nothing is read outside the content
// (each input lives in a buffer of exactly its length), a refused or kept
// content changes nothing, and a taken configuration survives its own
// encoding unchanged.
//
// Input: a selector byte (message, log or timer configuration, or a kind),
// then the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/agent_protocol.h"
#include "lyr.h"

namespace {

using lyr::agent::LogTestConfig;
using lyr::agent::MsgTestConfig;
using lyr::agent::ParseResult;
using lyr::agent::TimerTestConfig;

void Require(bool held) {
    if (!held) std::abort();
}

// A configuration that no parse makes (every limit broken), to see that a
// refused or kept content leaves the caller's untouched.
template <typename Config>
Config Sentinel() {
    Config c;
    std::memset(static_cast<void*>(&c), 0xA5, sizeof c);
    return c;
}

template <typename Config>
bool SameBytes(const Config& a, const Config& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool SameMsg(const MsgTestConfig& a, const MsgTestConfig& b) {
    return a.dstId == b.dstId && a.aliasLen == b.aliasLen && std::memcmp(a.alias, b.alias, sizeof a.alias) == 0 &&
           a.start == b.start && a.peerIp == b.peerIp && a.peerPort == b.peerPort && a.method == b.method &&
           a.bursts == b.bursts && a.interval == b.interval && a.perBurst == b.perBurst && a.minLen == b.minLen &&
           a.maxLen == b.maxLen && a.checkLen == b.checkLen && a.checkContent == b.checkContent &&
           a.initLen == b.initLen;
}

bool SameLog(const LogTestConfig& a, const LogTestConfig& b) {
    return a.output == b.output && a.fileCount == b.fileCount && a.fileSizeKB == b.fileSizeKB && a.scope == b.scope &&
           a.count == b.count && a.threshold == b.threshold && a.level == b.level && a.unused == b.unused;
}

bool SameTimer(const TimerTestConfig& a, const TimerTestConfig& b) {
    return a.count == b.count && a.mode == b.mode && a.interval == b.interval && a.year == b.year &&
           a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

// What the length alone decides for the log and timer blocks.
ParseResult ByLength(size_t len) {
    if (len == 0) return ParseResult::kKeep;
    return len < lyr::agent::kConfigPrefix + lyr::agent::kLogConfigFieldsLen ? ParseResult::kRefused
                                                                             : ParseResult::kTaken;
}

void CheckMsg(const uint8_t* content, size_t len) {
    MsgTestConfig c = Sentinel<MsgTestConfig>();
    const MsgTestConfig before = c;
    ParseResult r = lyr::agent::ParseMsgConfig(content, len, &c);
    bool fits = len == lyr::agent::kConfigPrefix + lyr::agent::kMsgConfigLen &&
                content[lyr::agent::kConfigPrefix + 4] <= LYR_AGENT_MAX_ALIAS_LEN;
    if (r != ParseResult::kTaken) {
        Require(r == ParseResult::kRefused && !fits && SameBytes(c, before));
        return;
    }
    Require(fits);
    Require(c.aliasLen <= LYR_AGENT_MAX_ALIAS_LEN && c.bursts <= LYR_AGENT_MAX_BURSTS);
    Require(c.initLen <= LYR_AGENT_MAX_DATA_LEN && c.minLen <= LYR_AGENT_MAX_DATA_LEN &&
            c.maxLen <= LYR_AGENT_MAX_DATA_LEN);
    uint8_t again[lyr::agent::kConfigPrefix + lyr::agent::kMsgConfigLen];
    lyr::agent::EncodeMsgConfig(c, again);
    MsgTestConfig d;
    Require(lyr::agent::ParseMsgConfig(again, sizeof again, &d) == ParseResult::kTaken && SameMsg(c, d));
}

void CheckLog(const uint8_t* content, size_t len) {
    LogTestConfig c = Sentinel<LogTestConfig>();
    const LogTestConfig before = c;
    ParseResult r = lyr::agent::ParseLogConfig(len == 0 ? nullptr : content, len, &c);
    Require(r == ByLength(len));
    if (r != ParseResult::kTaken) {
        Require(SameBytes(c, before));
        return;
    }
    Require(c.count <= LYR_AGENT_MAX_LOG_TEXTS);
    auto again = std::make_unique<uint8_t[]>(lyr::agent::kConfigPrefix + lyr::agent::kLogConfigLen);
    lyr::agent::EncodeLogConfig(c, again.get());
    LogTestConfig d;
    Require(lyr::agent::ParseLogConfig(again.get(), lyr::agent::kConfigPrefix + lyr::agent::kLogConfigLen, &d) ==
                ParseResult::kTaken &&
            SameLog(c, d));
}

void CheckTimer(const uint8_t* content, size_t len) {
    TimerTestConfig c = Sentinel<TimerTestConfig>();
    const TimerTestConfig before = c;
    ParseResult r = lyr::agent::ParseTimerConfig(len == 0 ? nullptr : content, len, &c);
    Require(r == ByLength(len));
    if (r != ParseResult::kTaken) {
        Require(SameBytes(c, before));
        return;
    }
    Require(c.count <= LYR_AGENT_MAX_TIMERS && c.interval <= LYR_AGENT_MAX_INTERVAL_MS);
    if (c.mode != 0)
        Require(c.year == 0 && c.month == 0 && c.day == 0 && c.hour == 0 && c.minute == 0 && c.second == 0);
    uint8_t again[lyr::agent::kConfigPrefix + lyr::agent::kTimerConfigLen];
    lyr::agent::EncodeTimerConfig(c, again);
    TimerTestConfig d;
    Require(lyr::agent::ParseTimerConfig(again, sizeof again, &d) == ParseResult::kTaken && SameTimer(c, d));
    // Mode 2's rounds keep the task's waits bounded whatever was asked.
    uint32_t rounds = lyr::agent::Mode2Rounds(c.count, c.interval);
    uint32_t wait = c.interval / 2;
    Require(rounds <= c.count && (c.count == 0 || rounds >= 1));
    if (wait != 0 && rounds > 1) Require(uint64_t{rounds} * wait <= LYR_AGENT_MAX_TASK_WAIT_MS);
}

void CheckKind(const uint8_t* content, size_t len) {
    uint32_t kind = 0xA5A5A5A5u;
    bool ok = lyr::agent::ParseKind(len == 0 ? nullptr : content, len, &kind);
    Require(ok == (len >= lyr::agent::kKindLen));
    if (ok)
        Require(kind == lyr::GetBe32(content, 0));
    else
        Require(kind == 0xA5A5A5A5u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t len = size - 1;
    // A buffer of exactly the content's length: a read past it is a fault.
    auto content = std::make_unique<uint8_t[]>(len == 0 ? 1 : len);
    std::memcpy(content.get(), data + 1, len);
    switch (data[0] % 4) {
    case 0:
        CheckMsg(content.get(), len);
        break;
    case 1:
        CheckLog(content.get(), len);
        break;
    case 2:
        CheckTimer(content.get(), len);
        break;
    default:
        CheckKind(content.get(), len);
        break;
    }
    return 0;
}
