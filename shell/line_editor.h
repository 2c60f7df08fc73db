// line_editor.h: what the shell reader does with each input byte: telnet
// commands removed, the line edited and echoed, ^S and ^R, and every
// complete line handed to CmdParse (or to the handler it is given, so that
// the input path can be driven without running what a line names). Logic
// only; the reader task feeds it the bytes of one client and resets it for
// the next.
#ifndef LYR_SHELL_LINE_EDITOR_H
#define LYR_SHELL_LINE_EDITOR_H

#include <cstddef>
#include <cstdint>

#include "lyr.h"
#include "shell/telnet_filter.h"

namespace lyr {

class LineEditor {
public:
    static constexpr size_t kLineMax = 100;
    // Takes each complete line: its bytes (not always NUL-terminated) and
    // its length, 0 for an empty line.
    using LineHandler = void (*)(const char* line, uint8_t length);

    LineEditor() = default;
    explicit LineEditor(LineHandler handler) : handler_(handler) {}

    void Feed(uint8_t byte);
    // Forgets the line being typed and any telnet command in progress.
    void Reset();

    size_t LineLength() const { return len_; }

private:
    void Backspace();
    void Return();
    void Store(uint8_t c);

    LineHandler handler_ = CmdParse;
    TelnetFilter filter_;
    char line_[kLineMax] = {};
    size_t len_ = 0;
    bool afterReturn_ = false;  // the last byte was a CR: an LF now ends nothing
};

}  // namespace lyr

#endif  // LYR_SHELL_LINE_EDITOR_H
