/*
 * Turns a byte stream cut at arbitrary places back into whole records. Feed loops over its input
 * and lets skipLeft, record and headerHave decide whether the next bytes are skipped, gathered as
 * a header or copied into a body. These fields outlive the call, so a frame may stop at any byte
 * and go on in the next Feed. StartFrame moves from a complete header to skipping, to a body or,
 * for an empty frame, straight to delivery.
 */
#include "net/frame_assembler.h"

#include <algorithm>
#include <cstring>

#include "core/message.h"
#include "net/wire_codec.h"

namespace lyr {

FrameAssembler::Phase FrameAssembler::phase() const {
    // StartFrame zeroes headerHave before it sets skipLeft or record, so no two of these three
    // states hold at once.
    if (skipLeft > 0) return Phase::kSkip;
    if (record != nullptr) return Phase::kBody;
    if (headerHave > 0) return Phase::kHeader;
    return Phase::kIdle;
}

void FrameAssembler::Reset() {
    if (record != nullptr) LyrFreeMem(record);
    record = nullptr;
    headerHave = 0;
    bodyLen = 0;
    bodyHave = 0;
    skipLeft = 0;
}

FrameAssembler::FeedResult FrameAssembler::Feed(const uint8_t* data, size_t n, FrameSink& sink) {
    while (n > 0) {
        size_t used;
        if (skipLeft > 0) {
            used = SkipAnnounced(n);
        } else if (record == nullptr && headerHave == 0 && n >= LYR_WIRE_HEADER_LEN) {
            // Decoded where it lies: no copy of the header first.
            used = LYR_WIRE_HEADER_LEN;
            if (!StartFrame(data, sink)) return FeedResult::kAllocFailed;
        } else if (record == nullptr) {
            used = TakeHeaderBytes(data, n);
            if (headerHave == LYR_WIRE_HEADER_LEN && !StartFrame(header, sink)) return FeedResult::kAllocFailed;
        } else {
            used = TakeBodyBytes(data, n, sink);
        }
        data += used;
        n -= used;
    }
    return FeedResult::kOk;
}

size_t FrameAssembler::SkipAnnounced(size_t n) {
    size_t k = std::min<size_t>(skipLeft, n);
    skipLeft -= static_cast<uint32_t>(k);
    return k;
}

size_t FrameAssembler::TakeHeaderBytes(const uint8_t* data, size_t n) {
    size_t k = std::min<size_t>(LYR_WIRE_HEADER_LEN - headerHave, n);
    std::memcpy(header + headerHave, data, k);
    headerHave += static_cast<uint32_t>(k);
    return k;
}

bool FrameAssembler::StartFrame(const uint8_t* wire, FrameSink& sink) {
    CMessage head;
    WireHeaderDecode(wire, &head);
    headerHave = 0;
    // A length of 32769 with an alias of 3 sets skipLeft to 32772; 32768 itself is still accepted.
    if (head.length > LYR_MAX_MSG_LEN) {
        // Skipping the announced body keeps the stream in step.
        skipLeft = static_cast<uint32_t>(head.length) + head.aliaslen;
        sink.OnLengthError(head.length, head.aliaslen);
        return true;
    }
    auto* rec = static_cast<CMessage*>(RecordBlockTake(RecordBlockSize(head.length, head.aliaslen)));
    if (rec == nullptr) return false;
    *rec = head;
    const uint32_t announced = static_cast<uint32_t>(head.length) + head.aliaslen;
    // Delivered here because Feed's loop ends with the input: a bodyless frame would otherwise
    // wait for the next frame's bytes.
    if (announced == 0) {
        EmitFrame(rec, sink);
        return true;
    }
    record = rec;
    bodyLen = announced;
    bodyHave = 0;
    return true;
}

size_t FrameAssembler::TakeBodyBytes(const uint8_t* data, size_t n, FrameSink& sink) {
    size_t k = std::min<size_t>(bodyLen - bodyHave, n);
    std::memcpy(RecordBody(record) + bodyHave, data, k);
    bodyHave += static_cast<uint32_t>(k);
    if (bodyHave == bodyLen) {
        // The state is cleared before the sink takes ownership, so a later Reset cannot free the
        // delivered record.
        CMessage* rec = record;
        record = nullptr;
        bodyLen = 0;
        bodyHave = 0;
        EmitFrame(rec, sink);
    }
    return k;
}

void FrameAssembler::EmitFrame(CMessage* rec, FrameSink& sink) {
    RecordFinishDecoded(rec);
    sink.OnFrame(rec);
}

}  // namespace lyr
