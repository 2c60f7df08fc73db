// A peer process for the node tests: runs the platform, listens for nodes
// on a free port (printed as "PORT <n>" on standard output) and serves
// application 7, whose instances echo posts and answer synchronous sends.
// It quits on "quit" or at the end of standard input. With "--connect
// <port>" it also connects to a node on 127.0.0.1:<port> and prints
// "NODE <id>". "--max-nodes <n>" sizes its node table (16 by default);
// the line "nodes" is answered with "NODES <existing nodes>".
// "--tls-cert <ca> <cert> <key>" or "--tls-psk <key file> <identity>"
// make its node links secure.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lyr.h"
#include "testing/echo_app.h"

namespace {

constexpr uint16_t kEchoApp = 7;
constexpr uint16_t kEventPost = 300;
constexpr uint16_t kEventEcho = 301;
constexpr uint16_t kEventSync = 310;

CAppTemplate<lyr::test::EchoInstance, 4, 16> g_echoApp;

}  // namespace

LyrU32 ExistingNodes(LyrU32 maxNodes) {
    LyrU32 n = 0;
    for (LyrU32 id = 1; id <= maxNodes; ++id) n += LyrIsValidTcpNode(id) != 0 ? 1 : 0;
    return n;
}

int main(int argc, char** argv) {
    LyrU32 maxNodes = 16;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--max-nodes") == 0) maxNodes = static_cast<LyrU32>(std::atoi(argv[i + 1]));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls-cert") == 0 && i + 3 < argc &&
            !LyrNodeTlsCertSet(argv[i + 1], argv[i + 2], argv[i + 3]))
            return 1;
        if (std::strcmp(argv[i], "--tls-psk") == 0 && i + 2 < argc && !LyrNodeTlsPskSet(argv[i + 1], argv[i + 2]))
            return 1;
    }
    if (!LyrInit(0, 0, "", maxNodes, 1024)) {
        std::fprintf(stderr, "testhost: LyrInit failed\n");
        return 1;
    }
    lyr::test::SetEchoRule(
        g_echoApp,
        {.postEvent = kEventPost, .answerEvent = kEventEcho, .replyPrefix = "ack:", .replyEvent = kEventSync});
    if (g_echoApp.CreateApp("EchoApp", kEchoApp, 100, 30000, 204800) != 0) {
        std::fprintf(stderr, "testhost: CreateApp failed\n");
        return 1;
    }
    int lfd = LyrCreateTcpNode(0, 0, 1);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (lfd < 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::fprintf(stderr, "testhost: no listen socket\n");
        return 1;
    }
    std::printf("PORT %u\n", ntohs(a.sin_port));
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--connect") != 0) continue;
        LyrU32 id = LyrConnectTcpNode(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(std::atoi(argv[i + 1])), 0, 3, 5000,
                                      nullptr);
        std::printf("NODE %u\n", id);
    }
    std::fflush(stdout);
    char line[128];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        if (std::strncmp(line, "quit", 4) == 0) break;
        if (std::strncmp(line, "nodes", 5) == 0) {
            std::printf("NODES %u\n", ExistingNodes(maxNodes));
            std::fflush(stdout);
        }
    }
    LyrQuit();
    return 0;
}
