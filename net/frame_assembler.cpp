#include "net/frame_assembler.h"

#include <algorithm>
#include <cstring>

#include "core/message.h"

namespace lyr {

namespace {

char* BodyOf(CMessage* rec) { return reinterpret_cast<char*>(rec + 1); }

void FinishRecord(CMessage* rec) {
    rec->content = rec->length > 0 ? BodyOf(rec) : nullptr;
    rec->alias = rec->aliaslen > 0 ? BodyOf(rec) + rec->length : nullptr;
    // The peer's address slots mean nothing in this process.
    rec->ackbuf = nullptr;
    rec->acklen = 0;
}

}  // namespace

FrameAssembler::Phase FrameAssembler::phase() const {
    if (skipLeft > 0) return Phase::kSkip;
    if (rcvBuf != nullptr) return Phase::kBody;
    if (rcvLen > 0) return Phase::kHeader;
    return Phase::kIdle;
}

void FrameAssembler::Reset() {
    if (rcvBuf != nullptr) LyrFreeMem(rcvBuf);
    rcvBuf = nullptr;
    rcvLen = 0;
    bodyLen = 0;
    skipLeft = 0;
}

FrameAssembler::FeedResult FrameAssembler::Feed(const uint8_t* data, size_t n, FrameSink& sink) {
    while (n > 0) {
        if (skipLeft > 0) {
            size_t k = std::min<size_t>(skipLeft, n);
            skipLeft -= static_cast<uint32_t>(k);
            data += k;
            n -= k;
            continue;
        }
        if (rcvBuf == nullptr) {
            size_t k = std::min<size_t>(LYR_WIRE_HEADER_LEN - rcvLen, n);
            std::memcpy(header + rcvLen, data, k);
            rcvLen += static_cast<uint32_t>(k);
            data += k;
            n -= k;
            if (rcvLen < LYR_WIRE_HEADER_LEN) break;

            CMessage head;
            WireHeaderDecode(header, &head);
            rcvLen = 0;
            if (head.length > LYR_MAX_MSG_LEN) {
                // Skipping the announced body keeps the stream in step.
                skipLeft = static_cast<uint32_t>(head.length) + head.aliaslen;
                sink.OnLengthError(head.length, head.aliaslen);
                continue;
            }
            bodyLen = static_cast<uint32_t>(head.length) + head.aliaslen;
            auto* rec = static_cast<CMessage*>(LyrAllocMem(RecordBlockSize(head.length, head.aliaslen)));
            if (rec == nullptr) {
                bodyLen = 0;
                return FeedResult::kAllocFailed;
            }
            *rec = head;
            if (bodyLen == 0) {
                FinishRecord(rec);
                sink.OnFrame(rec);
                continue;
            }
            rcvBuf = rec;
            rcvLen = LYR_WIRE_HEADER_LEN;
            continue;
        }
        uint32_t have = rcvLen - LYR_WIRE_HEADER_LEN;
        size_t k = std::min<size_t>(bodyLen - have, n);
        std::memcpy(BodyOf(rcvBuf) + have, data, k);
        rcvLen += static_cast<uint32_t>(k);
        data += k;
        n -= k;
        if (rcvLen - LYR_WIRE_HEADER_LEN < bodyLen) break;
        CMessage* rec = rcvBuf;
        rcvBuf = nullptr;
        rcvLen = 0;
        bodyLen = 0;
        FinishRecord(rec);
        sink.OnFrame(rec);
    }
    return FeedResult::kOk;
}

}  // namespace lyr
