// The telnet daemon (listen, accept, greet) and the telnet texts: the
// negotiation, the greeting, the prompts and the queued echo.
#include <atomic>
#include <cstring>

#include "core/platform_global.h"
#include "logging/log_system.h"
#include "lyr.h"
#include "os/module.h"
#include "os/task_list.h"
#include "os/tcp.h"
#include "shell/shell_state.h"

namespace lyr {

namespace {

constexpr uint16_t kFirstFallbackPort = 2500;
constexpr uint16_t kLastFallbackPort = 7999;
constexpr LyrU32 kGreetPauseMs = 1000;
// The log task writes every screen record to the client. A client that
// stops reading must not stop it, and with it all logging and the next
// client's accept: a send that finds no room for this long drops the client.
constexpr int kClientSendTimeoutMs = 5000;
constexpr size_t kMaxPrompt = 21;

constexpr uint8_t kIac = 255, kDo = 253, kWill = 251;
constexpr uint8_t kOptEcho = 1, kOptSuppressGoAhead = 3, kOptFlowControl = 33, kOptLinemode = 34;

// The frame and "Welcome to the lyr telnet server!" in GB2312, kept as
// bytes so that the client receives the same whatever the encoding of this
// file. One text, so that screen output queued before the client came
// (the start-up lines) cannot land inside it.
constexpr const char* kGreeting =
    "*===============================================================\n"
    "\xbb\xb6\xd3\xad\xb5\xc7\xc2\xbc"
    " lyr telnet "
    "\xb7\xfe\xce\xf1\xc6\xf7"
    "!\n"
    "*===============================================================\n";

constinit Mutex g_promptLock;
constinit char g_promptText[kMaxPrompt + 1] GUARDED_BY(g_promptLock) = {};

void TeleNegotiate(uint8_t command, uint8_t option) {
    const char bytes[3] = {static_cast<char>(kIac), static_cast<char>(command), static_cast<char>(option)};
    TeleCmdEcho(bytes, sizeof bytes);
}

int OpenListenSocket(uint16_t port) {
    // On the platform's listening address (LyrSetListenAddr).
    if (port != 0) {
        int fd = CreateTcpNodeNoRegist(0, port, 0);
        if (fd >= 0) {
            Shell().port.store(port);
            return fd;
        }
    }
    for (uint32_t p = kFirstFallbackPort; p <= kLastFallbackPort && !Quitting(); ++p) {
        int fd = CreateTcpNodeNoRegist(0, static_cast<uint16_t>(p), 0);
        if (fd >= 0) {
            Shell().port.store(static_cast<uint16_t>(p));
            return fd;
        }
    }
    return -1;
}

// The shell is unavailable: wait here until the platform quits.
void WaitForQuit() {
    ShellShared& s = Shell();
    while (!Quitting()) {
        uint32_t word = s.stopWord.load();
        if (Quitting()) break;
        FutexWait(&s.stopWord, word, -1);
    }
}

void StartReader() {
    LyrU32 id = 0;
    LyrTaskHandle t = LyrTaskCreate(TeleSockEcho, "TeleSockEcho", 70, 40960, 0, 0, &id);
    if (t == nullptr) return;
    Shell().client.readerRunning.store(true);
    TaskRegistry().Add(t, id, "TeleSockEcho");
}

void Greet(uint32_t gen) {
    TeleNegotiate(kDo, kOptEcho);
    TeleNegotiate(kDo, kOptLinemode);
    TeleNegotiate(kDo, kOptFlowControl);
    TeleNegotiate(kWill, kOptEcho);
    TeleNegotiate(kWill, kOptSuppressGoAhead);
    TelePrint(kGreeting);
    LyrResumeScrnLog();
    LyrTaskDelay(kGreetPauseMs);
    int sock;
    uint32_t now;
    Shell().client.Current(&sock, &now);
    // A newer client gets its own prompt from its own greeting.
    if (now != gen || Quitting()) return;
    // The shell went back to "Username:" at the accept. What the client has
    // typed since is kept: the prompt shows the state it reached, so that a
    // user name typed ahead is answered with "Password:" and the password
    // after it is not echoed.
    Shell().greetedGen.store(gen);
    PromptShow();
}

}  // namespace

}  // namespace lyr

extern "C" {

LYR_API void LyrTeleDaemon(uintptr_t port) {
    lyr::ShellShared& s = lyr::Shell();
    s.listenSock.store(-1);
    s.port.store(0);
    int listenFd = lyr::OpenListenSocket(static_cast<uint16_t>(port));
    if (listenFd < 0) {
        lyr::WaitForQuit();
        return;
    }
    s.listenSock.store(listenFd);
    if (lyr::Quitting()) {
        s.listenSock.store(-1);
        SockClose(listenFd);
        return;
    }
    lyr::StartReader();
    for (;;) {
        int fd = lyr::TcpAccept(listenFd, nullptr);
        if (lyr::Quitting()) {
            if (fd >= 0) SockClose(fd);
            break;
        }
        if (fd >= 0) lyr::TcpSetSendTimeout(fd, lyr::kClientSendTimeoutMs);
        uint32_t gen = s.client.Replace(fd);
        lyr::Greet(gen);
    }
    s.listenSock.store(-1);
    SockClose(listenFd);
}

LYR_API void TeleCmdEcho(const char* text, LyrU32 length) {
    if (text == nullptr || length == 0) return;
    lyr::LogPostRecord(LOG_KIND_FORCED, 1, 0, text, length);
}

LYR_API void PromptShow(void) {
    char prompt[512];
    switch (lyr::CurrentPrompt()) {
    case lyr::PROMPT_USER:
        TeleCmdEcho("Username:", 9);
        return;
    case lyr::PROMPT_PASSWORD:
        TeleCmdEcho("Password:", 9);
        return;
    case lyr::PROMPT_COMMAND: {
        {
            lyr::MutexLock hold(lyr::g_promptLock);
            std::memcpy(prompt, lyr::g_promptText, sizeof lyr::g_promptText);
        }
        if (prompt[0] == '\0') {
            char path[400];
            if (!lyr::ExecutablePath(path, sizeof path)) {
                TeleCmdEcho("\n", 1);
                return;
            }
            std::strcpy(prompt, GetBaseModName(path));
        }
        std::strcat(prompt, "->");
        TeleCmdEcho(prompt, static_cast<LyrU32>(std::strlen(prompt)));
        return;
    }
    default:
        LyrLog(1, "Lyr Telnet Prompt State error!\n");
        return;
    }
}

LYR_API char* GetBaseModName(char* path) {
    if (path == nullptr) return nullptr;
    char* base = path;
    for (char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    if (char* dot = std::strchr(base, '.')) *dot = '\0';
    return base;
}

LYR_API uint16_t LyrTelnetPort(void) { return lyr::Shell().listenSock.load() != -1 ? lyr::Shell().port.load() : 0; }

LYR_API int LyrSetPrompt(const char* prompt) {
    if (prompt == nullptr || std::strlen(prompt) > lyr::kMaxPrompt) return 0;
    lyr::MutexLock hold(lyr::g_promptLock);
    std::memset(lyr::g_promptText, 0, sizeof lyr::g_promptText);
    std::strcpy(lyr::g_promptText, prompt);
    return 1;
}

}  // extern "C"
