// task_list.h: the registry of the tasks the platform started, so that
// LyrQuit can wait for them by handle and name. Touched by start-up,
// application creation (any task) and shutdown; guarded by its own lock.
#ifndef LYR_OS_TASK_LIST_H
#define LYR_OS_TASK_LIST_H

#include <cstdint>

#include "lyr.h"
#include "os/sync.h"

namespace lyr {

struct TaskNode {
    uint32_t taskId;
    LyrTaskHandle handle;
    char name[40];
    TaskNode* next;
};

class CTaskList {
public:
    // 0 for a null name or one of 40 or more characters, or when no memory
    // is left; else pushes a node (from the heap) at the head and returns 1.
    // The registry takes the handle: Remove gives it back.
    int Add(LyrTaskHandle handle, uint32_t taskId, const char* name);
    // The node after the first node with this id, or null.
    TaskNode* NextAfter(uint32_t taskId);
    // Unlinks the first node with this id and frees it (the handle is not closed).
    void Remove(uint32_t taskId);
    // Takes the newest node off the list and returns a copy; false when empty.
    bool PopHead(TaskNode* out);
    // Calls fn(node) for every node, newest first, under the lock.
    template <class Fn>
    void ForEach(Fn fn) {
        MutexLock hold(lock_);
        for (TaskNode* n = head_; n; n = n->next) fn(*n);
    }
    // Frees every node (library unload).
    void Clear();

private:
    Mutex lock_;
    TaskNode* head_ GUARDED_BY(lock_) = nullptr;
};

// The process-wide registry: every task the platform starts (log, dispatch,
// timer, post daemon, applications) is added here, and LyrQuit waits for
// them. Constant-initialised, usable before any constructor has run.
CTaskList& TaskRegistry();

}  // namespace lyr

#endif  // LYR_OS_TASK_LIST_H
