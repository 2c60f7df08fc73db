// SOCKS5 replies: the real client (LyrConnectToSock5Proxy, then
// LyrUdpAssociateThroughSock5Proxy) against a proxy on loopback that answers
// with the input's bytes, cut into two sends at every position. However the
// replies are cut, the client succeeds exactly when the bytes are a valid
// exchange, reads the relay address from the right bytes, sends exactly the
// requests the exchange calls for, and leaves no descriptor open.
//
// Input: the methods offered (a byte), the user name and password lengths
// (a byte each; 65 is one too long), then the proxy's reply bytes.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lyr.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxReply = 40;
constexpr uint32_t kLocalIp = 0x0100007f;  // 127.0.0.1 in network order
constexpr uint16_t kLocalPort = 4321;

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

// One connection's exchange, set by the test before the client connects.
struct Job {
    Bytes reply;
    size_t cut = 0;
    size_t methodRequestLen = 0;
    Bytes received;  // everything the client sent
    bool done = false;
};

std::mutex g_lock;
std::condition_variable g_changed;
Job g_job;
int g_listen = -1;
uint16_t g_port = 0;

bool SendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads until `want` bytes are in `out` (0: until the stream ends).
void ReadInto(int fd, Bytes* out, size_t want) {
    uint8_t buf[512];
    while (want == 0 || out->size() < want) {
        size_t room = want == 0 ? sizeof buf : std::min(sizeof buf, want - out->size());
        ssize_t k = recv(fd, buf, room, 0);
        if (k <= 0) return;
        out->insert(out->end(), buf, buf + k);
    }
}

// The proxy: takes the method request, answers with the reply bytes in two
// sends, ends its side and keeps everything the client sends until it
// closes.
void ProxyLoop() {
    for (;;) {
        int fd = accept(g_listen, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Job job;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            job = g_job;
        }
        ReadInto(fd, &job.received, job.methodRequestLen);
        SendAll(fd, job.reply.data(), job.cut);
        SendAll(fd, job.reply.data() + job.cut, job.reply.size() - job.cut);
        shutdown(fd, SHUT_WR);
        ReadInto(fd, &job.received, 0);
        close(fd);
        std::lock_guard<std::mutex> hold(g_lock);
        g_job.received = job.received;
        g_job.done = true;
        g_changed.notify_all();
    }
}

size_t OpenDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) Fail("no /proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// What the exchange must give, decided from the bytes alone.
struct Outcome {
    bool connects = false;  // the client connects to the proxy at all
    int opened = 0;         // LyrConnectToSock5Proxy succeeded
    int associated = 0;     // LyrUdpAssociateThroughSock5Proxy succeeded
    uint32_t relayIp = 0;
    uint16_t relayPort = 0;
    Bytes sent;  // the requests the client sends
};

Outcome Expect(const Sock5ProxyInfo& info, size_t userLen, size_t passLen, const Bytes& r) {
    Outcome o;
    bool offersPassword = false;
    for (int i = 0; i < info.authNum; ++i) offersPassword |= info.authMethods[i] == LYR_SOCKS5_USER_PASSWORD;
    bool credentialsFit = userLen <= 64 && passLen <= 64;
    if (offersPassword && !credentialsFit) return o;
    o.connects = true;
    o.sent = {5, info.authNum};
    o.sent.insert(o.sent.end(), info.authMethods, info.authMethods + info.authNum);
    if (r.size() < 2 || r[0] != 5) return o;
    size_t at = 2;
    if (r[1] == LYR_SOCKS5_USER_PASSWORD) {
        if (!credentialsFit) return o;
        o.sent.push_back(1);
        o.sent.push_back(static_cast<uint8_t>(userLen));
        o.sent.insert(o.sent.end(), info.userName, info.userName + userLen);
        o.sent.push_back(static_cast<uint8_t>(passLen));
        o.sent.insert(o.sent.end(), info.password, info.password + passLen);
        if (r.size() < 4 || r[2] != 1 || r[3] != 0) return o;
        at = 4;
    } else if (r[1] != LYR_SOCKS5_NO_AUTH) {
        return o;
    }
    o.opened = 1;
    uint8_t request[10] = {5, 3, 0, 1, 127, 0, 0, 1, kLocalPort >> 8, kLocalPort & 0xff};
    o.sent.insert(o.sent.end(), request, request + 10);
    if (r.size() < at + 10) return o;
    const uint8_t* c = r.data() + at;
    if (c[0] != 5 || c[1] != 0 || c[2] != 0 || c[3] != 1) return o;
    o.associated = 1;
    std::memcpy(&o.relayIp, c + 4, 4);
    o.relayPort = static_cast<uint16_t>((c[8] << 8) | c[9]);
    return o;
}

void RunOnce(const Sock5ProxyInfo& info, const Bytes& reply, size_t cut, const Outcome& want) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_job = Job{reply, cut, size_t{2} + info.authNum, {}, false};
    }
    size_t before = OpenDescriptors();
    Outcome got;
    int fd = LyrConnectToSock5Proxy(&info, 5000, 0);
    got.opened = fd >= 0 ? 1 : 0;
    if (fd >= 0) {
        uint32_t ip = 0xdeadbeef;
        uint16_t port = 0xbeef;
        got.associated = LyrUdpAssociateThroughSock5Proxy(fd, kLocalIp, kLocalPort, &ip, &port, 5000);
        if (got.associated == 1) {
            got.relayIp = ip;
            got.relayPort = port;
        } else if (ip != 0xdeadbeef || port != 0xbeef) {
            Fail("a refused association wrote the relay address");
        }
        if (LyrDisConnectFromSock5Proxy(fd) != 1) Fail("disconnect failed");
    }
    if (want.connects) {
        std::unique_lock<std::mutex> hold(g_lock);
        if (!g_changed.wait_for(hold, std::chrono::seconds(20), [] { return g_job.done; }))
            Fail("the proxy saw no end of the exchange");
        got.sent = g_job.received;
    }
    if (OpenDescriptors() != before) Fail("a descriptor was left open");
    if (got.opened != want.opened) Fail("negotiation result differs from the reply bytes");
    if (got.associated != want.associated) Fail("association result differs from the reply bytes");
    if (got.relayIp != want.relayIp || got.relayPort != want.relayPort) Fail("relay address differs");
    if (want.connects && got.sent != want.sent) Fail("the client sent other requests than the exchange calls for");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The client's texts would fill the fuzzer's log.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) Fail("no /dev/null");
    g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_listen < 0 || bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(g_listen, 16) != 0 ||
        getsockname(g_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        Fail("no listening socket");
    g_port = ntohs(a.sin_port);
    std::thread(ProxyLoop).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Offered methods: bit 0 no authentication, bit 1 user and password,
    // bit 2 a method nobody speaks (0x80); none set offers 0xFF alone.
    Sock5ProxyInfo info{};
    info.proxyIp = htonl(INADDR_LOOPBACK);
    info.proxyPort = g_port;
    uint8_t offer = data[0];
    if (offer & 1) info.authMethods[info.authNum++] = LYR_SOCKS5_NO_AUTH;
    if (offer & 2) info.authMethods[info.authNum++] = LYR_SOCKS5_USER_PASSWORD;
    if (offer & 4) info.authMethods[info.authNum++] = 0x80;
    if (info.authNum == 0) info.authMethods[info.authNum++] = 0xff;
    size_t userLen = data[1] % 66, passLen = data[2] % 66;
    // A credential of 65 characters fills its field without a NUL.
    std::memset(info.userName, 'u', userLen);
    std::memset(info.password, 'p', passLen);
    if (userLen < 65) info.userName[userLen] = '\0';
    if (passLen < 65) info.password[passLen] = '\0';
    Bytes reply(data + 3, data + 3 + std::min(size - 3, kMaxReply));
    Outcome want = Expect(info, userLen, passLen, reply);
    for (size_t cut = 0; cut <= reply.size(); ++cut) {
        RunOnce(info, reply, cut, want);
        if (!want.connects) break;
    }
    return 0;
}
