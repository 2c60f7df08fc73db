// MsgDump2Buf over arbitrary records: any header values, content and alias
// lengths within the record's real buffers (each exactly as long as its
// length says, so that a read past it is a fault), null pointers, short and
// long dumps, and every output buffer length from below 0 to above the
// largest. The dump is exactly the layout built here from the record, cut
// to the buffer (always NUL-terminated, result its length), and 0 for a
// buffer length outside 1 to MAX_LOG_MSG_LEN.
//
// Input: srcnode, dstnode, dstid, srcid (4 bytes each), type, event,
// length (2 each), alias length, flags (null content, null alias, long
// dumps), buffer length (2), then the bytes of the content and the alias.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lyr.h"

namespace {

constexpr size_t kFixed = 4 * 4 + 2 * 3 + 1 + 1 + 2;
constexpr uint32_t kShortLimit = 160;
constexpr uint32_t kLongLimit = 1136;

uint32_t Le32(const uint8_t* p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string Format(const char* format, long a = 0, long b = 0, long c = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// The dump of `m` with sequence number `seq`, from the documented layout.
std::string Expected(const CMessage& m, int seq, bool longDumps) {
    std::string out = "Message Seq=" + std::to_string(seq);
    if (m.alias != nullptr && m.aliaslen > 0) {
        out += Format(" dst: Node=%ld App=%ld InstAlias=0x", static_cast<int>(m.dstnode), m.dstid >> 16);
        for (uint8_t i = 0; i < m.aliaslen; ++i) out += Format("%02lx", static_cast<uint8_t>(m.alias[i]));
        out += "\n";
    } else {
        out += Format(" dst: Node=%ld App=%ld Ins=%ld\n", static_cast<int>(m.dstnode), m.dstid >> 16, m.dstid & 0xffff);
    }
    const char* name = LyrEventDesc(m.event);
    out += "event: " + std::string(name != nullptr ? name : "(null)") +
           Format(" eventid=%ld length=%ld\n", m.event, m.length);
    out += Format("source: Node=%ld App=%ld Ins=%ld\n", static_cast<int>(m.srcnode), m.srcid >> 16, m.srcid & 0xffff);
    if (m.length == 0 || m.content == nullptr) return out + "\n";
    uint32_t limit = longDumps ? kLongLimit : kShortLimit;
    uint32_t count = m.length < limit ? m.length : limit;
    for (uint32_t start = 0; start < count; start += 16) {
        uint32_t inRow = count - start < 16 ? count - start : 16;
        out += Format("%4lxh: ", start);
        std::string shown;
        for (uint32_t i = 0; i < 16; ++i) {
            if (i >= inRow) {
                out += "   ";
                continue;
            }
            auto byte = static_cast<uint8_t>(m.content[start + i]);
            out += Format("%.2lX ", byte);
            shown += byte >= 0x21 && byte <= 0x7E ? static_cast<char>(byte) : '.';
        }
        out += ";   " + shown;
        if (inRow == 16) out += "\n";
    }
    return out + "\n\n";
}

// Dumps into a buffer of exactly `bufLen` bytes and checks the text against
// the layout; returns the sequence number the dump carried (0 for none).
int DumpAndCheck(const CMessage& m, int bufLen, bool longDumps, int seq) {
    size_t cap = bufLen > 0 ? static_cast<size_t>(bufLen) : 1;
    auto buf = std::make_unique<char[]>(cap);
    std::memset(buf.get(), '#', cap);
    int n = MsgDump2Buf(buf.get(), bufLen, &m);
    if (bufLen <= 0 || bufLen > MAX_LOG_MSG_LEN) {
        if (n != 0) std::abort();
        return 0;
    }
    if (n < 0 || n >= bufLen || buf[static_cast<size_t>(n)] != '\0' || std::strlen(buf.get()) != static_cast<size_t>(n))
        std::abort();
    if (seq == 0) {
        if (std::sscanf(buf.get(), "Message Seq=%d", &seq) != 1) std::abort();
    }
    std::string want = Expected(m, seq, longDumps).substr(0, static_cast<size_t>(bufLen - 1));
    if (want != std::string(buf.get(), static_cast<size_t>(n))) {
        std::fprintf(stderr, "fuzz: dump differs\nwant:\n%s\ngot:\n%s\n", want.c_str(), buf.get());
        std::abort();
    }
    return seq;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kFixed) return 0;
    const uint8_t* p = data;
    CMessage m{};
    m.srcnode = Le32(p);
    m.dstnode = Le32(p + 4);
    m.dstid = Le32(p + 8);
    m.srcid = Le32(p + 12);
    m.type = Le16(p + 16);
    m.event = Le16(p + 18);
    size_t rest = size - kFixed;
    size_t length = Le16(p + 20) % (rest + 1);
    size_t aliasLen = p[22] % (rest - length + 1);
    uint8_t flags = p[23];
    int bufLen = static_cast<int>(Le16(p + 24) % (MAX_LOG_MSG_LEN + 4)) - 2;
    // Content and alias in buffers of exactly their lengths.
    std::unique_ptr<char[]> content, alias;
    if (length > 0) {
        content = std::make_unique<char[]>(length);
        std::memcpy(content.get(), data + kFixed, length);
    }
    if (aliasLen > 0) {
        alias = std::make_unique<char[]>(aliasLen);
        std::memcpy(alias.get(), data + kFixed + length, aliasLen);
    }
    m.length = static_cast<uint16_t>(length);
    m.content = (flags & 1) != 0 ? nullptr : content.get();
    m.aliaslen = static_cast<uint8_t>(aliasLen);
    m.alias = (flags & 2) != 0 ? nullptr : alias.get();
    bool longDumps = (flags & 4) != 0;
    LyrMsgDumpSet(longDumps ? 1 : 0);
    // The whole dump first (its sequence number is read back), then the
    // same record into the buffer the input asks for, with the next number.
    int seq = DumpAndCheck(m, MAX_LOG_MSG_LEN, longDumps, 0);
    DumpAndCheck(m, bufLen, longDumps, seq + 1);
    return 0;
}
