// cmd_tokens.h: splitting a command line into its function name and
// argument values, in place.
#ifndef LYR_SHELL_CMD_TOKENS_H
#define LYR_SHELL_CMD_TOKENS_H

#include <cstdint>

namespace lyr {

constexpr int kMaxArgs = 10;

struct ArgToken {
    const char* text;
    bool inDouble;
    bool inSingle;
};

struct CommandLine {
    const char* name;          // from the first character to the first separator or quote
    ArgToken tokens[kMaxArgs];
    int count;                 // tokens recorded; later ones are ignored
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
