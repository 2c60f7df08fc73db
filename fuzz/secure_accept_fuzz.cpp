// A real host in secure mode (pre-shared key) fed through loopback peers
// that do not hold the key: each input is sent by a fresh connection, which
// then ends its side. Whatever it sent, the platform makes no node of it,
// closes it, stays up and keeps a secure node beside it delivering in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lyr.h"
#include "net/node_table.h"

namespace {

constexpr uint16_t kApp = 9;
constexpr uint16_t kMarkerEvent = 0x5eed;

std::atomic<uint32_t> g_marker{0};
LyrU32 g_secureId = 0;
uint32_t g_seq = 0;

class MarkerInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->event == kMarkerEvent && msg->length == 4) {
            uint32_t seq;
            std::memcpy(&seq, msg->content, 4);
            g_marker.store(seq);
        }
    }
};

CAppTemplate<MarkerInstance, 4, 16> g_app;

int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        std::perror("fuzz: connect");
        std::abort();
    }
    return fd;
}

// True once the host closed `fd` (a read gives 0 or fails) within `ms`.
bool SeesClose(int fd, int ms) {
    char buf[4096];
    for (int waited = 0; waited < ms; waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

uint32_t LiveNodes() {
    uint32_t live = 0;
    for (LyrU32 i = 1; i <= lyr::NodePool().maxNodeNum; ++i) live += LyrIsValidTcpNode(i) ? 1 : 0;
    return live;
}

bool WaitFor(bool (*pred)(), int ms) {
    for (int i = 0; i < ms; ++i) {
        if (pred()) return true;
        LyrTaskDelay(1);
    }
    return pred();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/lyr-fuzz-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) std::abort();
    std::FILE* key = std::fopen("node.psk", "w");
    if (key == nullptr) std::abort();
    std::fputs("00112233445566778899aabbccddeeff\n", key);
    std::fclose(key);
    if (LyrNodeTlsPskSet("node.psk", "fuzz") != 1) std::abort();
    if (LyrInit(0, 0, "", 16, 1024) != 1) std::abort();
    if (g_app.CreateApp("FuzzTls", kApp, 100, 8192, 204800) != 0) std::abort();
    if (LyrCreateTcpNode(0, 0, 1) < 0) std::abort();
    // A secure node to this process's own server: two nodes, both ends.
    g_secureId = LyrConnectTcpNode(htonl(INADDR_LOOPBACK), lyr::NodePool().listenPort, 0, 3, 5000, nullptr);
    if (g_secureId == 0 || !WaitFor([] { return LiveNodes() == 2; }, 5000)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = Connect(lyr::NodePool().listenPort);
    for (size_t sent = 0; sent < size;) {
        ssize_t k = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
    }
    shutdown(fd, SHUT_WR);
    // Refused at the end of its input at the latest, never a node.
    if (!SeesClose(fd, 10000)) {
        std::fprintf(stderr, "fuzz: the peer without the key was not closed\n");
        std::abort();
    }
    // A reset, not a close: no TIME-WAIT is left at either end, so the
    // run does not use up the loopback's ports.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    if (LiveNodes() != 2) {
        std::fprintf(stderr, "fuzz: a peer without the key became a node\n");
        std::abort();
    }
    uint32_t seq = ++g_seq;
    if (LyrPost(LYR_MAKE_ID(kApp, 1), kMarkerEvent, &seq, 4, g_secureId, LYR_MAKE_ID(kApp, 2), 0, 2000) != 0)
        std::abort();
    static uint32_t want;
    want = seq;
    if (!WaitFor([] { return g_marker.load() == want; }, 10000)) {
        std::fprintf(stderr, "fuzz: the secure node's marker %u did not arrive\n", seq);
        std::abort();
    }
    return 0;
}
