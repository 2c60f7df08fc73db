/*
 * Checks the wire header's byte layout and the reassembly of frames from streams cut in different
 * ways. The tests build a stream with Wire, feed it to a FrameAssembler in chosen pieces and
 * compare what a RecordingSink collected with the Frame values they started from. Between them
 * they cover whole frames, empty and largest bodies, a length over the limit and a stream that
 * stops inside a frame. Several end by checking that the assembler is idle, which shows that no
 * byte was left over or missing.
 */
#include "net/frame_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/message.h"
#include "net/wire_codec.h"

namespace lyr {
namespace {

// The tests fill this by position, so the order of the members matters: both nodes, dstid before
// srcid, type, event, then content and alias.
struct Frame {
    uint32_t srcnode = 0, dstnode = 0, dstid = 0, srcid = 0;
    uint16_t type = 0, event = 0;
    std::string content;
    std::string alias;
};

// The wire bytes of a frame; `announced` overrides the length field.
std::string Wire(const Frame& f, int announced = -1) {
    CMessage m{};
    m.srcnode = f.srcnode;
    m.dstnode = f.dstnode;
    m.dstid = f.dstid;
    m.srcid = f.srcid;
    m.type = f.type;
    m.event = f.event;
    // Any negative `announced` means the real content size. An override changes only the header
    // field, and the bytes appended below stay those of `f`, so the caller must add a matching
    // body itself.
    m.length = announced >= 0 ? static_cast<uint16_t>(announced) : static_cast<uint16_t>(f.content.size());
    m.aliaslen = static_cast<uint8_t>(f.alias.size());
    uint8_t h[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(m, h);
    return std::string(reinterpret_cast<char*>(h), sizeof(h)) + f.content + f.alias;
}

// Takes ownership of each delivered record, as the sink contract asks, and keeps it until the end
// of the test, so records can be compared after feeding and are then freed.
class RecordingSink final : public FrameSink {
public:
    ~RecordingSink() {
        for (CMessage* m : records) LyrFreeMem(m);
    }
    void OnFrame(CMessage* rec) override { records.push_back(rec); }
    void OnLengthError(uint16_t length, uint8_t aliasLen) override { lengthErrors.push_back({length, aliasLen}); }
    std::vector<CMessage*> records;
    std::vector<std::pair<uint16_t, uint8_t>> lengthErrors;
};

// `cuts` holds ascending offsets into `bytes`, not piece lengths, and the rest after the last cut
// goes in as one final piece. With no cuts the whole string is fed at once.
void FeedInPieces(FrameAssembler& fa, const std::string& bytes, const std::vector<size_t>& cuts, FrameSink& sink) {
    size_t at = 0;
    for (size_t cut : cuts) {
        ASSERT_EQ(fa.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, cut - at, sink),
                  FrameAssembler::FeedResult::kOk);
        at = cut;
    }
    ASSERT_EQ(fa.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at, sink),
              FrameAssembler::FeedResult::kOk);
}

void ExpectRecord(const CMessage* m, const Frame& f) {
    EXPECT_EQ(m->srcnode, f.srcnode);
    EXPECT_EQ(m->dstnode, f.dstnode);
    EXPECT_EQ(m->dstid, f.dstid);
    EXPECT_EQ(m->srcid, f.srcid);
    EXPECT_EQ(m->type, f.type);
    EXPECT_EQ(m->event, f.event);
    // The two length checks are fatal because the comparisons below read that many bytes from the
    // record.
    ASSERT_EQ(m->length, f.content.size());
    ASSERT_EQ(m->aliaslen, f.alias.size());
    EXPECT_EQ(m->ackbuf, nullptr);
    EXPECT_EQ(m->acklen, 0);
    // An absent part must be a null pointer, not a pointer to zero bytes inside the record.
    if (f.content.empty()) {
        EXPECT_EQ(m->content, nullptr);
    } else {
        ASSERT_NE(m->content, nullptr);
        EXPECT_EQ(std::string(m->content, m->length), f.content);
    }
    if (f.alias.empty()) {
        EXPECT_EQ(m->alias, nullptr);
    } else {
        ASSERT_NE(m->alias, nullptr);
        EXPECT_EQ(std::string(m->alias, m->aliaslen), f.alias);
    }
}

TEST(WireCodec, HeaderIsNetworkOrderWithZeroAddressSlots) {
    CMessage m{};
    m.srcnode = 0x01020304;
    m.dstid = LYR_MAKE_ID(1, 2);
    m.type = MSGT_CALL_SEND;
    m.event = 0x1234;
    m.length = 5;
    m.acklen = 7;
    m.aliaslen = 9;
    m.content = reinterpret_cast<char*>(&m);  // must never reach the wire
    m.alias = reinterpret_cast<char*>(&m);
    uint8_t h[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(m, h);
    // Numbers lie high byte first: LYR_MAKE_ID(1, 2) gives 0, 1, 0, 2 and the event gives 0x12,
    // 0x34. The content and alias pointers set above must leave only zeros, and the alias length
    // is the last of the 39 bytes.
    const uint8_t want[LYR_WIRE_HEADER_LEN] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 3, 0x12, 0x34,
                                               0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 9};
    EXPECT_EQ(0, std::memcmp(h, want, sizeof(want)));
    CMessage back;
    WireHeaderDecode(h, &back);
    EXPECT_EQ(back.srcnode, m.srcnode);
    EXPECT_EQ(back.dstid, m.dstid);
    EXPECT_EQ(back.event, m.event);
    EXPECT_EQ(back.length, m.length);
    EXPECT_EQ(back.acklen, m.acklen);
    EXPECT_EQ(back.aliaslen, m.aliaslen);
    EXPECT_EQ(back.content, nullptr);
}

TEST(FrameAssembler, HeaderInThreePiecesContentInTwoGivesOneWholeRecord) {
    Frame f{7, 9, LYR_MAKE_ID(5, 2), LYR_MAKE_ID(3, 1), MSGT_POST, 300, "twenty content bytes", ""};
    std::string bytes = Wire(f);
    FrameAssembler fa{};
    RecordingSink sink;
    // The header arrives as 10, 15 and 14 bytes, with the cut at 39 exactly on its end, and the 20
    // content bytes as 11 and 9.
    FeedInPieces(fa, bytes, {10, 25, 39, 50}, sink);
    ASSERT_EQ(sink.records.size(), 1u);
    ExpectRecord(sink.records[0], f);
    EXPECT_TRUE(fa.Idle());
}

// Every frame shape, the stream cut into single bytes and fed whole: the
// same records come out in the same order.
TEST(FrameAssembler, AnyCutOfAStreamGivesTheSameRecords) {
    // The shapes include no body at all, an alias without content, content of exactly the
    // permitted maximum and the longest alias an 8-bit length can announce.
    std::vector<Frame> frames = {
        {1, 0, LYR_MAKE_ID(7, 1), 0, MSGT_POST, 300, "", ""},
        {1, 0, LYR_MAKE_ID(7, 0xfffb), 0, MSGT_POST, 301, "abc", "alias-x"},
        {1, 0, LYR_MAKE_ID(7, 0xfffb), 0, MSGT_POST, 302, "", "only-alias"},
        {1, 0, LYR_MAKE_ID(7, 3), 0, MSGT_CALL_SEND, 303, std::string(LYR_MAX_MSG_LEN, 'z'), ""},
        {1, 0, LYR_MAKE_ID(7, 4), 0, MSGT_CALL_REPLY, SYNC_REPLY_EVENT, "r", std::string(255, 'a')},
    };
    std::string stream;
    for (const Frame& f : frames) stream += Wire(f);

    for (bool oneByte : {true, false}) {
        SCOPED_TRACE(oneByte ? "one byte at a time" : "whole stream");
        FrameAssembler fa{};
        RecordingSink sink;
        if (oneByte) {
            // Single bytes force each header through the gathering buffer, while the whole stream
            // lets Feed decode headers directly from the input.
            for (char c : stream)
                ASSERT_EQ(fa.Feed(reinterpret_cast<const uint8_t*>(&c), 1, sink), FrameAssembler::FeedResult::kOk);
        } else {
            FeedInPieces(fa, stream, {}, sink);
        }
        ASSERT_EQ(sink.records.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) ExpectRecord(sink.records[i], frames[i]);
        EXPECT_TRUE(fa.Idle());
        EXPECT_TRUE(sink.lengthErrors.empty());
    }
}

TEST(FrameAssembler, OversizeLengthIsReportedAndItsBodySkippedExactly) {
    // The oversize frame's body is made of bytes that would parse as
    // headers if the assembler did not skip them.
    Frame after{2, 0, LYR_MAKE_ID(9, 1), 0, MSGT_POST, 400, "after", ""};
    std::string junk;
    while (junk.size() < LYR_MAX_MSG_LEN + 1 + 3) junk += Wire(after);
    // The body is 32769 content bytes plus 3 alias bytes, 32772 in all. Each copy of `after` takes
    // 44 bytes, so 745 copies make 32780 and the last one loses 8.
    junk.resize(LYR_MAX_MSG_LEN + 1 + 3);
    Frame bad{2, 0, LYR_MAKE_ID(9, 1), 0, MSGT_POST, 399, "", ""};
    std::string stream = Wire(bad, LYR_MAX_MSG_LEN + 1);
    // With no content or alias appended, the stream so far is just the header, whose last byte is
    // the alias length.
    stream.back() = 3;  // alias length of the bad frame
    stream += junk + Wire(after);

    // A skip must work byte by byte, across several calls (4096-byte pieces spread it over nine)
    // and within a single call that also holds the next frame.
    for (size_t piece : {size_t{1}, size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameAssembler fa{};
        RecordingSink sink;
        for (size_t at = 0; at < stream.size(); at += piece) {
            size_t k = std::min(piece, stream.size() - at);
            ASSERT_EQ(fa.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, k, sink),
                      FrameAssembler::FeedResult::kOk);
        }
        ASSERT_EQ(sink.lengthErrors.size(), 1u);
        EXPECT_EQ(sink.lengthErrors[0].first, LYR_MAX_MSG_LEN + 1);
        EXPECT_EQ(sink.lengthErrors[0].second, 3);
        // One skipped byte too many or too few would misalign the next header, so this one intact
        // record proves the count.
        ASSERT_EQ(sink.records.size(), 1u);
        ExpectRecord(sink.records[0], after);
        EXPECT_TRUE(fa.Idle());
    }
}

TEST(FrameAssembler, StreamEndingMidFrameLeavesAPartialThatResetGivesBack) {
    Frame f{1, 0, LYR_MAKE_ID(7, 1), 0, MSGT_POST, 300, "0123456789", "al"};
    std::string bytes = Wire(f);
    struct Case {
        size_t fed;
        FrameAssembler::Phase phase;
    } cases[] = {
        {20, FrameAssembler::Phase::kHeader},
        {LYR_WIRE_HEADER_LEN, FrameAssembler::Phase::kBody},
        {bytes.size() - 1, FrameAssembler::Phase::kBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fed);
        FrameAssembler fa{};
        RecordingSink sink;
        fa.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), c.fed, sink);
        EXPECT_TRUE(sink.records.empty());
        EXPECT_EQ(fa.phase(), c.phase);
        // With all but the last byte fed this is 39 header bytes plus 11 of the 12 body bytes, 50
        // in total.
        EXPECT_EQ(fa.ReceivedLen(), c.fed);
        fa.Reset();  // the leak checker sees a partial record that is not given back
        EXPECT_TRUE(fa.Idle());
        EXPECT_EQ(fa.PartialRecord(), nullptr);
    }
}

}  // namespace
}  // namespace lyr
