#include "core/call_reply.h"

#include <cstring>

#include "core/platform_global.h"

namespace lyr {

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

}  // namespace lyr
