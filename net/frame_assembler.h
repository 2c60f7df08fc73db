// frame_assembler.h: reassembly of messages from a node's TCP stream.
//
// A node connection carries a plain sequence of frames: the 39-byte wire
// header, `length` content bytes and `aliaslen` alias bytes. The assembler
// is fed whatever bytes the stream gives, in pieces of any size, and hands
// every completed record to its sink. It never touches a socket, so tests
// drive it with made-up streams. It is not locked: a node's assembler is
// fed by whoever reads that node's socket, under NodeRxLock()
// (net/node_table.h).
#ifndef LYR_NET_FRAME_ASSEMBLER_H
#define LYR_NET_FRAME_ASSEMBLER_H

#include <cstddef>
#include <cstdint>

#include "core/message.h"
#include "lyr.h"

namespace lyr {

// What the assembler reports while it consumes a stream.
class FrameSink {
public:
    // A complete record, in host order, with `content`/`alias` pointing into
    // it, `ackbuf`/`acklen` cleared and `srcnode`/`dstnode` as the peer wrote
    // them. The sink owns the record (a RecordBlockTake block) from here on.
    virtual void OnFrame(CMessage* record) = 0;
    // A header announced more than 32768 content bytes; the assembler skips
    // exactly `length` + `aliasLen` bytes and goes on with the next header.
    virtual void OnLengthError(uint16_t length, uint8_t aliasLen) = 0;

protected:
    ~FrameSink() = default;
};

// Per-connection receive state. Zero-initialised it is idle; Reset frees a
// partly received record and makes it idle again.
struct FrameAssembler {
    enum class Phase : uint8_t { kIdle, kHeader, kBody, kSkip };
    enum class FeedResult : uint8_t {
        kOk,          // every byte consumed
        kAllocFailed  // no memory for a record; the rest of the bytes is lost
    };

    // Consumes all `n` bytes, calling the sink for each frame they finish
    // (several per call when the bytes hold several frames).
    FeedResult Feed(const uint8_t* data, size_t n, FrameSink& sink);
    void Reset();

    Phase phase() const;
    bool Idle() const { return phase() == Phase::kIdle; }
    // Bytes of the current frame received so far (header included).
    uint32_t ReceivedLen() const { return record != nullptr ? LYR_WIRE_HEADER_LEN + bodyHave : headerHave; }
    CMessage* PartialRecord() const { return record; }

    uint8_t header[LYR_WIRE_HEADER_LEN];
    uint32_t headerHave;  // header bytes of the current frame received so far
    CMessage* record;     // the record being filled, once its header is complete
    uint32_t bodyLen;     // content + alias bytes the header announced
    uint32_t bodyHave;    // of those, received into `record` so far
    uint32_t skipLeft;    // bytes still to skip after a length error

private:
    // The steps of Feed; each returns the bytes it consumed.
    size_t SkipAnnounced(size_t n);
    size_t TakeHeaderBytes(const uint8_t* data, size_t n);
    size_t TakeBodyBytes(const uint8_t* data, size_t n, FrameSink& sink);
    // The header is complete: skips a too long frame, delivers an empty one
    // or starts filling a record. false when the record cannot be allocated.
    // Begins the frame whose 39 header bytes are at `wire` (the read
    // buffer itself when the whole header lies in it).
    bool StartFrame(const uint8_t* wire, FrameSink& sink);
    // Finishes a complete record and hands it to the sink.
    static void EmitFrame(CMessage* rec, FrameSink& sink);
};

}  // namespace lyr

#endif  // LYR_NET_FRAME_ASSEMBLER_H
