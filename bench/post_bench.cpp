// In-process messaging side by side with ZeroMQ inproc (PUSH/PULL, PAIR),
// nng inproc (push0/pull0, pair1) and the C++ Actor Framework 0.17:
//   - post -> delivery throughput of 32-byte messages, one posting thread
//     and four posting threads into one receiver;
//   - ping-pong round trips between two receivers (two applications, two
//     threads, two actors), reported as the median of single round trips.
// Each throughput iteration is a batch whose time runs until the receiver
// has taken the last message.
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <zmq.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "caf/all.hpp"
#include "lyr.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMsgSize = 32;
constexpr int kBatch = 100000;
constexpr int kTrips = 20000;
constexpr int kPosters = 4;

const char kPayload[kMsgSize] = "0123456789abcdef0123456789abcde";

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Polls gently, so that the waiting thread does not keep stealing the
// receiver's counter line.
void SpinUntil(const std::atomic<long>& v, long target) {
    while (v.load(std::memory_order_acquire) < target) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// Reports the median of one-trip times (nanoseconds) as a counter.
void ReportMedian(benchmark::State& state, std::vector<double>& trips) {
    if (trips.empty()) return;
    std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
    state.counters["median_rt_us"] = trips[trips.size() / 2] / 1000.0;
}

// ---- lyr ----------------------------------------------------------------

constexpr uint16_t kSinkApp = 40;
constexpr uint16_t kPingApp = 41;
constexpr uint16_t kPongApp = 42;
constexpr uint16_t kEvData = 500;
constexpr uint16_t kEvPing = 501;
constexpr uint16_t kEvPong = 502;

std::atomic<long> g_sinkCount{0};

class SinkInst : public CInstance {
public:
    void InstanceEntry(CMessage* const) override {
        g_sinkCount.store(g_sinkCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
};

struct PingState {
    std::atomic<long> done{0};
    int left = 0;
    Clock::time_point sent;
    std::vector<double> trips;
};
PingState g_ping;

class PingInst : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->event == kEvPong) {
            g_ping.trips.push_back(std::chrono::duration<double, std::nano>(Clock::now() - g_ping.sent).count());
            if (--g_ping.left == 0) {
                g_ping.done.store(1, std::memory_order_release);
                return;
            }
        }
        g_ping.sent = Clock::now();
        post(LYR_MAKE_ID(kPongApp, 1), kEvPing, kPayload, kMsgSize, 0);
    }
};

class PongInst : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        post(msg->srcid, kEvPong, msg->content, msg->length, 0);
    }
};

CAppTemplate<SinkInst, 1, 0> g_sinkApp;
CAppTemplate<PingInst, 1, 0> g_pingApp;
CAppTemplate<PongInst, 1, 0> g_pongApp;

void LyrStart() {
    static bool started = [] {
        if (!LyrInit(0, 0, nullptr, 16, 16)) return false;
        return g_sinkApp.CreateApp("Sink", kSinkApp, 80, 60000, 0) == 0 &&
               g_pingApp.CreateApp("Ping", kPingApp, 80, 1000, 0) == 0 &&
               g_pongApp.CreateApp("Pong", kPongApp, 80, 1000, 0) == 0;
    }();
    if (!started) std::abort();
}

void LyrPostRange(int n) {
    for (int i = 0; i < n; ++i) {
        // Not subject to the drop rule: a full mailbox makes the poster wait.
        LyrPostMsg(LYR_MAKE_ID(kSinkApp, 1), kEvData, kPayload, kMsgSize, 0, 0, 0, 0, MSGT_POST, 0);
    }
}

void BM_Lyr_Throughput(benchmark::State& state) {
    LyrStart();
    int posters = static_cast<int>(state.range(0));
    for (auto _ : state) {
        long target = g_sinkCount.load() + kBatch;
        auto t0 = Clock::now();
        if (posters == 1) {
            LyrPostRange(kBatch);
        } else {
            std::vector<std::thread> ts;
            for (int p = 0; p < posters; ++p) ts.emplace_back(LyrPostRange, kBatch / posters);
            for (auto& t : ts) t.join();
        }
        SpinUntil(g_sinkCount, target);
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Lyr_PingPong(benchmark::State& state) {
    LyrStart();
    std::vector<double> all;
    for (auto _ : state) {
        g_ping.done.store(0);
        g_ping.left = kTrips;
        g_ping.trips.clear();
        g_ping.trips.reserve(kTrips);
        auto t0 = Clock::now();
        LyrPost(LYR_MAKE_ID(kPingApp, 1), 0, nullptr, 0, 0, 0, 0, 0);
        SpinUntil(g_ping.done, 1);
        state.SetIterationTime(Seconds(t0, Clock::now()));
        all.insert(all.end(), g_ping.trips.begin(), g_ping.trips.end());
    }
    state.SetItemsProcessed(state.iterations() * kTrips);
    ReportMedian(state, all);
}

// ---- ZeroMQ inproc ------------------------------------------------------

void BM_Zmq_Throughput(benchmark::State& state) {
    int posters = static_cast<int>(state.range(0));
    void* ctx = zmq_ctx_new();
    void* pull = zmq_socket(ctx, ZMQ_PULL);
    int hwm = 0;
    zmq_setsockopt(pull, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_bind(pull, "inproc://post_bench");
    std::atomic<long> got{0};
    std::thread receiver([&] {
        char buf[kMsgSize];
        for (;;) {
            int n = zmq_recv(pull, buf, sizeof buf, 0);
            if (n < 0) break;
            if (n == 1) break;  // the end marker
            got.store(got.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
    });
    std::vector<void*> pushes;
    for (int p = 0; p < posters; ++p) {
        void* s = zmq_socket(ctx, ZMQ_PUSH);
        zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
        zmq_connect(s, "inproc://post_bench");
        pushes.push_back(s);
    }
    for (auto _ : state) {
        long target = got.load() + kBatch;
        auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (int p = 0; p < posters; ++p) {
            ts.emplace_back([&, p] {
                for (int i = 0; i < kBatch / posters; ++i) zmq_send(pushes[p], kPayload, kMsgSize, 0);
            });
        }
        for (auto& t : ts) t.join();
        SpinUntil(got, target);
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    zmq_send(pushes[0], "x", 1, 0);
    receiver.join();
    for (void* s : pushes) zmq_close(s);
    zmq_close(pull);
    zmq_ctx_term(ctx);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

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
            zmq_send(b, buf, n, 0);
        }
    });
    std::vector<double> all;
    char buf[kMsgSize];
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kTrips; ++i) {
            auto s = Clock::now();
            zmq_send(a, kPayload, kMsgSize, 0);
            zmq_recv(a, buf, sizeof buf, 0);
            all.push_back(std::chrono::duration<double, std::nano>(Clock::now() - s).count());
        }
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    zmq_send(a, "x", 1, 0);
    echo.join();
    zmq_close(a);
    zmq_close(b);
    zmq_ctx_term(ctx);
    state.SetItemsProcessed(state.iterations() * kTrips);
    ReportMedian(state, all);
}

// ---- nng inproc ---------------------------------------------------------

void BM_Nng_Throughput(benchmark::State& state) {
    int posters = static_cast<int>(state.range(0));
    nng_socket pull;
    nng_pull0_open(&pull);
    // Without buffers every inproc message is a rendezvous of both threads.
    nng_socket_set_int(pull, NNG_OPT_RECVBUF, 8192);
    nng_listen(pull, "inproc://post_bench", nullptr, 0);
    std::atomic<long> got{0};
    std::thread receiver([&] {
        char buf[kMsgSize];
        for (;;) {
            size_t n = sizeof buf;
            if (nng_recv(pull, buf, &n, 0) != 0 || n == 1) break;
            got.store(got.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
    });
    std::vector<nng_socket> pushes(posters);
    for (auto& s : pushes) {
        nng_push0_open(&s);
        nng_socket_set_int(s, NNG_OPT_SENDBUF, 8192);
        nng_dial(s, "inproc://post_bench", nullptr, 0);
    }
    for (auto _ : state) {
        long target = got.load() + kBatch;
        auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (int p = 0; p < posters; ++p) {
            ts.emplace_back([&, p] {
                for (int i = 0; i < kBatch / posters; ++i) {
                    nng_send(pushes[p], const_cast<char*>(kPayload), kMsgSize, 0);
                }
            });
        }
        for (auto& t : ts) t.join();
        SpinUntil(got, target);
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    nng_send(pushes[0], const_cast<char*>("x"), 1, 0);
    receiver.join();
    for (auto& s : pushes) nng_close(s);
    nng_close(pull);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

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
    std::vector<double> all;
    char buf[kMsgSize];
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kTrips; ++i) {
            auto s = Clock::now();
            nng_send(a, const_cast<char*>(kPayload), kMsgSize, 0);
            size_t n = sizeof buf;
            nng_recv(a, buf, &n, 0);
            all.push_back(std::chrono::duration<double, std::nano>(Clock::now() - s).count());
        }
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    nng_send(a, const_cast<char*>("x"), 1, 0);
    echo.join();
    nng_close(a);
    nng_close(b);
    state.SetItemsProcessed(state.iterations() * kTrips);
    ReportMedian(state, all);
}

// ---- C++ Actor Framework ------------------------------------------------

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
    std::atomic<long> got{0};
    auto sink = sys.spawn([&got]() -> caf::behavior {
        return {[&got](const std::string&) {
            got.store(got.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }};
    });
    const std::string payload(kPayload, kMsgSize);
    for (auto _ : state) {
        long target = got.load() + kBatch;
        auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (int p = 0; p < posters; ++p) {
            ts.emplace_back([&] {
                for (int i = 0; i < kBatch / posters; ++i) caf::anon_send(sink, payload);
            });
        }
        for (auto& t : ts) t.join();
        SpinUntil(got, target);
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    caf::anon_send_exit(sink, caf::exit_reason::user_shutdown);
    sys.await_all_actors_done();
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Caf_PingPong(benchmark::State& state) {
    auto& sys = CafSystem();
    auto pong = sys.spawn([]() -> caf::behavior {
        return {[](const std::string& s) { return s; }};
    });
    struct Run {
        std::atomic<long> done{0};
        int left = 0;
        Clock::time_point sent;
        std::vector<double> trips;
    } run;
    const std::string payload(kPayload, kMsgSize);
    auto ping = sys.spawn([&run, pong, payload](caf::event_based_actor* self) -> caf::behavior {
        return {
            [=, &run](int) {
                run.sent = Clock::now();
                self->send(pong, payload);
            },
            [=, &run](const std::string& s) {
                run.trips.push_back(std::chrono::duration<double, std::nano>(Clock::now() - run.sent).count());
                if (--run.left == 0) {
                    run.done.store(1, std::memory_order_release);
                    return;
                }
                run.sent = Clock::now();
                self->send(pong, s);
            },
        };
    });
    std::vector<double> all;
    for (auto _ : state) {
        run.done.store(0);
        run.left = kTrips;
        run.trips.clear();
        run.trips.reserve(kTrips);
        auto t0 = Clock::now();
        caf::anon_send(ping, 1);
        SpinUntil(run.done, 1);
        state.SetIterationTime(Seconds(t0, Clock::now()));
        all.insert(all.end(), run.trips.begin(), run.trips.end());
    }
    caf::anon_send_exit(ping, caf::exit_reason::user_shutdown);
    caf::anon_send_exit(pong, caf::exit_reason::user_shutdown);
    sys.await_all_actors_done();
    state.SetItemsProcessed(state.iterations() * kTrips);
    ReportMedian(state, all);
}

}  // namespace

BENCHMARK(BM_Lyr_Throughput)->Arg(1)->Arg(kPosters)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zmq_Throughput)->Arg(1)->Arg(kPosters)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nng_Throughput)->Arg(1)->Arg(kPosters)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Caf_Throughput)->Arg(1)->Arg(kPosters)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lyr_PingPong)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zmq_PingPong)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nng_PingPong)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Caf_PingPong)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CafShutdown();
    LyrQuit();
    return 0;
}
