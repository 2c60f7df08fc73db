/*
 * Keeps a locked singly linked list of tasks, newest first, and walks it to give the live ones new
 * priorities. Add allocates a node; Remove, PopHead and Clear unlink under the lock and free after
 * releasing it. Handles are stored but not closed here.
 */
#include "os/task_list.h"

#include <cstring>
#include <new>

namespace lyr {

namespace {
// With constinit the build fails if the constructor ever stops being constant.
constinit CTaskList g_taskRegistry;
}

CTaskList& TaskRegistry() { return g_taskRegistry; }

int CTaskList::Add(LyrTaskHandle handle, uint32_t taskId, const char* name) {
    // 39 characters plus the terminator fill the 40 bytes, so the strcpy below fits.
    if (!name || std::strlen(name) >= sizeof(TaskNode::name)) return 0;
    auto* node = new (std::nothrow) TaskNode;
    if (!node) return 0;
    node->taskId = taskId;
    node->handle = handle;
    std::strcpy(node->name, name);
    MutexLock hold(lock_);
    node->next = head_;
    head_ = node;
    return 1;
}

TaskNode* CTaskList::NextAfter(uint32_t taskId) {
    MutexLock hold(lock_);
    for (TaskNode* n = head_; n; n = n->next)
        if (n->taskId == taskId) return n->next;
    return nullptr;
}

void CTaskList::Remove(uint32_t taskId) {
    TaskNode* found = nullptr;
    {
        MutexLock hold(lock_);
        // Walking the links instead of the nodes lets the head be unlinked like any other node.
        for (TaskNode** link = &head_; *link; link = &(*link)->next) {
            if ((*link)->taskId == taskId) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    delete found;
}

bool CTaskList::PopHead(TaskNode* out) {
    TaskNode* node;
    {
        MutexLock hold(lock_);
        node = head_;
        if (!node) return false;
        head_ = node->next;
    }
    *out = *node;
    out->next = nullptr;
    delete node;
    return true;
}

void CTaskList::Clear() {
    TaskNode* node;
    {
        MutexLock hold(lock_);
        node = head_;
        head_ = nullptr;
    }
    while (node) {
        TaskNode* next = node->next;
        delete node;
        node = next;
    }
}

}  // namespace lyr

extern "C" {

LYR_API void LyrSetPriRealTime(void) {
    lyr::TaskRegistry().ForEach([](const lyr::TaskNode& node) {
        // Skips just this task; the walk goes on.
        if (!LyrTaskHandleVerify(node.handle)) return;
        uint8_t priority = 45;
        // Names match by prefix. 45 and 40 share the band 0 to 49, so both give nice -10.
        if (std::strncmp(node.name, "LyrLogTask", std::strlen("LyrLogTask")) == 0)
            priority = 200;
        else if (std::strncmp(node.name, "TimerTask", std::strlen("TimerTask")) == 0)
            priority = 40;
        LyrTaskSetPriority(node.handle, priority);
    });
}

}  // extern "C"
