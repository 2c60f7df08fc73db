/*
 * Pins down the 39-byte wire header and the one-block record layout by byte-exact comparison and
 * round trips. The header tests start from one sample header whose address fields hold made-up
 * pointers, encode it, and mostly decode it into memory filled with junk, so that a field the
 * decoder forgets shows up. The record tests get blocks from RecordBuild or LyrAllocMem, look at
 * the pointers and lengths inside them, and give them back with LyrFreeMem. A last test covers the
 * range of application ids.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/message.h"
#include "core/platform_global.h"

namespace lyr {
namespace {

// The multi-byte numbers set here are distinct and change when their bytes are reversed, so a
// field at a wrong offset or in the wrong order alters the encoded image.
CMessage SampleHeader() {
    CMessage m{};
    m.srcnode = 0x11223344;
    m.dstnode = 0x55667788;
    m.dstid = LYR_MAKE_ID(1, 2);
    m.srcid = 0xa1b2c3d4;
    m.type = MSGT_CALL_SEND;
    m.event = 0x0102;
    m.length = 0x0304;
    m.acklen = 0x0506;
    m.aliaslen = 0xfe;
    // Address fields that must never reach the wire.
    m.content = reinterpret_cast<char*>(0xdeadbeefcafe);
    m.ackbuf = reinterpret_cast<char*>(0x123456789a);
    m.alias = reinterpret_cast<char*>(0x42);
    return m;
}

TEST(WireHeader, EncodesEveryFieldAtItsOffsetInNetworkOrder) {
    CMessage m = SampleHeader();
    uint8_t wire[LYR_WIRE_HEADER_LEN];
    // The fill makes the zeros in the address slots and `reserved` prove that the encoder writes
    // them; in an untouched buffer they could be there by chance.
    std::memset(wire, 0xaa, sizeof wire);
    WireHeaderEncode(m, wire);
    const uint8_t expected[LYR_WIRE_HEADER_LEN] = {
        0x11, 0x22, 0x33, 0x44,  // srcnode
        0x55, 0x66, 0x77, 0x88,  // dstnode
        0x00, 0x01, 0x00, 0x02,  // dstid: application 1, instance 2
        0xa1, 0xb2, 0xc3, 0xd4,  // srcid
        0x00, 0x03,              // type
        0x01, 0x02,              // event
        0x03, 0x04,              // length
        0,    0,    0,    0,     // content slot
        0,    0,    0,    0,     // ackbuf slot
        0x05, 0x06,              // acklen
        0,    0,                 // reserved
        0,    0,    0,    0,     // alias slot
        0xfe,                    // aliaslen
    };
    EXPECT_EQ(0, std::memcmp(wire, expected, sizeof wire));
}

TEST(WireHeader, DecodeReversesEncodeAndNeverReadsAddressSlots) {
    CMessage m = SampleHeader();
    uint8_t wire[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(m, wire);
    // Whatever a peer puts into the slots stays out of the record.
    std::memset(wire + 22, 0x5a, 8);
    // Bytes 22 to 29 are the content and ackbuf slots, and 32 to 37 are `reserved` and the alias
    // slot. Bytes 30 and 31 between them hold acklen, and byte 38 aliaslen; both must survive for
    // the checks below.
    std::memset(wire + 32, 0x5a, 6);
    CMessage back;
    // With this fill, a pointer or `reserved` that the decoder leaves alone differs from the
    // expected null or 0.
    std::memset(&back, 0x77, sizeof back);
    WireHeaderDecode(wire, &back);
    EXPECT_EQ(back.srcnode, m.srcnode);
    EXPECT_EQ(back.dstnode, m.dstnode);
    EXPECT_EQ(back.dstid, m.dstid);
    EXPECT_EQ(back.srcid, m.srcid);
    EXPECT_EQ(back.type, m.type);
    EXPECT_EQ(back.event, m.event);
    EXPECT_EQ(back.length, m.length);
    EXPECT_EQ(back.acklen, m.acklen);
    EXPECT_EQ(back.aliaslen, m.aliaslen);
    EXPECT_EQ(back.content, nullptr);
    EXPECT_EQ(back.ackbuf, nullptr);
    EXPECT_EQ(back.alias, nullptr);
    EXPECT_EQ(back.reserved, 0);
}

TEST(LoopbackHeader, ReadsTheWireLayoutInHostOrder) {
    CMessage m = SampleHeader();
    uint8_t wire[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(m, wire);
    // The local writer lays the fields out at the wire offsets as they are
    // in memory: the network-order image turned around field by field.
    CMessage swapped = m;
    // MsgHton and the encoder each convert once, so on a little-endian host the two swaps cancel:
    // srcnode 0x11223344 lands as 44 33 22 11, just as it lies in memory.
    MsgHton(&swapped);
    uint8_t local[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(swapped, local);
    std::memset(local + 22, 0x5a, 8);
    CMessage back;
    std::memset(&back, 0x77, sizeof back);
    LoopbackHeaderDecode(local, &back);
    EXPECT_EQ(back.srcnode, m.srcnode);
    EXPECT_EQ(back.dstnode, m.dstnode);
    EXPECT_EQ(back.dstid, m.dstid);
    EXPECT_EQ(back.srcid, m.srcid);
    EXPECT_EQ(back.type, m.type);
    EXPECT_EQ(back.event, m.event);
    EXPECT_EQ(back.length, m.length);
    EXPECT_EQ(back.acklen, m.acklen);
    EXPECT_EQ(back.aliaslen, m.aliaslen);
    EXPECT_EQ(back.content, nullptr);
    EXPECT_EQ(back.ackbuf, nullptr);
    EXPECT_EQ(back.alias, nullptr);
}

TEST(WireHeader, HtonThenNtohRestoresTheHeader) {
    CMessage m = SampleHeader();
    CMessage copy = m;
    MsgHton(&copy);
    uint32_t dstidOnWire;
    // The copy shows the bytes as they lie in memory: dstid 0x00010002 must read 00 01 00 02
    // whatever the byte order of the host.
    std::memcpy(&dstidOnWire, &copy.dstid, 4);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&dstidOnWire);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2], 0x00);
    EXPECT_EQ(b[3], 0x02);
    MsgNtoh(&copy);
    // The whole struct is compared, so the pointers must come through both conversions unchanged
    // too.
    EXPECT_EQ(0, std::memcmp(&copy, &m, sizeof m));
}

TEST(RecordBuild, AcceptsUpTo32768ContentBytes) {
    // One byte longer than the limit, so that the second build, with length 32769, still has a
    // readable body and is refused for its length alone.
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
    // The alias starts right behind the five content bytes with no terminator between them, so a
    // reader has to go by `length` and `aliaslen`.
    EXPECT_EQ(m->alias, m->content + 5);
    EXPECT_EQ(std::string(m->alias, m->aliaslen), "abc");
    EXPECT_EQ(m->ackbuf, nullptr);
    EXPECT_EQ(m->acklen, 0);
    EXPECT_EQ(m->reserved, 0);
    LyrFreeMem(m);
}

// Three ways to have no content: bytes with length 0, length 12 with a null pointer, and neither.
// The second shows that the stored length follows the missing content and becomes 0, not 12.
TEST(RecordBuild, EmptyContentHasNoContentPointer) {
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
    uint8_t wire[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(h, wire);
    // Plays the receiver by hand: the block is sized for 4 content and 2 alias bytes, the header
    // is decoded into its start, and the six body bytes go right behind it before the record is
    // finished.
    CMessage* m = static_cast<CMessage*>(LyrAllocMem(RecordBlockSize(4, 2)));
    ASSERT_NE(m, nullptr);
    WireHeaderDecode(wire, m);
    std::memcpy(m + 1, "bodyAZ", 6);
    RecordFinishReceived(m, 9);
    // The peer's srcnode 0x11223344 gives way to 9, the node passed in, and dstnode 0x55667788
    // becomes 0.
    EXPECT_EQ(m->srcnode, 9u);
    EXPECT_EQ(m->dstnode, 0u);
    EXPECT_EQ(std::string(m->content, 4), "body");
    EXPECT_EQ(std::string(m->alias, 2), "AZ");
    EXPECT_EQ(m->ackbuf, nullptr);
    EXPECT_EQ(m->acklen, 0);
    LyrFreeMem(m);
}

// The cases sit on both edges of the range: 0x0000ffff belongs to application 0, 0x00010000 to 1,
// 0x0200ffff to 512 and 0x02010000 to 513. The low 16 bits make no difference.
TEST(AppId, OnlyApplications1To512AreIds) {
    struct Case {
        uint32_t id;
        bool app;
    } cases[] = {{0x0000ffff, false}, {0x00010000, true}, {0x0200ffff, true}, {0x02010000, false}, {0xffffffff, false}};
    for (const Case& c : cases) EXPECT_EQ(IsAppId(c.id), c.app) << std::hex << c.id;
    EXPECT_EQ(LyrGetLocalID(), 0u);
}

}  // namespace
}  // namespace lyr
