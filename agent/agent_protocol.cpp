// agent_protocol.cpp: reading and writing the agent's blocks by offset.
#include "agent/agent_protocol.h"

#include <algorithm>
#include <cstring>

namespace lyr::agent {

namespace {

// Offsets inside MsgTestConfig.
constexpr size_t kMcDstId = 0, kMcAliasLen = 4, kMcAlias = 5, kMcStart = 28, kMcPeerIp = 32, kMcPeerPort = 36,
                 kMcMethod = 38, kMcBursts = 40, kMcInterval = 44, kMcPerBurst = 46, kMcMinLen = 48, kMcMaxLen = 50,
                 kMcCheckLen = 52, kMcCheckContent = 56, kMcInitLen = 60;
// Offsets inside LogTestConfig.
constexpr size_t kLcOutput = 0, kLcFiles = 1, kLcSize = 4, kLcScope = 8, kLcCount = 12, kLcThreshold = 16,
                 kLcLevel = 17, kLcUnused = 20;
// Offsets inside TimerTestConfig.
constexpr size_t kTcCount = 0, kTcMode = 4, kTcInterval = 8, kTcYear = 12, kTcMonth = 14, kTcDay = 16, kTcHour = 18,
                 kTcMinute = 20, kTcSecond = 22;

// Keeps lengths from the wire within the agent's data buffer; values up to the limit pass
// unchanged.
uint16_t ClampLen(uint16_t v) { return v > LYR_AGENT_MAX_DATA_LEN ? static_cast<uint16_t>(LYR_AGENT_MAX_DATA_LEN) : v; }

}  // namespace

// Content longer than a kind is accepted and its remainder ignored. On false, outKind is not
// written.
bool ParseKind(const void* content, size_t len, uint32_t* outKind) {
    if (content == nullptr || len < kKindLen) return false;
    *outKind = GetBe32(static_cast<const uint8_t*>(content), 0);
    return true;
}

ParseResult ParseMsgConfig(const void* content, size_t len, MsgTestConfig* out) {
    // The size must match exactly, unlike the log and timer blocks, which may be longer than what
    // is read.
    if (content == nullptr || len != kConfigPrefix + kMsgConfigLen) return ParseResult::kRefused;
    const uint8_t* b = static_cast<const uint8_t*>(content) + kConfigPrefix;
    // Refused, not clamped, because a shortened alias would name a different instance.
    if (b[kMcAliasLen] > LYR_AGENT_MAX_ALIAS_LEN) return ParseResult::kRefused;
    // Filled completely before it is copied to the caller, so a refusal leaves *out untouched.
    MsgTestConfig c;
    c.dstId = GetBe32(b, kMcDstId);
    c.aliasLen = b[kMcAliasLen];
    std::memcpy(c.alias, b + kMcAlias, kAliasField);
    c.start = GetBe32(b, kMcStart);
    std::memcpy(&c.peerIp, b + kMcPeerIp, 4);  // stays in network byte order
    c.peerPort = GetBe16(b, kMcPeerPort);
    c.method = b[kMcMethod];
    // Limits how long one configuration can keep the sender busy; larger counts are cut, not
    // refused.
    c.bursts = std::min<uint32_t>(GetBe32(b, kMcBursts), LYR_AGENT_MAX_BURSTS);
    c.interval = GetBe16(b, kMcInterval);
    c.perBurst = GetBe16(b, kMcPerBurst);
    c.minLen = ClampLen(GetBe16(b, kMcMinLen));
    c.maxLen = ClampLen(GetBe16(b, kMcMaxLen));
    c.checkLen = GetBe32(b, kMcCheckLen);
    c.checkContent = GetBe32(b, kMcCheckContent);
    c.initLen = ClampLen(GetBe16(b, kMcInitLen));
    *out = c;
    return ParseResult::kTaken;
}

// Has three outcomes. Empty content means keep: *out is not written, so a caller that passes in
// its current settings runs with them again. Content too short for the fields is refused, and
// anything longer is taken, with the surplus ignored.
ParseResult ParseLogConfig(const void* content, size_t len, LogTestConfig* out) {
    if (content == nullptr || len == 0) return ParseResult::kKeep;
    if (len < kConfigPrefix + kLogConfigFieldsLen) return ParseResult::kRefused;
    const uint8_t* b = static_cast<const uint8_t*>(content) + kConfigPrefix;
    LogTestConfig c;
    c.output = b[kLcOutput];
    c.fileCount = b[kLcFiles];
    c.fileSizeKB = GetBe32(b, kLcSize);
    c.scope = b[kLcScope];
    // The texts are logged in a single loop, so this bound also limits how long the instance's
    // task is occupied.
    c.count = std::min<uint32_t>(GetBe32(b, kLcCount), LYR_AGENT_MAX_LOG_TEXTS);
    c.threshold = b[kLcThreshold];
    c.level = b[kLcLevel];
    c.unused = GetBe32(b, kLcUnused);
    *out = c;
    return ParseResult::kTaken;
}

// Treats empty and short content as ParseLogConfig does.
ParseResult ParseTimerConfig(const void* content, size_t len, TimerTestConfig* out) {
    if (content == nullptr || len == 0) return ParseResult::kKeep;
    if (len < kConfigPrefix + kTimerConfigLen) return ParseResult::kRefused;
    const uint8_t* b = static_cast<const uint8_t*>(content) + kConfigPrefix;
    TimerTestConfig c;
    c.count = std::min<uint32_t>(GetBe32(b, kTcCount), LYR_AGENT_MAX_TIMERS);
    c.mode = b[kTcMode];
    c.interval = std::min<uint32_t>(GetBe32(b, kTcInterval), LYR_AGENT_MAX_INTERVAL_MS);
    // The date fields are read for mode 0 alone; in other modes they keep their defaults, whatever
    // the block holds.
    if (c.mode == 0) {
        c.year = GetBe16(b, kTcYear);
        c.month = GetBe16(b, kTcMonth);
        c.day = GetBe16(b, kTcDay);
        c.hour = GetBe16(b, kTcHour);
        c.minute = GetBe16(b, kTcMinute);
        c.second = GetBe16(b, kTcSecond);
    }
    *out = c;
    return ParseResult::kTaken;
}

// Cuts the number of rounds so that their waits of half an interval add up to no more than the
// task's limit. If that limit were 1000 ms, an interval of 100 would wait 50 per round and allow
// 20 rounds.
uint32_t Mode2Rounds(uint32_t count, uint32_t interval) {
    uint32_t wait = interval / 2;
    // An interval of 0 or 1 halves to 0; returning here avoids dividing by it.
    if (count == 0 || wait == 0) return count;
    uint32_t most = LYR_AGENT_MAX_TASK_WAIT_MS / wait;
    // At least one round remains, even when a single wait is longer than the limit.
    return std::max<uint32_t>(1, std::min(count, most));
}

void EncodeSelectReply(uint32_t id, const char* alias, uint8_t aliasLen, uint8_t* out) {
    // Clears the bytes behind a short alias, so the reply has a fixed size and no leftovers.
    std::memset(out, 0, kSelectReplyLen);
    PutBe32(out, 0, id);
    // Bounds the copy below to the alias field; the length byte reports the bounded value.
    uint8_t n = std::min<uint8_t>(aliasLen, kAliasField);
    out[4] = n;
    if (alias != nullptr) std::memcpy(out + 5, alias, n);
}

void EncodeTimerReply(uint32_t count, uint32_t elapsedMs, uint8_t* out) {
    PutBe32(out, 0, count);
    PutBe32(out, 4, elapsedMs);
}

void EncodeMsgResult(const MsgTestResult& r, uint8_t* out) {
    // This order is the wire order, and DecodeMsgResult must list the same fields in the same
    // order. The static_assert notices a changed number of fields, not a swapped pair.
    const uint32_t fields[] = {r.bursts,   r.sent,      r.sentOk,        r.timeouts,      r.bytesSent, r.sendMs,
                               r.received, r.lenErrors, r.contentErrors, r.bytesReceived, r.receiveMs};
    static_assert(sizeof(fields) == kMsgResultLen);
    // Eleven fields of 4 bytes land at offsets 0 to 40.
    for (size_t i = 0; i < 11; ++i) PutBe32(out, 4 * i, fields[i]);
}

void EncodeLogReply(uint32_t logged, uint8_t* out) {
    PutBe32(out, 0, logged);
    // The second word is a constant 1 and does not depend on the test.
    PutBe32(out, 4, 1);
}

// The buffer must hold the prefix and the whole block. Values are written as given, since limits
// are applied when the block is parsed.
void EncodeMsgConfig(const MsgTestConfig& c, uint8_t* out) {
    // Zeroes the prefix and the gaps between fields, which no line below writes.
    std::memset(out, 0, kConfigPrefix + kMsgConfigLen);
    uint8_t* b = out + kConfigPrefix;
    PutBe32(b, kMcDstId, c.dstId);
    b[kMcAliasLen] = c.aliasLen;
    // Copies the whole field whatever aliasLen says; the length byte tells the reader how much of
    // it counts.
    std::memcpy(b + kMcAlias, c.alias, kAliasField);
    PutBe32(b, kMcStart, c.start);
    // Copied as raw bytes because peerIp is already in network byte order; PutBe32 would swap it
    // on a little-endian machine.
    std::memcpy(b + kMcPeerIp, &c.peerIp, 4);
    PutBe16(b, kMcPeerPort, c.peerPort);
    b[kMcMethod] = c.method;
    PutBe32(b, kMcBursts, c.bursts);
    PutBe16(b, kMcInterval, c.interval);
    PutBe16(b, kMcPerBurst, c.perBurst);
    PutBe16(b, kMcMinLen, c.minLen);
    PutBe16(b, kMcMaxLen, c.maxLen);
    PutBe32(b, kMcCheckLen, c.checkLen);
    PutBe32(b, kMcCheckContent, c.checkContent);
    PutBe16(b, kMcInitLen, c.initLen);
}

void EncodeLogConfig(const LogTestConfig& c, uint8_t* out) {
    std::memset(out, 0, kConfigPrefix + kLogConfigLen);
    uint8_t* b = out + kConfigPrefix;
    b[kLcOutput] = c.output;
    b[kLcFiles] = c.fileCount;
    PutBe32(b, kLcSize, c.fileSizeKB);
    b[kLcScope] = c.scope;
    PutBe32(b, kLcCount, c.count);
    b[kLcThreshold] = c.threshold;
    b[kLcLevel] = c.level;
    PutBe32(b, kLcUnused, c.unused);
}

// Writes the date in every mode, though ParseTimerConfig takes it up only for mode 0.
void EncodeTimerConfig(const TimerTestConfig& c, uint8_t* out) {
    std::memset(out, 0, kConfigPrefix + kTimerConfigLen);
    uint8_t* b = out + kConfigPrefix;
    PutBe32(b, kTcCount, c.count);
    b[kTcMode] = c.mode;
    PutBe32(b, kTcInterval, c.interval);
    PutBe16(b, kTcYear, c.year);
    PutBe16(b, kTcMonth, c.month);
    PutBe16(b, kTcDay, c.day);
    PutBe16(b, kTcHour, c.hour);
    PutBe16(b, kTcMinute, c.minute);
    PutBe16(b, kTcSecond, c.second);
}

void EncodeKind(uint32_t kind, uint8_t* out) { PutBe32(out, 0, kind); }

// The alias buffer needs room for kAliasField bytes. No terminator is added, so aliasLen decides
// how much of it is valid.
void DecodeSelectReply(const uint8_t* in, uint32_t* id, uint8_t* aliasLen, char* alias20) {
    *id = GetBe32(in, 0);
    *aliasLen = in[4];
    std::memcpy(alias20, in + 5, kAliasField);
}

MsgTestResult DecodeMsgResult(const uint8_t* in) {
    MsgTestResult r;
    // Pointers in the order EncodeMsgResult writes the values, so one loop can fill the struct.
    uint32_t* fields[] = {&r.bursts,   &r.sent,      &r.sentOk,        &r.timeouts,      &r.bytesSent, &r.sendMs,
                          &r.received, &r.lenErrors, &r.contentErrors, &r.bytesReceived, &r.receiveMs};
    for (size_t i = 0; i < 11; ++i) *fields[i] = GetBe32(in, 4 * i);
    return r;
}

}  // namespace lyr::agent
