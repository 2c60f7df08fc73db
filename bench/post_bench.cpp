// In-process messaging side by side with ZeroMQ inproc (PUSH/PULL, PAIR),
// nng inproc (push0/pull0, pair1) and the C++ Actor Framework 0.17:
//   - post -> delivery throughput of 32-byte messages from 1, 2, 4, 8 and
//     16 posting threads into one receiver (lyr's application with the main
//     mailbox it has here, a lane per posting thread where the processor's
//     counter orders them, and once more with the single ring it has where
//     the counter cannot);
//   - 1, 2, 4 and 8 independent poster/receiver pairs at once (lyr and
//     ZeroMQ), to see what the pairs share;
//   - both again through a bare ring with nothing but its slots, the
//     ceiling that the processors set;
//   - ping-pong round trips between two receivers (two applications, two
//     threads, two actors): the median of single round trips and the
//     processor time of the whole process per round trip.
// Every message carries its sender's number and sequence number and a fixed
// pattern; every receiver checks each sender's order and the content, and a
// fault ends the benchmark with an error. The posting threads live for the
// whole benchmark; each throughput iteration is a timed trial: they post
// for kTrialSeconds, and the trial ends when the receivers have taken the
// last message posted in it (what is still queued at the stop is in the
// time). ZeroMQ runs without high-water marks, as a user tuning it for
// throughput sets it, and with its default (1000 messages a socket).
//
// Built a second time as post_blocking_bench, against a copy of the library
// whose mailboxes sleep at once instead of spinning first (LYR_BENCH_BLOCKING
// set): then only the round trips of lyr, ZeroMQ and nng run, lyr's figure
// to compare with the peers', which block in the kernel.
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <sys/resource.h>
#include <zmq.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "caf/all.hpp"
#include "lyr.h"
#include "os/mailbox_lanes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMsgSize = 32;
constexpr double kTrialSeconds = 0.2;
constexpr int kTrips = 20000;
constexpr int kMaxPosters = 16;
constexpr int kMaxPairs = 8;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Processor time of the whole process (every thread, user and system).
double ProcessCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// ---- the message and its check --------------------------------------------

// 32 bytes: sender, sequence number, then a fixed pattern.
struct Msg {
    uint32_t sender;
    uint32_t seq;
    char pattern[24];
};
static_assert(sizeof(Msg) == kMsgSize);
constexpr char kPattern[24] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                               'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'};

Msg MakeMsg(uint32_t sender, uint32_t seq) {
    Msg m;
    m.sender = sender;
    m.seq = seq;
    std::memcpy(m.pattern, kPattern, sizeof kPattern);
    return m;
}

// The receiving side: the count of messages taken, each sender's next
// sequence number and the number of faults. Only the receiver writes it
// while a batch runs; the driver resets it between batches, when the
// receiver is idle.
struct alignas(64) Receiver {
    std::atomic<long> got{0};
    alignas(64) uint32_t next[kMaxPosters] = {};
    long faults = 0;

    void Take(const void* data, size_t len) {
        Msg m;
        if (len != sizeof m) {
            ++faults;
        } else {
            std::memcpy(&m, data, sizeof m);
            if (m.sender >= kMaxPosters || m.seq != next[m.sender] ||
                std::memcmp(m.pattern, kPattern, sizeof kPattern) != 0)
                ++faults;
            else
                ++next[m.sender];
        }
        got.store(got.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    void NewBatch() { std::fill(std::begin(next), std::end(next), 0u); }
};

// Polls gently, so that the waiting thread does not keep stealing the
// receiver's counter line.
void SpinUntil(const std::atomic<long>& v, long target) {
    while (v.load(std::memory_order_acquire) < target) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// `posters` threads that post through send(poster, msg) in timed trials,
// for the life of one benchmark. With one receiver in `rx` every poster
// posts to it under its own sender number; with several, poster p posts
// to receiver p as sender 0. Sequence numbers run on from trial to trial.
template <class Send>
void RunTrials(benchmark::State& state, int posters, std::vector<Receiver*> rx, Send send) {
    struct alignas(64) Poster {
        uint32_t seq = 0;
        long posted = 0;  // in the current trial
    };
    std::vector<Poster> pos(static_cast<size_t>(posters));
    std::atomic<uint32_t> trial{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> quit{false};
    std::atomic<int> stopped{0};
    for (Receiver* r : rx) r->NewBatch();
    std::vector<std::thread> ts;
    for (int p = 0; p < posters; ++p) {
        ts.emplace_back([&, p] {
            Poster& me = pos[static_cast<size_t>(p)];
            const uint32_t sender = rx.size() == 1 ? static_cast<uint32_t>(p) : 0;
            for (uint32_t seen = 0;;) {
                trial.wait(seen, std::memory_order_acquire);
                seen = trial.load(std::memory_order_acquire);
                if (quit.load(std::memory_order_acquire)) return;
                long n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    send(p, MakeMsg(sender, me.seq++));
                    ++n;
                }
                me.posted = n;
                stopped.fetch_add(1, std::memory_order_release);
                stopped.notify_all();
            }
        });
    }
    long total = 0;
    std::vector<long> base(rx.size());
    for (auto _ : state) {
        for (size_t i = 0; i < rx.size(); ++i) base[i] = rx[i]->got.load();
        stop.store(false);
        stopped.store(0);
        auto t0 = Clock::now();
        trial.fetch_add(1, std::memory_order_release);
        trial.notify_all();
        std::this_thread::sleep_for(std::chrono::duration<double>(kTrialSeconds));
        stop.store(true);
        for (int n; (n = stopped.load(std::memory_order_acquire)) < posters;) stopped.wait(n);
        for (int p = 0; p < posters; ++p) {
            const size_t i = rx.size() == 1 ? 0 : static_cast<size_t>(p);
            base[i] += pos[static_cast<size_t>(p)].posted;
            total += pos[static_cast<size_t>(p)].posted;
        }
        for (size_t i = 0; i < rx.size(); ++i) SpinUntil(rx[i]->got, base[i]);
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    quit.store(true);
    trial.fetch_add(1, std::memory_order_release);
    trial.notify_all();
    for (auto& t : ts) t.join();
    long faults = 0;
    for (Receiver* r : rx) faults += r->faults;
    if (faults != 0) state.SkipWithError("a receiver saw a message out of order or with wrong content");
    state.counters["faults"] = static_cast<double>(faults);
    state.SetItemsProcessed(total);
}

// Round trips: the median of single trips, and processor time per trip.
struct TripLog {
    std::vector<double> trips;
    double cpu0 = 0;
    void Start() { cpu0 = ProcessCpuSeconds(); }
    void Report(benchmark::State& state, long count) {
        double cpu = ProcessCpuSeconds() - cpu0;
        if (!trips.empty()) {
            std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
            state.counters["median_rt_us"] = trips[trips.size() / 2] / 1000.0;
        }
        state.counters["cpu_us_per_rt"] = 1e6 * cpu / static_cast<double>(count);
        state.SetItemsProcessed(count);
    }
};

// Wakes the driver when a ping-pong run ends, without the driver polling.
void WaitFor(std::atomic<long>& flag) {
    while (flag.load(std::memory_order_acquire) == 0) flag.wait(0, std::memory_order_acquire);
}
void Signal(std::atomic<long>& flag) {
    flag.store(1, std::memory_order_release);
    flag.notify_one();
}

// ---- lyr ----------------------------------------------------------------

constexpr uint16_t kSinkApp = 40;
constexpr uint16_t kPingApp = 41;
constexpr uint16_t kPongApp = 42;
constexpr uint16_t kRingSinkApp = 43;
constexpr uint16_t kPairApp0 = 50;  // 50..57: the sinks of the independent pairs
constexpr uint16_t kEvData = 500;
constexpr uint16_t kEvPing = 501;
constexpr uint16_t kEvPong = 502;

Receiver g_sink;
Receiver g_ringSink;
Receiver g_pairSinks[kMaxPairs];

class SinkInst : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        uint16_t app = static_cast<uint16_t>(msg->dstid >> 16);
        Receiver& r = app == kSinkApp ? g_sink : app == kRingSinkApp ? g_ringSink : g_pairSinks[app - kPairApp0];
        r.Take(msg->content, msg->length);
    }
};

struct PingState {
    std::atomic<long> done{0};
    int left = 0;
    Clock::time_point sent;
    std::vector<double>* trips = nullptr;
};
PingState g_ping;
const Msg kPingMsg = MakeMsg(0, 0);

class PingInst : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->event == kEvPong) {
            g_ping.trips->push_back(std::chrono::duration<double, std::nano>(Clock::now() - g_ping.sent).count());
            if (--g_ping.left == 0) {
                Signal(g_ping.done);
                return;
            }
        }
        g_ping.sent = Clock::now();
        post(LYR_MAKE_ID(kPongApp, 1), kEvPing, &kPingMsg, kMsgSize, 0);
    }
};

class PongInst : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override { post(msg->srcid, kEvPong, msg->content, msg->length, 0); }
};

CAppTemplate<SinkInst, 1, 0> g_sinkApp;
CAppTemplate<SinkInst, 1, 0> g_ringSinkApp;
CAppTemplate<SinkInst, 1, 0> g_pairApps[kMaxPairs];
CAppTemplate<PingInst, 1, 0> g_pingApp;
CAppTemplate<PongInst, 1, 0> g_pongApp;

void LyrStart() {
    static bool started = [] {
        if (!LyrInit(0, 0, nullptr, 16, 16)) return false;
        if (g_sinkApp.CreateApp("Sink", kSinkApp, 80, 60000, 0) != 0) return false;
        // The same application with the main mailbox of a machine whose
        // counter cannot order lanes.
        lyr::ForceSingleRingForTest(true);
        bool ring = g_ringSinkApp.CreateApp("RingSink", kRingSinkApp, 80, 60000, 0) == 0;
        lyr::ForceSingleRingForTest(false);
        if (!ring) return false;
        for (int i = 0; i < kMaxPairs; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "PairSink%d", i);
            if (g_pairApps[i].CreateApp(name, static_cast<uint16_t>(kPairApp0 + i), 80, 60000, 0) != 0) return false;
        }
        return g_pingApp.CreateApp("Ping", kPingApp, 80, 1000, 0) == 0 &&
               g_pongApp.CreateApp("Pong", kPongApp, 80, 1000, 0) == 0;
    }();
    if (!started) std::abort();
}

#ifndef LYR_BENCH_BLOCKING
// Not subject to the drop rule: a full mailbox makes the poster wait.
void LyrPostTo(uint16_t app, const Msg& m) {
    LyrPostMsg(LYR_MAKE_ID(app, 1), kEvData, &m, kMsgSize, 0, 0, 0, 0, MSGT_POST, 0);
}

void BM_Lyr_Throughput(benchmark::State& state) {
    LyrStart();
    RunTrials(state, static_cast<int>(state.range(0)), {&g_sink}, [](int, const Msg& m) { LyrPostTo(kSinkApp, m); });
}

void BM_LyrRing_Throughput(benchmark::State& state) {
    LyrStart();
    RunTrials(state, static_cast<int>(state.range(0)), {&g_ringSink},
              [](int, const Msg& m) { LyrPostTo(kRingSinkApp, m); });
}

void BM_Lyr_Pairs(benchmark::State& state) {
    LyrStart();
    int pairs = static_cast<int>(state.range(0));
    std::vector<Receiver*> rx;
    for (int i = 0; i < pairs; ++i) rx.push_back(&g_pairSinks[i]);
    RunTrials(state, pairs, rx, [](int p, const Msg& m) { LyrPostTo(static_cast<uint16_t>(kPairApp0 + p), m); });
}
#endif

void BM_Lyr_PingPong(benchmark::State& state) {
    LyrStart();
    TripLog log;
    g_ping.trips = &log.trips;
    log.trips.reserve(static_cast<size_t>(kTrips) * 64);
    log.Start();
    for (auto _ : state) {
        g_ping.done.store(0);
        g_ping.left = kTrips;
        auto t0 = Clock::now();
        LyrPost(LYR_MAKE_ID(kPingApp, 1), 0, nullptr, 0, 0, 0, 0, 0);
        WaitFor(g_ping.done);
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    log.Report(state, state.iterations() * kTrips);
}

// ---- ZeroMQ inproc ------------------------------------------------------

// One PULL socket with `senders` PUSH sockets connected, high-water marks
// off (unbounded, where the lyr mailbox holds 60000) or, with `defaultHwm`,
// left at ZeroMQ's default, and its receiving thread.
struct ZmqFanIn {
    void* ctx = zmq_ctx_new();
    void* pull = nullptr;
    std::vector<void*> pushes;
    Receiver rx;
    std::thread receiver;

    ZmqFanIn(int senders, int index, bool defaultHwm = false) {
        char ep[64];
        std::snprintf(ep, sizeof ep, "inproc://post_bench_%d", index);
        int hwm = 0;
        pull = zmq_socket(ctx, ZMQ_PULL);
        if (!defaultHwm) zmq_setsockopt(pull, ZMQ_RCVHWM, &hwm, sizeof hwm);
        zmq_bind(pull, ep);
        for (int p = 0; p < senders; ++p) {
            void* s = zmq_socket(ctx, ZMQ_PUSH);
            if (!defaultHwm) zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
            zmq_connect(s, ep);
            pushes.push_back(s);
        }
        receiver = std::thread([this] {
            char buf[kMsgSize + 1];
            for (;;) {
                int n = zmq_recv(pull, buf, sizeof buf, 0);
                if (n < 0 || n == 1) break;  // 1 byte: the end marker
                rx.Take(buf, static_cast<size_t>(n));
            }
        });
    }
    ~ZmqFanIn() {
        zmq_send(pushes[0], "x", 1, 0);
        receiver.join();
        for (void* s : pushes) zmq_close(s);
        zmq_close(pull);
        zmq_ctx_term(ctx);
    }
};

#ifndef LYR_BENCH_BLOCKING
void ZmqThroughput(benchmark::State& state, bool defaultHwm) {
    int posters = static_cast<int>(state.range(0));
    ZmqFanIn f(posters, 0, defaultHwm);
    RunTrials(state, posters, {&f.rx}, [&](int p, const Msg& m) { zmq_send(f.pushes[p], &m, kMsgSize, 0); });
}
void BM_Zmq_Throughput(benchmark::State& state) { ZmqThroughput(state, false); }
void BM_ZmqDefaultHwm_Throughput(benchmark::State& state) { ZmqThroughput(state, true); }

// Independent pairs: each with its own context, sockets and receiver.
void BM_Zmq_Pairs(benchmark::State& state) {
    int pairs = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<ZmqFanIn>> fs;
    std::vector<Receiver*> rx;
    for (int i = 0; i < pairs; ++i) {
        fs.push_back(std::make_unique<ZmqFanIn>(1, i));
        rx.push_back(&fs.back()->rx);
    }
    RunTrials(state, pairs, rx, [&](int p, const Msg& m) { zmq_send(fs[p]->pushes[0], &m, kMsgSize, 0); });
}
#endif

void BM_Zmq_PingPong(benchmark::State& state) {
    void* ctx = zmq_ctx_new();
    void* a = zmq_socket(ctx, ZMQ_PAIR);
    void* b = zmq_socket(ctx, ZMQ_PAIR);
    zmq_bind(a, "inproc://post_bench_pp");
    zmq_connect(b, "inproc://post_bench_pp");
    std::thread echo([&] {
        char buf[kMsgSize];
        for (;;) {
            int n = zmq_recv(b, buf, sizeof buf, 0);
            if (n <= 1) break;
            zmq_send(b, buf, static_cast<size_t>(n), 0);
        }
    });
    TripLog log;
    char buf[kMsgSize];
    log.Start();
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kTrips; ++i) {
            auto s = Clock::now();
            zmq_send(a, &kPingMsg, kMsgSize, 0);
            zmq_recv(a, buf, sizeof buf, 0);
            log.trips.push_back(std::chrono::duration<double, std::nano>(Clock::now() - s).count());
        }
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    log.Report(state, state.iterations() * kTrips);
    zmq_send(a, "x", 1, 0);
    echo.join();
    zmq_close(a);
    zmq_close(b);
    zmq_ctx_term(ctx);
}

// ---- the bare ring: what the hardware allows ------------------------------

// The least a queue with one arrival order across its senders must do: a
// bounded ring of 64-byte slots, where a poster claims its slot with one
// fetch-and-add on the shared tail and publishes it with one release
// store, and one reader that never sleeps takes the slots in order. No
// delivery rules, no counters, no waking. Its fan-in figure is the ceiling
// of any single queue on this machine; N of them side by side (nothing
// shared at all) are the ceiling of independent pairs, and show what
// placement on the processors alone does to the scaling.
//
// InSlot carries the message in the slot itself. ByAddress carries it as
// lyr does: a record of the same size as lyr's (64 bytes of fields, then
// the content) taken from the platform's pools by the poster, its address
// in the slot, read and freed by the reader, which asks for the records of
// slots a few places ahead as lyr's reader does. It is the ceiling of a
// queue that hands records over by their address.
struct InSlot {
    Msg msg;
    void Put(const Msg& m) { msg = m; }
    void Take(Receiver& rx) { rx.Take(&msg, sizeof msg); }
    static constexpr bool kLooksAhead = false;
    void Ahead() const {}
};

struct ByAddress {
    static constexpr uint32_t kFields = 64;
    char* record;
    void Put(const Msg& m) {
        record = static_cast<char*>(LyrAllocMem(kFields + sizeof m));
        std::memset(record, 0, kFields);
        std::memcpy(record + kFields, &m, sizeof m);
    }
    void Take(Receiver& rx) {
        rx.Take(record + kFields, sizeof(Msg));
        LyrFreeMem(record);
    }
    static constexpr bool kLooksAhead = true;
    void Ahead() const {
        __builtin_prefetch(record - 32);
        __builtin_prefetch(record + 32);
    }
};

template <class Carry>
class BareRing {
public:
    BareRing() : slots_(kSlots) {
        for (uint64_t i = 0; i < kSlots; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
        reader_ = std::thread([this] { Read(); });
    }
    ~BareRing() {
        stop_.store(true, std::memory_order_release);
        reader_.join();
    }
    BareRing(const BareRing&) = delete;
    BareRing& operator=(const BareRing&) = delete;

    void Post(const Msg& m) {
        uint64_t pos = tail_.fetch_add(1, std::memory_order_relaxed);
        Slot& s = slots_[pos & (kSlots - 1)];
        while (s.seq.load(std::memory_order_acquire) != pos) Pause();  // full: wait for the reader
        s.carry.Put(m);
        s.seq.store(pos + 1, std::memory_order_release);
    }
    Receiver rx;

private:
    static constexpr uint64_t kSlots = 65536;
    static constexpr uint64_t kAhead = 3;
    struct alignas(64) Slot {
        std::atomic<uint64_t> seq{0};
        Carry carry;
    };
    static void Pause() { __builtin_ia32_pause(); }
    void Read() {
        uint64_t head = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            Slot& s = slots_[head & (kSlots - 1)];
            if (s.seq.load(std::memory_order_acquire) != head + 1) {
                Pause();
                continue;
            }
            if constexpr (Carry::kLooksAhead) {
                Slot& ahead = slots_[(head + kAhead) & (kSlots - 1)];
                if (ahead.seq.load(std::memory_order_acquire) == head + kAhead + 1) ahead.carry.Ahead();
            }
            s.carry.Take(rx);
            s.seq.store(head + kSlots, std::memory_order_release);
            ++head;
        }
    }
    std::vector<Slot> slots_;
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) std::atomic<bool> stop_{false};
    std::thread reader_;
};

#ifndef LYR_BENCH_BLOCKING
template <class Carry>
void BM_Ring_Throughput(benchmark::State& state) {
    BareRing<Carry> ring;
    RunTrials(state, static_cast<int>(state.range(0)), {&ring.rx}, [&](int, const Msg& m) { ring.Post(m); });
}

template <class Carry>
void BM_Ring_Pairs(benchmark::State& state) {
    int pairs = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<BareRing<Carry>>> rings;
    std::vector<Receiver*> rx;
    for (int i = 0; i < pairs; ++i) {
        rings.push_back(std::make_unique<BareRing<Carry>>());
        rx.push_back(&rings.back()->rx);
    }
    RunTrials(state, pairs, rx, [&](int p, const Msg& m) { rings[p]->Post(m); });
}
#endif

// ---- nng inproc ---------------------------------------------------------

// nng's blocking send and receive each hand an operation to its own task
// threads, so it moves tens of thousands of messages a second: its round
// trips are a tenth of the others' to keep the run short.
constexpr int kNngBatchDivisor = 10;

#ifndef LYR_BENCH_BLOCKING
void BM_Nng_Throughput(benchmark::State& state) {
    int posters = static_cast<int>(state.range(0));
    nng_socket pull;
    nng_pull0_open(&pull);
    // Without buffers every inproc message is a rendezvous of both threads.
    nng_socket_set_int(pull, NNG_OPT_RECVBUF, 8192);
    nng_listen(pull, "inproc://post_bench", nullptr, 0);
    Receiver rx;
    std::thread receiver([&] {
        char buf[kMsgSize];
        for (;;) {
            size_t n = sizeof buf;
            if (nng_recv(pull, buf, &n, 0) != 0 || n == 1) break;
            rx.Take(buf, n);
        }
    });
    std::vector<nng_socket> pushes(static_cast<size_t>(posters));
    for (auto& s : pushes) {
        nng_push0_open(&s);
        nng_socket_set_int(s, NNG_OPT_SENDBUF, 8192);
        nng_dial(s, "inproc://post_bench", nullptr, 0);
    }
    RunTrials(state, posters, {&rx},
              [&](int p, const Msg& m) { nng_send(pushes[p], const_cast<Msg*>(&m), kMsgSize, 0); });
    nng_send(pushes[0], const_cast<char*>("x"), 1, 0);
    receiver.join();
    for (auto& s : pushes) nng_close(s);
    nng_close(pull);
}
#endif

void BM_Nng_PingPong(benchmark::State& state) {
    nng_socket a, b;
    nng_pair1_open(&a);
    nng_pair1_open(&b);
    nng_listen(a, "inproc://post_bench_pp", nullptr, 0);
    nng_dial(b, "inproc://post_bench_pp", nullptr, 0);
    std::thread echo([&] {
        char buf[kMsgSize];
        for (;;) {
            size_t n = sizeof buf;
            if (nng_recv(b, buf, &n, 0) != 0 || n == 1) break;
            nng_send(b, buf, n, 0);
        }
    });
    TripLog log;
    char buf[kMsgSize];
    const int trips = kTrips / kNngBatchDivisor;
    log.Start();
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < trips; ++i) {
            auto s = Clock::now();
            nng_send(a, const_cast<Msg*>(&kPingMsg), kMsgSize, 0);
            size_t n = sizeof buf;
            nng_recv(a, buf, &n, 0);
            log.trips.push_back(std::chrono::duration<double, std::nano>(Clock::now() - s).count());
        }
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    log.Report(state, state.iterations() * trips);
    nng_send(a, const_cast<char*>("x"), 1, 0);
    echo.join();
    nng_close(a);
    nng_close(b);
}

#ifndef LYR_BENCH_BLOCKING
// ---- C++ Actor Framework ------------------------------------------------

// CAF carries the same 32 bytes as four 64-bit integers: one message
// allocation holding the values, as lyr's one record with the content copy
// (a 32-byte std::string would add a second allocation that lyr does not pay).
using CafWords = std::array<uint64_t, 4>;

CafWords ToWords(const Msg& m) {
    CafWords w;
    std::memcpy(w.data(), &m, sizeof m);
    return w;
}

caf::actor_system_config* g_cafCfg = nullptr;
caf::actor_system* g_cafSys = nullptr;

caf::actor_system& CafSystem() {
    if (g_cafSys == nullptr) {
        g_cafCfg = new caf::actor_system_config;
        g_cafSys = new caf::actor_system{*g_cafCfg};
    }
    return *g_cafSys;
}

// Ends the actor system before anything else goes away.
void CafShutdown() {
    if (g_cafSys == nullptr) return;
    g_cafSys->await_all_actors_done();
    delete g_cafSys;
    delete g_cafCfg;
    g_cafSys = nullptr;
}

void BM_Caf_Throughput(benchmark::State& state) {
    int posters = static_cast<int>(state.range(0));
    auto& sys = CafSystem();
    Receiver rx;
    auto sink = sys.spawn([&rx]() -> caf::behavior {
        return {[&rx](uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
            const CafWords w{a, b, c, d};
            rx.Take(w.data(), sizeof w);
        }};
    });
    RunTrials(state, posters, {&rx}, [&](int, const Msg& m) {
        CafWords w = ToWords(m);
        caf::anon_send(sink, w[0], w[1], w[2], w[3]);
    });
    caf::anon_send_exit(sink, caf::exit_reason::user_shutdown);
    sys.await_all_actors_done();
}

void BM_Caf_PingPong(benchmark::State& state) {
    auto& sys = CafSystem();
    auto pong = sys.spawn([]() -> caf::behavior {
        return {[](uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return caf::make_message(a, b, c, d); }};
    });
    struct Run {
        std::atomic<long> done{0};
        int left = 0;
        Clock::time_point sent;
        std::vector<double> trips;
    } run;
    const CafWords w = ToWords(kPingMsg);
    auto ping = sys.spawn([&run, pong, w](caf::event_based_actor* self) -> caf::behavior {
        return {
            [=, &run](int) {
                run.sent = Clock::now();
                self->send(pong, w[0], w[1], w[2], w[3]);
            },
            [=, &run](uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
                run.trips.push_back(std::chrono::duration<double, std::nano>(Clock::now() - run.sent).count());
                if (--run.left == 0) {
                    Signal(run.done);
                    return;
                }
                run.sent = Clock::now();
                self->send(pong, a, b, c, d);
            },
        };
    });
    TripLog log;
    run.trips.reserve(static_cast<size_t>(kTrips) * 64);
    log.Start();
    for (auto _ : state) {
        run.done.store(0);
        run.left = kTrips;
        auto t0 = Clock::now();
        caf::anon_send(ping, 1);
        WaitFor(run.done);
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    log.trips.swap(run.trips);
    log.Report(state, state.iterations() * kTrips);
    caf::anon_send_exit(ping, caf::exit_reason::user_shutdown);
    caf::anon_send_exit(pong, caf::exit_reason::user_shutdown);
    sys.await_all_actors_done();
}

#endif  // LYR_BENCH_BLOCKING

}  // namespace

#ifdef LYR_BENCH_BLOCKING
// The peers that block run again here, interleaved with the blocking lyr
// round trip, under their own names.
BENCHMARK(BM_Lyr_PingPong)->Name("BM_LyrBlocking_PingPong")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zmq_PingPong)->Name("BM_Zmq_PingPong_BesideBlocking")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nng_PingPong)->Name("BM_Nng_PingPong_BesideBlocking")->UseManualTime()->Unit(benchmark::kMillisecond);
#else
#define LYR_BENCH_PAIRS ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)
#define LYR_BENCH_POSTERS ->Arg(16) LYR_BENCH_PAIRS
BENCHMARK(BM_Lyr_Throughput) LYR_BENCH_POSTERS;
BENCHMARK(BM_LyrRing_Throughput) LYR_BENCH_POSTERS;
BENCHMARK(BM_Zmq_Throughput) LYR_BENCH_POSTERS;
BENCHMARK(BM_ZmqDefaultHwm_Throughput) LYR_BENCH_POSTERS;
BENCHMARK(BM_Nng_Throughput) LYR_BENCH_POSTERS;
BENCHMARK(BM_Caf_Throughput) LYR_BENCH_POSTERS;
BENCHMARK(BM_Lyr_Pairs) LYR_BENCH_PAIRS;
BENCHMARK(BM_Zmq_Pairs) LYR_BENCH_PAIRS;
BENCHMARK(BM_Ring_Throughput<InSlot>)->Name("BM_Ring_Throughput") LYR_BENCH_POSTERS;
BENCHMARK(BM_Ring_Throughput<ByAddress>)->Name("BM_RecordRing_Throughput") LYR_BENCH_POSTERS;
BENCHMARK(BM_Ring_Pairs<InSlot>)->Name("BM_Ring_Pairs") LYR_BENCH_PAIRS;
BENCHMARK(BM_Lyr_PingPong)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zmq_PingPong)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nng_PingPong)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Caf_PingPong)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifndef LYR_BENCH_BLOCKING
    CafShutdown();
#endif
    LyrQuit();
    return 0;
}
