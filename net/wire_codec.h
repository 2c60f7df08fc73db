// wire_codec.h: a record's form on a node connection.
//
// A frame is the header as exactly 39 bytes (the numeric fields in network
// order at fixed offsets, the three address slots and `reserved` as zeros),
// then the content, then the alias. The in-memory CMessage is never sent as
// it stands. The one definition of the frame's layout and size.
#ifndef LYR_NET_WIRE_CODEC_H
#define LYR_NET_WIRE_CODEC_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

// Bytes of the frame the record becomes on the wire.
inline uint32_t WireFrameSize(const CMessage& m) { return LYR_WIRE_HEADER_LEN + uint32_t{m.length} + m.aliaslen; }

// The 39 wire bytes of `host` (host byte order): numeric fields in network
// order, address slots and `reserved` as zeros, `aliaslen` as one byte.
void WireHeaderEncode(const CMessage& host, uint8_t out[LYR_WIRE_HEADER_LEN]);

// Reads 39 wire bytes into `out` in host order. The address slots are never
// read: `content`, `ackbuf` and `alias` become null, `reserved` 0.
void WireHeaderDecode(const uint8_t in[LYR_WIRE_HEADER_LEN], CMessage* out);

// The loop-back connection inside this process carries the same 39-byte
// layout with the numeric fields in host order, as the local writer lays
// them out. Same contract as WireHeaderDecode otherwise.
void LoopbackHeaderDecode(const uint8_t in[LYR_WIRE_HEADER_LEN], CMessage* out);

}  // namespace lyr

#endif  // LYR_NET_WIRE_CODEC_H
