/*
 * Turns an input line into a function name and ten machine words. CommandText copies the runnable
 * part into a fixed buffer, TokeniseLine overwrites separators and quotes with NULs and records
 * where tokens start, and ArgumentValues converts those tokens, using WordParse for the unquoted
 * ones. Tokens and text values point into the tokenised line, so that buffer must outlive their
 * use.
 */
#include "shell/cmd_tokens.h"

#include <cstring>

#include "lyr.h"

namespace lyr {

namespace {
bool IsSeparator(char c) { return c == '\t' || c == '\n' || c == ' ' || c == '(' || c == ')' || c == ','; }

// Letters and digits of the "C" locale, whatever locale the host has set.
bool IsAlnumC(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool CommandText(const char* line, uint8_t length, char (&out)[kCommandBuf]) {
    std::memset(out, 0, sizeof out);
    if (line == nullptr) return false;
    size_t start = 0;
    while (start < length && !IsAlnumC(line[start])) ++start;
    if (start == length) return false;
    size_t rest = length - start;
    // The cut leaves the last byte of the zeroed buffer untouched as the terminator.
    if (rest > kCommandBuf - 1) rest = kCommandBuf - 1;
    std::memcpy(out, line + start, rest);
    return true;
}

// A token starts where the preceding character has become NUL, so runs of separators need no extra
// handling. In `f(3)` the closing bracket becomes NUL, and the end of the line then counts as a
// second token with empty text.
bool TokeniseLine(char* line, CommandLine* out) {
    out->name = line;
    out->count = 0;
    size_t len = std::strlen(line);
    bool inDouble = false;
    bool inSingle = false;
    size_t singleOpen = 0;
    // Every position up to and including the terminating NUL.
    for (size_t i = 0; i <= len; ++i) {
        char c = line[i];
        if (i < len && IsSeparator(c) && !inDouble) {
            line[i] = '\0';
            continue;
        }
        if (c == '"') {
            line[i] = '\0';
            inDouble = !inDouble;
            continue;
        }
        if (c == '\'') {
            line[i] = '\0';
            if (!inSingle) {
                singleOpen = i;
                inSingle = true;
            } else {
                // Quotes two positions apart hold one character, as in 'x'; 'xy' gives 3 and
                // fails, while '' gives 1 and records no token.
                if (i - singleOpen > 2) return false;
                inSingle = false;
            }
            continue;
        }
        // Any other character, a separator inside double quotes, and the
        // terminating NUL: a token starts after a NUL.
        if (i > 0 && line[i - 1] == '\0' && out->count < kMaxArgs)
            out->tokens[out->count++] = ArgToken{line + i, inDouble, inSingle};
    }
    return !inDouble && !inSingle;
}

void ArgumentValues(const CommandLine& cmd, intptr_t values[kMaxArgs]) {
    for (int k = 0; k < kMaxArgs; ++k) {
        if (k >= cmd.count) {
            values[k] = 0;
            continue;
        }
        const ArgToken& t = cmd.tokens[k];
        if (t.inDouble)
            values[k] = reinterpret_cast<intptr_t>(t.text);
        else if (t.inSingle)
            values[k] = static_cast<intptr_t>(static_cast<int8_t>(t.text[0]));
        else
            values[k] = WordParse(t.text);
    }
}

}  // namespace lyr

extern "C" LYR_API intptr_t WordParse(const char* word) {
    if (word == nullptr) return 0;
    // atoi without its undefined overflow: the value is cut to 32 bits.
    const char* p = word;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    // Negating while unsigned keeps overflow defined: 7 becomes 4294967289, which is -7 as a
    // signed 32-bit value.
    int32_t result = static_cast<int32_t>(negative ? 0u - value : value);
    // A zero result is a number only when the word starts with 0: `0x1F` stops at the x and gives
    // 0, while `abc` and `-0` give their address.
    if (result == 0 && word[0] != '0') return reinterpret_cast<intptr_t>(word);
    return result;
}
