#include "core/call_reply.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "core/platform_global.h"
#include "os/os_internal.h"
#include "os/spin_wait.h"

namespace lyr {

namespace {

// How long a wait looks for the reply before it sleeps, when the previous
// wait was no longer than this.
constexpr int64_t kReplySpinNs = 200 * 1000;

constinit AdaptiveSpin g_replySpin;

constinit std::atomic<const CallReplyReader*> g_reader{nullptr};

}  // namespace

bool CallReplyDeliver(const void* content, uint16_t length, uint32_t fromNode) {
    CPlatformGlobal& g = PlatformGlobal();
    if (length > LYR_MAX_MSG_LEN) return false;
    MutexLock hold(g.replyLock);
    if (g.replyWaiting == 0 || g.replySem == nullptr) return false;
    // Any node can send a type 4 record: only the asked one answers.
    if (fromNode != g.replyNode) return false;
    if (length > 0 && content != nullptr) std::memcpy(g.replyBuf, content, length);
    g.replyLen = content != nullptr ? length : 0;
    // One reply per call: later ones find nobody waiting.
    g.replyWaiting = 0;
    LyrSemGive(g.replySem);
    return true;
}

bool CallReplyArm(uint32_t node) {
    CPlatformGlobal& g = PlatformGlobal();
    MutexLock hold(g.replyLock);
    if (g.replySem == nullptr) return false;
    while (LyrSemTakeByTime(g.replySem, 0) != 0) {
    }
    g.replyLen = 0;
    g.replyNode = node;
    g.replyWaiting = 1;
    return true;
}

void CallReplyDisarm() {
    CPlatformGlobal& g = PlatformGlobal();
    MutexLock hold(g.replyLock);
    g.replyWaiting = 0;
}

void SetCallReplyReader(const CallReplyReader* reader) { g_reader.store(reader, std::memory_order_release); }

bool CallReplyWait(uint32_t timeoutMs, uint32_t node) {
    LyrSemHandle sem = PlatformGlobal().replySem;
    if (sem == nullptr) return false;
    if (timeoutMs == 0) return LyrSemTakeByTime(sem, 0) != 0;
    const CallReplyReader* reader = node != 0 ? g_reader.load(std::memory_order_acquire) : nullptr;
    bool read = false;
    int64_t start = 0;
    bool got = g_replySpin.Spin(
        kReplySpinNs,
        [&] {
            if (LyrSemTakeByTime(sem, 0) != 0) return true;
            if (reader == nullptr) return false;
            reader->read(node);
            read = true;
            return LyrSemTakeByTime(sem, 0) != 0;
        },
        &start);
    // The network reads the node again before this task sleeps.
    if (read) reader->done(node, got);
    // The rest of the wait in slices, so that a LyrQuit waiting for the
    // initLock this caller holds is not kept waiting for the whole time-out.
    constexpr uint32_t kQuitLookMs = 100;
    for (uint32_t left = timeoutMs; !got && left > 0 && !QuitComing();) {
        const uint32_t slice = left < kQuitLookMs ? left : kQuitLookMs;
        got = LyrSemTakeByTime(sem, slice) != 0;
        left -= slice;
    }
    if (got)
        g_replySpin.Ended(start);
    else
        g_replySpin.EndedWithout();
    return got;
}

}  // namespace lyr
