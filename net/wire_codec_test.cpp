// The 39-byte header at its offsets, and the loop-back form of the same
// layout.
#include <gtest/gtest.h>

#include <cstring>

#include "core/message_testutil.h"
#include "net/wire_codec.h"

namespace lyr {
namespace {

using test::SampleHeader;

// `back` carries every field of `m` that travels, and no address.
void ExpectDecodedFrom(const CMessage& back, const CMessage& m) {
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

TEST(WireHeader, EncodesEveryFieldAtItsOffsetInNetworkOrder) {
    CMessage m = SampleHeader();
    uint8_t wire[LYR_WIRE_HEADER_LEN];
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
    std::memset(wire + 32, 0x5a, 6);
    CMessage back;
    std::memset(&back, 0x77, sizeof back);
    WireHeaderDecode(wire, &back);
    ExpectDecodedFrom(back, m);
    EXPECT_EQ(back.reserved, 0);
}

TEST(LoopbackHeader, ReadsTheWireLayoutInHostOrder) {
    CMessage m = SampleHeader();
    uint8_t wire[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(m, wire);
    // The local writer lays the fields out at the wire offsets as they are
    // in memory: the network-order image turned around field by field.
    CMessage swapped = m;
    MsgHton(&swapped);
    uint8_t local[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(swapped, local);
    std::memset(local + 22, 0x5a, 8);
    CMessage back;
    std::memset(&back, 0x77, sizeof back);
    LoopbackHeaderDecode(local, &back);
    ExpectDecodedFrom(back, m);
}

}  // namespace
}  // namespace lyr
