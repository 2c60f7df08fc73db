// platform_global.h: the process-wide state of the messaging core.
//
// One object, constant-initialised so that it is usable before any
// constructor of the library has run: the application table, the global
// trace sets, the quit flag, the reply of the one waiting LyrSend and the
// counters of the posting paths. The other subsystems keep their own
// process-wide objects in their folders (task registry, log system, timer
// service, node table, dispatch pool, memory pools, start-up state), each
// constant-initialised likewise.
#ifndef LYR_CORE_PLATFORM_GLOBAL_H
#define LYR_CORE_PLATFORM_GLOBAL_H

#include <atomic>
#include <cstdint>

#include "lyr.h"
#include "os/atomic_field.h"
#include "os/sync.h"
#include "os/thread_annotations.h"

namespace lyr {

struct CPlatformGlobal {
    CApp* appTable[LYR_MAX_APP_NUM] = {};
    uint16_t globFileTrcFlag = 0;
    uint16_t globScrnTrcFlag = 0;
    std::atomic<uint32_t> dwGloFailDispNode{0};
    std::atomic<uint32_t> dwGloFailPostNode{0};
    std::atomic<uint32_t> dwGloFailPostApp{0};
    std::atomic<uint32_t> quitFlag{0};
    // LyrQuit calls under way, counted before they take initLock: a task
    // that holds initLock while it waits (a LyrSend waiting for room in a
    // node's queue) gives up when it sees one.
    std::atomic<uint32_t> quitsPending{0};
    // Given once per reply to the waiting LyrSend (counting, 0 of 1). Made
    // by the first LyrInit and kept for the life of the process.
    LyrSemHandle replySem = nullptr;
    // Serialises LyrInit, LyrQuit, IsLyrInitd (platform/) and every whole
    // LyrSend.
    Mutex initLock;
    // The reply of the waiting LyrSend (see core/call_reply.h).
    Mutex replyLock;
    uint32_t replyWaiting GUARDED_BY(replyLock) = 0;
    // The node the waiting LyrSend's request went to (0: this process):
    // the only one whose reply is taken.
    uint32_t replyNode GUARDED_BY(replyLock) = 0;
    uint16_t replyLen GUARDED_BY(replyLock) = 0;
    char replyBuf[LYR_MAX_MSG_LEN] GUARDED_BY(replyLock) = {};
    // Process-wide maxima shown by the diagnostics.
    std::atomic<uint32_t> maxWaitingMsg{0};
    std::atomic<uint32_t> maxProcTime{0};
};

CPlatformGlobal& PlatformGlobal();

// The application with this id, or null (also outside 1..512).
inline CApp* AppAt(uint32_t appId) {
    if (appId < 1 || appId > LYR_MAX_APP_NUM) return nullptr;
    return lyr::AtomicLoad(PlatformGlobal().appTable[appId - 1], std::memory_order_acquire);
}

// True when the id names an application number 1..512.
inline bool IsAppId(uint32_t id) { return id >= 0x00010000u && id < 0x02010000u; }

inline bool Quitting() { return PlatformGlobal().quitFlag.load(std::memory_order_relaxed) != 0; }

// Quitting, or a LyrQuit is waiting for initLock.
inline bool QuitComing() {
    return Quitting() || PlatformGlobal().quitsPending.load(std::memory_order_relaxed) != 0;
}

// Counts one LyrQuit call in quitsPending for its whole length.
class QuitPendingScope {
public:
    QuitPendingScope() { PlatformGlobal().quitsPending.fetch_add(1, std::memory_order_relaxed); }
    ~QuitPendingScope() { PlatformGlobal().quitsPending.fetch_sub(1, std::memory_order_relaxed); }
    QuitPendingScope(const QuitPendingScope&) = delete;
    QuitPendingScope& operator=(const QuitPendingScope&) = delete;
};

}  // namespace lyr

#endif  // LYR_CORE_PLATFORM_GLOBAL_H
