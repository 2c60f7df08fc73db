// shell_lifecycle.cpp: the debug shell's part in start-up and shutdown, handed
// to the platform layer as its shell hooks.
#include "core/platform_global.h"
#include "logging/screen.h"
#include "lyr.h"
#include "net/telnet_view.h"
#include "os/task_list.h"
#include "os/tcp.h"
#include "platform/shell_hooks.h"
#include "shell/shell_state.h"

namespace lyr {

namespace {

int SendToClient(const char* text) { return Shell().client.Print(text); }

TelnetView ReadTelnetView() {
    ShellShared& s = Shell();
    return TelnetView{s.listenSock.load(), s.port.load(), s.client.SockForShow()};
}

bool StartTelnetDaemon(uint16_t telnetPort) {
    SetTelnetScreen(SendToClient);
    SetTelnetViewReader(ReadTelnetView);
    LyrU32 id = 0;
    LyrTaskHandle t = LyrTaskCreate(LyrTeleDaemon, "LyrTeleDaemon", 70, 20480, telnetPort, 0, &id);
    if (t == nullptr) return false;
    TaskRegistry().Add(t, id, "LyrTeleDeamon");
    return true;
}

void CloseTelnet() {
    ShellShared& s = Shell();
    s.client.Drop(0);
    // The daemon closes the listening socket once its accept has failed.
    SocketShutdown(s.listenSock.load());
    s.stopWord.fetch_add(1);
    FutexWake(&s.stopWord, 1);
}

constexpr ShellHooks kShellHooks{StartTelnetDaemon, LyrShellStart, CloseTelnet, LyrShellExit};

// Start-up and shutdown learn of the shell as soon as the library is loaded.
[[maybe_unused]] const bool g_registered = (RegisterShellHooks(&kShellHooks), true);

}  // namespace

}  // namespace lyr
