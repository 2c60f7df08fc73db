// One-way throughput of pointer-sized blocks, W writer threads -> 1 reader,
// through a lyr mailbox (the ring of LyrCreateMailbox, and the mailbox
// with a lane per writer that applications' main mailboxes use), a pipe
// carrying pointers (one write and one read per block, as a pipe mailbox
// does) and ZeroMQ inproc PUSH/PULL (one PUSH socket per writer). Each
// transport queues at most about 1000 blocks; ZeroMQ runs a second time
// without high-water marks.
//
// The writers run for the whole benchmark; each timed iteration is the
// reader taking kBatch blocks. items_per_second is blocks per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zmq.h>

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "lyr.h"
#include "os/mailbox.h"
#include "os/sync.h"

namespace {

constexpr int kBatch = 100000;  // divisible by every writer count
constexpr int kCapacity = 1000;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::perror(what);
        std::abort();
    }
}

// Runs `writers` threads that each call send(i) for their share of the
// blocks the benchmark will read, and the reader `recv()` kBatch times per
// iteration.
template <class MakeWriter, class Recv>
void Run(benchmark::State& state, MakeWriter makeWriter, Recv recv) {
    const int writers = static_cast<int>(state.range(0));
    const int64_t total = static_cast<int64_t>(state.max_iterations) * kBatch;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            auto send = makeWriter(w);
            for (int64_t i = 0; i < total / writers; ++i) send(reinterpret_cast<void*>(i + 1));
        });
    }
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(recv());
    }
    for (auto& t : threads) t.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_LyrMailbox(benchmark::State& state) {
    LyrMbHandle rd, wr;
    Check(LyrCreateMailbox("bench", kCapacity, sizeof(void*), &rd, &wr) == 1, "LyrCreateMailbox");
    Run(
        state, [&](int) { return [&](void* p) { Check(LyrSndMsg(wr, &p, sizeof p, -1) == 1, "LyrSndMsg"); }; },
        [&] {
            void* p = nullptr;
            Check(LyrRcvMsg(rd, -1, &p, sizeof p, nullptr) == 1, "LyrRcvMsg");
            return p;
        });
    LyrCloseMailbox(rd, wr);
}

void BM_LyrLanedMailbox(benchmark::State& state) {
    LyrMbHandle rd, wr;
    Check(lyr::Mailbox::CreateLaned(kCapacity, &rd, &wr), "Mailbox::CreateLaned");
    Check(lyr::Mailbox::HasLanes(wr), "lanes (the processor's counter cannot order them here)");
    Run(
        state, [&](int) { return [&](void* p) { Check(LyrSndMsg(wr, &p, sizeof p, -1) == 1, "LyrSndMsg"); }; },
        [&] {
            void* p = nullptr;
            Check(LyrRcvMsg(rd, -1, &p, sizeof p, nullptr) == 1, "LyrRcvMsg");
            return p;
        });
    LyrCloseMailbox(rd, wr);
}

void BM_Pipe(benchmark::State& state) {
    int fds[2];
    Check(pipe2(fds, O_CLOEXEC) == 0, "pipe2");
    fcntl(fds[1], F_SETPIPE_SZ, kCapacity * static_cast<int>(sizeof(void*)));
    Run(
        state, [&](int) { return [&](void* p) { Check(write(fds[1], &p, sizeof p) == sizeof p, "write"); }; },
        [&] {
            void* p = nullptr;
            Check(read(fds[0], &p, sizeof p) == sizeof p, "read");
            return p;
        });
    close(fds[0]);
    close(fds[1]);
}

// `bounded`: high-water marks that hold about kCapacity blocks like the
// others; otherwise none (unbounded), as a user tuning for throughput sets it.
void ZmqInproc(benchmark::State& state, bool bounded) {
    void* ctx = zmq_ctx_new();
    void* pull = zmq_socket(ctx, ZMQ_PULL);
    int hwm = bounded ? kCapacity : 0;
    zmq_setsockopt(pull, ZMQ_RCVHWM, &hwm, sizeof hwm);
    Check(zmq_bind(pull, "inproc://mailbox-bench") == 0, "zmq_bind");
    std::vector<void*> pushes(static_cast<size_t>(state.range(0)));
    for (void*& s : pushes) {
        s = zmq_socket(ctx, ZMQ_PUSH);
        int half = bounded ? kCapacity / 2 : 0;  // the pipe between two inproc sockets holds both marks
        zmq_setsockopt(s, ZMQ_SNDHWM, &half, sizeof half);
        Check(zmq_connect(s, "inproc://mailbox-bench") == 0, "zmq_connect");
    }
    Run(
        state,
        [&](int w) {
            void* s = pushes[static_cast<size_t>(w)];
            return [s](void* p) { Check(zmq_send(s, &p, sizeof p, 0) == sizeof p, "zmq_send"); };
        },
        [&] {
            void* p = nullptr;
            Check(zmq_recv(pull, &p, sizeof p, 0) == sizeof p, "zmq_recv");
            return p;
        });
    for (void* s : pushes) zmq_close(s);
    zmq_close(pull);
    zmq_ctx_term(ctx);
}
void BM_ZmqInproc(benchmark::State& state) { ZmqInproc(state, true); }
void BM_ZmqInprocNoHwm(benchmark::State& state) { ZmqInproc(state, false); }

}  // namespace

// The platform's internal lock against std::mutex and glibc's adaptive
// mutex (the default pthread mutex is std::mutex): one lock and unlock
// around a counter, by one thread alone and by four at once.
struct LyrLock {
    lyr::Mutex m;
    void Lock() NO_THREAD_SAFETY_ANALYSIS { m.Lock(); }
    void Unlock() NO_THREAD_SAFETY_ANALYSIS { m.Unlock(); }
};
struct StdLock {
    std::mutex m;
    void Lock() { m.lock(); }
    void Unlock() { m.unlock(); }
};
struct AdaptiveLock {
    pthread_mutex_t m;
    AdaptiveLock() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m, &a);
        pthread_mutexattr_destroy(&a);
    }
    void Lock() { pthread_mutex_lock(&m); }
    void Unlock() { pthread_mutex_unlock(&m); }
};

template <class L>
void BM_Lock(benchmark::State& state) {
    static L lock;
    static uint64_t counter = 0;
    for (auto _ : state) {
        lock.Lock();
        benchmark::DoNotOptimize(++counter);
        lock.Unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_Lock, LyrLock)->Name("BM_Lock/Lyr")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Lock, StdLock)->Name("BM_Lock/StdMutex")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Lock, AdaptiveLock)->Name("BM_Lock/PthreadAdaptive")->Threads(1)->Threads(4)->UseRealTime();

#define LYR_BENCH_WRITERS ->Arg(1)->Arg(4)->Arg(8)->Arg(16)->ArgName("writers")->UseRealTime()
BENCHMARK(BM_LyrMailbox) LYR_BENCH_WRITERS;
BENCHMARK(BM_LyrLanedMailbox) LYR_BENCH_WRITERS;
BENCHMARK(BM_Pipe) LYR_BENCH_WRITERS;
BENCHMARK(BM_ZmqInproc) LYR_BENCH_WRITERS;
BENCHMARK(BM_ZmqInprocNoHwm) LYR_BENCH_WRITERS;

BENCHMARK_MAIN();
