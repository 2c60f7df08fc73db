/*
 * Converts the fixed 39-byte header between its wire bytes and a CMessage. Encoding writes the
 * numbers in network order; the two public decoders share one routine and differ only in the byte
 * order they pass to it. No value is checked, so lengths reach the caller just as they were
 * received.
 */
#include "net/wire_codec.h"

#include <cstring>

#include "os/byte_order.h"

namespace lyr {

namespace {

// Wire offsets of the header fields.
constexpr int kOffSrcNode = 0;
constexpr int kOffDstNode = 4;
constexpr int kOffDstId = 8;
constexpr int kOffSrcId = 12;
constexpr int kOffType = 16;
constexpr int kOffEvent = 18;
constexpr int kOffLength = 20;
constexpr int kOffContentSlot = 22;
constexpr int kOffAckbufSlot = 26;
constexpr int kOffAcklen = 30;
constexpr int kOffReserved = 32;
constexpr int kOffAliasSlot = 34;
constexpr int kOffAliaslen = 38;
// The last field is a single byte at offset 38, which makes 39 in all. A changed offset there
// stops the build.
static_assert(kOffAliaslen + 1 == LYR_WIRE_HEADER_LEN);

enum class Order : uint8_t { kNetwork, kHost };

uint32_t Get32(const uint8_t* in, int off, Order order) {
    if (order == Order::kNetwork) return GetBe32(in, static_cast<size_t>(off));
    uint32_t v;
    // Copied byte by byte because the buffer need not be aligned for a 32-bit read.
    std::memcpy(&v, in + off, 4);
    return v;
}
uint16_t Get16(const uint8_t* in, int off, Order order) {
    if (order == Order::kNetwork) return GetBe16(in, static_cast<size_t>(off));
    uint16_t v;
    std::memcpy(&v, in + off, 2);
    return v;
}

void HeaderDecode(const uint8_t* in, CMessage* out, Order order) {
    // Clears the members that have no value on the wire, so none keeps an old one.
    std::memset(out, 0, sizeof(CMessage));
    out->srcnode = Get32(in, kOffSrcNode, order);
    out->dstnode = Get32(in, kOffDstNode, order);
    out->dstid = Get32(in, kOffDstId, order);
    out->srcid = Get32(in, kOffSrcId, order);
    out->type = Get16(in, kOffType, order);
    out->event = Get16(in, kOffEvent, order);
    out->length = Get16(in, kOffLength, order);
    out->acklen = Get16(in, kOffAcklen, order);
    out->aliaslen = in[kOffAliaslen];
}

}  // namespace

void WireHeaderEncode(const CMessage& host, uint8_t out[LYR_WIRE_HEADER_LEN]) {
    PutBe32(out, kOffSrcNode, host.srcnode);
    PutBe32(out, kOffDstNode, host.dstnode);
    PutBe32(out, kOffDstId, host.dstid);
    PutBe32(out, kOffSrcId, host.srcid);
    PutBe16(out, kOffType, host.type);
    PutBe16(out, kOffEvent, host.event);
    PutBe16(out, kOffLength, host.length);
    // The slots and the reserved bytes are sent as zeros, so nothing local or uninitialised leaves
    // in them; HeaderDecode does not read them.
    std::memset(out + kOffContentSlot, 0, 4);
    std::memset(out + kOffAckbufSlot, 0, 4);
    PutBe16(out, kOffAcklen, host.acklen);
    std::memset(out + kOffReserved, 0, 2);
    std::memset(out + kOffAliasSlot, 0, 4);
    out[kOffAliaslen] = host.aliaslen;
}

void WireHeaderDecode(const uint8_t in[LYR_WIRE_HEADER_LEN], CMessage* out) { HeaderDecode(in, out, Order::kNetwork); }

void LoopbackHeaderDecode(const uint8_t in[LYR_WIRE_HEADER_LEN], CMessage* out) { HeaderDecode(in, out, Order::kHost); }

}  // namespace lyr
