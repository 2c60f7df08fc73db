// wire_codec.h: the node layer's view of the 39-byte wire header.
#ifndef LYR_NET_WIRE_CODEC_H
#define LYR_NET_WIRE_CODEC_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "lyr.h"

namespace lyr {

// Writes the header of `m` (host order) as the 39 wire bytes: numeric fields
// in network order, the three address slots and `reserved` as zeros.
inline void NetHeaderEncode(const CMessage& m, uint8_t out[LYR_WIRE_HEADER_LEN]) {
    auto put32 = [&](int off, uint32_t v) {
        v = htonl(v);
        std::memcpy(out + off, &v, 4);
    };
    auto put16 = [&](int off, uint16_t v) {
        v = htons(v);
        std::memcpy(out + off, &v, 2);
    };
    put32(0, m.srcnode);
    put32(4, m.dstnode);
    put32(8, m.dstid);
    put32(12, m.srcid);
    put16(16, m.type);
    put16(18, m.event);
    put16(20, m.length);
    std::memset(out + 22, 0, 8);
    put16(30, m.acklen);
    std::memset(out + 32, 0, 6);
    out[38] = m.aliaslen;
}

// Reads the numeric fields of 39 wire bytes into `m` (host order); the
// address fields of `m` are set to null.
inline void NetHeaderDecode(const uint8_t in[LYR_WIRE_HEADER_LEN], CMessage* m) {
    auto get32 = [&](int off) {
        uint32_t v;
        std::memcpy(&v, in + off, 4);
        return ntohl(v);
    };
    auto get16 = [&](int off) {
        uint16_t v;
        std::memcpy(&v, in + off, 2);
        return ntohs(v);
    };
    std::memset(m, 0, sizeof(*m));
    m->srcnode = get32(0);
    m->dstnode = get32(4);
    m->dstid = get32(8);
    m->srcid = get32(12);
    m->type = get16(16);
    m->event = get16(18);
    m->length = get16(20);
    m->acklen = get16(30);
    m->aliaslen = in[38];
}

}  // namespace lyr

#endif  // LYR_NET_WIRE_CODEC_H
