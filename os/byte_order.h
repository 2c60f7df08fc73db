// byte_order.h: 16- and 32-bit values in network byte order (big-endian) at
// an offset of a byte buffer, as the wire header, the agent's blocks and the
// SOCKS5 replies lay them out. No alignment is needed.
#ifndef LYR_OS_BYTE_ORDER_H
#define LYR_OS_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>

namespace lyr {

inline uint16_t GetBe16(const uint8_t* p, size_t off) { return static_cast<uint16_t>((p[off] << 8) | p[off + 1]); }

inline uint32_t GetBe32(const uint8_t* p, size_t off) {
    return (static_cast<uint32_t>(p[off]) << 24) | (static_cast<uint32_t>(p[off + 1]) << 16) |
           (static_cast<uint32_t>(p[off + 2]) << 8) | p[off + 3];
}

inline void PutBe16(uint8_t* p, size_t off, uint16_t v) {
    p[off] = static_cast<uint8_t>(v >> 8);
    p[off + 1] = static_cast<uint8_t>(v);
}

inline void PutBe32(uint8_t* p, size_t off, uint32_t v) {
    p[off] = static_cast<uint8_t>(v >> 24);
    p[off + 1] = static_cast<uint8_t>(v >> 16);
    p[off + 2] = static_cast<uint8_t>(v >> 8);
    p[off + 3] = static_cast<uint8_t>(v);
}

}  // namespace lyr

#endif  // LYR_OS_BYTE_ORDER_H
