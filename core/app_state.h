// app_state.h: what the messaging core keeps about applications beside the
// CApp objects themselves, indexed by application id. Constant-initialised.
#ifndef LYR_CORE_APP_STATE_H
#define LYR_CORE_APP_STATE_H

#include <atomic>
#include <cstdint>

#include "lyr.h"
#include "os/sync.h"

namespace lyr {

// Blocks of each of an application's two mailboxes. The drop rule keeps
// ordinary posts within `queueSize` waiting records; replies, quit records
// and the other posts that bypass it need room beyond that, or a full
// mailbox would block the poster (two applications answering each other
// would then wait for ever).
inline LyrU32 MailboxCapacity(LyrU32 queueSize) { return 2u * queueSize + 16u; }

// The message counters of one application, kept apart from the CApp
// object so that posters and the application task never write the same
// cache line. The income count is the main mailbox's count of claimed
// positions (Mailbox::Claimed) plus `inComeAdjust`: a post then makes one
// read-modify-write on a line that all posters share (the claim), not two.
// `inComeAdjust` changes only off the posting path: a claimed position that
// could not be filled (-1), MsgIncomeNumInc/Dec, and the claimed count of
// a mailbox being closed, so that the count outlives it. The task counts
// `processed`. `processedSeen` is the posters' last look at `processed`, a
// lower bound that spares them reading the task's line on every post; they
// read the real value only when the bound says the limit or a new maximum
// might be reached. `processedAtRest` is `processed` as the task left it
// when it last went back to its mailbox for more, written there and not
// while a record is being handled: a lower bound that a poster reads after
// its record is in, before it would read `processed` itself. Reading the
// line that the task writes for every record took that line from the task
// on every post, and the task then waited for it back before its own next
// post (one round trip between two applications paid it on both sides).
// The CApp fields msgInCome and msgProcessed are snapshots of these,
// refreshed by the counter methods and every 256 records.
struct AppCounters {
    alignas(64) std::atomic<uint32_t> inComeAdjust{0};
    std::atomic<uint32_t> processedSeen{0};
    alignas(64) std::atomic<uint32_t> processed{0};
    alignas(64) std::atomic<uint32_t> processedAtRest{0};
};

// The counters of application `appId` (1..512); ids outside that range
// share one spare set.
AppCounters& CountersOf(uint16_t appId);

// The income count of `app` (under `appId`): records its main mailbox
// took, whether processed yet or not, with the adjustments above.
uint32_t AppIncome(CApp* app, uint16_t appId);

// True when `app` (under `appId`, main mailbox write end `mb`) has
// `maxWaiting` records waiting (the drop rule). Exact, and cheap while the
// mailbox is far from the limit.
//
// Posters pass the id they already know: the object's own appId field
// shares a cache line with what the application task writes for every
// record, and reading it on each post would stall both sides.
bool AppWaitingFull(CApp* app, uint16_t appId, LyrMbHandle mb);

// Puts the record address `rec` into the main mailbox `mb` of `app` (under
// `appId`) and counts it as income (the claim of its position is the
// count), raising the waiting maxima. false when the mailbox refused it;
// the caller still owns the record then.
bool AppMailRecord(CApp* app, uint16_t appId, LyrMbHandle mb, CMessage* rec);

// How many of `want` records posted one after the other the drop rule lets
// in now, as long as no other task posts meanwhile (another poster only
// makes the waiting count larger, which the rule allows for: it is a
// bound). AppWaitingFull is a room of none for one record.
uint32_t AppWaitingRoom(CApp* app, uint16_t appId, LyrMbHandle mb, uint32_t want);

// AppMailRecord for recs[0..n) in order, with one entry into the mailbox:
// the number put in (a prefix); the caller still owns the others.
uint32_t AppMailRecords(CApp* app, uint16_t appId, LyrMbHandle mb, CMessage* const* recs, uint32_t n);

// MsgIncomeNumInc for a poster that knows the id (see above).
uint32_t AppIncomeCount(CApp* app, uint16_t appId);

// Adds the claimed positions of the main mailbox write end `mb`, closed
// now, to the income adjustment (see AppCounters).
void AppIncomeKeep(uint16_t appId, LyrMbHandle mb);

// The lock of the application's history (appLock), taken for every
// delivered record: the application's task takes it on the favoured side
// (AppHistoryAdd), every other caller on the other side.
FavouredLock& HistoryLock(uint16_t appId);

// InstInfoAdd for the record being delivered by `app`'s task: on the
// favoured side of the history's lock when the caller is the task that
// runs `app` (under its id), else as InstInfoAdd.
void AppHistoryAdd(CApp* app, uint16_t instNo, LyrU32 state, uint16_t eventRecv, uint16_t eventSend);
// True when the calling task is the one running `app` under `appId`.
bool AppRunsInCaller(CApp* app, uint16_t appId);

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
