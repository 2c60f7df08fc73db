// cmd_tokens.h: taking the command out of an input line and splitting it
// into its function name and argument values, in place. Nothing here runs
// what a line names.
#ifndef LYR_SHELL_CMD_TOKENS_H
#define LYR_SHELL_CMD_TOKENS_H

#include <cstddef>
#include <cstdint>

namespace lyr {

constexpr int kMaxArgs = 10;
constexpr size_t kCommandBuf = 100;

// The part of an input line of `length` bytes that CmdParse hands on: from
// the first letter or digit ("C" locale), at most kCommandBuf - 1 bytes,
// NUL-terminated in `out`. False when the line has none (an empty line).
bool CommandText(const char* line, uint8_t length, char (&out)[kCommandBuf]);

struct ArgToken {
    const char* text;
    bool inDouble;
    bool inSingle;
};

struct CommandLine {
    const char* name;  // from the first character to the first separator or quote
    ArgToken tokens[kMaxArgs];
    int count;  // tokens recorded; later ones are ignored
};

// Tokenises `line` in place: separators (tab, line feed, space, "(", ")",
// ",") outside double quotes and every quote become NUL. False for an
// unbalanced quote or more than one character between single quotes.
bool TokeniseLine(char* line, CommandLine* out);

// The ten argument values of a tokenised line: 0 for a missing token, the
// address of a double-quoted text, the sign-extended first character of a
// single-quoted one, and WordParse of any other.
void ArgumentValues(const CommandLine& cmd, intptr_t values[kMaxArgs]);

}  // namespace lyr

#endif  // LYR_SHELL_CMD_TOKENS_H
