// A real host's receive path fed through loopback peers: each input is sent
// by a fresh peer connection, which then closes. Whatever it sent, the
// platform deletes that node, stays up, keeps a healthy node beside it
// delivering in order, and never hands a timer record from a node to an
// application.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/message.h"
#include "net/wire_codec.h"
#include "lyr.h"
#include "net/node_table.h"

namespace {

constexpr uint16_t kApp = 9;
constexpr uint16_t kMarkerEvent = 0x5eed;

std::atomic<uint32_t> g_marker{0};
std::atomic<uint32_t> g_timersSeen{0};
LyrU32 g_healthyId = 0;
int g_healthyFd = -1;

class CountingInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->type == MSGT_TIMER && msg->srcnode != 0) g_timersSeen.fetch_add(1);
        if (msg->event == kMarkerEvent && msg->srcnode == g_healthyId && msg->length == 4) {
            uint32_t seq;
            std::memcpy(&seq, msg->content, 4);
            g_marker.store(seq);
        }
    }
};

CAppTemplate<CountingInstance, 4, 16> g_app;

int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
    return fd;
}

bool SendAll(int fd, const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        b += k;
        n -= static_cast<size_t>(k);
    }
    return true;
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

uint32_t g_seq = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/lyr-fuzz-rx-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) std::abort();
    if (LyrInit(0, 0, "", 64, 1024) != 1) std::abort();
    if (g_app.CreateApp("FuzzRx", kApp, 100, 8192, 204800) != 0) std::abort();
    if (LyrCreateTcpNode(0, 0, 1) < 0) std::abort();
    g_healthyFd = Connect(lyr::NodePool().listenPort);
    if (!WaitFor([] { return LiveNodes() == 1; }, 5000)) std::abort();
    for (LyrU32 i = 1; i <= lyr::NodePool().maxNodeNum; ++i)
        if (LyrIsValidTcpNode(i)) g_healthyId = i;
    // The raw healthy peer answers no echoes; it is kept by switching them off.
    LyrSetHBParam(g_healthyId, 0, 3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = Connect(lyr::NodePool().listenPort);
    SendAll(fd, data, size);
    close(fd);
    // The peer's node goes once its stream has been read to its end.
    if (!WaitFor([] { return LiveNodes() == 1; }, 10000)) {
        std::fprintf(stderr, "fuzz: the closed peer's node was not deleted\n");
        std::abort();
    }
    if (LyrIsValidTcpNode(g_healthyId) != 1) {
        std::fprintf(stderr, "fuzz: the healthy node was deleted\n");
        std::abort();
    }
    uint32_t seq = ++g_seq;
    CMessage m{};
    m.dstid = LYR_MAKE_ID(kApp, 1);
    m.event = kMarkerEvent;
    m.length = 4;
    uint8_t frame[LYR_WIRE_HEADER_LEN + 4];
    lyr::WireHeaderEncode(m, frame);
    std::memcpy(frame + LYR_WIRE_HEADER_LEN, &seq, 4);
    if (!SendAll(g_healthyFd, frame, sizeof(frame))) std::abort();
    static uint32_t want;
    want = seq;
    if (!WaitFor([] { return g_marker.load() == want; }, 10000)) {
        std::fprintf(stderr, "fuzz: the healthy node's marker %u did not arrive\n", seq);
        std::abort();
    }
    if (g_timersSeen.load() != 0) {
        std::fprintf(stderr, "fuzz: a timer record from a node reached an application\n");
        std::abort();
    }
    return 0;
}
