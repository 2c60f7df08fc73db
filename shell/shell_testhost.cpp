// A host program for the telnet session test: starts the platform with the
// telnet port given as its argument, sets the login pair, creates
// application 3 and offers a few functions of its own to the shell (it is
// linked with its symbols exported). Prints "READY <port>" once the shell
// listens, and quits the platform when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lyr.h"

namespace {

class HostInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const) override {}
};

CAppTemplate<HostInstance, 4, 8> g_app;

}  // namespace

extern "C" {
int HostAdd(int a, int b) { return a + b; }
int HostLog(const char* text) {
    LyrLog(1, "host log: %s\n", text != nullptr ? text : "(none)");
    return 7;
}
// `lines` screen records of 900 bytes each, as fast as they can be made.
int HostFlood(int lines) {
    static char text[901];
    __builtin_memset(text, 'f', 900);
    for (int i = 0; i < lines; ++i) LyrLog(1, "%s\n", text);
    return lines;
}
int HostStrLen(const char* text) { return text != nullptr ? static_cast<int>(__builtin_strlen(text)) : -1; }
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    setvbuf(stdout, nullptr, _IONBF, 0);
    uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
    if (LyrInit(0, port, nullptr, 16, 64) != 1) return 3;
    LyrTelAuthor("oper", "s3cret");
    if (g_app.CreateApp("hostapp", 3, 100, 64, 0) != 0) return 4;
    std::printf("READY %u\n", static_cast<unsigned>(port));
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    LyrQuit();
    std::printf("QUIT DONE\n");
    return 0;
}
