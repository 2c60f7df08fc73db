// MsgDump2Buf: the text form of a message that every message trace carries.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "logging/log_object.h"
#include "lyr.h"

namespace lyr {

namespace {

constexpr int kMaxDumpBuf = MAX_LOG_MSG_LEN;
// Both limits are whole rows: 160 / 16 is 10 rows and 1136 / 16 is 71.
constexpr uint32_t kShortLimit = 160;
constexpr uint32_t kLongLimit = 1136;
constexpr uint32_t kRowBytes = 16;

constinit std::atomic<uint32_t> g_dumpSeq{0};

// Appends to a buffer of `cap` bytes and keeps it NUL-terminated; text that
// does not fit is cut at the end of the buffer.
class DumpWriter {
public:
    // cap must be at least 1, since the NUL goes in at once; MsgDump2Buf turns away smaller
    // lengths first.
    DumpWriter(char* buf, int cap) : buf_(buf), cap_(static_cast<size_t>(cap)) { buf_[0] = '\0'; }

    void Add(const char* format, ...) LYR_PRINTF(2, 3) {
        if (len_ + 1 >= cap_) return;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buf_ + len_, cap_ - len_, format, args);
        va_end(args);
        if (n < 0) return;
        len_ += static_cast<size_t>(n);
        // vsnprintf returns the length it wanted, not what it wrote. With cap_ 40 and len_ 30, a
        // 25-byte piece gives 55, pulled back to 39, the NUL's place.
        if (len_ > cap_ - 1) len_ = cap_ - 1;
    }

    int Length() const { return static_cast<int>(len_); }

private:
    char* buf_;
    size_t cap_;
    size_t len_ = 0;
};

char Shown(uint8_t byte) { return byte >= 0x21 && byte <= 0x7E ? static_cast<char>(byte) : '.'; }

void AddCharacters(DumpWriter& out, const uint8_t* row, uint32_t count) {
    char text[kRowBytes + 1];
    for (uint32_t i = 0; i < count; ++i) text[i] = Shown(row[i]);
    text[count] = '\0';
    out.Add(";   %s", text);
}

void AddContent(DumpWriter& out, const uint8_t* content, uint32_t count) {
    for (uint32_t start = 0; start < count; start += kRowBytes) {
        uint32_t inRow = count - start < kRowBytes ? count - start : kRowBytes;
        out.Add("%4xh: ", static_cast<unsigned>(start));
        for (uint32_t i = 0; i < inRow; ++i) out.Add("%.2X ", static_cast<unsigned>(content[start + i]));
        // Three blanks stand for each missing byte, so the character column lines up: a 2-byte row
        // gets 14 * 3 = 42.
        for (uint32_t i = inRow; i < kRowBytes; ++i) out.Add("   ");
        AddCharacters(out, content + start, inRow);
        // A short last row gets its line end from the two line feeds MsgDump2Buf adds, so one
        // empty line follows it, and two follow a full last row.
        if (inRow == kRowBytes) out.Add("\n");
    }
}

}  // namespace

}  // namespace lyr

extern "C" {

LYR_API int MsgDump2Buf(char* buf, int bufLen, const CMessage* msg) {
    if (bufLen <= 0 || buf == nullptr) return 0;
    // Too long a length is refused, not cut down, and buf is left untouched.
    if (bufLen > lyr::kMaxDumpBuf) {
        LyrLog(1, "Lyr: MsgDump2Buf bufLen too long.\n");
        return 0;
    }
    // Checked before the counter moves, so a null message uses up no Seq.
    if (msg == nullptr) {
        buf[0] = '\0';
        return 0;
    }
    // fetch_add gives the old value, so the first dump shows 1. Relaxed order is enough: the
    // number guards no other data.
    int seq = static_cast<int>(lyr::g_dumpSeq.fetch_add(1, std::memory_order_relaxed) + 1);
    lyr::DumpWriter out(buf, bufLen);
    int dstApp = static_cast<int>(msg->dstid >> 16);
    if (msg->alias != nullptr && msg->aliaslen > 0) {
        out.Add("Message Seq=%d dst: Node=%d App=%d InstAlias=0x", seq, static_cast<int>(msg->dstnode), dstApp);
        // Casting to uint8_t first keeps a negative char at two digits: 0xff prints ff, not
        // ffffffff.
        for (uint8_t i = 0; i < msg->aliaslen; ++i)
            out.Add("%02x", static_cast<unsigned>(static_cast<uint8_t>(msg->alias[i])));
        out.Add("\n");
    } else {
        out.Add("Message Seq=%d dst: Node=%d App=%d Ins=%d\n", seq, static_cast<int>(msg->dstnode), dstApp,
                static_cast<int>(msg->dstid & 0xffffu));
    }
    const char* name = LyrEventDesc(msg->event);
    out.Add("event: %s eventid=%d length=%d\n", name != nullptr ? name : "(null)", static_cast<int>(msg->event),
            static_cast<int>(msg->length));
    out.Add("source: Node=%d App=%d Ins=%d\n", static_cast<int>(msg->srcnode), static_cast<int>(msg->srcid >> 16),
            static_cast<int>(msg->srcid & 0xffffu));
    if (msg->length == 0 || msg->content == nullptr) {
        out.Add("\n");
        return out.Length();
    }
    uint32_t limit =
        lyr::LogSys().longMsgTrcEnable.load(std::memory_order_relaxed) != 0 ? lyr::kLongLimit : lyr::kShortLimit;
    // Only the rows are limited; the heading above still shows the full length.
    uint32_t count = msg->length < limit ? msg->length : limit;
    lyr::AddContent(out, reinterpret_cast<const uint8_t*>(msg->content), count);
    out.Add("\n\n");
    return out.Length();
}

// Any non-zero value selects the long limit. The result is the value passed in, not the earlier
// setting.
LYR_API LyrU32 LyrMsgDumpSet(LyrU32 on) {
    lyr::LogSys().longMsgTrcEnable.store(on, std::memory_order_relaxed);
    return on;
}

}  // extern "C"
