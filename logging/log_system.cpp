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
#include "os/spin_wait.h"
#include "os/task_list.h"

namespace lyr {

namespace {

constinit CLogSystem g_logSystem;

// Records waiting that end the log task's lazy wait, and its longest
// span: well below the drop mark, and short enough for a reader of the log.
constexpr uint32_t kWakeMark = 256;
constexpr int64_t kIdleWaitMs = 5;
// How long the log task looks for the next batch after a full pass before
// it sleeps: producers that filled a pass are likely to fill the next one
// sooner than a sleeping task at the lowest priority is woken.
constexpr int64_t kLookForBatchNs = 300 * 1000;
// How many positions ahead a producer asks for a slot's lines for writing:
// a transfer from another core takes about two posts.
constexpr uint32_t kPrepareAhead = 2;
// How many positions ahead the log task asks for a slot's line.
constexpr uint32_t kPrefetchAhead = 8;

// Copies a text of up to LogSlot::kInlineMax bytes in 16-byte pieces, the
// last one overlapping: a string copy's set-up (rep movs) costs more than
// such a text.
void CopyShortText(char* dst, const char* src, size_t n) {
    if (n >= 16) {
        for (size_t i = 0; i + 16 < n; i += 16) memcpy(dst + i, src + i, 16);
        memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        memcpy(dst, src, 8);
        memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        memcpy(dst, src, 4);
        memcpy(dst + n - 4, src + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

struct PoolDeleter {
    void operator()(LogRecord* rec) const { LyrFreeMem(rec); }
};
using RecordPtr = std::unique_ptr<LogRecord, PoolDeleter>;

// A text too long for a slot, in a block of its own; null without memory.
RecordPtr LongRecord(uint8_t kind, int toScreen, int toFile, const char* text, uint32_t length) {
    RecordPtr rec(static_cast<LogRecord*>(LyrAllocMem(static_cast<LyrU32>(sizeof(LogRecord) + length + 1))));
    if (!rec) return rec;
    rec->kind = kind;
    rec->toScreen = toScreen != 0;
    rec->toFile = toFile != 0;
    rec->length = length;
    memcpy(rec->Text(), text, length);
    rec->Text()[length] = '\0';
    return rec;
}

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
    for (auto* counter : {&msgIncome, &msgDropped, &msgProcessed, &scrnLogNum, &fileLogNum, &processedSeen_})
        counter->store(0, std::memory_order_relaxed);
    maxMsgWaiting = kQueueCapacity;
    {
        MutexLock hold(fileLock);
        file.ResetCounters();
    }

    // The task starts while posts are still refused; it waits lazily on the ring.
    taskHandle_ = LyrTaskCreate(LogTask, "LyrLogTask", 250, 40960, 0, 0, &taskId_);
    if (taskHandle_ == nullptr) {
        taskId_ = 0;
        return 0;
    }
    TaskRegistry().Add(taskHandle_, taskId_, "LyrLogTask");
    state_.store(kRunning, std::memory_order_release);
    return 1;
}

static_assert(CLogSystem::kQueueCapacity == LogRing::kSlots, "the drop rule keeps the ring from filling");

// The ordering argument of a post: Stop stores kStopping and then claims the
// stop record's position, both sequentially consistent; a producer loads
// the state after its own claim, so every producer whose claim comes after
// the stop record's sees the stop and gives its slot up as a skip. The log
// task ends at the stop record having written every record claimed before it.
void CLogSystem::Post(uint8_t kind, int toScreen, int toFile, const char* text, uint32_t length) {
    if (toScreen == 0 && toFile == 0) return;
    if (text == nullptr || length == 0 || length > MAX_LOG_MSG_LEN) return;
    if (kind != LOG_KIND_NORMAL && kind != LOG_KIND_FORCED) return;
    if (state_.load(std::memory_order_relaxed) != kRunning) return;

    RecordPtr big;
    if (length > LogSlot::kInlineMax) {
        big = LongRecord(kind, toScreen, toFile, text, length);
        if (!big) return;
    }
    if (QueueLooksFull()) {
        msgDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint32_t pos = ring_.Claim();
    // The next posts (of this producer, most likely) find their slots' lines here.
    ring_.PrepareSlot(pos + kPrepareAhead);
    LogSlot& slot = ring_.SlotFor(pos);
    if (state_.load(std::memory_order_seq_cst) != kRunning) {
        slot.kind = kLogKindSkip;
        slot.record = nullptr;
        ring_.Publish(slot, pos);
        return;
    }
    // Counted before the slot is written: the count's locked instruction
    // then does not wait for the slot's lines, and the log task never sees
    // more records taken than counted.
    uint32_t income = msgIncome.fetch_add(1, std::memory_order_relaxed) + 1;
    slot.kind = kind;
    slot.outputs =
        static_cast<uint8_t>((toScreen != 0 ? LogSlot::kToScreen : 0) | (toFile != 0 ? LogSlot::kToFile : 0));
    slot.length = static_cast<uint16_t>(length);
    if (big == nullptr) {
        CopyShortText(slot.text, text, length);
        slot.text[length] = '\0';
    }
    slot.record = big.release();  // the log task frees it after writing it
    ring_.Publish(slot, pos);
    WakeIdleTaskAtMark(income);
}

void CLogSystem::WakeIdleTaskAtMark(uint32_t income) {
    // While the task waits lazily it writes nothing, so these lines stay
    // shared and the look costs no transfer.
    if (idle_.load(std::memory_order_relaxed) != 0 &&
        income - msgProcessed.load(std::memory_order_relaxed) >= kWakeMark)
        WakeIdleTask();
}

void CLogSystem::WakeIdleTask() {
    if (idle_.exchange(0, std::memory_order_seq_cst) != 0) FutexWake(&idle_, INT_MAX);
}

bool CLogSystem::LookForBatch() {
    // The mark's slot was last read by this task: looking at it is a read
    // of its own cache until the producer that fills it writes it.
    const uint32_t mark = ring_.Head() + kWakeMark - 1;
    const int64_t start = MonotonicNs();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ring_.Published(mark) || drainWaiters_.load(std::memory_order_relaxed) != 0 ||
                state_.load(std::memory_order_relaxed) != kRunning)
                return true;
            CpuRelax();
        }
        if (MonotonicNs() - start >= kLookForBatchNs) return false;
    }
}

void CLogSystem::WaitLazily(bool flowing) {
    if (ring_.Claimed() - ring_.Head() >= kWakeMark) return;
    if (flowing && LookForBatch()) return;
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
    // The stop record is a slot like any other: it can always be queued.
    uint32_t pos = ring_.Claim();
    LogSlot& slot = ring_.SlotFor(pos);
    slot.kind = kLogKindStop;
    slot.record = nullptr;
    ring_.Publish(slot, pos);
    WakeIdleTask();
}

void CLogSystem::TaskBody() {
    BlockSigpipe();
    bool flowing = false;
    int64_t lastPassNs = 0;
    for (;;) {
        // Each pass takes what waits, then the ring is left to fill.
        WaitLazily(flowing);
        const uint32_t end = ring_.Claimed();
        // Looking pays only while the batches come quicker than the look
        // lasts; at slower rates the task sleeps and is woken at the mark.
        const int64_t now = MonotonicNs();
        flowing = end - ring_.Head() >= kWakeMark && now - lastPassNs <= kLookForBatchNs;
        lastPassNs = now;
        bool stop = false;
        while (ring_.Head() != end) {
            if (end - ring_.Head() > kPrefetchAhead) ring_.Prefetch(ring_.Head() + kPrefetchAhead);
            const LogSlot& slot = ring_.Next();
            if (slot.kind == kLogKindSkip) {
                ring_.Release();
                continue;
            }
            msgProcessed.store(msgProcessed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (slot.kind == kLogKindStop) {
                ring_.Release();
                stop = true;
                break;
            }
            Handle(slot.kind, slot.outputs, slot.Text(), slot.length);
            RecordPtr big(slot.record);  // freed after the slot is given back
            ring_.Release();
        }
        EndPass(ring_.Head());
        if (stop) break;
    }
    Finish();
}

void CLogSystem::EndPass(uint32_t head) {
    // A pass that took nothing (the lazy wait ran out) has nothing to
    // write and leaves the file lock alone.
    if (handled_.load(std::memory_order_relaxed) == head) return;
    // The file records of the pass reach the kernel in one write, before
    // the next pass begins and before they count as handled.
    {
        MutexLock hold(fileLock);
        file.Flush();
    }
    handled_.store(head, std::memory_order_seq_cst);
    // One wake-up per pass for the drainers.
    if (drainWaiters_.load(std::memory_order_seq_cst) != 0) FutexWake(&handled_, INT_MAX);
}

void CLogSystem::Handle(uint8_t kind, uint8_t outputs, const char* text, uint32_t length) {
    if ((kind != LOG_KIND_NORMAL && kind != LOG_KIND_FORCED) || length > MAX_LOG_MSG_LEN) return;
    if (outputs & LogSlot::kToScreen) {
        scrnLogNum.fetch_add(1, std::memory_order_relaxed);
        if (scrnLogEnable.load(std::memory_order_relaxed) || kind == LOG_KIND_FORCED) ScreenOutput(text, length);
    }
    if (outputs & LogSlot::kToFile) {
        MutexLock hold(fileLock);
        fileLogNum.fetch_add(1, std::memory_order_relaxed);
        file.AppendRecord(text, length);
    }
}

// Every record claimed before the stop record has been written; what is
// claimed after it is a skip that a later log task passes over.
void CLogSystem::Finish() {
    {
        MutexLock hold(fileLock);
        file.Close();
    }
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
    uint32_t target = ring_.Claimed();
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
