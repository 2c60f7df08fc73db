/*
 * Turns a sender's fields, or a header decoded from a peer, into a record whose pointers match its
 * lengths. RecordBuild goes through RecordAlloc and RecordBlockTake, then copies the bytes in; the
 * receive path fills a block itself and ends in RecordFinishDecoded or RecordFinishReceived. Both
 * routes meet in PointIntoBlock, which trusts the lengths in the header, so these must be in host
 * order first. RecordView and FieldsOf convert without allocating and only borrow the bytes.
 */
#include "core/message.h"

#include <arpa/inet.h>

#include <cstring>

#include "mem/block_carver.h"

namespace lyr {

namespace {

// With length 5 and aliaslen 3, content is body and alias is body + 5; with length 0 the alias
// starts at body itself.
void PointIntoBlock(CMessage* m) {
    char* body = RecordBody(m);
    m->content = m->length > 0 ? body : nullptr;
    m->alias = m->aliaslen > 0 ? body + m->length : nullptr;
}

}  // namespace

namespace {
// A task's records are cut one after another from its own slabs: the task
// that takes them reads them in address order, and its frees leave the
// records' lines alone (mem/block_carver.h).
thread_local BlockCarver t_recordCarver;
}  // namespace

void* RecordBlockTake(uint32_t size) {
    // A null from the carver is not yet a failure: the general allocator gets its try before the
    // caller sees null.
    void* block = t_recordCarver.Take(size);
    return block != nullptr ? block : LyrAllocMem(size);
}

CMessage* RecordAlloc(uint32_t length, uint32_t aliaslen) {
    // Checked before the sum in RecordBlockSize and before the narrowing casts below, so an
    // oversized length can neither shrink the block nor be stored truncated.
    if (length > LYR_MAX_MSG_LEN || aliaslen > LYR_MAX_ALIAS_LEN) return nullptr;
    auto* m = static_cast<CMessage*>(RecordBlockTake(RecordBlockSize(length, aliaslen)));
    if (m == nullptr) return nullptr;
    // Clears the header only; the body stays uninitialised until the caller writes it.
    std::memset(m, 0, sizeof(CMessage));
    m->length = static_cast<uint16_t>(length);
    m->aliaslen = static_cast<uint8_t>(aliaslen);
    PointIntoBlock(m);
    return m;
}

CMessage* RecordBuild(const RecordFields& f) {
    // Tests the length as given, so one above the limit is refused even when content is null.
    if (f.length > LYR_MAX_MSG_LEN) return nullptr;
    // A null pointer forces its length to 0, which keeps the copies below from reading through
    // null.
    uint32_t length = f.content != nullptr ? f.length : 0;
    uint32_t aliaslen = f.alias != nullptr ? f.aliaslen : 0;
    CMessage* m = RecordAlloc(length, aliaslen);
    if (m == nullptr) return nullptr;
    m->srcnode = f.srcnode;
    m->dstnode = f.dstnode;
    m->dstid = f.dstid;
    m->srcid = f.srcid;
    m->type = f.type;
    m->event = f.event;
    if (length > 0) std::memcpy(m->content, f.content, length);
    if (aliaslen > 0) std::memcpy(m->alias, f.alias, aliaslen);
    return m;
}

RecordFields AliasFields(const char* alias, uint8_t aliasLen, uint16_t appId, uint16_t event, const void* content,
                         uint32_t length, uint32_t dstnode, uint32_t srcid, uint32_t srcnode, uint16_t type) {
    // Only the pointers are stored, so the alias and content bytes must outlive the returned
    // fields.
    return RecordFields{.dstid = LYR_MAKE_ID(appId, CInstance::BY_ALIAS),
                        .event = event,
                        .content = content,
                        .length = length,
                        .dstnode = dstnode,
                        .srcid = srcid,
                        .srcnode = srcnode,
                        .type = type,
                        .alias = alias,
                        .aliaslen = aliasLen};
}

CMessage RecordView(const RecordFields& f) {
    CMessage view{};
    view.srcnode = f.srcnode;
    view.dstnode = f.dstnode;
    view.dstid = f.dstid;
    view.srcid = f.srcid;
    view.type = f.type;
    view.event = f.event;
    // Pointer and length are set together or both left zero; the const_cast merely fits the
    // header's pointer type and gives no leave to write.
    if (f.content != nullptr && f.length > 0) {
        view.content = static_cast<char*>(const_cast<void*>(f.content));
        view.length = static_cast<uint16_t>(f.length);
    }
    if (f.alias != nullptr && f.aliaslen > 0) {
        view.alias = const_cast<char*>(f.alias);
        view.aliaslen = f.aliaslen;
    }
    return view;
}

// ackbuf and acklen have no place in the fields, so a record rebuilt from them starts without a
// reply buffer.
RecordFields FieldsOf(const CMessage& m) {
    return RecordFields{.dstid = m.dstid,
                        .event = m.event,
                        .content = m.content,
                        .length = m.length,
                        .dstnode = m.dstnode,
                        .srcid = m.srcid,
                        .srcnode = m.srcnode,
                        .type = m.type,
                        .alias = m.alias,
                        .aliaslen = m.aliaslen};
}

void RecordFinishDecoded(CMessage* m) {
    PointIntoBlock(m);
    m->ackbuf = nullptr;
    m->acklen = 0;
}

void RecordFinishReceived(CMessage* m, uint32_t node) {
    // Setting dstnode to 0 also makes PostRecord deliver the record locally instead of forwarding
    // it.
    MsgIdChange(m, node);
    RecordFinishDecoded(m);
}

}  // namespace lyr

extern "C" {

// Swaps the multi-byte integers in place; aliaslen is a single byte, and the pointers are left
// alone.
LYR_API void MsgHton(CMessage* msg) {
    if (msg == nullptr) return;
    msg->srcnode = htonl(msg->srcnode);
    msg->dstnode = htonl(msg->dstnode);
    msg->dstid = htonl(msg->dstid);
    msg->srcid = htonl(msg->srcid);
    msg->type = htons(msg->type);
    msg->event = htons(msg->event);
    msg->length = htons(msg->length);
    msg->acklen = htons(msg->acklen);
}

// Must run before the record is finished: on a little-endian machine an unswapped length of 5
// reads as 1280 and would misplace the alias.
LYR_API void MsgNtoh(CMessage* msg) {
    if (msg == nullptr) return;
    msg->srcnode = ntohl(msg->srcnode);
    msg->dstnode = ntohl(msg->dstnode);
    msg->dstid = ntohl(msg->dstid);
    msg->srcid = ntohl(msg->srcid);
    msg->type = ntohs(msg->type);
    msg->event = ntohs(msg->event);
    msg->length = ntohs(msg->length);
    msg->acklen = ntohs(msg->acklen);
}

LYR_API void MsgIdChange(CMessage* msg, LyrU32 node) {
    if (msg == nullptr) return;
    msg->srcnode = node;
    msg->dstnode = 0;
}

LYR_API LyrU32 LyrGetLocalID(void) { return 0; }

}  // extern "C"
