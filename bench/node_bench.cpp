// Node messaging between two processes on 127.0.0.1, side by side with
// ZeroMQ tcp (PAIR), nng tcp (pair1) and raw TCP: one-way throughput of
// 64-byte messages (a batch, then one answer at its end) and the round trip
// of one synchronous 64-byte request and answer. Raw TCP sends one message
// per send call, and, as the baseline a batching transport should reach,
// 64 frames per writev with the peer reading 64 KB at a time.
//
// The streaming rows (BM_Stream_*) keep one poster thread and the peer
// alive for the whole program; each trial streams messages of one size
// for a fixed time, then an end marker, and the peer answers with how many
// it received in order. lyr posts with LyrPostMsg(bDropIfFull 0); raw TCP
// gets its best: TCP_NODELAY, 64 frames per writev, 64 KB reads.
//
// Every benchmark also reports the processor time (user and system, every
// thread) that both processes spent over its run, per message or round trip.
//
// The program starts copies of itself as the peers ("--peer KIND").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <signal.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lyr.h"
#include "testing/echo_app.h"

namespace {

constexpr int kMsgSize = 64;
constexpr int kBatch = 10000;
constexpr uint16_t kPeerApp = 7;
constexpr uint16_t kHomeApp = 9;
constexpr uint16_t kEvData = 500;
constexpr uint16_t kEvEnd = 501;
constexpr uint16_t kEvEndAck = 502;
constexpr uint16_t kEvPing = 310;
constexpr uint16_t kStreamApp = 8;
constexpr uint16_t kEvStream = 510;
constexpr uint16_t kEvStreamEnd = 511;
constexpr uint16_t kEvStreamAck = 512;
constexpr double kTrialSeconds = 0.3;
constexpr int kRawFrames = 64;

// What a peer received in one trial: messages in order, and any that
// arrived out of order or twice.
struct StreamCount {
    uint64_t inOrder = 0;
    uint64_t outOfOrder = 0;
};

// Counts messages by the sequence number in their first eight bytes.
class StreamCounter {
public:
    void Take(uint64_t seq) {
        if (seq == next_) {
            ++count_.inOrder;
        } else {
            ++count_.outOfOrder;
        }
        next_ = seq + 1;
    }
    StreamCount End() {
        StreamCount c = count_;
        count_ = {};
        next_ = 0;
        return c;
    }

private:
    StreamCount count_;
    uint64_t next_ = 0;
};

// ---- the peers --------------------------------------------------------

void Announce(int port) {
    std::printf("PORT %d\n", port);
    // Stdout is a pipe here and therefore fully buffered; without the flush the line would stay in
    // this process and Spawn would wait in fgets.
    std::fflush(stdout);
}

// Blocks until stdin ends or fails. Nothing is ever written to that pipe, so end of file, which
// comes once every copy of its write end is closed, is the signal to quit.
void WaitForParent() {
    char buf[16];
    while (read(0, buf, sizeof(buf)) > 0) {
    }
}

class StreamPeerInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->event == kEvStream) {
            uint64_t seq = 0;
            if (msg->content != nullptr && msg->length >= sizeof(seq)) std::memcpy(&seq, msg->content, sizeof(seq));
            counter_.Take(seq);
        } else if (msg->event == kEvStreamEnd) {
            StreamCount c = counter_.End();
            post(msg->srcid, kEvStreamAck, &c, sizeof(c), msg->srcnode);
        }
    }

private:
    StreamCounter counter_;
};

int PeerLyr() {
    static CAppTemplate<lyr::test::EchoInstance, 1, 0> app;
    static CAppTemplate<StreamPeerInstance, 1, 0> stream;
    // Answers the end of a batch with an empty post, a ping with its content.
    lyr::test::SetEchoRule(
        app, {.postEvent = kEvEnd, .answerEvent = kEvEndAck, .echoContent = false, .replyEvent = kEvPing});
    if (!LyrInit(0, 0, "", 16, 10240)) return 1;
    if (app.CreateApp("BenchPeer", kPeerApp, 80, 60000, 204800) != 0) return 1;
    if (stream.CreateApp("BenchStream", kStreamApp, 80, 60000, 204800) != 0) return 1;
    int lfd = LyrCreateTcpNode(0, 0, 1);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    Announce(ntohs(a.sin_port));
    WaitForParent();
    LyrQuit();
    return 0;
}

int PeerZmq() {
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_PAIR);
    if (zmq_bind(s, "tcp://127.0.0.1:*") != 0) return 1;
    char ep[128];
    size_t eplen = sizeof(ep);
    zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, ep, &eplen);
    // The endpoint text ends in the port the wildcard bind received, so the digits after the last
    // colon are the number: ":40123" gives 40123.
    Announce(std::atoi(std::strrchr(ep, ':') + 1));
    char buf[kMsgSize];
    for (;;) {
        int n = zmq_recv(s, buf, sizeof(buf), 0);
        // A failed receive is the only way out of the loop. This peer does not watch stdin, so
        // otherwise it runs until StopChildren kills it.
        if (n < 0) return 0;
        // The first byte tells the kind: 'E' (end of batch) and 'P' (ping) are echoed, 'D' (data)
        // is dropped. The nng and raw peers follow the same rule.
        if (buf[0] == 'E' || buf[0] == 'P') zmq_send(s, buf, static_cast<size_t>(n), 0);
    }
}

int PeerNng() {
    nng_socket s;
    nng_listener l;
    if (nng_pair1_open(&s) != 0 || nng_listen(s, "tcp://127.0.0.1:0", &l, 0) != 0) return 1;
    int port = 0;
    nng_listener_get_int(l, NNG_OPT_TCP_BOUND_PORT, &port);
    Announce(port);
    for (;;) {
        char buf[kMsgSize];
        // In and out value: the buffer's capacity before nng_recv and the received length after
        // it, so it must be set again for each message.
        size_t n = sizeof(buf);
        if (nng_recv(s, buf, &n, 0) != 0) return 0;
        if (buf[0] == 'E' || buf[0] == 'P') nng_send(s, buf, n, 0);
    }
}

// Listens on a free loopback port, announces it and accepts the one
// benchmark connection (TCP_NODELAY): its descriptor, or -1.
int AcceptOneRawPeer() {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0) return -1;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    Announce(ntohs(a.sin_port));
    int fd = accept(lfd, nullptr, nullptr);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int PeerRaw() {
    int fd = AcceptOneRawPeer();
    if (fd < 0) return 1;
    std::vector<char> buf(65536 + kMsgSize);
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, buf.data() + have, 65536, 0);
        if (n <= 0) return 0;
        have += static_cast<size_t>(n);
        size_t at = 0;
        for (; at + kMsgSize <= have; at += kMsgSize) {
            char kind = buf[at];
            if (kind == 'E' || kind == 'P') send(fd, buf.data() + at, kMsgSize, MSG_NOSIGNAL);
        }
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
    }
}

// A raw stream frame: this header, then `length` content bytes.
struct RawHeader {
    uint32_t length;
    uint32_t kind;  // 'D' data, 'E' end of trial
    uint64_t seq;
};

int PeerRawStream() {
    int fd = AcceptOneRawPeer();
    if (fd < 0) return 1;
    constexpr size_t kRead = 65536;
    std::vector<char> buf(kRead + sizeof(RawHeader) + LYR_MAX_MSG_LEN);
    size_t have = 0;
    StreamCounter counter;
    for (;;) {
        ssize_t n = recv(fd, buf.data() + have, kRead, 0);
        if (n <= 0) return 0;
        have += static_cast<size_t>(n);
        size_t at = 0;
        while (at + sizeof(RawHeader) <= have) {
            RawHeader h;
            std::memcpy(&h, buf.data() + at, sizeof(h));
            if (h.length > LYR_MAX_MSG_LEN) return 1;
            if (at + sizeof(h) + h.length > have) break;
            at += sizeof(h) + h.length;
            if (h.kind == 'E') {
                StreamCount c = counter.End();
                if (send(fd, &c, sizeof(c), MSG_NOSIGNAL) != sizeof(c)) return 1;
            } else {
                counter.Take(h.seq);
            }
        }
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
    }
}

// ---- the parent side ----------------------------------------------------

struct Child {
    pid_t pid = -1;
    // Write end of the child's stdin. It carries no data; closing it is the request to exit.
    int in = -1;
    // Stays 0 when the child announced no port, which is how a failed start shows.
    int port = 0;
};

std::vector<Child> g_children;

Child Spawn(const char* kind) {
    int toChild[2], fromChild[2];
    Child c;
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        // LYR_BENCH_PEER names another build's node_bench as the peer, to
        // tell one side's cost from the other's.
        const char* exe = std::getenv("LYR_BENCH_PEER");
        execl(exe != nullptr ? exe : "/proc/self/exe", "node_bench", "--peer", kind, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    c.in = toChild[1];
    FILE* out = fdopen(fromChild[0], "r");
    char line[64] = {};
    if (out == nullptr || std::fgets(line, sizeof(line), out) == nullptr ||
        std::sscanf(line, "PORT %d", &c.port) != 1) {
        c.port = 0;
    }
    g_children.push_back(c);
    return c;
}

void StopChildren() {
    for (Child& c : g_children) {
        close(c.in);
        int status;
        // waitpid with WNOHANG returns 0 while the child runs, so 300 polls of 10 ms give it about
        // three seconds to leave by itself before SIGKILL.
        for (int i = 0; i < 300 && waitpid(c.pid, &status, WNOHANG) == 0; ++i) usleep(10000);
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
    }
    g_children.clear();
}

// Processor time of a process in milliseconds (user and system), read from
// /proc so that it works for the peer too.
double CpuMs(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last ')'. p + 2 then points at the state letter, field 3.
    const char* p = std::strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    // Fields 14 and 15 (utime, stime) after the command name.
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    // The fields count clock ticks: at 100 ticks per second, 25 ticks are 250 ms.
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor time of every thread of a process in nanoseconds, summed from
// the scheduler's per-thread run times (finer than the clock ticks of
// /proc/PID/stat; threads that ended are not counted, and the benchmarks
// keep theirs for the whole run).
double CpuNs(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    double total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + "/" + e->d_name + "/schedstat";
        FILE* f = std::fopen(path.c_str(), "r");
        // A thread can end between readdir and this open; it is left out and the sum goes on.
        if (f == nullptr) continue;
        unsigned long long ns = 0;
        // The first number in schedstat is the time the thread has spent on a processor, in
        // nanoseconds.
        if (std::fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns);
        std::fclose(f);
    }
    closedir(d);
    return total;
}

// Processor time of this process and a peer over a benchmark's run.
class CpuMeter {
public:
    // Takes both starting values at construction, so build it after the peer is connected and
    // directly before the timed loop; otherwise setup time counts as message cost.
    explicit CpuMeter(pid_t peer) : peer_(peer), self0_(CpuNs(getpid())), peer0_(CpuNs(peer)) {}
    // Reports microseconds per message: both processes, and each.
    void Report(benchmark::State& state, double messages) const {
        // Without messages or a known peer process no counters are set, which also avoids a
        // division by zero.
        if (messages <= 0 || peer_ <= 0) return;
        // Nanoseconds to microseconds, then per message: 50,000,000 ns over 10,000 messages give
        // 5.
        double self = (CpuNs(getpid()) - self0_) / 1000.0 / messages;
        double peer = (CpuNs(peer_) - peer0_) / 1000.0 / messages;
        state.counters["cpu_us_per_msg"] = self + peer;
        state.counters["cpu_us_self"] = self;
        state.counters["cpu_us_peer"] = peer;
    }

private:
    pid_t peer_;
    double self0_, peer0_;
};

// lyr: this process runs the platform too; application 9 waits for the
// end-of-batch answers.
LyrSemHandle g_batchDone = nullptr;
LyrSemHandle g_streamDone = nullptr;
StreamCount g_streamAck;  // written by application 9 before it gives g_streamDone

class HomeInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->event == kEvEndAck) LyrSemGive(g_batchDone);
        if (msg->event == kEvStreamAck) {
            if (msg->content != nullptr && msg->length == sizeof(g_streamAck))
                std::memcpy(&g_streamAck, msg->content, sizeof(g_streamAck));
            LyrSemGive(g_streamDone);
        }
    }
};

// Kept apart from the connections because the setup functions return only a node, socket or
// descriptor, while CpuMeter needs the process id.
pid_t g_lyrPeer = -1, g_zmqPeer = -1, g_nngPeer = -1, g_rawPeer = -1;

LyrU32 LyrNode() {
    static LyrU32 node = 0;
    if (node != 0) return node;
    static CAppTemplate<HomeInstance, 1, 0> home;
    Child c = Spawn("lyr");
    g_lyrPeer = c.pid;
    if (c.port == 0 || !LyrInit(0, 0, "", 16, 10240)) return 0;
    LyrSemCCreate(&g_batchDone, 0, 1);
    LyrSemCCreate(&g_streamDone, 0, 1);
    if (home.CreateApp("BenchHome", kHomeApp, 80, 1000, 204800) != 0) return 0;
    node = LyrConnectTcpNode(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(c.port), 0, 3, 5000, nullptr);
    return node;
}

void BM_Throughput_Lyr(benchmark::State& state) {
    LyrU32 node = LyrNode();
    if (node == 0) {
        state.SkipWithError("lyr peer not reachable");
        return;
    }
    char body[kMsgSize] = {'D'};
    CpuMeter cpu(g_lyrPeer);
    for (auto _ : state) {
        for (int i = 0; i < kBatch - 1; ++i)
            LyrPost(LYR_MAKE_ID(kPeerApp, 1), kEvData, body, kMsgSize, node, LYR_MAKE_ID(kHomeApp, 1), 0, 2000);
        // Names the home instance as sender although this thread is not that instance: the peer
        // answers to that id, and HomeInstance then gives the semaphore.
        LyrPost(LYR_MAKE_ID(kPeerApp, 1), kEvEnd, body, kMsgSize, node, LYR_MAKE_ID(kHomeApp, 1), 0, 2000);
        // The iteration ends only after the peer has handled the end message, so the time covers
        // delivery and not just queuing.
        LyrSemTake(g_batchDone);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    cpu.Report(state, static_cast<double>(state.iterations()) * kBatch);
}

void BM_RoundTrip_Lyr(benchmark::State& state) {
    LyrU32 node = LyrNode();
    if (node == 0) {
        state.SkipWithError("lyr peer not reachable");
        return;
    }
    char body[kMsgSize] = {'P'};
    char ack[kMsgSize];
    uint16_t acklen = 0;
    CpuMeter cpu(g_lyrPeer);
    for (auto _ : state) {
        // The sender id is 0 here, unlike in the batch, because the answer returns through this
        // call into ack and not to an instance.
        if (LyrSend(LYR_MAKE_ID(kPeerApp, 1), kEvPing, body, kMsgSize, node, 0, 0, ack, sizeof(ack), &acklen, 5000) !=
            0) {
            state.SkipWithError("LyrSend failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    cpu.Report(state, static_cast<double>(state.iterations()));
}

struct ZmqSide {
    void* ctx = nullptr;
    void* sock = nullptr;
};

ZmqSide& Zmq() {
    static ZmqSide z;
    if (z.sock != nullptr) return z;
    Child c = Spawn("zmq");
    g_zmqPeer = c.pid;
    z.ctx = zmq_ctx_new();
    z.sock = zmq_socket(z.ctx, ZMQ_PAIR);
    std::string ep = "tcp://127.0.0.1:" + std::to_string(c.port);
    // Returns before the TCP connection is up; messages sent meanwhile wait in the socket's queue.
    zmq_connect(z.sock, ep.c_str());
    return z;
}

void BM_Throughput_ZeroMQ(benchmark::State& state) {
    void* s = Zmq().sock;
    char body[kMsgSize] = {'D'};
    char end[kMsgSize] = {'E'};
    CpuMeter cpu(g_zmqPeer);
    for (auto _ : state) {
        for (int i = 0; i < kBatch - 1; ++i) zmq_send(s, body, kMsgSize, 0);
        zmq_send(s, end, kMsgSize, 0);
        zmq_recv(s, body, kMsgSize, 0);
        // The echoed answer has overwritten body with 'E'. Without this reset the peer would
        // answer every message of the next batch, and a stale answer would end a later batch
        // early.
        body[0] = 'D';
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    cpu.Report(state, static_cast<double>(state.iterations()) * kBatch);
}

void BM_RoundTrip_ZeroMQ(benchmark::State& state) {
    void* s = Zmq().sock;
    char body[kMsgSize] = {'P'};
    CpuMeter cpu(g_zmqPeer);
    for (auto _ : state) {
        zmq_send(s, body, kMsgSize, 0);
        // The echo leaves 'P' in body, so the same buffer serves the next request unchanged.
        zmq_recv(s, body, kMsgSize, 0);
    }
    state.SetItemsProcessed(state.iterations());
    cpu.Report(state, static_cast<double>(state.iterations()));
}

nng_socket& Nng() {
    static nng_socket s;
    static bool open = false;
    if (open) return s;
    Child c = Spawn("nng");
    g_nngPeer = c.pid;
    nng_pair1_open(&s);
    std::string ep = "tcp://127.0.0.1:" + std::to_string(c.port);
    // With flags 0 the dial waits for the connection attempt to finish, so connecting stays out of
    // the timed loop.
    nng_dial(s, ep.c_str(), nullptr, 0);
    open = true;
    return s;
}

void BM_Throughput_Nng(benchmark::State& state) {
    nng_socket s = Nng();
    char body[kMsgSize] = {'D'};
    char end[kMsgSize] = {'E'};
    CpuMeter cpu(g_nngPeer);
    for (auto _ : state) {
        for (int i = 0; i < kBatch - 1; ++i) nng_send(s, body, kMsgSize, 0);
        nng_send(s, end, kMsgSize, 0);
        size_t n = kMsgSize;
        nng_recv(s, body, &n, 0);
        // Restores the data mark that the echoed 'E' replaced, as in the ZeroMQ batch.
        body[0] = 'D';
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    cpu.Report(state, static_cast<double>(state.iterations()) * kBatch);
}

void BM_RoundTrip_Nng(benchmark::State& state) {
    nng_socket s = Nng();
    char body[kMsgSize] = {'P'};
    CpuMeter cpu(g_nngPeer);
    for (auto _ : state) {
        nng_send(s, body, kMsgSize, 0);
        size_t n = kMsgSize;
        nng_recv(s, body, &n, 0);
    }
    state.SetItemsProcessed(state.iterations());
    cpu.Report(state, static_cast<double>(state.iterations()));
}

int RawFd() {
    static int fd = -1;
    if (fd >= 0) return fd;
    Child c = Spawn("raw");
    g_rawPeer = c.pid;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(c.port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// TCP may deliver one answer in pieces, so it reads until n bytes are in. Returns false if the
// peer closes or an error comes first.
bool RecvAll(int fd, char* buf, size_t n) {
    while (n > 0) {
        ssize_t k = recv(fd, buf, n, 0);
        if (k <= 0) return false;
        buf += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Writes every byte of `n` buffers, resuming after a short write.
bool WriteAll(int fd, iovec* iov, int n) {
    while (n > 0) {
        ssize_t k = writev(fd, iov, n);
        if (k < 0) return false;
        size_t left = static_cast<size_t>(k);
        // Drops the buffers written completely, then shortens the one cut in the middle. Three
        // 64-byte buffers with 100 bytes written: the first is dropped, the second starts 36 bytes
        // in with 28 left. This changes the caller's array, so it must be refilled before each
        // call.
        while (n > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

void BM_Throughput_RawTcpSendPerMessage(benchmark::State& state) {
    int fd = RawFd();
    char body[kMsgSize] = {'D'};
    char end[kMsgSize] = {'E'};
    CpuMeter cpu(g_rawPeer);
    for (auto _ : state) {
        for (int i = 0; i < kBatch - 1; ++i) send(fd, body, kMsgSize, MSG_NOSIGNAL);
        send(fd, end, kMsgSize, MSG_NOSIGNAL);
        RecvAll(fd, body, kMsgSize);
        body[0] = 'D';
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    cpu.Report(state, static_cast<double>(state.iterations()) * kBatch);
}

// The batching baseline: 64 frames per writev (the peer reads up to 64 KB
// per call), the last frame of the batch the one the peer answers.
void BM_Throughput_RawTcpBatched(benchmark::State& state) {
    int fd = RawFd();
    constexpr int kFrames = 64;
    static char frames[kFrames][kMsgSize];
    for (auto& f : frames) f[0] = 'D';
    static char end[kMsgSize] = {'E'};
    iovec iov[kFrames];
    char answer[kMsgSize];
    CpuMeter cpu(g_rawPeer);
    for (auto _ : state) {
        for (int sent = 0; sent < kBatch;) {
            // 10000 is not a multiple of 64: after 156 full writes (9984 frames) the last one
            // carries 16.
            int n = std::min(kFrames, kBatch - sent);
            for (int i = 0; i < n; ++i) iov[i] = {frames[i], kMsgSize};
            // Replaces the last frame of the batch, so that exactly one answer comes back for the
            // RecvAll below.
            if (sent + n == kBatch) iov[n - 1] = {end, kMsgSize};
            if (!WriteAll(fd, iov, n)) {
                state.SkipWithError("writev failed");
                return;
            }
            sent += n;
        }
        RecvAll(fd, answer, kMsgSize);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    cpu.Report(state, static_cast<double>(state.iterations()) * kBatch);
}

void BM_RoundTrip_RawTcp(benchmark::State& state) {
    int fd = RawFd();
    char body[kMsgSize] = {'P'};
    CpuMeter cpu(g_rawPeer);
    for (auto _ : state) {
        send(fd, body, kMsgSize, MSG_NOSIGNAL);
        RecvAll(fd, body, kMsgSize);
    }
    state.SetItemsProcessed(state.iterations());
    cpu.Report(state, static_cast<double>(state.iterations()));
}

// ---- streaming for a fixed time ------------------------------------------

// One poster thread for the whole program: the benchmark hands it a trial
// and waits for the trial's end.
class PosterThread {
public:
    void Run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
        job_ = std::move(job);
        cv_.notify_all();
        cv_.wait(lock, [this] { return !job_; });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || job_; });
            if (stop_) return;
            std::function<void()> job = job_;
            lock.unlock();
            job();
            lock.lock();
            job_ = nullptr;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool stop_ = false;
    std::thread thread_;
};

PosterThread g_poster;

struct TrialResult {
    bool ok = false;
    double seconds = 0;   // from the first post to the peer's answer
    uint64_t refused = 0;  // posts that failed
    StreamCount received;
};

using Clock = std::chrono::steady_clock;

Clock::time_point TrialDeadline(Clock::time_point start) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kTrialSeconds));
}

TrialResult LyrTrial(LyrU32 node, int size) {
    TrialResult r;
    std::vector<char> body(static_cast<size_t>(size), 'D');
    const LyrU32 dst = LYR_MAKE_ID(kStreamApp, 1), src = LYR_MAKE_ID(kHomeApp, 1);
    const auto length = static_cast<uint16_t>(size);
    uint64_t seq = 0;
    const auto start = Clock::now();
    const auto deadline = TrialDeadline(start);
    do {
        for (int i = 0; i < 64; ++i) {
            std::memcpy(body.data(), &seq, sizeof(seq));
            if (LyrPostMsg(dst, kEvStream, body.data(), length, node, src, 0, 0, MSGT_POST, 2000) == 0) {
                ++seq;
            } else {
                ++r.refused;
            }
        }
    } while (Clock::now() < deadline);
    int tries = 0;
    while (LyrPostMsg(dst, kEvStreamEnd, nullptr, 0, node, src, 0, 0, MSGT_POST, 2000) != 0) {
        if (++tries == 5000) return r;
        usleep(1000);
    }
    if (LyrSemTakeByTime(g_streamDone, 30000) == 0) return r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.received = g_streamAck;
    r.ok = true;
    return r;
}

pid_t g_rawStreamPeer = -1;

int RawStreamFd() {
    static int fd = -1;
    if (fd >= 0) return fd;
    Child c = Spawn("rawstream");
    g_rawStreamPeer = c.pid;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(c.port));
    if (c.port == 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    fd = s;
    return fd;
}

TrialResult RawTrial(int fd, int size) {
    TrialResult r;
    const size_t frameLen = sizeof(RawHeader) + static_cast<size_t>(size);
    std::vector<char> frames(frameLen * kRawFrames, 'D');
    iovec iov[kRawFrames];
    uint64_t seq = 0;
    const auto start = Clock::now();
    const auto deadline = TrialDeadline(start);
    do {
        for (int i = 0; i < kRawFrames; ++i) {
            char* f = frames.data() + frameLen * static_cast<size_t>(i);
            RawHeader h{static_cast<uint32_t>(size), 'D', seq++};
            std::memcpy(f, &h, sizeof(h));
            iov[i] = {f, frameLen};
        }
        if (!WriteAll(fd, iov, kRawFrames)) return r;
    } while (Clock::now() < deadline);
    RawHeader end{0, 'E', seq};
    iovec endIov{&end, sizeof(end)};
    if (!WriteAll(fd, &endIov, 1) || !RecvAll(fd, reinterpret_cast<char*>(&r.received), sizeof(r.received))) return r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.ok = true;
    return r;
}

// Runs one trial per iteration on the long-lived poster thread and reports
// what the peer received in order.
void RunStream(benchmark::State& state, pid_t peer, const std::function<TrialResult()>& trial) {
    const auto size = static_cast<double>(state.range(0));
    double received = 0, refused = 0, disorder = 0;
    CpuMeter cpu(peer);
    for (auto _ : state) {
        TrialResult r;
        g_poster.Run([&] { r = trial(); });
        if (!r.ok) {
            state.SkipWithError("stream trial failed");
            return;
        }
        state.SetIterationTime(r.seconds);
        received += static_cast<double>(r.received.inOrder);
        disorder += static_cast<double>(r.received.outOfOrder);
        refused += static_cast<double>(r.refused);
    }
    state.SetItemsProcessed(static_cast<int64_t>(received));
    state.SetBytesProcessed(static_cast<int64_t>(received * size));
    state.counters["refused"] = refused;
    state.counters["out_of_order"] = disorder;
    cpu.Report(state, received);
}

void BM_Stream_Lyr(benchmark::State& state) {
    LyrU32 node = LyrNode();
    if (node == 0) {
        state.SkipWithError("lyr peer not reachable");
        return;
    }
    const int size = static_cast<int>(state.range(0));
    RunStream(state, g_lyrPeer, [&] { return LyrTrial(node, size); });
}

// The same stream while a second lyr peer is stopped (SIGSTOP) and a poster
// streams to it too: that poster is held back once the stopped node's
// queue is full, and the healthy stream should keep its rate. The stopped
// peer is killed at the end, which deletes its node and ends its poster.
void BM_Stream_LyrBesideStoppedPeer(benchmark::State& state) {
    LyrU32 node = LyrNode();
    if (node == 0) {
        state.SkipWithError("lyr peer not reachable");
        return;
    }
    Child stopped = Spawn("lyr");
    LyrU32 stoppedNode =
        stopped.port == 0
            ? 0
            : LyrConnectTcpNode(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(stopped.port), 0, 3, 5000, nullptr);
    if (stoppedNode == 0) {
        state.SkipWithError("second lyr peer not reachable");
        return;
    }
    kill(stopped.pid, SIGSTOP);
    std::atomic<bool> done{false};
    std::thread stuck([&] {
        char body[64] = {'S'};
        while (!done && LyrPostMsg(LYR_MAKE_ID(kStreamApp, 1), kEvStream, body, sizeof(body), stoppedNode,
                                   LYR_MAKE_ID(kHomeApp, 1), 0, 0, MSGT_POST, 2000) == 0) {
        }
    });
    const int size = static_cast<int>(state.range(0));
    RunStream(state, g_lyrPeer, [&] { return LyrTrial(node, size); });
    done = true;
    kill(stopped.pid, SIGKILL);
    waitpid(stopped.pid, nullptr, 0);
    stuck.join();
}

void BM_Stream_RawTcpBatched(benchmark::State& state) {
    int fd = RawStreamFd();
    if (fd < 0) {
        state.SkipWithError("raw peer not reachable");
        return;
    }
    const int size = static_cast<int>(state.range(0));
    RunStream(state, g_rawStreamPeer, [&] { return RawTrial(fd, size); });
}

// --idle-cpu: a burst of round trips, then the processor share both
// processes use while the platform sits idle for five seconds.
int IdleCpu() {
    LyrU32 node = LyrNode();
    if (node == 0 || g_children.empty()) return 1;
    char body[kMsgSize] = {'P'};
    char ack[kMsgSize];
    uint16_t acklen = 0;
    // The burst comes before the first CpuMs reading, so its cost is not counted as idle time.
    for (int i = 0; i < 5000; ++i)
        LyrSend(LYR_MAKE_ID(kPeerApp, 1), kEvPing, body, kMsgSize, node, 0, 0, ack, sizeof(ack), &acklen, 5000);
    // In this mode only LyrNode has started a child, so the first entry is the lyr peer.
    pid_t peer = g_children[0].pid;
    double self0 = CpuMs(getpid()), peer0 = CpuMs(peer);
    auto t0 = std::chrono::steady_clock::now();
    sleep(5);
    // Uses the measured time, since sleep can last longer than asked or end early on a signal. The
    // percentages are of one processor, so several busy threads could exceed 100.
    double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    double self1 = CpuMs(getpid()), peer1 = CpuMs(peer);
    std::printf("idle for %.0f ms: this process %.1f ms of processor time (%.2f %%), peer %.1f ms (%.2f %%)\n", wallMs,
                self1 - self0, 100.0 * (self1 - self0) / wallMs, peer1 - peer0, 100.0 * (peer1 - peer0) / wallMs);
    StopChildren();
    LyrQuit();
    return 0;
}

BENCHMARK(BM_Throughput_Lyr)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Throughput_ZeroMQ)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Throughput_Nng)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Throughput_RawTcpSendPerMessage)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Throughput_RawTcpBatched)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Stream_Lyr)->Arg(64)->Arg(1024)->Arg(16384)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Stream_RawTcpBatched)->Arg(64)->Arg(1024)->Arg(16384)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Stream_LyrBesideStoppedPeer)->Arg(64)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RoundTrip_Lyr)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RoundTrip_ZeroMQ)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RoundTrip_Nng)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RoundTrip_RawTcp)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--peer") == 0) {
        std::string kind = argv[2];
        if (kind == "lyr") return PeerLyr();
        if (kind == "zmq") return PeerZmq();
        if (kind == "nng") return PeerNng();
        if (kind == "raw") return PeerRaw();
        if (kind == "rawstream") return PeerRawStream();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "--idle-cpu") == 0) return IdleCpu();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_poster.Stop();
    StopChildren();
    if (IsLyrInitd()) LyrQuit();
    return 0;
}
