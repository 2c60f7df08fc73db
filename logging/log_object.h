// log_object.h: CLogSystem, the one log object of the process.
//
// Producers (any task) call Post; the log task runs TaskBody; LyrInit and
// LyrQuit call Init and Stop (serialised by the platform's initLock); the
// settings and queries of the exported interface read and write the public
// atomics below from any task without a lock. fileLock guards `file` and is
// never deleted: a stopped log system refuses posts through its state. The
// queue is a LogRing (logging/log_ring.h) of kQueueCapacity slots.
#ifndef LYR_LOGGING_LOG_OBJECT_H
#define LYR_LOGGING_LOG_OBJECT_H

#include <atomic>
#include <cstdint>

#include "logging/log_file.h"
#include "logging/log_record.h"
#include "logging/log_ring.h"
#include "lyr.h"
#include "os/sync.h"

namespace lyr {

class CLogSystem {
public:
    static constexpr uint32_t kQueueCapacity = 2048;
    static constexpr uint8_t kDefaultLevel = 20;

    constexpr CLogSystem() = default;
    CLogSystem(const CLogSystem&) = delete;
    CLogSystem& operator=(const CLogSystem&) = delete;

    // LogSysInit: resets levels, switches and counters and starts and
    // registers "LyrLogTask". 1 when running afterwards (also when it ran
    // already); 0 when the task cannot be made, or when a previous log task
    // has not ended within 2 s.
    int Init();

    // LogPostRecord (see log_system.h).
    void Post(uint8_t kind, int toScreen, int toFile, const char* text, uint32_t length);

    // LogSysStop: refuses further posts and queues the stop record.
    void Stop();

    // The log task: in passes, take the records that wait and write them;
    // on the stop record close the file and end.
    void TaskBody();

    // True while posts are accepted.
    bool Running() const { return state_.load(std::memory_order_acquire) == kRunning; }

    // Waits until the records queued at the call have been handled and
    // their pass ended (the file's records are in the kernel). false on
    // time-out.
    bool Drain(uint32_t timeoutMs);

    // Waits until a stopped log task has finished its last step. true when
    // the log system is stopped (at once when it never ran).
    bool WaitStopped(uint32_t timeoutMs);

    // Builds the LyrLogShow line into `buf` and returns its length.
    int ShowLine(char* buf, uint32_t size);

    // Settings, read without a lock.
    std::atomic<uint8_t> globScrnLogLevel{kDefaultLevel};
    std::atomic<uint8_t> globFileLogLevel{kDefaultLevel};
    std::atomic<uint32_t> scrnLogEnable{1};
    std::atomic<uint32_t> longMsgTrcEnable{0};

    uint32_t maxMsgWaiting = kQueueCapacity;

    // Statistics, relaxed: producers count income and drops, the log task
    // the rest; each side writes its own cache line.
    alignas(64) std::atomic<uint32_t> msgIncome{0};
    std::atomic<uint32_t> msgDropped{0};

private:
    // A value msgProcessed had lately, on the producers' line: while the
    // queue does not look nearly full against it, it is not full against
    // the newer one either, so producers read the log task's line only when
    // the queue may really be nearly full.
    std::atomic<uint32_t> processedSeen_{0};

public:
    alignas(64) std::atomic<uint32_t> msgProcessed{0};
    std::atomic<uint32_t> scrnLogNum{0};
    std::atomic<uint32_t> fileLogNum{0};

    Mutex fileLock;
    CLogFile file GUARDED_BY(fileLock);

private:
    enum State : uint32_t { kStopped = 0, kRunning = 1, kStopping = 2 };

    // The drop rule on msgIncome and msgProcessed (see processedSeen_).
    bool QueueLooksFull();
    // Writes one record to its outputs.
    void Handle(uint8_t kind, uint8_t outputs, const char* text, uint32_t length);
    // Ends a pass that read up to position `head`: flushes the file, marks
    // the pass handled, wakes drainers.
    void EndPass(uint32_t head);
    void Finish();
    void WakeDrainers();
    // The log task's wait while its queue is short (see idle_); `flowing`
    // after a pass of at least the wake mark's records.
    void WaitLazily(bool flowing);
    // After such a pass: looks, for a short while, for the record that
    // brings the queue to the wake mark. true when it came (or a stop or a
    // drain is asking), false to sleep.
    bool LookForBatch();
    // Ends such a wait at once (stop, drain, a queue past the mark).
    void WakeIdleTask();
    // After a post that brought msgIncome to `income`: wakes a lazily
    // waiting task once the wake mark's records wait.
    void WakeIdleTaskAtMark(uint32_t income);

    alignas(64) std::atomic<uint32_t> state_{kStopped};
    // The ring position up to which passes have ended (never reset, like
    // the ring's positions).
    alignas(64) std::atomic<uint32_t> handled_{0};
    std::atomic<uint32_t> drainWaiters_{0};
    // 1 while the log task waits lazily for its queue to fill: producers
    // wake it only once kWakeMark records wait (or on stop and drain);
    // otherwise it looks again after kIdleWaitMs. A task that read each
    // record the moment it arrived kept the producer's mailbox slot and
    // record lines bouncing between the two cores on every record.
    alignas(64) std::atomic<uint32_t> idle_{0};
    uint32_t taskId_ = 0;
    LyrTaskHandle taskHandle_ = nullptr;  // owned by the task registry
    LogRing ring_;
};

// The process's log object, usable before any constructor has run.
CLogSystem& LogSys();

}  // namespace lyr

#endif  // LYR_LOGGING_LOG_OBJECT_H
