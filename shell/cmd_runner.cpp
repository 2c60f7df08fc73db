// CmdParse and RunCmd: routing an input line by the shell's state, and in
// the command state calling the function it names.
#include <cstring>

#include "lyr.h"
#include "shell/builtin_cmds.h"
#include "shell/cmd_tokens.h"
#include "shell/module_search.h"
#include "shell/shell_state.h"

namespace lyr {

namespace {

// Milliseconds between the farewell text and the drop of the client.
constexpr LyrU32 kByePauseMs = 500;

using ShellFunction = intptr_t (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                                   intptr_t, intptr_t);

void Bye() {
    LyrPrintf(1, 0, "\n  bye......\n");
    LyrTaskDelay(kByePauseMs);
    Shell().client.Drop(Shell().readerGen.load());
    SetPrompt(PROMPT_USER);
    // No prompt follows: it would reach the next client ahead of its greeting.
    Shell().greetedGen.store(0);
}

void RunCommand(char* line) {
    CommandLine cmd{};
    if (!TokeniseLine(line, &cmd)) {
        LyrPrintf(1, 0, "input error.\n");
        return;
    }
    intptr_t v[kMaxArgs];
    ArgumentValues(cmd, v);
    if (std::strcmp(cmd.name, "bye") == 0) {
        Bye();
        return;
    }
    if (std::strcmp(cmd.name, "lyrhelp") == 0 || std::strcmp(cmd.name, "help") == 0) {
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
    intptr_t result = call(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    // The platform's own commands that return nothing show no value; for
    // any other function the shell cannot know, and prints what it got.
    if (BuiltinReturnsNothing(cmd.name)) return;
    LyrPrintf(1, 0, "\nvalue=%d\n", static_cast<int32_t>(result));
}

// "?" alone (blanks and the NULs of telnet commands around it): it has no
// letter or digit, so it would otherwise count as an empty line.
bool IsQuestionMark(const char* line, uint8_t length) {
    int marks = 0;
    for (uint8_t i = 0; i < length; ++i) {
        char c = line[i];
        if (c == '?') {
            ++marks;
        } else if (c != ' ' && c != '\t' && c != '\0') {
            return false;
        }
    }
    return marks == 1;
}

}  // namespace

}  // namespace lyr

extern "C" {

LYR_API void CmdParse(const char* line, uint8_t length) {
    char copy[lyr::kCommandBuf];
    if (!lyr::CommandText(line, length, copy)) {
        if (line != nullptr && lyr::CurrentPrompt() == lyr::PROMPT_COMMAND && lyr::IsQuestionMark(line, length)) {
            lyrhelp();
            return;
        }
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
