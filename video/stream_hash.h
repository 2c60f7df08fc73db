// stream_hash.h: the stream table's hash of a stream number.
#ifndef LYR_VIDEO_STREAM_HASH_H
#define LYR_VIDEO_STREAM_HASH_H

#include <cstdint>

namespace lyr {

// Over the number's four bytes in little-endian order, b0 first: h = 1;
// for each byte b_i, h ^= b_i * (3i + (h & 63) + 4) + (h << 8), in 32-bit
// arithmetic with wrap-around. 0 -> 1, 1 -> 84215044, 2 -> 168430091.
constexpr uint32_t StreamHash(uint32_t streamNo) {
    uint32_t h = 1;
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t b = (streamNo >> (8 * i)) & 0xffu;
        h ^= b * (3 * i + (h & 63u) + 4) + (h << 8);
    }
    return h;
}

}  // namespace lyr

#endif  // LYR_VIDEO_STREAM_HASH_H
