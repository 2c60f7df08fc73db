#include "logging/log_levels.h"
#include "logging/log_system.h"

#include <climits>
#include <cstring>
#include <memory>

#include "logging/log_object.h"
#include "logging/quick_format.h"
#include "logging/screen.h"
#include "os/os_internal.h"
#include "os/os_report.h"
#include "os/task_list.h"

namespace lyr {

namespace {

constinit CLogSystem g_logSystem;

// The stop record is never allocated, so LyrQuit can always queue it.
constinit LogRecord g_stopRecord{kLogKindStop, 0, 0, 0};

struct PoolDeleter {
    void operator()(LogRecord* rec) const { LyrFreeMem(rec); }
};
using RecordPtr = std::unique_ptr<LogRecord, PoolDeleter>;

// Counts a producer in for the span of its post.
class PosterScope {
public:
    explicit PosterScope(std::atomic<uint32_t>& n) : n_(n) { n_.fetch_add(1, std::memory_order_seq_cst); }
    ~PosterScope() { n_.fetch_sub(1, std::memory_order_seq_cst); }
    PosterScope(const PosterScope&) = delete;
    PosterScope& operator=(const PosterScope&) = delete;

private:
    std::atomic<uint32_t>& n_;
};

// Records waiting that end the log task's lazy wait, and its longest
// span: well below the drop mark, and short enough for a reader of the log.
constexpr uint32_t kWakeMark = 256;
constexpr int64_t kIdleWaitMs = 5;

// Milliseconds left until `deadline`, 0 once it has passed.
int64_t Remaining(uint64_t deadline) {
    uint64_t now = _LyrTickGet64();
    return now >= deadline ? 0 : static_cast<int64_t>(deadline - now);
}

}  // namespace

CLogSystem& LogSys() { return g_logSystem; }

int CLogSystem::Init() {
    SetReportSink(ShowReport);
    uint32_t st = state_.load(std::memory_order_acquire);
    if (st == kRunning) return 1;
    if (st == kStopping && !WaitStopped(2000)) return 0;

    globScrnLogLevel.store(kDefaultLevel, std::memory_order_relaxed);
    globFileLogLevel.store(kDefaultLevel, std::memory_order_relaxed);
    scrnLogEnable.store(1, std::memory_order_relaxed);
    longMsgTrcEnable.store(0, std::memory_order_relaxed);
    for (auto* counter : {&msgIncome, &msgDropped, &msgProcessed, &scrnLogNum, &fileLogNum, &handled_, &processedSeen_})
        counter->store(0, std::memory_order_relaxed);
    maxMsgWaiting = kQueueCapacity;
    {
        MutexLock hold(fileLock);
        file.ResetCounters();
    }

    if (!LyrCreateMailbox("log", kQueueCapacity, sizeof(LogRecord*), &mbRead_, &mbWrite_)) {
        mbRead_ = mbWrite_ = nullptr;
        return 0;
    }
    // The task starts while posts are still refused; it only waits on the mailbox.
    taskHandle_ = LyrTaskCreate(LogTask, "LyrLogTask", 250, 40960, 0, 0, &taskId_);
    if (taskHandle_ == nullptr) {
        LyrCloseMailbox(mbRead_, mbWrite_);
        mbRead_ = mbWrite_ = nullptr;
        taskId_ = 0;
        return 0;
    }
    TaskRegistry().Add(taskHandle_, taskId_, "LyrLogTask");
    state_.store(kRunning, std::memory_order_release);
    return 1;
}

void CLogSystem::Post(uint8_t kind, int toScreen, int toFile, const char* text, uint32_t length) {
    if (toScreen == 0 && toFile == 0) return;
    if (text == nullptr || length == 0 || length > MAX_LOG_MSG_LEN) return;
    if (kind != LOG_KIND_NORMAL && kind != LOG_KIND_FORCED) return;
    PosterScope inFlight(posters_);
    if (state_.load(std::memory_order_seq_cst) != kRunning) return;

    auto* rec = static_cast<LogRecord*>(LyrAllocMem(static_cast<LyrU32>(sizeof(LogRecord) + length + 1)));
    if (rec == nullptr) return;
    rec->kind = kind;
    rec->toScreen = toScreen != 0;
    rec->toFile = toFile != 0;
    rec->length = length;
    memcpy(rec->Text(), text, length);
    rec->Text()[length] = '\0';
    Queue(rec);
}

bool CLogSystem::PostFormatted(uint8_t kind, int toScreen, int toFile, const char* format, va_list args) {
    if (toScreen == 0 && toFile == 0) return false;
    if (format == nullptr || (kind != LOG_KIND_NORMAL && kind != LOG_KIND_FORCED)) return false;
    PosterScope inFlight(posters_);
    if (state_.load(std::memory_order_seq_cst) != kRunning) return false;
    // The text is formatted where the log task will read it: no copy, and
    // one block whose lines the producer writes once.
    RecordPtr rec(static_cast<LogRecord*>(LyrAllocMem(static_cast<LyrU32>(sizeof(LogRecord) + kQuickTextMax + 1))));
    if (!rec) return false;
    int n = QuickFormat(rec->Text(), kQuickTextMax + 1, format, args);
    if (n <= 0) return false;
    rec->kind = kind;
    rec->toScreen = toScreen != 0;
    rec->toFile = toFile != 0;
    rec->length = static_cast<uint32_t>(n);
    Queue(rec.release());
    return true;
}

void CLogSystem::Queue(LogRecord* rec) {
    RecordPtr owned(rec);
    if (QueueLooksFull()) {
        msgDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    LogRecord* addr = rec;
    if (!LyrSndMsg(mbWrite_, &addr, sizeof addr, 500)) {
        msgDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    owned.release();  // the log task owns it now
    uint32_t income = msgIncome.fetch_add(1, std::memory_order_relaxed) + 1;
    // While the task waits lazily it writes nothing, so these lines stay
    // shared and the look costs no transfer.
    if (idle_.load(std::memory_order_relaxed) != 0 &&
        income - msgProcessed.load(std::memory_order_relaxed) >= kWakeMark)
        WakeIdleTask();
}

void CLogSystem::WakeIdleTask() {
    if (idle_.exchange(0, std::memory_order_seq_cst) != 0) FutexWake(&idle_, INT_MAX);
}

void CLogSystem::WaitLazily() {
    if (LyrMBAvailMsgs(mbRead_, sizeof(LogRecord*)) >= kWakeMark) return;
    idle_.store(1, std::memory_order_seq_cst);
    // A drainer or Stop that came before the flag was raised is seen here;
    // one that comes after clears the flag and wakes the wait.
    if (drainWaiters_.load(std::memory_order_seq_cst) == 0 && state_.load(std::memory_order_seq_cst) == kRunning)
        CancellableFutexWait(&idle_, 1, kIdleWaitMs);
    idle_.store(0, std::memory_order_relaxed);
}

bool CLogSystem::QueueLooksFull() {
    uint32_t income = msgIncome.load(std::memory_order_relaxed);
    if (!LogQueueNearlyFull(income, processedSeen_.load(std::memory_order_relaxed), maxMsgWaiting)) return false;
    uint32_t processed = msgProcessed.load(std::memory_order_relaxed);
    processedSeen_.store(processed, std::memory_order_relaxed);
    return LogQueueNearlyFull(income, processed, maxMsgWaiting);
}

void CLogSystem::Stop() {
    uint32_t expected = kRunning;
    if (!state_.compare_exchange_strong(expected, kStopping, std::memory_order_seq_cst)) return;
    LogRecord* addr = &g_stopRecord;
    // Cannot fail while running: the mailbox stays open until the task ends.
    LyrSndMsg(mbWrite_, &addr, sizeof addr, 500);
    WakeIdleTask();
}

void CLogSystem::TaskBody() {
    BlockSigpipe();
    for (;;) {
        // Each pass takes what waits, then the queue is left to fill.
        WaitLazily();
        uint32_t waiting = LyrMBAvailMsgs(mbRead_, sizeof(LogRecord*));
        bool stop = false;
        uint32_t handled = 0;
        for (uint32_t i = 0; i < (waiting == 0 ? 1u : waiting); ++i) {
            LogRecord* rec = nullptr;
            LyrU32 got = 0;
            if (!LyrRcvMsg(mbRead_, -1, &rec, sizeof rec, &got)) {
                stop = true;
                break;
            }
            if (rec == nullptr) continue;
            msgProcessed.fetch_add(1, std::memory_order_relaxed);
            if (rec == &g_stopRecord) {
                stop = true;
                break;
            }
            Handle(rec);
            LyrFreeMem(rec);
            ++handled;
        }
        EndPass(handled);
        if (stop) break;
    }
    Finish();
}

void CLogSystem::EndPass(uint32_t handled) {
    // The file records of the pass reach the kernel in one write, before
    // the next pass begins and before they count as handled.
    {
        MutexLock hold(fileLock);
        file.Flush();
    }
    if (handled == 0) return;
    handled_.fetch_add(handled, std::memory_order_seq_cst);
    // One wake-up per pass for the drainers; without drainers the queue is
    // not looked at: its tail is the producers' line.
    if (drainWaiters_.load(std::memory_order_seq_cst) != 0) FutexWake(&handled_, INT_MAX);
}

void CLogSystem::Handle(LogRecord* rec) {
    if ((rec->kind != LOG_KIND_NORMAL && rec->kind != LOG_KIND_FORCED) || rec->length > MAX_LOG_MSG_LEN) return;
    if (rec->toScreen) {
        scrnLogNum.fetch_add(1, std::memory_order_relaxed);
        if (scrnLogEnable.load(std::memory_order_relaxed) || rec->kind == LOG_KIND_FORCED)
            ScreenOutput(rec->Text(), rec->length);
    }
    if (rec->toFile) {
        MutexLock hold(fileLock);
        fileLogNum.fetch_add(1, std::memory_order_relaxed);
        file.AppendRecord(rec->Text(), rec->length);
    }
}

// Producers that passed the state check just before Stop may still be
// writing: their records are written too before the mailbox goes away.
void CLogSystem::Finish() {
    for (;;) {
        bool quiet = posters_.load(std::memory_order_seq_cst) == 0;
        if (LyrMBAvailMsgs(mbRead_, sizeof(LogRecord*)) == 0) {
            if (quiet) break;
            LyrTaskDelay(0);
            continue;
        }
        LogRecord* rec = nullptr;
        LyrU32 got = 0;
        if (!LyrRcvMsg(mbRead_, -1, &rec, sizeof rec, &got)) break;
        if (rec == nullptr || rec == &g_stopRecord) continue;
        msgProcessed.fetch_add(1, std::memory_order_relaxed);
        Handle(rec);
        LyrFreeMem(rec);
        EndPass(1);
    }
    {
        MutexLock hold(fileLock);
        file.Close();
    }
    LyrCloseMailbox(mbRead_, mbWrite_);
    mbRead_ = mbWrite_ = nullptr;
    taskId_ = 0;
    taskHandle_ = nullptr;
    state_.store(kStopped, std::memory_order_seq_cst);
    FutexWake(&state_, INT_MAX);
    WakeDrainers();
}

void CLogSystem::WakeDrainers() {
    if (drainWaiters_.load(std::memory_order_seq_cst) != 0) FutexWake(&handled_, INT_MAX);
}

bool CLogSystem::Drain(uint32_t timeoutMs) {
    uint32_t target = msgIncome.load(std::memory_order_seq_cst);
    uint64_t deadline = _LyrTickGet64() + timeoutMs;
    drainWaiters_.fetch_add(1, std::memory_order_seq_cst);
    WakeIdleTask();
    bool done = false;
    for (;;) {
        uint32_t seen = handled_.load(std::memory_order_seq_cst);
        if (static_cast<int32_t>(seen - target) >= 0 || state_.load(std::memory_order_seq_cst) == kStopped) {
            done = true;
            break;
        }
        int64_t left = Remaining(deadline);
        if (left == 0) break;
        FutexWait(&handled_, seen, left);
    }
    drainWaiters_.fetch_sub(1, std::memory_order_seq_cst);
    return done;
}

bool CLogSystem::WaitStopped(uint32_t timeoutMs) {
    uint64_t deadline = _LyrTickGet64() + timeoutMs;
    for (;;) {
        uint32_t st = state_.load(std::memory_order_seq_cst);
        if (st == kStopped) return true;
        int64_t left = Remaining(deadline);
        if (left == 0) return false;
        FutexWait(&state_, st, left);
    }
}

void LogPostRecord(uint8_t kind, int toScreen, int toFile, const char* text, uint32_t length) {
    g_logSystem.Post(kind, toScreen, toFile, text, length);
}

bool LogPostFormatted(uint8_t kind, int toScreen, int toFile, const char* format, va_list args) {
    return g_logSystem.PostFormatted(kind, toScreen, toFile, format, args);
}

void LogSysStop() { g_logSystem.Stop(); }

bool LogDrainForTest(uint32_t timeoutMs) { return g_logSystem.Drain(timeoutMs); }

uint8_t GlobScrnLogLevel() { return g_logSystem.globScrnLogLevel.load(std::memory_order_relaxed); }
uint8_t GlobFileLogLevel() { return g_logSystem.globFileLogLevel.load(std::memory_order_relaxed); }
void SetGlobScrnLogLevel(uint8_t level) { g_logSystem.globScrnLogLevel.store(level, std::memory_order_relaxed); }
void SetGlobFileLogLevel(uint8_t level) { g_logSystem.globFileLogLevel.store(level, std::memory_order_relaxed); }

}  // namespace lyr

extern "C" {

LYR_API int LogSysInit(void) { return lyr::LogSys().Init(); }

LYR_API void LogTask(uintptr_t unused) {
    (void)unused;
    lyr::LogSys().TaskBody();
}

}  // extern "C"
