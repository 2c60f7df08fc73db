// MsgDump2Buf's layout, and the event descriptions it shows.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/event_desc.h"
#include "lyr.h"

namespace lyr {
namespace {

// Returns the n bytes MsgDump2Buf reports and checks that a NUL follows them. The buffer is filled
// with '#' and is 16 bytes longer than a positive bufLen, so a missing NUL shows up. A result of 0
// gives an empty string.
std::string Dump(const CMessage& m, int bufLen = MAX_LOG_MSG_LEN) {
    std::vector<char> buf(static_cast<size_t>(bufLen > 0 ? bufLen : 1) + 16, '#');
    int n = MsgDump2Buf(buf.data(), bufLen, &m);
    if (n == 0) return "";
    EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    return std::string(buf.data(), static_cast<size_t>(n));
}

// The dump without its first line, which carries the growing Seq.
std::string AfterSeq(const std::string& dump) { return dump.substr(dump.find('\n') + 1); }

// The message points into content, so the string must outlive it and not be changed meanwhile. An
// empty string gives a null content pointer, the dump's no-content case.
CMessage Message(std::string& content, uint16_t event = 7000) {
    CMessage m{};
    m.dstnode = 2;
    m.dstid = LYR_MAKE_ID(5, 9);
    m.srcnode = 0;
    m.srcid = LYR_MAKE_ID(7, 1);
    m.event = event;
    m.length = static_cast<uint16_t>(content.size());
    m.content = content.empty() ? nullptr : content.data();
    return m;
}

size_t Count(const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
}

// The blank runs are three per missing byte: 14 * 3 = 42 after two bytes, 15 * 3 = 45 after one,
// 12 * 3 = 36 after four. A full last row ends in three line feeds, a short one in two. A space
// shows as a dot, as do 7F, 00 and FF.
TEST(MsgDump, LayoutOfHeadingAndRows) {
    std::string rowOf16 = "0123456789abcdef";
    struct Case {
        const char* name;
        std::string content;
        std::string body;  // everything after the "source:" line
    } cases[] = {
        {"no content", "", "\n"},
        {"two bytes", "AB", "   0h: 41 42 " + std::string(42, ' ') + ";   AB\n\n"},
        {"one full row", rowOf16, "   0h: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 ;   0123456789abcdef\n\n\n"},
        {"a row and one byte", rowOf16 + " ",
         "   0h: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 ;   0123456789abcdef\n"
         "  10h: 20 " +
             std::string(45, ' ') + ";   .\n\n"},
        {"unprintable bytes", std::string("~\x7f\x00\xff", 4),
         "   0h: 7E 7F 00 FF " + std::string(36, ' ') + ";   ~...\n\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMessage m = Message(c.content);
        std::string d = Dump(m);
        EXPECT_EQ(AfterSeq(d), "event: (null) eventid=7000 length=" + std::to_string(c.content.size()) +
                                   "\nsource: Node=0 App=7 Ins=1\n" + c.body);
        EXPECT_NE(d.find(" dst: Node=2 App=5 Ins=9\n"), std::string::npos) << d;
    }
}

// The counter is shared by every dump in the process, so only the difference is fixed, not the
// numbers.
TEST(MsgDump, SeqGrowsByOnePerDump) {
    std::string none;
    CMessage m = Message(none);
    std::string a = Dump(m), b = Dump(m);
    int sa = std::stoi(a.substr(a.find("Seq=") + 4)), sb = std::stoi(b.substr(b.find("Seq=") + 4));
    EXPECT_EQ(sb, sa + 1);
}

TEST(MsgDump, AliasIsShownInHex) {
    std::string none;
    CMessage m = Message(none);
    char alias[] = {'a', 'b'};
    m.alias = alias;
    m.aliaslen = 2;
    std::string d = Dump(m);
    EXPECT_NE(d.find(" dst: Node=2 App=5 InstAlias=0x6162\n"), std::string::npos) << d;
}

// With the switch off, 500 bytes are cut to 160, which is 10 rows. With it on they fit under 1136:
// 31 full rows and one of 4 bytes, starting at 31 * 16 = 496 = 1f0h.
TEST(MsgDump, ContentLimitFollowsTheSwitch) {
    std::string content(500, 'q');
    CMessage m = Message(content);
    LyrMsgDumpSet(0);
    std::string shortDump = Dump(m);
    EXPECT_EQ(Count(shortDump, "h: "), 10u);
    EXPECT_EQ(shortDump.substr(shortDump.size() - 4), "q\n\n\n");  // a full last row, then the empty line
    EXPECT_EQ(LyrMsgDumpSet(1), 1u);
    std::string longDump = Dump(m);
    EXPECT_EQ(Count(longDump, "h: "), 32u);
    EXPECT_NE(longDump.find(" 1f0h: 71 71 71 71 " + std::string(36, ' ') + ";   qqqq\n\n"), std::string::npos);
    // The switch is process-wide; left on, it would lengthen dumps in later tests.
    LyrMsgDumpSet(0);
}

// A 40-byte buffer holds 39 characters and the NUL. A length of 6000 is accepted and 6001 refused,
// so the limit is inclusive.
TEST(MsgDump, BufferLengthsAreHonoured) {
    std::string content(300, 'z');
    CMessage m = Message(content);
    char small[40];
    EXPECT_EQ(MsgDump2Buf(small, 0, &m), 0);
    EXPECT_EQ(MsgDump2Buf(small, -5, &m), 0);
    int n = MsgDump2Buf(small, sizeof small, &m);
    EXPECT_EQ(n, 39);
    EXPECT_EQ(small[39], '\0');
    std::vector<char> big(6001);
    EXPECT_GT(MsgDump2Buf(big.data(), 6000, &m), 0);
    EXPECT_EQ(MsgDump2Buf(big.data(), 6001, &m), 0);
}

// The content gives 71 rows of 76 bytes, 5396 in all; the 510 alias digits and the description
// take the text past 6000. It must stop at 5999 characters and the NUL, and the '#' at index 6000
// shows that the byte after the given length is untouched.
TEST(MsgDump, LongestDumpIsCutAtTheBuffer) {
    std::string content(2000, 'w');
    CMessage m = Message(content, 7001);
    std::string desc(3000, 'D');
    char alias[255];
    std::memset(alias, 'x', sizeof alias);
    m.alias = alias;
    m.aliaslen = 255;
    StoreEventDesc(desc.c_str(), 7001);
    LyrMsgDumpSet(1);
    std::vector<char> buf(6000 + 64, '#');
    EXPECT_EQ(MsgDump2Buf(buf.data(), 6000, &m), 5999);
    EXPECT_EQ(buf[5999], '\0');
    EXPECT_EQ(buf[6000], '#');
    LyrMsgDumpSet(0);
    DescRegistryClose();
}

// A description added before LyrInit is not kept, and after LyrQuit neither added nor built-in
// ones are found. The old pointer in first is therefore read before LyrQuit.
TEST(EventDesc, DescriptionsWithThePlatform) {
    LyrAddEventDesc("before", 7002);
    EXPECT_EQ(LyrEventDesc(7002), nullptr);
    ASSERT_EQ(LyrInit(0, 0, nullptr, 4, 4), 1);
    EXPECT_STREQ(LyrEventDesc(LYR_QUIT), "LYR_QUIT");
    EXPECT_STREQ(LyrEventDesc(LYR_APPCONN_ACK), "LYR_APPCONN_ACK");
    EXPECT_EQ(LyrEventDesc(65535), nullptr);
    LyrAddEventDesc("first", 7002);
    const char* first = LyrEventDesc(7002);
    LyrAddEventDesc("second", 7002);
    EXPECT_STREQ(LyrEventDesc(7002), "second");
    // A replaced text stays readable until shutdown.
    EXPECT_STREQ(first, "first");
    std::string none;
    CMessage m = Message(none, LYR_QUIT);
    EXPECT_NE(Dump(m).find("event: LYR_QUIT eventid=288 length=0\n"), std::string::npos);
    LyrQuit();
    EXPECT_EQ(LyrEventDesc(7002), nullptr);
    EXPECT_EQ(LyrEventDesc(LYR_QUIT), nullptr);
}

}  // namespace
}  // namespace lyr
