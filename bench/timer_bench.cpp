// Timers: the cost of arming and killing a relative timer, the lateness of
// fired timers, and the idle cost of the timer task; lyr against libuv timers
// and boost::asio steady_timer.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// lyr.h first: uv.h brings <termios.h>, whose ECHO macro would hide
// CInstance::ECHO.
#include "lyr.h"
#include "timer/timer_service.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <uv.h>

namespace {

// A round arms and kills this many timers, so with Iterations(3) a benchmark reports 3,000,000
// items.
constexpr int kArmCount = 1000000;
constexpr int kLateCount = 10000;
constexpr uint32_t kLateWindowMs = 2000;

// Random lengths from 1 ms to 10 minutes, the same for every contender.
const std::vector<uint32_t>& Lengths() {
    // Built on the first call and shared afterwards. The fixed seed repeats the sequence from run
    // to run, and callers fetch it before their timed loop, so generating it costs no contender
    // anything.
    static const std::vector<uint32_t> lengths = [] {
        std::mt19937 rng(12345);
        std::uniform_int_distribution<uint32_t> d(1, 600000);
        std::vector<uint32_t> v(kArmCount);
        for (auto& x : v) x = d(rng);
        return v;
    }();
    return lengths;
}

// The steady clock does not jump when the system time is set, and its readings can be compared
// between threads, as when one thread arms a timer and another sees it fire.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs arm (timed or not) then kill (timed or not) of all kArmCount timers.
// One untimed round first, so that every contender works on memory it has
// already had from the system (lyr's record pool, asio's handler cache,
// libuv's preallocated handles).
template <class Arm, class Kill>
void ArmKill(benchmark::State& state, bool timeArm, Arm arm, Kill kill) {
    arm();
    kill();
    for (auto _ : state) {
        // The clock is running at the top of each pass and must be running again at its end. With
        // timeArm false the arming is hidden and kill() is measured; with timeArm true it is the
        // other way round. Both always run, so every round starts with no timer armed.
        if (!timeArm) state.PauseTiming();
        arm();
        if (!timeArm) state.ResumeTiming();
        if (timeArm) state.PauseTiming();
        kill();
        if (timeArm) state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kArmCount);
}

// --- lyr: SetTimerEx and the service's kill by handle -----------------------

void LyrArmKill(benchmark::State& state, bool timeArm) {
    const auto& len = Lengths();
    // The handle of timer i stays at index i. Sized up front, the vector does not grow while
    // arming is timed, and each round overwrites the handles of the one before.
    std::vector<void*> handles(kArmCount);
    ArmKill(
        state, timeArm,
        [&] {
            for (int i = 0; i < kArmCount; ++i) handles[i] = SetTimerEx(300, 1, static_cast<LyrU32>(i), len[i], 0);
        },
        [&] {
            // The kill names each timer by the same 300, 1 and i that armed it, together with its
            // handle, so these arguments must change in step with the SetTimerEx call above.
            lyr::CTimerManager& t = lyr::Timers();
            for (int i = 0; i < kArmCount; ++i)
                t.KillTimerNode(300, 1, static_cast<uint32_t>(i), static_cast<lyr::TimerNode*>(handles[i]));
        });
}
void BM_Arm_Lyr(benchmark::State& state) { LyrArmKill(state, true); }
void BM_Kill_Lyr(benchmark::State& state) { LyrArmKill(state, false); }

// --- libuv: uv_timer_start, uv_timer_stop (handles initialised once) -------

void UvNoop(uv_timer_t*) {}

void UvArmKill(benchmark::State& state, bool timeArm) {
    const auto& len = Lengths();
    uv_loop_t loop;
    uv_loop_init(&loop);
    // The loop keeps pointers to these handles once they are initialised, so the vector must not
    // be resized or moved until they are closed.
    std::vector<uv_timer_t> timers(kArmCount);
    for (auto& t : timers) uv_timer_init(&loop, &t);
    ArmKill(
        state, timeArm,
        [&] {
            for (int i = 0; i < kArmCount; ++i) uv_timer_start(&timers[i], UvNoop, len[i], 0);
        },
        [&] {
            // Stopping only disarms a handle. It stays initialised, which lets the next round
            // start it again without uv_timer_init.
            for (int i = 0; i < kArmCount; ++i) uv_timer_stop(&timers[i]);
        });
    // uv_close only requests the close; the uv_run after it completes it. Both must come before
    // uv_loop_close, which refuses a loop with open handles, and before the vector frees their
    // memory.
    for (auto& t : timers) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
}
void BM_Arm_Libuv(benchmark::State& state) { UvArmKill(state, true); }
void BM_Kill_Libuv(benchmark::State& state) { UvArmKill(state, false); }

// --- boost::asio: expires_after + async_wait, cancel (timers made once) -----

void AsioArmKill(benchmark::State& state, bool timeArm) {
    const auto& len = Lengths();
    boost::asio::io_context io;
    // steady_timer has no default constructor, so the optional lets the vector be sized first and
    // each timer be built in place on io. Declared after io, the timers are destroyed before it.
    std::vector<std::optional<boost::asio::steady_timer>> timers(kArmCount);
    for (auto& t : timers) t.emplace(io);
    ArmKill(
        state, timeArm,
        [&] {
            for (int i = 0; i < kArmCount; ++i) {
                timers[i]->expires_after(std::chrono::milliseconds(len[i]));
                timers[i]->async_wait([](const boost::system::error_code&) {});
            }
        },
        [&] {
            for (int i = 0; i < kArmCount; ++i) timers[i]->cancel();
            // A poll that runs out of work leaves the context stopped, and a stopped context runs
            // nothing. Without the restart, the cancelled handlers of every round after the first
            // would pile up.
            io.restart();
            io.poll();  // runs the cancelled handlers; not part of the kill
        });
}
void BM_Arm_Asio(benchmark::State& state) { AsioArmKill(state, true); }
void BM_Kill_Asio(benchmark::State& state) { AsioArmKill(state, false); }

// --- Lateness: 10,000 timers due within 2 s ---------------------------------

struct Lateness {
    std::vector<int64_t> dueNs;
    std::vector<int64_t> lateNs;
    std::atomic<int> fired{0};
    void Reset() {
        // Called before any timer of a round is armed. It also sizes both vectors, so Due and Fire
        // may index them with 0 to kLateCount - 1.
        dueNs.assign(kLateCount, 0);
        lateNs.assign(kLateCount, 0);
        fired = 0;
    }
    // Called just before timer i of `ms` is armed.
    void Due(int i, uint32_t ms) { dueNs[i] = NowNs() + int64_t{ms} * 1000000; }
    void Fire(int i) {
        // The lateness is stored before the release increment, so a thread that reads the full
        // count with acquire also sees every stored value.
        lateNs[i] = NowNs() - dueNs[i];
        fired.fetch_add(1, std::memory_order_release);
    }
    void Report(benchmark::State& state) {
        std::vector<int64_t> v(lateNs);
        std::sort(v.begin(), v.end());
        // With 10,000 samples the median is the sorted element 5000 and the 99th percentile
        // element 9900. A negative minimum means that a timer fired before its due time.
        state.counters["late_median_ms"] = v[v.size() / 2] / 1e6;
        state.counters["late_p99_ms"] = v[v.size() * 99 / 100] / 1e6;
        state.counters["late_min_ms"] = v.front() / 1e6;
    }
};
Lateness g_late;

const std::vector<uint32_t>& LateLengths() {
    static const std::vector<uint32_t> lengths = [] {
        std::mt19937 rng(777);
        std::uniform_int_distribution<uint32_t> d(1, kLateWindowMs);
        std::vector<uint32_t> v(kLateCount);
        for (auto& x : v) x = d(rng);
        return v;
    }();
    return lengths;
}

constexpr uint16_t kLateApp = 301;

class LateInst : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        // Other messages to the instance are ignored. The four content bytes are the index given
        // as the last argument of SetTimerEx, and the range check keeps Fire inside its vectors.
        if (msg->type != MSGT_TIMER || msg->length != 4) return;
        uint32_t i = 0;
        memcpy(&i, msg->content, 4);
        if (i < static_cast<uint32_t>(kLateCount)) g_late.Fire(static_cast<int>(i));
    }
};
using LateApp = CAppTemplate<LateInst, 1, 0>;

// The whole road: the timer task posts, the application task receives.
void BM_Lateness_Lyr(benchmark::State& state) {
    // The run works in a fresh directory, which is removed at the end after stepping out of it.
    char dir[] = "/tmp/lyr_timer_bench_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) {
        state.SkipWithError("no temporary directory");
        return;
    }
    if (LyrInit(0, 0, nullptr, 16, 16) != 1) {
        state.SkipWithError("LyrInit failed");
        return;
    }
    auto* app = new LateApp;
    if (app->CreateApp("LateBench", kLateApp, 80, 60000, 0) != 0) {
        state.SkipWithError("CreateApp failed");
        LyrQuit();
        return;
    }
    const auto& len = LateLengths();
    for (auto _ : state) {
        g_late.Reset();
        for (int i = 0; i < kLateCount; ++i) {
            // The due time must be written first: a 1 ms timer can fire on another thread while
            // this loop is still arming the rest.
            g_late.Due(i, len[i]);
            SetTimerEx(kLateApp, 1, 1, len[i], static_cast<LyrU32>(i));
        }
        while (g_late.fired.load(std::memory_order_acquire) < kLateCount) usleep(10000);
    }
    g_late.Report(state);
    LyrQuit();
    delete app;
    if (chdir("/") == 0) std::system((std::string("rm -rf ") + dir).c_str());
}

void UvLateCb(uv_timer_t* t) { g_late.Fire(static_cast<int>(reinterpret_cast<intptr_t>(t->data))); }

void BM_Lateness_Libuv(benchmark::State& state) {
    const auto& len = LateLengths();
    for (auto _ : state) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        std::vector<uv_timer_t> timers(kLateCount);
        g_late.Reset();
        for (int i = 0; i < kLateCount; ++i) {
            // libuv counts a timer from the loop's cached time, which does not advance during this
            // loop by itself. Without the update, later timers would be due too early and their
            // lateness would come out too small.
            uv_update_time(&loop);
            g_late.Due(i, len[i]);
            uv_timer_init(&loop, &timers[i]);
            timers[i].data = reinterpret_cast<void*>(static_cast<intptr_t>(i));
            uv_timer_start(&timers[i], UvLateCb, len[i], 0);
        }
        // Returns once the last one-shot timer has fired and no handle is active. Nothing fires
        // while the loop above is arming, so that time counts as lateness for the shortest timers.
        uv_run(&loop, UV_RUN_DEFAULT);
        for (auto& t : timers) uv_close(reinterpret_cast<uv_handle_t*>(&t), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
    g_late.Report(state);
}

void BM_Lateness_Asio(benchmark::State& state) {
    const auto& len = LateLengths();
    for (auto _ : state) {
        boost::asio::io_context io;
        std::vector<std::optional<boost::asio::steady_timer>> timers(kLateCount);
        g_late.Reset();
        for (int i = 0; i < kLateCount; ++i) {
            g_late.Due(i, len[i]);
            auto& t = timers[i].emplace(io);
            t.expires_after(std::chrono::milliseconds(len[i]));
            t.async_wait([i](const boost::system::error_code&) { g_late.Fire(i); });
        }
        // Handlers run only in here, on this thread, and the call returns when no wait is
        // outstanding, that is after all the timers have fired.
        io.run();
    }
    g_late.Report(state);
}

// --- Idle cost: the timer task's loop with no timer armed -------------------

double ThreadCpuNs() {
    timespec ts;
    // This clock covers the calling thread only, so both readings must be taken inside the
    // measured thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// The timer task's own loop (one pass, the absolute check every 300th pass,
// a 3 ms delay), run in a thread whose CPU time is read for 2 s.
void BM_IdleCpu_Lyr(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        double cpuNs = 0;
        double wallNs = 0;
        std::thread task([&] {
            lyr::CTimerManager& t = lyr::Timers();
            const double c0 = ThreadCpuNs();
            const int64_t w0 = NowNs();
            uint32_t passes = 0;
            while (!stop.load()) {
                t.RunTimers();
                // With at least 3 ms of delay per pass, 300 passes put the absolute check about
                // 0.9 s apart.
                if (++passes >= 300) {
                    t.CheckAbsTimers();
                    passes = 0;
                }
                LyrTaskDelay(3);
            }
            cpuNs = ThreadCpuNs() - c0;
            wallNs = static_cast<double>(NowNs() - w0);
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop = true;
        // The task writes cpuNs and wallNs just before it ends, so they may be read only after the
        // join. For example, 2 ms of processor time over 2000 ms gives 0.1 %.
        task.join();
        state.counters["cpu_share_%"] = 100.0 * cpuNs / wallNs;
    }
}

}  // namespace

BENCHMARK(BM_Arm_Lyr)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Arm_Libuv)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Arm_Asio)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kill_Lyr)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kill_Libuv)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kill_Asio)->Iterations(3)->Unit(benchmark::kMillisecond);
// One iteration already holds 10,000 samples. Real time is used because the main thread mostly
// sleeps while it waits, so its processor time would say little.
BENCHMARK(BM_Lateness_Lyr)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lateness_Libuv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lateness_Asio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleCpu_Lyr)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
