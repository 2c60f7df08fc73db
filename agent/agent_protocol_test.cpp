// agent_protocol_test.cpp: taking the agent's configurations from contents
// of every length, and the byte layout of its blocks and replies.
#include "agent/agent_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace lyr::agent {
namespace {

// Builds a whole 68-byte configuration content, so a field at block offset n sits at index n + 4
// of the vector.
std::vector<uint8_t> MsgContent(const MsgTestConfig& c) {
    std::vector<uint8_t> v(kConfigPrefix + kMsgConfigLen);
    EncodeMsgConfig(c, v.data());
    return v;
}

TEST(AgentProtocol, MsgConfigFieldsSitAtTheirOffsetsInNetworkOrder) {
    MsgTestConfig c;
    c.dstId = LYR_MAKE_ID(120, 3);
    // The length 9 counts the eight characters of the alias and its NUL, which the copy below
    // takes along.
    c.aliasLen = 9;
    std::memcpy(c.alias, "svrInst3", 9);
    c.start = 1;
    c.peerIp = 0x0100007f;  // 127.0.0.1 in network order on this host
    c.peerPort = 6001;
    c.method = 5;
    c.bursts = 2;
    c.interval = 100;
    c.perBurst = 3;
    c.minLen = 10;
    c.maxLen = 11;
    c.checkLen = 1;
    c.checkContent = 1;
    c.initLen = 11;
    std::vector<uint8_t> v = MsgContent(c);
    // Skips the four-byte prefix, so the indexes below are offsets within the block itself.
    const uint8_t* b = v.data() + 4;
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{0, 120, 0, 3, 9, 's'}));
    // 6001 is 0x1771, so offset 36 holds 0x17 and offset 37 holds 0x71.
    EXPECT_EQ(b[36], 6001 >> 8);
    EXPECT_EQ(b[37], 6001 & 0xff);
    // The address is already in network order in the structure and must be copied as it stands. A
    // swap on a little-endian host would give 1, 0, 0, 127.
    EXPECT_EQ(std::vector<uint8_t>(b + 32, b + 36), (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(b[38], 5);
    EXPECT_EQ(GetBe16(b, 60), 11);

    MsgTestConfig back;
    ASSERT_EQ(ParseMsgConfig(v.data(), v.size(), &back), ParseResult::kTaken);
    EXPECT_EQ(back.dstId, c.dstId);
    EXPECT_EQ(back.aliasLen, 9);
    // The string comparison works only because the NUL was counted in the alias length; the alias
    // field itself has no terminator of its own.
    EXPECT_STREQ(back.alias, "svrInst3");
    EXPECT_EQ(back.peerIp, c.peerIp);
    EXPECT_EQ(back.peerPort, 6001);
    EXPECT_EQ(back.bursts, 2u);
    EXPECT_EQ(back.interval, 100);
    EXPECT_EQ(back.perBurst, 3);
    EXPECT_EQ(back.minLen, 10);
    EXPECT_EQ(back.maxLen, 11);
    EXPECT_EQ(back.initLen, 11);
}

TEST(AgentProtocol, MsgConfigOfAnyOtherLengthIsRefused) {
    MsgTestConfig keep;
    keep.bursts = 77;
    std::vector<uint8_t> full = MsgContent(MsgTestConfig{});
    // 67 and 69 lie on either side of the one accepted length, and 2028 is a whole log-test
    // content. Length 0 is refused here, while the log and timer parsers answer kKeep to it.
    for (size_t len : {size_t{0}, size_t{4}, size_t{67}, size_t{69}, size_t{2028}}) {
        std::vector<uint8_t> v(len, 0xff);
        // The content starts with valid bytes, so that its length is the only ground for refusal.
        if (len > 0) std::memcpy(v.data(), full.data(), std::min(len, full.size()));
        MsgTestConfig out = keep;
        EXPECT_EQ(ParseMsgConfig(v.data(), v.size(), &out), ParseResult::kRefused) << len;
        // The marker 77 shows that a refusal leaves the caller's configuration untouched.
        EXPECT_EQ(out.bursts, 77u) << len;
    }
    MsgTestConfig out;
    // A null pointer is refused even when the stated length is the right one.
    EXPECT_EQ(ParseMsgConfig(nullptr, 68, &out), ParseResult::kRefused);
}

TEST(AgentProtocol, HostileMsgConfigIsClampedOrRefused) {
    // Every byte 0xff: alias length 255 must be refused, not copied.
    std::vector<uint8_t> v(68, 0xff);
    MsgTestConfig out;
    EXPECT_EQ(ParseMsgConfig(v.data(), v.size(), &out), ParseResult::kRefused);

    struct Case {
        uint8_t aliasLen;
        // An alias of 20 bytes fills its field exactly, leaving no room for a NUL; 21 is the first
        // length that would run past it.
        ParseResult expect;
    } cases[] = {{0, ParseResult::kTaken}, {20, ParseResult::kTaken}, {21, ParseResult::kRefused}};
    for (const Case& c : cases) {
        // Index 8 is the prefix of 4 plus block offset 4, where the alias length follows the
        // four-byte id.
        v[4 + 4] = c.aliasLen;
        EXPECT_EQ(ParseMsgConfig(v.data(), v.size(), &out), c.expect) << int(c.aliasLen);
    }
    v[4 + 4] = 20;
    ASSERT_EQ(ParseMsgConfig(v.data(), v.size(), &out), ParseResult::kTaken);
    EXPECT_EQ(out.minLen, LYR_AGENT_MAX_DATA_LEN);
    EXPECT_EQ(out.maxLen, LYR_AGENT_MAX_DATA_LEN);
    EXPECT_EQ(out.initLen, LYR_AGENT_MAX_DATA_LEN);
    EXPECT_EQ(out.bursts, uint32_t{LYR_AGENT_MAX_BURSTS});
    EXPECT_EQ(out.interval, 0xffff);  // 16 bits: bounded by its width

    // Lengths at the edge pass unchanged.
    MsgTestConfig edge;
    // The limit is 32768: that value and 32767 pass, and 32769 comes back as 32768. A minimum
    // above the maximum is accepted too, so users of the pair cannot count on their order.
    edge.minLen = 32768;
    edge.maxLen = 32767;
    edge.initLen = 32769;
    std::vector<uint8_t> e = MsgContent(edge);
    ASSERT_EQ(ParseMsgConfig(e.data(), e.size(), &out), ParseResult::kTaken);
    EXPECT_EQ(out.minLen, 32768);
    EXPECT_EQ(out.maxLen, 32767);
    EXPECT_EQ(out.initLen, 32768);
}

TEST(AgentProtocol, KindNeedsFourBytes) {
    // The first four bytes are 8 in network order, the message-test kind. The fifth shows that
    // bytes after the kind do not disturb it.
    const uint8_t bytes[] = {0, 0, 0, 8, 0xaa};
    uint32_t kind = 99;
    EXPECT_FALSE(ParseKind(bytes, 0, &kind));
    EXPECT_FALSE(ParseKind(bytes, 3, &kind));
    EXPECT_FALSE(ParseKind(nullptr, 4, &kind));
    // None of the three failed calls may have written to the output.
    EXPECT_EQ(kind, 99u);
    EXPECT_TRUE(ParseKind(bytes, 4, &kind));
    EXPECT_EQ(kind, uint32_t{AGT_KIND_MSG});
    EXPECT_TRUE(ParseKind(bytes, 5, &kind));
}

TEST(AgentProtocol, LogConfigByLength) {
    LogTestConfig c;
    c.output = 1;
    c.fileCount = 3;
    c.fileSizeKB = 100;
    c.scope = 1;
    c.count = 12;
    c.threshold = 5;
    c.level = 6;
    std::vector<uint8_t> full(kConfigPrefix + kLogConfigLen);
    EncodeLogConfig(c, full.data());

    struct Case {
        size_t len;
        // 28 is the prefix of 4 plus the 24 bytes that hold the fields, and 2028 is the prefix
        // plus the whole block of 2024. Longer contents are taken as well, unlike those of the
        // message test.
        ParseResult expect;
    } cases[] = {{0, ParseResult::kKeep},    {1, ParseResult::kRefused}, {27, ParseResult::kRefused},
                 {28, ParseResult::kTaken},  {100, ParseResult::kTaken}, {2028, ParseResult::kTaken},
                 {4000, ParseResult::kTaken}};
    for (const Case& k : cases) {
        std::vector<uint8_t> v(k.len, 0);
        if (k.len > 0) std::memcpy(v.data(), full.data(), std::min(k.len, full.size()));
        LogTestConfig out;
        // The marker 4242 must survive both kKeep and kRefused, so a caller can go on using its
        // earlier configuration after either.
        out.count = 4242;
        EXPECT_EQ(ParseLogConfig(v.data(), v.size(), &out), k.expect) << k.len;
        if (k.expect == ParseResult::kTaken) {
            EXPECT_EQ(out.output, 1);
            EXPECT_EQ(out.fileCount, 3);
            EXPECT_EQ(out.fileSizeKB, 100u);
            EXPECT_EQ(out.scope, 1);
            EXPECT_EQ(out.count, 12u);
            EXPECT_EQ(out.threshold, 5);
            EXPECT_EQ(out.level, 6);
        } else {
            EXPECT_EQ(out.count, 4242u) << k.len;
        }
    }
    // The shortest accepted length with every field at its maximum: the log parser limits the
    // count and does not refuse the content for its values.
    std::vector<uint8_t> hostile(28, 0xff);
    LogTestConfig out;
    ASSERT_EQ(ParseLogConfig(hostile.data(), hostile.size(), &out), ParseResult::kTaken);
    EXPECT_EQ(out.count, uint32_t{LYR_AGENT_MAX_LOG_TEXTS});
}

TEST(AgentProtocol, TimerConfigByLengthAndLimits) {
    TimerTestConfig c;
    c.count = 3;
    c.mode = 0;
    c.interval = 100;
    c.year = 2026;
    c.month = 12;
    c.day = 22;
    c.hour = 10;
    c.minute = 30;
    c.second = 5;
    std::vector<uint8_t> v(28);
    EncodeTimerConfig(c, v.data());
    TimerTestConfig out;
    // The pointer is valid here, so it is the length 0 alone that means "keep the previous
    // configuration".
    EXPECT_EQ(ParseTimerConfig(v.data(), 0, &out), ParseResult::kKeep);
    EXPECT_EQ(ParseTimerConfig(v.data(), 27, &out), ParseResult::kRefused);
    // A content of the prefix alone is not an empty one: it is refused, not kept.
    EXPECT_EQ(ParseTimerConfig(v.data(), 4, &out), ParseResult::kRefused);
    ASSERT_EQ(ParseTimerConfig(v.data(), 28, &out), ParseResult::kTaken);
    EXPECT_EQ(out.count, 3u);
    EXPECT_EQ(out.interval, 100u);
    EXPECT_EQ(out.year, 2026);
    EXPECT_EQ(out.second, 5);

    // The date is read in mode 0 only.
    v[4 + 4] = 1;
    ASSERT_EQ(ParseTimerConfig(v.data(), 28, &out), ParseResult::kTaken);
    // The same object held 2026 after the previous parse, so 0 shows that the date is reset in
    // other modes and no stale date stays behind.
    EXPECT_EQ(out.year, 0);

    // The mode byte is 255 here and the content is still taken. An unknown mode has to be handled
    // by the user of the configuration, as the default branch of AgentInst::TimerConfig does.
    std::vector<uint8_t> hostile(28, 0xff);
    ASSERT_EQ(ParseTimerConfig(hostile.data(), hostile.size(), &out), ParseResult::kTaken);
    EXPECT_EQ(out.count, uint32_t{LYR_AGENT_MAX_TIMERS});
    EXPECT_EQ(out.interval, uint32_t{LYR_AGENT_MAX_INTERVAL_MS});
}

TEST(AgentProtocol, Mode2WaitsStayWithinTheirBudget) {
    struct Case {
        uint32_t count, interval, rounds;
    } cases[] = {{0, 100, 0}, {5, 100, 5},     {1000, 100, 200}, {1000, 60000, 1},
                 {7, 0, 7},   {1000, 1, 1000}, {3, 20000, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(Mode2Rounds(c.count, c.interval), c.rounds) << c.count << " " << c.interval;
        // The extra half interval on the right allows for the one round that runs even when it
        // exceeds the budget alone. The product is taken in 64 bits so that it cannot wrap and
        // pass by accident.
        EXPECT_LE(uint64_t{Mode2Rounds(c.count, c.interval)} * (c.interval / 2),
                  uint64_t{LYR_AGENT_MAX_TASK_WAIT_MS} + c.interval / 2);
    }
}

TEST(AgentProtocol, RepliesHaveTheirFixedLayout) {
    uint8_t sel[kSelectReplyLen];
    // The filler makes any byte the encoder leaves unwritten show up in the comparison, including
    // the zeros after the alias.
    std::memset(sel, 0xee, sizeof(sel));
    EncodeSelectReply(LYR_MAKE_ID(120, 3), "svrInst3", 9, sel);
    const uint8_t expect[kSelectReplyLen] = {0, 120, 0, 3, 9, 's', 'v', 'r', 'I', 'n', 's', 't', '3', 0};
    EXPECT_EQ(std::memcmp(sel, expect, sizeof(sel)), 0);
    uint32_t id = 0;
    uint8_t len = 0;
    char alias[kAliasField];
    DecodeSelectReply(sel, &id, &len, alias);
    EXPECT_EQ(id, LYR_MAKE_ID(120, 3));
    EXPECT_EQ(len, 9);
    EXPECT_STREQ(alias, "svrInst3");

    MsgTestResult r;
    r.bursts = 1;
    r.sent = 2;
    // Four different bytes reveal a wrong byte order, and as the last of eleven counters this one
    // must fill offsets 40 to 43.
    r.receiveMs = 0x01020304;
    uint8_t res[kMsgResultLen];
    EncodeMsgResult(r, res);
    EXPECT_EQ(res[3], 1);
    EXPECT_EQ(res[7], 2);
    EXPECT_EQ(std::vector<uint8_t>(res + 40, res + 44), (std::vector<uint8_t>{1, 2, 3, 4}));
    MsgTestResult back = DecodeMsgResult(res);
    EXPECT_EQ(back.sent, 2u);
    EXPECT_EQ(back.receiveMs, 0x01020304u);

    uint8_t log[kLogReplyLen];
    EncodeLogReply(1, log);
    EXPECT_EQ(std::vector<uint8_t>(log, log + 8), (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace lyr::agent
