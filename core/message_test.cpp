/*
 * Pins down the record rules the posting paths rely on: header byte order, the single-block
 * layout, the content limit, empty content and the application id range. Most of the record tests
 * build through RecordBuild and inspect the pointers, while the receive test fills a block by hand
 * as a decoder would. Records obtained here are owned by the test and go back through LyrFreeMem.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/message.h"
#include "core/message_testutil.h"
#include "core/platform_global.h"

namespace lyr {
namespace {

using test::SampleHeader;

TEST(WireHeader, HtonThenNtohRestoresTheHeader) {
    CMessage m = SampleHeader();
    CMessage copy = m;
    MsgHton(&copy);
    // LYR_MAKE_ID(1, 2) is 0x00010002, so the bytes in memory must read 00 01 00 02 whatever the
    // host's own order.
    uint32_t dstidOnWire;
    std::memcpy(&dstidOnWire, &copy.dstid, 4);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&dstidOnWire);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2], 0x00);
    EXPECT_EQ(b[3], 0x02);
    MsgNtoh(&copy);
    // Compares the whole struct, so the address slots and aliaslen must also come through both
    // swaps unchanged.
    EXPECT_EQ(0, std::memcmp(&copy, &m, sizeof m));
}

TEST(RecordBuild, AcceptsUpTo32768ContentBytes) {
    // One byte over the limit, so the refused length below still describes real memory.
    std::vector<char> body(LYR_MAX_MSG_LEN + 1, 'x');
    RecordFields f;
    f.content = body.data();
    f.length = LYR_MAX_MSG_LEN;
    CMessage* m = RecordBuild(f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->length, LYR_MAX_MSG_LEN);
    EXPECT_EQ(m->content, reinterpret_cast<char*>(m + 1));
    EXPECT_EQ(m->content[LYR_MAX_MSG_LEN - 1], 'x');
    LyrFreeMem(m);
    f.length = LYR_MAX_MSG_LEN + 1;
    EXPECT_EQ(RecordBuild(f), nullptr);
}

TEST(RecordBuild, LaysOutContentThenAliasInOneBlock) {
    RecordFields f;
    f.dstid = LYR_MAKE_ID(7, CInstance::BY_ALIAS);
    f.event = 300;
    f.content = "hello";
    f.length = 5;
    f.srcid = 9;
    f.alias = "abc";
    f.aliaslen = 3;
    CMessage* m = RecordBuild(f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->content, m->length), "hello");
    EXPECT_EQ(m->alias, m->content + 5);
    EXPECT_EQ(std::string(m->alias, m->aliaslen), "abc");
    // The sender's fields do not cover these; they are zero because RecordAlloc clears the header.
    EXPECT_EQ(m->ackbuf, nullptr);
    EXPECT_EQ(m->acklen, 0);
    EXPECT_EQ(m->reserved, 0);
    LyrFreeMem(m);
}

TEST(RecordBuild, EmptyContentHasNoContentPointer) {
    // Either a zero length or a null pointer is enough to drop the content: {nullptr, 12} must end
    // with length 0, not 12.
    struct Case {
        const void* content;
        uint32_t length;
    } cases[] = {{"data", 0}, {nullptr, 12}, {nullptr, 0}};
    for (const Case& c : cases) {
        RecordFields f;
        f.content = c.content;
        f.length = c.length;
        CMessage* m = RecordBuild(f);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->content, nullptr);
        EXPECT_EQ(m->length, 0);
        LyrFreeMem(m);
    }
}

TEST(RecordFinishReceived, StampsTheConnectionsNodeAndPointsIntoTheBlock) {
    CMessage h = SampleHeader();
    h.length = 4;
    h.aliaslen = 2;
    // The 4 and 2 match the lengths set in the header, which RecordFinishReceived uses to place
    // the alias.
    CMessage* m = static_cast<CMessage*>(LyrAllocMem(RecordBlockSize(4, 2)));
    ASSERT_NE(m, nullptr);
    *m = h;  // a decoded header still carries the sender's address slots
    // Four content bytes and two alias bytes follow the header directly, with no terminator
    // between or after them.
    std::memcpy(m + 1, "bodyAZ", 6);
    RecordFinishReceived(m, 9);
    EXPECT_EQ(m->srcnode, 9u);
    EXPECT_EQ(m->dstnode, 0u);
    EXPECT_EQ(std::string(m->content, 4), "body");
    EXPECT_EQ(std::string(m->alias, 2), "AZ");
    EXPECT_EQ(m->ackbuf, nullptr);
    EXPECT_EQ(m->acklen, 0);
    LyrFreeMem(m);
}

TEST(AppId, OnlyApplications1To512AreIds) {
    // The upper 16 bits are the application number: 0x0000ffff is 0 and 0x02010000 is 513, both
    // just outside, while 0x0200ffff is still 512.
    struct Case {
        uint32_t id;
        bool app;
    } cases[] = {{0x0000ffff, false}, {0x00010000, true}, {0x0200ffff, true}, {0x02010000, false}, {0xffffffff, false}};
    for (const Case& c : cases) EXPECT_EQ(IsAppId(c.id), c.app) << std::hex << c.id;
    EXPECT_EQ(LyrGetLocalID(), 0u);
}

}  // namespace
}  // namespace lyr
