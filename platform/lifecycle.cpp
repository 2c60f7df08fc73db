// LyrInit, LyrQuit and IsLyrInitd: the platform's start-up and shutdown in
// their fixed order, one step per subsystem.
#include <cstdio>
#include <cstring>

#include "core/app_entry.h"
#include "os/atomic_field.h"
#include "core/app_state.h"
#include "core/platform_global.h"
#include "logging/event_desc.h"
#include "logging/log_system.h"
#include "mem/mem_pools.h"
#include "net/net_lifecycle.h"
#include "os/os_internal.h"
#include "os/task_list.h"
#include "platform/layer_links.h"
#include "platform/platform_state.h"
#include "platform/shell_hooks.h"

namespace lyr {

namespace {

constexpr size_t kMaxModuleName = 256;
constexpr uint32_t kTaskEndWaitMs = 2000;
// A terminated task ends at its next wait; this long is given to it before
// its application's resources are released.
constexpr uint32_t kTerminateWaitMs = 500;
constexpr int kStartPauseMs = 1000;

bool EnsureReplySem() {
    CPlatformGlobal& g = PlatformGlobal();
    if (g.replySem != nullptr) return true;
    return LyrSemCCreate(&g.replySem, 0, 1) != 0 && g.replySem != nullptr;
}

// Waits for every registered task but the caller, newest first, and
// terminates those that do not end in time.
void WaitRegisteredTasks() {
    CTaskList& tasks = TaskRegistry();
    tasks.Remove(LyrTaskSelfID());
    TaskNode node;
    while (tasks.PopHead(&node)) {
        if (!TaskWaitEnd(node.handle, kTaskEndWaitMs)) {
            // The log queue has been stopped by now: this text goes to
            // standard output as well, or nobody would learn of it.
            LyrLog(1, "Lyr: Wait task %s exit failed, terminate it.\n", node.name);
            std::printf("Lyr: Wait task %s exit failed, terminate it.\n", node.name);
            std::fflush(stdout);
            LyrTaskTerminate(node.handle);
            AppTerminated(node.taskId, TaskWaitEnd(node.handle, kTerminateWaitMs));
        }
        LyrTaskHandleClose(node.handle);
    }
}

void CloseTelnet() {
    const ShellHooks* shell = RegisteredShellHooks();
    if (shell != nullptr && shell->closeTelnet != nullptr) shell->closeTelnet();
}

void CloseLocalShell() {
    const ShellHooks* shell = RegisteredShellHooks();
    if (shell != nullptr && shell->closeLocalShell != nullptr) shell->closeLocalShell();
}

// Undoes a start-up that failed part of the way, so that the next LyrInit
// starts clean: every task already started ends (or is terminated), the
// node layer, the log system, the shell's sockets and window, the clock
// lock and the pools go.
void AbortStart() {
    CPlatformGlobal& g = PlatformGlobal();
    g.quitFlag.store(1, std::memory_order_relaxed);
    NetUndoStart();
    LogSysStop();
    CloseTelnet();
    CloseLocalShell();
    WaitRegisteredTasks();
    SockCleanup();
    TickLockDelete();
    DescRegistryClose();
    MemPoolsDestroy();
}

// LyrQuit step 5 for one application. The quit record is queued past the
// drop rule, into the room the mailbox keeps beyond `maxWaiting`; should
// even that be taken, the quit is not lost: the task is told to end after
// the record it is handling. Either way LyrQuit never waits on the mailbox.
void TellAppToQuit(uint16_t id) {
    CApp* app = AppAt(id);
    if (app == nullptr) return;
    LyrMbHandle readEnd = lyr::AtomicLoad(app->mailRead, std::memory_order_acquire);
    if (readEnd != nullptr && LyrMBAvailMsgs(readEnd, sizeof(CMessage*)) < 2u * app->maxWaiting &&
        LyrPostMsg(LYR_MAKE_ID(id, 0), LYR_QUIT, nullptr, 0, 0, kPlatformSrcId, 0, 0, MSGT_POST, 2000) == LYR_OK) {
        return;
    }
    AppQuitRequest(id);
}

void FailText(const char* text) {
    LyrLog(1, "%s", text);
    LyrLog(1, "Lyr: initial fail\n");
}

// Steps 2 to 17 of LyrInit. False after the step's text.
bool StartUp(int openShell, uint16_t telnetPort, const char* moduleName, LyrU32 maxNodeNum, LyrU32 dispatchQueueLen) {
    CPlatformGlobal& g = PlatformGlobal();
    CPlatformState& state = PlatformState();

    // Node table records and the dispatch queue length.
    if (!NodeTableCreate(maxNodeNum, dispatchQueueLen)) {
        LyrLog(1, "node mem alloc fail, node num[%d]\n", static_cast<int>(maxNodeNum));
        std::printf("node mem alloc fail, node num[%d]\n", static_cast<int>(maxNodeNum));
        std::fflush(stdout);
        return false;
    }

    // Module name: the shell may call the exports of this module.
    size_t nameLen = moduleName != nullptr ? std::strlen(moduleName) : 0;
    if (nameLen > kMaxModuleName) {
        LyrLog(1, "Lyr: lyr module name too long . The Max length is %d\n", static_cast<int>(kMaxModuleName));
        return false;
    }
    std::memset(state.moduleName, 0, sizeof state.moduleName);
    if (nameLen > 0) std::memcpy(state.moduleName, moduleName, nameLen);

    g.quitFlag.store(0, std::memory_order_relaxed);

    // Memory pools.
    MemPoolsCreate();

    // Clock locks.
    TickLockCreate();

    // Log system and log task.
    if (!LogSysInit()) {
        LyrLog(1, "Lyr: log system init failed.\n");
        return false;
    }

    // Dispatch pool and dispatch task.
    if (!DispatchStart()) return false;

    // Socket library.
    if (!SockInit()) {
        LyrLog(1, "Lyr: socket init failed\n");
        return false;
    }

    // Internal loop-back pair (logs its own texts).
    if (!LoopbackPairCreate()) {
        LyrLog(1, "Lyr: initial fail\n");
        return false;
    }

    // Timer service and timer task.
    if (!TimerSysInit()) {
        LyrLog(1, "Lyr: create Timer task fail\n");
        return false;
    }

    // Telnet daemon task ("LyrTeleDeamon"), when the shell is built in.
    const ShellHooks* shell = RegisteredShellHooks();
    if (shell != nullptr && shell->startTelnetDaemon != nullptr && !shell->startTelnetDaemon(telnetPort)) {
        FailText("Lyr: create task LyrTeleDeamon fail\n");
        return false;
    }

    if (openShell) {
        LyrTaskDelay(kStartPauseMs);
        if (shell != nullptr && shell->openLocalShell != nullptr) shell->openLocalShell();
    }

    // Post daemon task.
    if (!PostDaemonStart()) {
        FailText("Lyr: create  PostDaemon task fail\n");
        return false;
    }
    if (openShell) LyrTaskDelay(kStartPauseMs);

    // Node table start: node-manager application and its start message.
    if (!NodePoolStart()) {
        FailText("Lyr: node pool initialize fail\n");
        return false;
    }

    // Names of the system events.
    EnterSystemEventNames();
    return true;
}

}  // namespace

}  // namespace lyr

extern "C" {

LYR_API int LyrInit(int openShell, uint16_t telnetPort, const char* moduleName, LyrU32 maxNodeNum,
                    LyrU32 dispatchQueueLen) {
    lyr::CPlatformState& state = lyr::PlatformState();
    LyrTaskSafe();
    lyr::MutexLock hold(lyr::PlatformGlobal().initLock);
    if (state.initFlag != 0) {
        LyrLog(1, "Lyr: Lyr had been initiated before.\n");
        LyrTaskUnsafe();
        return 0;
    }
    lyr::LinkLayers();
    if (!lyr::EnsureReplySem()) {
        LyrTaskUnsafe();
        return 0;
    }
    if (!lyr::StartUp(openShell, telnetPort, moduleName, maxNodeNum, dispatchQueueLen)) {
        lyr::AbortStart();
        LyrTaskUnsafe();
        return 0;
    }
    LyrLog(1, "Lyr: initial success!\n");
    lyr::DescRegistryOpen();
    lyr::AtomicStore(state.initFlag, 1, std::memory_order_release);
    LyrTaskUnsafe();
    return 1;
}

LYR_API void LyrQuit(void) {
    lyr::CPlatformGlobal& g = lyr::PlatformGlobal();
    lyr::CPlatformState& state = lyr::PlatformState();
    LyrTaskSafe();
    const lyr::QuitPendingScope pending;
    lyr::MutexLock hold(lyr::PlatformGlobal().initLock);
    if (state.initFlag == 0) {
        LyrTaskUnsafe();
        return;
    }
    std::printf("Lyr:  User quit Lyr, please wait...\n");
    std::fflush(stdout);
    g.quitFlag.store(1, std::memory_order_relaxed);
    lyr::LoopbackSenderClose();
    for (uint16_t id = 1; id <= LYR_MAX_APP_NUM; ++id) lyr::TellAppToQuit(id);
    lyr::DispatchStop();
    lyr::LogSysStop();
    lyr::CloseTelnet();
    lyr::CloseLocalShell();
    lyr::WaitRegisteredTasks();
    SockCleanup();
    lyr::TickLockDelete();
    lyr::DescRegistryClose();
    lyr::MemPoolsDestroy();
    std::printf("Lyr: Lyr quit success!\n");
    std::fflush(stdout);
    lyr::AtomicStore(state.initFlag, 0, std::memory_order_release);
    LyrTaskUnsafe();
}

LYR_API int IsLyrInitd(void) {
    LyrTaskSafe();
    lyr::MutexLock hold(lyr::PlatformGlobal().initLock);
    int value = static_cast<int>(lyr::AtomicLoad(lyr::PlatformState().initFlag, std::memory_order_acquire));
    LyrTaskUnsafe();
    return value;
}

}  // extern "C"
