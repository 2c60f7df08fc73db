// message.h: building message records (their wire form: net/wire_codec.h).
//
// A record is one LyrAllocMem block: the CMessage header, then `length`
// content bytes, then `aliaslen` alias bytes; `content` and `alias` point
// into that block (null when their length is 0). Whoever holds the record
// owns the block and gives it back with LyrFreeMem; an attached `ackbuf` is
// a separate block owned by the record.
#ifndef LYR_CORE_MESSAGE_H
#define LYR_CORE_MESSAGE_H

#include <cstdint>
#include <memory>

#include "lyr.h"

namespace lyr {

// Releases a record through LyrFreeMem (for std::unique_ptr hand-offs).
struct RecordFree {
    void operator()(CMessage* m) const { LyrFreeMem(m); }
};
using RecordPtr = std::unique_ptr<CMessage, RecordFree>;

// Bytes of the block that holds a record with these lengths.
inline uint32_t RecordBlockSize(uint32_t length, uint32_t aliaslen) {
    return static_cast<uint32_t>(sizeof(CMessage)) + length + aliaslen;
}

// Where the record's content (and after it the alias) lies in its block.
inline char* RecordBody(CMessage* m) { return reinterpret_cast<char*>(m + 1); }

// A block of `size` bytes for a record, which LyrFreeMem takes back: cut
// from the calling task's own slabs (mem/block_carver.h) up to 2 KB, from
// the pools above. Null when memory runs out.
void* RecordBlockTake(uint32_t size);

// Takes a block for a record of `length` content and `aliaslen` alias bytes,
// clears the header and points `content`/`alias` into the block (null for a
// length of 0); the lengths are stored, the bytes are not written. Null for
// a length above 32768 or when memory runs out. The caller owns the block.
CMessage* RecordAlloc(uint32_t length, uint32_t aliaslen);

// What a sender puts into a record.
struct RecordFields {
    uint32_t dstid = 0;
    uint16_t event = 0;
    const void* content = nullptr;
    uint32_t length = 0;
    uint32_t dstnode = 0;
    uint32_t srcid = 0;
    uint32_t srcnode = 0;
    uint16_t type = MSGT_POST;
    const char* alias = nullptr;  // with aliaslen > 0: the record is addressed by alias
    uint8_t aliaslen = 0;
};

// Builds a complete record: a null content or a length of 0 give no content,
// a null alias or an alias length of 0 give no alias. Null for a length
// above 32768 or when memory runs out. The caller owns the block.
CMessage* RecordBuild(const RecordFields& f);

// The fields of a record addressed by alias to application `appId`.
RecordFields AliasFields(const char* alias, uint8_t aliasLen, uint16_t appId, uint16_t event, const void* content,
                         uint32_t length, uint32_t dstnode, uint32_t srcid, uint32_t srcnode, uint16_t type);

// A record on the caller's side that points at the bytes of `f` (no block:
// only read while `f`'s bytes live), and the fields of a record, so that
// either can be built from the other.
CMessage RecordView(const RecordFields& f);
RecordFields FieldsOf(const CMessage& m);

// Finishes a record whose header was decoded into a block of
// RecordBlockSize(length, aliaslen) bytes and whose body has arrived: points
// `content` and `alias` into the block (null for a length of 0) and clears
// `ackbuf` and `acklen`, since the slots of a received header never point
// into this process. `srcnode` and `dstnode` stay as the peer wrote them.
void RecordFinishDecoded(CMessage* m);

// Finishes a received record whose header was decoded (host order) into a
// block of RecordBlockSize(length, aliaslen) bytes: stamps it as coming from
// `node` and bound for this process (MsgIdChange), points `content` and
// `alias` into the block (null for a length of 0) and clears `ackbuf` and
// `acklen`, since the slots of a received header never point into this
// process.
void RecordFinishReceived(CMessage* m, uint32_t node);

}  // namespace lyr

#endif  // LYR_CORE_MESSAGE_H
