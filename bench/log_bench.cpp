// Producer cost of one log call and records per second written to a file:
// the lyr log task against spdlog's async logger and fprintf under a mutex.
// Every program writes into its own fresh temporary directory.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "logging/log_object.h"
#include "logging/log_system.h"
#include "logging/screen.h"
#include "lyr.h"

namespace {

constexpr int kThreadsMax = 4;

// Starts the log system with a file, or only with the (discarded) screen,
// once per benchmark; thread 0 sets up and tears down.
void StartLyr(bool toFile) {
    LogSysInit();
    LyrSetScrnLogLevel(0, toFile ? 0 : 20);
    LyrSetFileLogLevel(0, toFile ? 20 : 0);
    if (toFile) LyrOpenLogFile("bench.log", 5120, 4);
}

void StopLyr(benchmark::State& state) {
    lyr::LogDrainForTest(60000);
    lyr::CLogSystem& log = lyr::LogSys();
    double income = log.msgIncome.load();
    double dropped = log.msgDropped.load();
    state.counters["dropped%"] = 100.0 * dropped / (income + dropped);
    lyr::LogSysStop();
    log.WaitStopped(60000);
}

// Producer cost: the caller formats, allocates and queues; the log task
// writes to the file at its own pace, dropping what finds the queue nearly full.
void BM_LyrLog_File(benchmark::State& state) {
    if (state.thread_index() == 0) StartLyr(true);
    int i = 0;
    for (auto _ : state) LyrLog(1, "Lyr: value %d of %s in task %u\n", ++i, "bench", 7u);
    if (state.thread_index() == 0) StopLyr(state);
}

// The same with the screen as the only output (no client: discarded), so
// that the log task keeps up and nearly every call takes the queued path.
void BM_LyrLog_Screen(benchmark::State& state) {
    if (state.thread_index() == 0) StartLyr(false);
    int i = 0;
    for (auto _ : state) LyrLog(1, "Lyr: value %d of %s in task %u\n", ++i, "bench", 7u);
    if (state.thread_index() == 0) StopLyr(state);
}

std::shared_ptr<spdlog::logger> g_spd;

void StartSpdlog(bool toFile, spdlog::async_overflow_policy policy = spdlog::async_overflow_policy::overrun_oldest) {
    spdlog::init_thread_pool(8192, 1);
    spdlog::sink_ptr sink;
    if (toFile)
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("log/spdlog.log", true);
    else
        sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    // Overrun drops the oldest queued record instead of waiting, the
    // nearest to the log task's drop rule; the throughput runs block instead.
    g_spd = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(), policy);
}

void StopSpdlog() {
    g_spd->flush();
    g_spd.reset();
    spdlog::shutdown();
}

void BM_SpdlogAsync_File(benchmark::State& state) {
    if (state.thread_index() == 0) StartSpdlog(true);
    int i = 0;
    for (auto _ : state) g_spd->info("Lyr: value {} of {} in task {}", ++i, "bench", 7u);
    if (state.thread_index() == 0) StopSpdlog();
}

void BM_SpdlogAsync_Null(benchmark::State& state) {
    if (state.thread_index() == 0) StartSpdlog(false);
    int i = 0;
    for (auto _ : state) g_spd->info("Lyr: value {} of {} in task {}", ++i, "bench", 7u);
    if (state.thread_index() == 0) StopSpdlog();
}

std::mutex g_fileMutex;
FILE* g_file = nullptr;

void FprintfUnderMutex(benchmark::State& state, const char* path) {
    if (state.thread_index() == 0) g_file = fopen(path, "w");
    int i = 0;
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(g_fileMutex);
        fprintf(g_file, "Lyr: value %d of %s in task %u\n", ++i, "bench", 7u);
    }
    if (state.thread_index() == 0) {
        fclose(g_file);
        g_file = nullptr;
    }
}

void BM_FprintfMutex_File(benchmark::State& state) { FprintfUnderMutex(state, "log/fprintf.log"); }

// The same into /dev/null: the formatting and the lock without the file's
// buffer filling and its writes, the nearest to a producer's share of it.
void BM_FprintfMutex_DevNull(benchmark::State& state) { FprintfUnderMutex(state, "/dev/null"); }

// Records per second through the log task into the file, each record
// flushed: the producer posts in bursts below the drop mark and waits for
// the log task, so nothing is dropped.
void BM_LyrLog_FileThroughput(benchmark::State& state) {
    StartLyr(true);
    const int burst = 1900;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) LyrLog(1, "Lyr: value %d of %s in task %u\n", i, "bench", 7u);
        lyr::LogDrainForTest(60000);
    }
    state.SetItemsProcessed(state.iterations() * burst);
    uint32_t dropped = lyr::LogSys().msgDropped.load();
    state.counters["dropped"] = dropped;
    StopLyr(state);
}

// spdlog's async file logger, flushed after every record like the log task,
// and with its default buffering.
void SpdlogThroughput(benchmark::State& state, bool flushEach) {
    StartSpdlog(true, spdlog::async_overflow_policy::block);
    if (flushEach) g_spd->flush_on(spdlog::level::info);
    const int burst = 1900;
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) g_spd->info("Lyr: value {} of {} in task {}", i, "bench", 7u);
        g_spd->flush();
    }
    state.SetItemsProcessed(state.iterations() * burst);
    state.counters["dropped"] = static_cast<double>(spdlog::thread_pool()->overrun_counter());
    StopSpdlog();
}
void BM_SpdlogAsync_FileThroughput_FlushEach(benchmark::State& state) { SpdlogThroughput(state, true); }
void BM_SpdlogAsync_FileThroughput(benchmark::State& state) { SpdlogThroughput(state, false); }

// A flood: 100000 posts as fast as one producer can make them; the report
// is the exact number refused by the queue and the number written.
void BM_LyrLog_FloodDrops(benchmark::State& state) {
    const uint32_t posts = 100000;
    double dropped = 0, written = 0, unaccounted = 0;
    for (auto _ : state) {
        StartLyr(true);
        for (uint32_t i = 0; i < posts; ++i) LyrLog(1, "Lyr: value %u of %s in task %u\n", i, "bench", 7u);
        lyr::LogDrainForTest(60000);
        dropped = lyr::LogSys().msgDropped.load();
        written = LyrFileLogNum();
        unaccounted = posts - (lyr::LogSys().msgIncome.load() + lyr::LogSys().msgDropped.load());
        lyr::LogSysStop();
        lyr::LogSys().WaitStopped(60000);
    }
    state.counters["posted"] = posts;
    state.counters["dropped"] = dropped;
    state.counters["written"] = written;
    state.counters["unaccounted"] = unaccounted;
}

BENCHMARK(BM_LyrLog_File)->ThreadRange(1, kThreadsMax)->UseRealTime();
BENCHMARK(BM_SpdlogAsync_File)->ThreadRange(1, kThreadsMax)->UseRealTime();
BENCHMARK(BM_FprintfMutex_File)->ThreadRange(1, kThreadsMax)->UseRealTime();
BENCHMARK(BM_FprintfMutex_DevNull)->ThreadRange(1, kThreadsMax)->UseRealTime();
BENCHMARK(BM_LyrLog_Screen)->ThreadRange(1, kThreadsMax)->UseRealTime();
BENCHMARK(BM_SpdlogAsync_Null)->ThreadRange(1, kThreadsMax)->UseRealTime();
BENCHMARK(BM_LyrLog_FileThroughput)->UseRealTime();
BENCHMARK(BM_SpdlogAsync_FileThroughput_FlushEach)->UseRealTime();
BENCHMARK(BM_SpdlogAsync_FileThroughput)->UseRealTime();
BENCHMARK(BM_LyrLog_FloodDrops)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/lyr_log_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) return 1;
    if (mkdir("log", 0777) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (chdir("/") != 0) return 1;
    return nftw(
        dir, [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
}
