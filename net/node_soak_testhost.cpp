// A soak peer: sends `--count` messages of mixed lengths to its one node and
// checks the `--count` messages the other side sends back at the same time,
// each carrying its sequence number, content made from it and a hash.
//   node_soak_testhost [--connect PORT] [--count N] [--rate PER_SECOND]
//                      [--lossless] [--timeout SECONDS] [--seconds S]
// With --seconds it only sends, for S seconds instead of a count, then an
// end record with the number sent; a side with --count 0 sends nothing and
// checks what arrives until the end record's number has.
// Prints "PORT <n>" once it listens; with --connect it connects to
// 127.0.0.1:PORT, otherwise it waits for the other side to connect. When
// everything has arrived (or nothing has arrived for 20 s) it prints one
// RESULT line and waits for "quit" on standard input. A rate of 0 sends as
// fast as posting allows; a post refused because the node's queue is full
// is retried (and counted), never dropped by the sender.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "lyr.h"

namespace {

constexpr uint16_t kSoakApp = 20;
constexpr uint16_t kEvent = 320;
constexpr uint16_t kEndEvent = 321;
constexpr uint16_t kQueue = 30000;

uint32_t LengthOf(uint64_t seq) {
    if (seq % 997 == 0) return LYR_MAX_MSG_LEN;
    return 12 + static_cast<uint32_t>((seq * 2654435761u) >> 7) % 500;
}

uint32_t Fnv(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// [seq, 8 bytes][filler from the seq][FNV-1a of what precedes, 4 bytes]
void Fill(uint64_t seq, uint8_t* out, uint32_t len) {
    std::memcpy(out, &seq, 8);
    uint64_t x = seq * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t i = 8; i < len - 4; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<uint8_t>(x);
    }
    uint32_t h = Fnv(out, len - 4);
    std::memcpy(out + len - 4, &h, 4);
}

std::atomic<uint64_t> g_next{0};  // the next sequence number expected
std::atomic<uint64_t> g_received{0};
std::atomic<uint64_t> g_duplicated{0};
std::atomic<uint64_t> g_outOfOrder{0};
std::atomic<uint64_t> g_corrupted{0};
std::atomic<uint64_t> g_lost{0};  // skipped sequence numbers
std::atomic<uint64_t> g_announced{UINT64_MAX};  // the count of an end record

class CheckingInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->event == kEndEvent && msg->length == 8) {
            uint64_t n;
            std::memcpy(&n, msg->content, 8);
            g_announced.store(n);
            return;
        }
        if (msg->event != kEvent) return;
        if (msg->length < 12 || msg->content == nullptr) {
            g_corrupted.fetch_add(1);
            return;
        }
        uint64_t seq;
        std::memcpy(&seq, msg->content, 8);
        uint32_t len = LengthOf(seq);
        static uint8_t want[LYR_MAX_MSG_LEN];
        if (msg->length != len) {
            g_corrupted.fetch_add(1);
            return;
        }
        Fill(seq, want, len);
        if (std::memcmp(want, msg->content, len) != 0) {
            g_corrupted.fetch_add(1);
            return;
        }
        uint64_t next = g_next.load();
        if (seq < next) {
            g_duplicated.fetch_add(1);
            return;
        }
        if (seq > next) {
            g_outOfOrder.fetch_add(1);
            g_lost.fetch_add(seq - next);
        }
        g_next.store(seq + 1);
        g_received.fetch_add(1);
    }
};

CAppTemplate<CheckingInstance, 1, 0> g_app;

long PeakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    int connectPort = 0;
    uint64_t count = 200000;
    uint64_t rate = 0;
    bool lossless = false;
    double timeout = 600;
    double streamSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--connect")
            connectPort = std::atoi(value());
        else if (a == "--count")
            count = std::strtoull(value(), nullptr, 10);
        else if (a == "--rate")
            rate = std::strtoull(value(), nullptr, 10);
        else if (a == "--lossless")
            lossless = true;
        else if (a == "--timeout")
            timeout = std::atof(value());
        else if (a == "--seconds")
            streamSeconds = std::atof(value());
    }
    if (!LyrInit(0, 0, "", 4, 10240)) {
        std::fprintf(stderr, "soak: LyrInit failed\n");
        return 1;
    }
    if (lossless) LyrNodeLosslessSet(0, 1);
    if (g_app.CreateApp("Soak", kSoakApp, 100, kQueue, 204800) != 0) {
        std::fprintf(stderr, "soak: CreateApp failed\n");
        return 1;
    }
    int lfd = LyrCreateTcpNode(0, 0, 1);
    sockaddr_in a{};
    socklen_t alen = sizeof(a);
    if (lfd < 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) return 1;
    std::printf("PORT %u\n", ntohs(a.sin_port));
    std::fflush(stdout);

    LyrU32 node = 0;
    if (connectPort != 0) {
        node = LyrConnectTcpNode(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(connectPort), 0, 3, 5000, nullptr);
    } else {
        for (int t = 0; t < 20000 && node == 0; ++t) {
            for (LyrU32 id = 1; id <= 4; ++id)
                if (LyrIsValidTcpNode(id)) node = id;
            if (node == 0) LyrTaskDelay(1);
        }
        if (node != 0) LyrSetHBParam(node, 0, 3);
    }
    if (node == 0) {
        std::fprintf(stderr, "soak: no node\n");
        return 1;
    }
    if (lossless) LyrNodeLosslessSet(node, 1);

    auto start = std::chrono::steady_clock::now();
    std::atomic<uint64_t> refused{0};
    std::atomic<bool> sent{false};
    std::atomic<uint64_t> sentCount{0};
    std::thread sender([&] {
        static uint8_t buf[LYR_MAX_MSG_LEN];
        uint64_t seq = 0;
        for (; streamSeconds > 0 ? Seconds(start) < streamSeconds : seq < count; ++seq) {
            if (rate > 0 && seq % 256 == 0) {
                double due = static_cast<double>(seq) / static_cast<double>(rate);
                double early = due - Seconds(start);
                if (early > 0.001) LyrTaskDelay(static_cast<LyrU32>(early * 1000));
            }
            uint32_t len = LengthOf(seq);
            Fill(seq, buf, len);
            while (LyrPost(LYR_MAKE_ID(kSoakApp, 1), kEvent, buf, static_cast<uint16_t>(len), node, 0, 0, 2000) != 0) {
                refused.fetch_add(1);
                if (LyrIsValidTcpNode(node) == 0) return;
                LyrTaskDelay(1);
            }
        }
        sentCount = seq;
        if (streamSeconds > 0 &&
            LyrPost(LYR_MAKE_ID(kSoakApp, 1), kEndEvent, &seq, sizeof(seq), node, 0, 0, 2000) != 0)
            return;
        sent = true;
    });
    // A side that streams for a time checks nothing; a side that sends
    // nothing learns the count from the end record.
    auto expected = [&] { return streamSeconds > 0 ? 0 : count > 0 ? count : g_announced.load(); };

    long warmRss = -1;
    uint64_t last = 0;
    auto lastChange = std::chrono::steady_clock::now();
    while (g_received.load() + g_lost.load() < expected()) {
        LyrTaskDelay(10);
        uint64_t now = g_received.load();
        if (warmRss < 0 && (now >= count / 10 || (count == 0 && Seconds(start) > 1))) warmRss = PeakRssKb();
        if (now != last) {
            last = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (Seconds(lastChange) > 20 || Seconds(start) > timeout) {
            break;
        }
    }
    double secs = Seconds(start);
    sender.join();
    uint64_t got = g_received.load();
    uint64_t missing = expected() == UINT64_MAX ? UINT64_MAX : expected() - got;
    CApp* app = &g_app;
    std::printf(
        "RESULT received=%llu lost=%llu duplicated=%llu corrupted=%llu outoforder=%llu dropped=%u "
        "refused=%llu sent=%d sent_count=%llu warm_rss_kb=%ld end_rss_kb=%ld seconds=%.2f rate=%.0f\n",
        static_cast<unsigned long long>(got), static_cast<unsigned long long>(missing),
        static_cast<unsigned long long>(g_duplicated.load()), static_cast<unsigned long long>(g_corrupted.load()),
        static_cast<unsigned long long>(g_outOfOrder.load()), app->msgdropped,
        static_cast<unsigned long long>(refused.load()), sent.load() ? 1 : 0,
        static_cast<unsigned long long>(sentCount.load()), warmRss, PeakRssKb(), secs,
        static_cast<double>(got) / (secs > 0 ? secs : 1));
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        if (std::strncmp(line, "quit", 4) == 0) break;
    }
    LyrQuit();
    return 0;
}
