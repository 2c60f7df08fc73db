// The telnet input path up to the call: bytes through the telnet filter and
// the line editor, each complete line through CmdParse's command text and
// the tokeniser to the ten argument values, and nothing run. Checked:
// - every line handed on is at most 100 bytes and holds no byte that the
//   editor or the filter consumes;
// - without telnet commands, the lines are exactly those of plain line
//   editing (backspace or DEL, a line ended by CR, CR LF or a lone LF,
//   ignored control bytes, a full line handed on when one more character
//   comes);
// - telnet commands (negotiations, subnegotiations, one-byte commands)
//   inserted anywhere in such a stream change none of its lines;
// - the command text starts at the first letter or digit and keeps at most
//   99 bytes; the tokens lie in order inside it, without quotes, without
//   separators outside double quotes, each after a NUL; the values are 0,
//   the text's address, its first character or WordParse of it, as the
//   token says.
//
// Input: a flags byte (bit 0: the password prompt, which echoes nothing;
// the other bits seed where commands go), then the client's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lyr.h"
#include "shell/cmd_tokens.h"
#include "shell/line_editor.h"
#include "shell/shell_state.h"

namespace {

using Lines = std::vector<std::string>;

constexpr uint8_t kIac = 255;
Lines* g_lines = nullptr;

void Require(bool held, const char* what) {
    if (held) return;
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

bool IsSeparator(char c) { return c == '\t' || c == '\n' || c == ' ' || c == '(' || c == ')' || c == ','; }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void CheckTokens(const char* line, uint8_t length) {
    char text[lyr::kCommandBuf];
    bool any = lyr::CommandText(line, length, text);
    size_t start = 0;
    while (start < length && !IsAlnum(line[start])) ++start;
    Require(any == (start < length), "CommandText found a command where there is none, or missed one");
    if (!any) return;
    size_t len = std::strlen(text);
    Require(len == std::min<size_t>(length - start, lyr::kCommandBuf - 1) && std::memcmp(text, line + start, len) == 0,
            "the command text is not the line from its first letter or digit");
    lyr::CommandLine cmd{};
    lyr::TokeniseLine(text, &cmd);
    Require(cmd.name == text && cmd.count >= 0 && cmd.count <= lyr::kMaxArgs, "name or token count out of place");
    for (const char* c = cmd.name; *c != '\0'; ++c)
        Require(!IsSeparator(*c) && *c != '"' && *c != '\'', "the name holds a separator or a quote");
    const char* after = text;
    for (int k = 0; k < cmd.count; ++k) {
        const lyr::ArgToken& t = cmd.tokens[k];
        Require(t.text > after && t.text <= text + len && t.text[-1] == '\0', "a token out of order or place");
        for (const char* c = t.text; *c != '\0'; ++c) {
            Require(*c != '"' && *c != '\'', "a token holds a quote");
            Require(t.inDouble || !IsSeparator(*c), "a token outside double quotes holds a separator");
        }
        after = t.text;
    }
    intptr_t values[lyr::kMaxArgs];
    lyr::ArgumentValues(cmd, values);
    for (int k = 0; k < lyr::kMaxArgs; ++k) {
        intptr_t want = 0;
        if (k < cmd.count) {
            const lyr::ArgToken& t = cmd.tokens[k];
            want = t.inDouble   ? reinterpret_cast<intptr_t>(t.text)
                   : t.inSingle ? static_cast<intptr_t>(static_cast<int8_t>(t.text[0]))
                                : WordParse(t.text);
        }
        Require(values[k] == want, "an argument value differs from its token");
    }
}

// Where CmdParse would run the line: keeps it and tokenises it instead.
void TakeLine(const char* line, uint8_t length) {
    g_lines->emplace_back(line, length);
    CheckTokens(line, length);
}

Lines Edit(const std::vector<uint8_t>& bytes) {
    Lines lines;
    g_lines = &lines;
    lyr::LineEditor editor(TakeLine);
    for (uint8_t b : bytes) editor.Feed(b);
    g_lines = nullptr;
    return lines;
}

// Plain line editing of a stream without telnet commands.
Lines PlainEditing(const std::vector<uint8_t>& bytes) {
    Lines lines;
    std::string line;
    bool afterReturn = false;  // NULs are skipped and leave it as it is
    for (uint8_t b : bytes) {
        if (b == 0) continue;
        const bool lineFeedAfterReturn = b == 10 && afterReturn;
        afterReturn = b == 13;
        switch (b) {
        case 10:
            if (!lineFeedAfterReturn) {
                lines.push_back(line);
                line.clear();
            }
            break;
        case 18:
        case 19:
        case 27:
        case 28:
        case 29:
        case 30:
            break;
        case 8:
        case 127:
            if (!line.empty()) line.pop_back();
            break;
        case 13:
            lines.push_back(line);
            line.clear();
            break;
        default:
            if (line.size() < lyr::LineEditor::kLineMax) {
                line += static_cast<char>(b);
            } else {
                lines.push_back(line);
                line.clear();
            }
        }
    }
    return lines;
}

// A telnet command chosen by `r`, never holding a second IAC where the
// filter would take it as a new command.
void AddCommand(std::vector<uint8_t>* out, uint32_t r) {
    uint8_t option = static_cast<uint8_t>((r >> 8) % 255);
    switch (r % 4) {
    case 0:
        out->insert(out->end(), {kIac, static_cast<uint8_t>(251 + (r >> 4) % 4), option});
        break;
    case 1:
        out->insert(out->end(), {kIac, static_cast<uint8_t>(241 + (r >> 4) % 9)});
        break;
    case 2: {
        out->insert(out->end(), {kIac, 250});
        for (uint32_t i = 0; i < (r >> 16) % 20; ++i) out->push_back(static_cast<uint8_t>((option + i * 7) % 255));
        out->insert(out->end(), {kIac, 240});
        break;
    }
    default:
        out->insert(out->end(), {kIac, 250, option, kIac, 240});
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The editor's echo and the filter's complaints would fill the log.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    lyr::SetPrompt((data[0] & 1) != 0 ? lyr::PROMPT_PASSWORD : lyr::PROMPT_COMMAND);
    std::vector<uint8_t> raw(data + 1, data + size);
    for (const std::string& line : Edit(raw)) {
        Require(line.size() <= lyr::LineEditor::kLineMax, "a line longer than the editor holds");
        for (char c : line) {
            auto b = static_cast<uint8_t>(c);
            Require(b != 0 && b != 8 && b != 10 && b != 13 && b != 127 && b != 18 && b != 19 && !(b >= 27 && b <= 30) && b != kIac,
                    "a consumed byte reached a line");
        }
    }
    std::vector<uint8_t> plain;
    for (uint8_t b : raw)
        if (b != kIac) plain.push_back(b);
    Lines want = PlainEditing(plain);
    Require(Edit(plain) == want, "the lines differ from plain line editing");
    std::vector<uint8_t> mixed;
    uint32_t seed = (data[0] >> 1) | 1u;
    for (uint8_t b : plain) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 13) % 4 == 0) AddCommand(&mixed, seed >> 7);
        mixed.push_back(b);
    }
    Require(Edit(mixed) == want, "telnet commands changed the lines");
    return 0;
}
