#include "net/node_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/message.h"
#include "net/wire_codec.h"

namespace lyr::test {

// Already in network byte order, so it goes into s_addr without another conversion.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

long ResidentKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    long kb = -1;
    char line[256];
    // The blank in the format matches any run of white space, tabs included. Without a matching
    // line kb stays -1.
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// --- PeerProcess ---------------------------------------------------------

bool PeerProcess::Start(const std::vector<std::string>& args, const std::string& host) {
    if (!child_.Start(std::string(LYR_TESTHOST_DIR) + "/" + host, args,
                      {.cwd = {}, .stderrToo = false, .inputPipe = true}))
        return false;
    std::string line = child_.ReadLine(milliseconds(20000));
    if (line.rfind("PORT ", 0) != 0) return false;
    port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    return port_ != 0;
}

// Neither writes once the peer is gone: its closed pipe would raise SIGPIPE.
bool PeerProcess::Say(const std::string& line) { return child_.pid() > 0 && child_.Send(line + "\n"); }

int PeerProcess::Quit(milliseconds timeout) {
    if (child_.pid() <= 0 || !child_.Send("quit\n")) return -1;
    return child_.Wait(timeout);
}

// --- Collector -----------------------------------------------------------

std::mutex Collector::mu_;
std::condition_variable Collector::cv_;
std::vector<Seen> Collector::seen_;

namespace {

class CollectorInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        // Copied by length rather than up to a terminator, so zero bytes inside the content
        // survive.
        Collector::Record(Seen{GetInsID(), msg->type, msg->event, msg->srcnode, msg->srcid,
                               std::string(msg->content ? msg->content : "", msg->length)});
    }
};

// Made by the first Start and used again by later ones, which only create the application anew.
CAppTemplate<CollectorInstance, 4, 16>* g_collector = nullptr;

}  // namespace

bool Collector::Start() {
    {
        // Emptied before the application exists, so none of its records are lost, and unlocked
        // before CreateApp because Record takes the same lock.
        std::lock_guard<std::mutex> hold(mu_);
        seen_.clear();
    }
    if (g_collector == nullptr) g_collector = new CAppTemplate<CollectorInstance, 4, 16>();
    return g_collector->CreateApp("Collector", kApp, 100, 8192, 204800) == 0;
}

void Collector::Record(const Seen& s) {
    std::lock_guard<std::mutex> hold(mu_);
    seen_.push_back(s);
    cv_.notify_all();
}

std::vector<Seen> Collector::Snapshot() {
    std::lock_guard<std::mutex> hold(mu_);
    return seen_;
}

size_t Collector::Count(const std::function<bool(const Seen&)>& pred) {
    std::lock_guard<std::mutex> hold(mu_);
    size_t n = 0;
    for (const Seen& s : seen_) n += pred(s) ? 1 : 0;
    return n;
}

bool Collector::WaitCount(const std::function<bool(const Seen&)>& pred, size_t n, milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mu_);
    // The whole record is counted again at each wake-up, so messages that came before the call
    // count too. pred runs with mu_ held and must not call back into Collector.
    return cv_.wait_for(hold, timeout, [&] {
        size_t k = 0;
        for (const Seen& s : seen_) k += pred(s) ? 1 : 0;
        return k >= n;
    });
}

// --- raw sockets ---------------------------------------------------------

int RawListen(uint16_t* outPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    socklen_t len = sizeof(a);
    // The port is still 0 here, so bind picks a free one and getsockname writes it back into the
    // address.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *outPort = ntohs(a.sin_port);
    return fd;
}

int RawAccept(int listenFd, milliseconds timeout) {
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
    return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

RawNodePeer::RawNodePeer(milliseconds timeout) {
    uint16_t port = 0;
    listenFd = RawListen(&port);
    if (listenFd < 0) return;
    // Connecting before accepting works in one thread because the kernel completes the handshake
    // from the listen queue.
    id = LyrConnectTcpNode(Loopback(), port, 0, 3, static_cast<LyrU32>(timeout.count()), nullptr);
    if (id != 0) fd = RawAccept(listenFd, timeout);
}

RawNodePeer::~RawNodePeer() {
    if (fd >= 0) close(fd);
    if (listenFd >= 0) close(listenFd);
}

int RawConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    a.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    // Small frames leave at once instead of waiting for earlier data to be acknowledged.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool RawSendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

std::string RawRecv(int fd, size_t n, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string got;
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        // Never asks for more than is missing, so later bytes stay in the socket for the next
        // call: with n = 5000, at most 4096 and then the rest.
        ssize_t k = recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
        if (k <= 0) break;
        got.append(buf, static_cast<size_t>(k));
    }
    return got;
}

bool RawSeesClose(int fd, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t k = recv(fd, buf, sizeof(buf), 0);
        // Data that arrives before the close is read and dropped. A receive error, such as a
        // reset, counts as a close too.
        if (k <= 0) return true;
    }
}

std::string WireFrame(uint32_t dstid, uint16_t event, const std::string& content, uint16_t type, uint32_t srcid,
                      int announcedLength, const std::string& alias) {
    CMessage m{};
    m.srcnode = 0x55555555;  // whatever a peer writes here is overwritten
    m.dstnode = 0x66666666;
    m.dstid = dstid;
    m.srcid = srcid;
    m.type = type;
    m.event = event;
    // A negative value announces the real size. Any other lets the header disagree with the body:
    // "abc" with 10 announced sends 3 bytes after a header that says 10.
    m.length = static_cast<uint16_t>(announcedLength >= 0 ? announcedLength : static_cast<int>(content.size()));
    m.aliaslen = static_cast<uint8_t>(alias.size());
    uint8_t h[LYR_WIRE_HEADER_LEN];
    WireHeaderEncode(m, h);
    return std::string(reinterpret_cast<char*>(h), sizeof(h)) + content + alias;
}

}  // namespace lyr::test
