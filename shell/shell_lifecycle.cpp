#include "shell/shell_lifecycle.h"

#include "core/platform_global.h"
#include "logging/screen.h"
#include "lyr.h"
#include "net/telnet_view.h"
#include "os/tcp.h"
#include "shell/shell_state.h"

namespace lyr {

namespace {

constexpr LyrU32 kShellWindowPauseMs = 1000;

int SendToClient(const char* text) { return Shell().client.Print(text); }

TelnetView ReadTelnetView() {
    ShellShared& s = Shell();
    return TelnetView{s.listenSock.load(), s.port.load(), s.client.SockForShow()};
}

}  // namespace

bool ShellStartUp(uint16_t telnetPort, int openShell) {
    SetTelnetScreen(SendToClient);
    SetTelnetViewReader(ReadTelnetView);
    LyrU32 id = 0;
    LyrTaskHandle t = LyrTaskCreate(LyrTeleDaemon, "LyrTeleDaemon", 70, 20480, telnetPort, 0, &id);
    if (t == nullptr) {
        LyrLog(1, "Lyr: create task LyrTeleDeamon fail\n");
        LyrLog(1, "Lyr: initial fail\n");
        return false;
    }
    G().taskList.Add(t, id, "LyrTeleDeamon");
    if (openShell) {
        LyrTaskDelay(kShellWindowPauseMs);
        LyrShellStart();
    }
    return true;
}

void ShellShutDown() {
    ShellShared& s = Shell();
    s.client.Drop(0);
    // The daemon closes the listening socket once its accept has failed.
    SocketShutdown(s.listenSock.load());
    s.stopWord.fetch_add(1);
    FutexWake(&s.stopWord, 1);
    LyrShellExit();
}

}  // namespace lyr
