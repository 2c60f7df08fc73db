// CmdParse and RunCmd: routing an input line by the shell's state, and in
// the command state calling the function it names.
#include <cstring>

#include "lyr.h"
#include "shell/cmd_tokens.h"
#include "shell/module_search.h"
#include "shell/shell_state.h"

namespace lyr {

namespace {

// Milliseconds between the farewell text and the drop of the client.
constexpr LyrU32 kByePauseMs = 500;

using ShellFunction = intptr_t (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                                   intptr_t, intptr_t);

// The farewell is printed before Drop shuts its client down. Going back to PROMPT_USER makes the
// next line a user name again instead of a command.
void Bye() {
    LyrPrintf(1, 0, "\n  bye......\n");
    LyrTaskDelay(kByePauseMs);
    Shell().client.Drop(Shell().readerGen.load());
    SetPrompt(PROMPT_USER);
}

void RunCommand(char* line) {
    CommandLine cmd{};
    if (!TokeniseLine(line, &cmd)) {
        LyrPrintf(1, 0, "input error.\n");
        return;
    }
    intptr_t v[kMaxArgs];
    ArgumentValues(cmd, v);
    // The two built-in words are matched before the module search, so a module's own function
    // called bye or lyrhelp is not reached from here.
    if (std::strcmp(cmd.name, "bye") == 0) {
        Bye();
        return;
    }
    if (std::strcmp(cmd.name, "lyrhelp") == 0) {
        lyrhelp();
        return;
    }
    void* fn = FindShellFunction(cmd.name);
    if (fn == nullptr) {
        LyrPrintf(1, 0, "function '%s' doesn't exist!\n", cmd.name);
        return;
    }
    // Extra arguments are harmless on this ABI: the callee ignores them.
    auto call = reinterpret_cast<ShellFunction>(fn);
    // All ten values are passed whatever the line held: `f 3` calls f with 3 and nine zeros.
    intptr_t result = call(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    // The cast keeps the low 32 bits, so a returned pointer is shown cut.
    LyrPrintf(1, 0, "\nvalue=%d\n", static_cast<int32_t>(result));
}

}  // namespace

}  // namespace lyr

extern "C" {

// A line without a letter or digit still counts as an empty entry in the two login states and
// changes nothing in the command state. The local copy gives RunCmd a writable text, which
// TokeniseLine needs.
LYR_API void CmdParse(const char* line, uint8_t length) {
    char copy[lyr::kCommandBuf];
    if (!lyr::CommandText(line, length, copy)) {
        CheckAuthorization("", 0);
        return;
    }
    RunCmd(copy);
}

LYR_API void RunCmd(char* line) {
    if (line == nullptr) return;
    switch (lyr::CurrentPrompt()) {
    case lyr::PROMPT_USER:
    case lyr::PROMPT_PASSWORD:
        CheckAuthorization(line, static_cast<LyrU32>(std::strlen(line)));
        break;
    case lyr::PROMPT_COMMAND:
        lyr::RunCommand(line);
        break;
    default:
        break;
    }
}

}  // extern "C"
