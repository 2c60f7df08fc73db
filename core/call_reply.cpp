#include "core/call_reply.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "core/platform_global.h"
#include "os/os_internal.h"

namespace lyr {

namespace {

// How long a wait looks for the reply before it sleeps, when the previous
// wait was no longer than this.
constexpr int64_t kReplySpinNs = 200 * 1000;

// Length of the previous wait; only one LyrSend waits at a time.
constinit std::atomic<int64_t> g_lastWaitNs{INT64_MAX};

}  // namespace

bool CallReplyDeliver(const void* content, uint16_t length) {
    CPlatformGlobal& g = G();
    if (length > LYR_MAX_MSG_LEN) return false;
    MutexLock hold(g.replyLock);
    if (g.replyWaiting == 0 || g.replySem == nullptr) return false;
    if (length > 0 && content != nullptr) std::memcpy(g.replyBuf, content, length);
    g.replyLen = content != nullptr ? length : 0;
    // One reply per call: later ones find nobody waiting.
    g.replyWaiting = 0;
    LyrSemGive(g.replySem);
    return true;
}

bool CallReplyArm() {
    CPlatformGlobal& g = G();
    MutexLock hold(g.replyLock);
    if (g.replySem == nullptr) return false;
    while (LyrSemTakeByTime(g.replySem, 0) != 0) {
    }
    g.replyLen = 0;
    g.replyWaiting = 1;
    return true;
}

void CallReplyDisarm() {
    CPlatformGlobal& g = G();
    MutexLock hold(g.replyLock);
    g.replyWaiting = 0;
}

bool CallReplyWait(uint32_t timeoutMs) {
    LyrSemHandle sem = G().replySem;
    if (sem == nullptr) return false;
    if (timeoutMs == 0) return LyrSemTakeByTime(sem, 0) != 0;
    const int64_t start = MonotonicNs();
    bool got = false;
    if (g_lastWaitNs.load(std::memory_order_relaxed) <= kReplySpinNs) {
        while (!(got = LyrSemTakeByTime(sem, 0) != 0) && MonotonicNs() - start < kReplySpinNs)
            __builtin_ia32_pause();
    }
    if (!got) got = LyrSemTakeByTime(sem, timeoutMs) != 0;
    g_lastWaitNs.store(got ? MonotonicNs() - start : INT64_MAX, std::memory_order_relaxed);
    return got;
}

}  // namespace lyr
