// app_state.h: what the messaging core keeps about applications beside the
// CApp objects themselves, indexed by application id. Constant-initialised.
#ifndef LYR_CORE_APP_STATE_H
#define LYR_CORE_APP_STATE_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

// Blocks of each of an application's two mailboxes. The drop rule keeps
// ordinary posts within `queueSize` waiting records; replies, quit records
// and the other posts that bypass it need room beyond that, or a full
// mailbox would block the poster (two applications answering each other
// would then wait for ever).
inline LyrU32 MailboxCapacity(LyrU32 queueSize) { return 2u * queueSize + 16u; }

// Marks `app` as having a running task started under `appId` (CreateApp,
// before the task starts). The mark is removed by AppTaskEnded, which the
// task runs however it ends (also when it is terminated), and by CreateApp
// when the task could not be started.
void AppTaskStarted(CApp* app, uint16_t appId);
void AppTaskEnded(CApp* app);
// True while a task started for this object still runs.
bool AppTaskRunning(const CApp* app);

// LyrQuit's fallback when the quit record finds no room in a full mailbox:
// the application's task ends after the record it is handling. Read by the
// task loop and by CInstance::send's wait; cleared by CreateApp.
void AppQuitRequest(uint16_t appId);
bool AppQuitRequested(uint16_t appId);
void AppQuitClear(uint16_t appId);

// Clears the table entry of `appId` when it still holds `app` (a newer
// object created with the same id keeps its entry).
void AppTableClear(uint16_t appId, CApp* app);

// After LyrQuit terminated the task with this id: the application it ran
// leaves the table. When the task has `ended`, everything QuitApp would have
// released is released too (records waiting in its mailboxes included),
// without running the instances' exit hooks; otherwise nothing of the
// object is touched, since the task may still use it.
void AppTerminated(uint32_t taskId, bool ended);

}  // namespace lyr

#endif  // LYR_CORE_APP_STATE_H
