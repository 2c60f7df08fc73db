// The node stream through the frame assembler: whatever the bytes and
// however they are cut, the assembler reports exactly what a plain decoding
// of the whole stream at once finds. The first input byte seeds the cuts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/message.h"
#include "net/frame_assembler.h"

namespace {

constexpr size_t kHeader = 39;
constexpr uint32_t kMaxLen = 32768;

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string FrameText(uint32_t srcnode, uint32_t dstnode, uint32_t dstid, uint32_t srcid, uint16_t type, uint16_t event,
                      const std::string& content, const std::string& alias) {
    return "F " + std::to_string(srcnode) + " " + std::to_string(dstnode) + " " + std::to_string(dstid) + " " +
           std::to_string(srcid) + " " + std::to_string(type) + " " + std::to_string(event) + " [" + content + "] [" +
           alias + "]";
}

// The stream decoded at once, from the wire layout itself.
std::vector<std::string> Reference(const uint8_t* p, size_t n) {
    std::vector<std::string> out;
    size_t at = 0;
    while (n - at >= kHeader) {
        const uint8_t* h = p + at;
        uint16_t length = Be16(h + 20);
        uint8_t aliaslen = h[38];
        at += kHeader;
        size_t body = size_t{length} + aliaslen;
        if (length > kMaxLen) {
            out.push_back("E " + std::to_string(length) + " " + std::to_string(aliaslen));
            at = n - at >= body ? at + body : n;
            continue;
        }
        if (n - at < body) break;
        out.push_back(FrameText(Be32(h), Be32(h + 4), Be32(h + 8), Be32(h + 12), Be16(h + 16), Be16(h + 18),
                                std::string(reinterpret_cast<const char*>(p + at), length),
                                std::string(reinterpret_cast<const char*>(p + at + length), aliaslen)));
        at += body;
    }
    return out;
}

class Recorder final : public lyr::FrameSink {
public:
    void OnFrame(CMessage* m) override {
        if (m->ackbuf != nullptr || m->acklen != 0) std::abort();
        if ((m->length > 0) != (m->content != nullptr) || (m->aliaslen > 0) != (m->alias != nullptr)) std::abort();
        seen.push_back(FrameText(m->srcnode, m->dstnode, m->dstid, m->srcid, m->type, m->event,
                                 std::string(m->content ? m->content : "", m->length),
                                 std::string(m->alias ? m->alias : "", m->aliaslen)));
        LyrFreeMem(m);
    }
    void OnLengthError(uint16_t length, uint8_t aliasLen) override {
        seen.push_back("E " + std::to_string(length) + " " + std::to_string(aliasLen));
    }
    std::vector<std::string> seen;
};

// Feeds the stream in the pieces `sizes` gives (repeated), then drops the
// partial frame.
std::vector<std::string> Assemble(const uint8_t* p, size_t n, const std::vector<size_t>& sizes) {
    lyr::FrameAssembler fa{};
    Recorder sink;
    size_t at = 0;
    for (size_t k = 0; at < n; ++k) {
        size_t piece = sizes[k % sizes.size()];
        if (piece > n - at) piece = n - at;
        if (fa.Feed(p + at, piece, sink) != lyr::FrameAssembler::FeedResult::kOk) std::abort();
        at += piece;
    }
    fa.Reset();
    return sink.seen;
}

void Check(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    if (want != got) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0] | 1u;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    std::vector<std::string> want = Reference(p, n);
    Check(want, Assemble(p, n, {n == 0 ? 1 : n}));
    Check(want, Assemble(p, n, {1}));
    // Every cut into two pieces of a short stream.
    if (n <= 512) {
        for (size_t cut = 1; cut < n; ++cut) Check(want, Assemble(p, n, {cut, n - cut}));
    }
    // Pieces of varied sizes from a small generator.
    std::vector<size_t> sizes;
    for (int i = 0; i < 16; ++i) {
        seed = seed * 1103515245u + 12345u;
        sizes.push_back(1 + (seed >> 16) % 97);
    }
    Check(want, Assemble(p, n, sizes));
    return 0;
}
