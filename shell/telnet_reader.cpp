// The shell reader task: one byte at a time from the current client into
// the line editor. The reader alone closes client sockets, once they have
// stopped being the client.
#include "core/platform_global.h"
#include "lyr.h"
#include "os/os_internal.h"
#include "shell/line_editor.h"
#include "shell/shell_state.h"

namespace lyr {

namespace {

constexpr int64_t kIdlePollMs = 500;

class Reader {
public:
    void Run() {
        while (!Quitting()) {
            Follow();
            if (sock_ == -1) {
                Shell().client.WaitChange(gen_, kIdlePollMs);
                continue;
            }
            ReadOne();
        }
        Shell().client.Drop(gen_);
        Shell().client.CloseStale(sock_);
    }

private:
    // Takes up the current client when it changed: the old socket is
    // closed, and the new one starts with an empty line at the login.
    void Follow() {
        int sock;
        uint32_t gen;
        Shell().client.Current(&sock, &gen);
        if (gen == gen_) return;
        Shell().client.CloseStale(sock_);
        sock_ = sock;
        gen_ = gen;
        Shell().readerGen.store(gen);
        editor_.Reset();
        if (sock_ != -1) SetPrompt(PROMPT_USER);
    }

    void ReadOne() {
        uint8_t byte = 0;
        uint32_t got = 0;
        int err = 0;
        if (SockRecvQuiet(sock_, &byte, 1, &got, &err) && got == 1) {
            // Bytes a replaced client had sent are never handled.
            if (Shell().client.Generation() == gen_) editor_.Feed(byte);
            return;
        }
        // Closed by the client, broken, or shut down by a replacement or
        // LyrQuit: this client is over.
        Shell().client.Drop(gen_);
    }

    LineEditor editor_;
    int sock_ = -1;
    uint32_t gen_ = 0;
};

}  // namespace

}  // namespace lyr

extern "C" LYR_API void TeleSockEcho(uintptr_t) {
    lyr::Reader reader;
    reader.Run();
    lyr::Shell().client.readerRunning.store(false);
}
