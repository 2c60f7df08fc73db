#include "shell/line_editor.h"

#include <cstring>

#include "lyr.h"
#include "shell/shell_state.h"

namespace lyr {

namespace {
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kReturn = 13;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCtrlR = 18;
constexpr uint8_t kCtrlS = 19;
constexpr uint8_t kDelete = 127;

bool Echoing() { return CurrentPrompt() != PROMPT_PASSWORD; }

// Before the greeting has shown the client its first prompt, lines typed
// ahead get none of their own: that prompt shows the state they reached.
void PromptAfterLine() {
    if (Shell().greetedGen.load() == Shell().readerGen.load()) PromptShow();
}
}  // namespace

void LineEditor::Feed(uint8_t byte) {
    uint8_t c = filter_.Feed(byte);
    if (c == 0) {
        // A telnet command byte (or a NUL the client sends after a
        // carriage return): never part of the line.
        return;
    }
    // A line ends with CR, CR LF, CR NUL or a lone LF, each once.
    bool afterReturn = afterReturn_;
    afterReturn_ = c == kReturn;
    switch (c) {
    case kBackspace:
    case kDelete:  // what the backspace key of most terminals sends
        Backspace();
        return;
    case kReturn:
        Return();
        return;
    case kLineFeed:
        if (!afterReturn) Return();
        return;
    case 27:
    case 28:
    case 29:
    case 30:
        return;
    case kCtrlR:
        LyrResumeScrnLog();
        LyrPrintf(1, 0, "\nScreen log resumed again.\n");
        PromptShow();
        return;
    case kCtrlS:
        LyrStopScrnLog();
        LyrPrintf(1, 0, "\nScreen log disabled temporarily. Use ^R to resume it if necessary.\n\n");
        PromptShow();
        return;
    default:
        Store(c);
        return;
    }
}

void LineEditor::Backspace() {
    if (len_ == 0) return;
    line_[--len_] = '\0';
    if (Echoing()) TeleCmdEcho("\b \b", 3);
}

void LineEditor::Return() {
    TeleCmdEcho("\r\n", 2);
    handler_(line_, static_cast<uint8_t>(len_));
    std::memset(line_, 0, sizeof line_);
    len_ = 0;
    PromptAfterLine();
}

void LineEditor::Store(uint8_t c) {
    if (Echoing()) {
        char echo = static_cast<char>(c);
        TeleCmdEcho(&echo, 1);
    }
    if (len_ < kLineMax) {
        line_[len_++] = static_cast<char>(c);
        return;
    }
    // The line is full: it is run as it is and this character is lost.
    LyrPrintf(1, 0, "\n");
    handler_(line_, static_cast<uint8_t>(len_));
    PromptAfterLine();
    std::memset(line_, 0, sizeof line_);
    len_ = 0;
}

void LineEditor::Reset() {
    filter_.Reset();
    afterReturn_ = false;
    std::memset(line_, 0, sizeof line_);
    len_ = 0;
}

}  // namespace lyr
