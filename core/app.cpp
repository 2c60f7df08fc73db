// CApp: release, counters, history and priority (creation: app_create.cpp).
#include <atomic>
#include <cstring>

#include "core/app_name.h"
#include "core/app_settings.h"
#include "core/app_state.h"
#include "core/layer_hooks.h"
#include "core/main_records.h"
#include "core/message.h"
#include "core/platform_global.h"
#include "os/atomic_field.h"
#include "os/mailbox.h"

namespace {

constexpr uint8_t kHistorySize = 100;

// Counters are read and written by posters and the application task at
// once; relaxed atomics keep them exact without serialising every post.
inline std::atomic_ref<LyrU32> Counter(LyrU32& field) { return std::atomic_ref<LyrU32>(field); }

void RaiseTo(std::atomic_ref<LyrU32> top, LyrU32 value) {
    LyrU32 seen = top.load(std::memory_order_relaxed);
    while (value > seen && !top.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void RaiseTo(std::atomic<uint32_t>& top, uint32_t value) {
    uint32_t seen = top.load(std::memory_order_relaxed);
    while (value > seen && !top.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

char* HeapCopy(const char* name) {
    size_t n = std::strlen(name) + 1;
    auto* copy = static_cast<char*>(LyrAllocMem(static_cast<LyrU32>(n)));
    if (copy != nullptr) std::memcpy(copy, name, n);
    return copy;
}

void ReleaseInstance(CInstance* inst, bool callExit) {
    if (callExit) inst->InstanceExit();
    lyr::AtomicStore(inst->aliasLen, 0, std::memory_order_relaxed);
    lyr::ReleaseInstanceTimers(inst);
    if (inst->timerLock != nullptr) {
        LyrSemDelete(inst->timerLock);
        inst->timerLock = nullptr;
    }
}

// Frees a record taken out of a mailbox that nobody will process.
void DiscardRecord(CMessage* rec) {
    if (rec == nullptr) return;
    LyrFreeMem(rec->ackbuf);
    LyrFreeMem(rec);
}

// Closes a mailbox and releases every record still waiting in it. The write
// end goes first, so that the reader sees the end once the last waiting
// record is out; posters that still hold the old write end are refused and
// keep their records. For the main mailbox, `incomeOf` names the
// application whose income count the mailbox's claims are: they are kept in
// its counters once the mailbox is closed.
void CloseAndDrain(LyrMbHandle* readEnd, LyrMbHandle* writeEnd, uint16_t incomeOf = 0) {
    LyrMbHandle w = lyr::AtomicExchange(*writeEnd, nullptr, std::memory_order_acq_rel);
    LyrMbHandle r = lyr::AtomicExchange(*readEnd, nullptr, std::memory_order_acq_rel);
    if (w != nullptr) {
        LyrCloseMailbox(nullptr, w);
        // Still the same generation: the read end is open.
        if (incomeOf != 0) lyr::AppIncomeKeep(incomeOf, w);
    }
    if (r == nullptr) return;
    CMessage* rec = nullptr;
    LyrU32 got = 0;
    // With the write end closed here, a read fails once the mailbox is
    // empty and no poster is inside any more: a post already under way at
    // the close is drained too, not left behind in the mailbox.
    while ((w != nullptr || LyrMBAvailMsgs(r, sizeof rec) > 0) && LyrRcvMsg(r, 0, &rec, sizeof rec, &got) != 0) {
        DiscardRecord(rec);
        rec = nullptr;
    }
    LyrCloseMailbox(r, nullptr);
}

}  // namespace

CApp::CApp()
    : msgInCome(0),
      msgProcessed(0),
      msgWaitingTop(0),
      timersProcessed(0),
      maxWaiting(0),
      msgdropped(0),
      appName(nullptr),
      mailWrite(nullptr),
      mailRead(nullptr),
      bakMsgNum(0),
      bakWrite(nullptr),
      bakRead(nullptr),
      taskId(0),
      scrnTraceFlag(0),
      fileTraceFlag(0),
      scrnLogLevel(0),
      fileLogLevel(0),
      appId(0),
      priority(100),
      pendCursor(0),
      taskHandle(nullptr),
      appLock(nullptr),
      curMsg(nullptr),
      lastSendEvent(0),
      histHead(0),
      histTail(0),
      history{} {}

CApp::CApp(const CApp& other) = default;
CApp& CApp::operator=(const CApp& other) = default;

CApp::~CApp() { lyr::AppSettingsClear(*this); }

namespace {

// QuitApp's release. `callExit` is false for an application whose task was
// terminated: its instances may have been stopped half-way, so their exit
// hooks are not run from another task.
void ReleaseApp(CApp* app, bool callExit) {
    if (CInstance* d = app->InstanceAt(CInstance::DAEMON)) ReleaseInstance(d, callExit);
    uint16_t count = app->InstanceCount();
    for (uint16_t i = 1; i <= count; ++i) {
        if (CInstance* inst = app->InstanceAt(i)) ReleaseInstance(inst, callExit);
    }
    lyr::ReplaceAppName(app, nullptr);
    lyr::DiscardMainRecords(app);
    CloseAndDrain(&app->mailRead, &app->mailWrite, app->appId);
    CloseAndDrain(&app->bakRead, &app->bakWrite);
    app->bakMsgNum = 0;
    if (app->appLock != nullptr) {
        LyrSemDelete(app->appLock);
        app->appLock = nullptr;
    }
    lyr::AppTableClear(app->appId, app);
}

}  // namespace

void CApp::QuitApp() { ReleaseApp(this, true); }

namespace lyr {

void AppTerminated(uint32_t taskId, bool ended) {
    if (taskId == 0) return;
    for (uint16_t id = 1; id <= LYR_MAX_APP_NUM; ++id) {
        CApp* app = AppAt(id);
        if (app == nullptr || app->taskId != taskId) continue;
        if (ended) {
            ReleaseApp(app, false);
        } else {
            AppTableClear(id, app);
        }
    }
}

}  // namespace lyr

int CApp::SetPriority(uint8_t prio) {
    if (!LyrTaskSetPriority(taskHandle, prio)) {
        LyrPrintf(1, 0, "CApp::SetPriority() for app%d failed, byPrior=%d.\n", static_cast<int>(appId),
                  static_cast<int>(prio));
        return 0;
    }
    priority = prio;
    return 1;
}

uint8_t CApp::GetPriority() { return priority; }

void CApp::SetName(const char* name) {
    if (name == nullptr) return;
    lyr::ReplaceAppName(this, HeapCopy(name));
}

char* CApp::NameGet() { return appName; }

void CApp::LogLevelSet(uint8_t fileLevel, uint8_t scrnLevel) {
    lyr::AtomicStore(fileLogLevel, fileLevel, std::memory_order_relaxed);
    lyr::AtomicStore(scrnLogLevel, scrnLevel, std::memory_order_relaxed);
}

void CApp::TrcFlagSet(uint16_t fileFlags, uint16_t scrnFlags) {
    lyr::AtomicStore(fileTraceFlag, fileFlags, std::memory_order_relaxed);
    lyr::AtomicStore(scrnTraceFlag, scrnFlags, std::memory_order_relaxed);
}

LyrU32 CApp::MsgIncomeNumInc() { return lyr::AppIncomeCount(this, appId); }

namespace lyr {

namespace {

// After a record arrived in the main mailbox `mb`: raises the application's
// and the platform's waiting maxima. The bound on the income (the
// mailbox's cheap one) and on the waiting count (the posters' last look at
// the task's counter) only overestimate: the exact counts are read only
// when the bound passes the known maximum. With many lanes the bound is
// loose by what they have not published; where it is loose by more than
// one lane can be, a task whose exact look raised nothing skips its next
// few looks into that mailbox, so that many posters near the maximum do
// not count every lane on every post. The skips belong to the one mailbox
// (its write end names its generation): a task's posts to another
// application, or to the next life of this one, are looked at as usual.
struct TopLooksSkipped {
    LyrMbHandle mb = nullptr;
    uint32_t left = 0;
};
thread_local TopLooksSkipped t_topLooksSkipped;
constexpr uint32_t kTopLooksToSkip = 32;

void SkipTopLooks(LyrMbHandle mb) { t_topLooksSkipped = {mb, kTopLooksToSkip}; }

void NoteIncome(CApp* app, AppCounters& c, LyrMbHandle mb) {
    if (t_topLooksSkipped.left > 0 && t_topLooksSkipped.mb == mb) {
        --t_topLooksSkipped.left;
        return;
    }
    LyrU32 adjust = c.inComeAdjust.load(std::memory_order_relaxed);
    LyrU32 seen = c.processedSeen.load(std::memory_order_relaxed);
    auto top = Counter(app->msgWaitingTop);
    LyrU32 known = top.load(std::memory_order_relaxed);
    LyrU32 bound = static_cast<LyrU32>(Mailbox::ClaimedBound(mb)) + adjust;
    if (bound - seen <= known) return;
    LyrU32 in = static_cast<LyrU32>(Mailbox::Claimed(mb)) + adjust;
    bool manyLanes = bound - in > kLanePublishEvery;
    if (in - seen <= known) {
        if (manyLanes) SkipTopLooks(mb);
        return;
    }
    // The task's count as it last went back to its mailbox: never above
    // the count now, so nothing above `known` waits when it says so. It
    // becomes the posters' look, so that the next posts stop at the first
    // bound again.
    const LyrU32 atRest = c.processedAtRest.load(std::memory_order_relaxed);
    if (in - atRest <= known) {
        if (static_cast<int32_t>(atRest - seen) > 0) c.processedSeen.store(atRest, std::memory_order_relaxed);
        if (manyLanes) SkipTopLooks(mb);
        return;
    }
    LyrU32 done = c.processed.load(std::memory_order_relaxed);
    c.processedSeen.store(done, std::memory_order_relaxed);
    if (in > done && in - done > known) {
        RaiseTo(top, in - done);
        RaiseTo(PlatformGlobal().maxWaitingMsg, in - done);
    } else if (manyLanes) {
        SkipTopLooks(mb);
    }
}

}  // namespace

uint32_t AppIncomeCount(CApp* app, uint16_t appId) {
    AppCounters& c = CountersOf(appId);
    c.inComeAdjust.fetch_add(1, std::memory_order_relaxed);
    LyrU32 in = AppIncome(app, appId);
    NoteIncome(app, c, AtomicLoad(app->mailWrite, std::memory_order_acquire));
    return in;
}

bool AppMailRecord(CApp* app, uint16_t appId, LyrMbHandle mb, CMessage* rec) {
    AppCounters& c = CountersOf(appId);
    bool counted;
    if (Mailbox::SendCounted(mb, &rec, sizeof rec, &counted)) {
        NoteIncome(app, c, mb);
        return true;
    }
    // A position claimed but given up (an end closed meanwhile) took no record.
    if (counted) c.inComeAdjust.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

uint32_t AppMailRecords(CApp* app, uint16_t appId, LyrMbHandle mb, CMessage* const* recs, uint32_t n) {
    AppCounters& c = CountersOf(appId);
    uint32_t counted = 0;
    const uint32_t sent = Mailbox::SendCountedRun(mb, recs, sizeof(CMessage*), n, &counted);
    if (sent > 0) NoteIncome(app, c, mb);
    if (counted > 0) c.inComeAdjust.fetch_sub(counted, std::memory_order_relaxed);
    return sent;
}

void AppIncomeKeep(uint16_t appId, LyrMbHandle mb) {
    auto claimed = static_cast<uint32_t>(Mailbox::Claimed(mb));
    if (claimed != 0) CountersOf(appId).inComeAdjust.fetch_add(claimed, std::memory_order_relaxed);
}

}  // namespace lyr

LyrU32 CApp::MsgIncomeNumDec() {
    lyr::AppCounters& c = lyr::CountersOf(appId);
    auto claimed = static_cast<LyrU32>(lyr::Mailbox::Claimed(lyr::AtomicLoad(mailWrite, std::memory_order_acquire)));
    LyrU32 adjust = c.inComeAdjust.load(std::memory_order_relaxed);
    while (claimed + adjust > 0 &&
           !c.inComeAdjust.compare_exchange_weak(adjust, adjust - 1, std::memory_order_relaxed)) {
    }
    LyrU32 in = claimed + adjust;
    return in > 0 ? in - 1 : 0;
}

LyrU32 CApp::MsgProcessedNumInc() {
    // Only the application task counts here, so a plain store will do.
    lyr::AppCounters& c = lyr::CountersOf(appId);
    LyrU32 done = c.processed.load(std::memory_order_relaxed) + 1;
    c.processed.store(done, std::memory_order_relaxed);
    if ((done & 255u) == 0) {
        Counter(msgProcessed).store(done, std::memory_order_relaxed);
        Counter(msgInCome).store(lyr::AppIncome(this, appId), std::memory_order_relaxed);
    }
    return done;
}

LyrU32 CApp::GetMsgIncomeNum() {
    LyrU32 in = lyr::AppIncome(this, appId);
    Counter(msgInCome).store(in, std::memory_order_relaxed);
    return in;
}

LyrU32 CApp::GetMsgWaitingNum() {
    lyr::AppCounters& c = lyr::CountersOf(appId);
    LyrU32 done = c.processed.load(std::memory_order_relaxed);
    LyrU32 in = lyr::AppIncome(this, appId);
    Counter(msgProcessed).store(done, std::memory_order_relaxed);
    Counter(msgInCome).store(in, std::memory_order_relaxed);
    return in > done ? in - done : 0;
}

LyrU32 CApp::BakMsgNumInc() { return bakMsgNum++ < maxWaiting ? 1 : 0; }

LyrU32 CApp::BakMsgNumDec() {
    if (bakMsgNum == 0) return 0;
    --bakMsgNum;
    return 1;
}

LyrU32 CApp::GetBakMsgNum() { return bakMsgNum; }

LyrU32 CApp::TimerProcessedIncrease() { return Counter(timersProcessed).fetch_add(1, std::memory_order_relaxed) + 1; }

namespace {

void AddHistory(CApp* app, uint16_t instNo, LyrU32 state, uint16_t eventRecv, uint16_t eventSend, bool favoured) {
    lyr::FavouredLockHold hold(lyr::HistoryLock(app->appId), favoured);
    app->history[app->histTail] = InstHistory{instNo, state, eventRecv, eventSend};
    app->histTail = static_cast<uint8_t>((app->histTail + 1) % kHistorySize);
    if (app->histTail == app->histHead) app->histHead = static_cast<uint8_t>((app->histHead + 1) % kHistorySize);
}

}  // namespace

void CApp::InstInfoAdd(uint16_t instNo, LyrU32 state, uint16_t eventRecv, uint16_t eventSend) {
    AddHistory(this, instNo, state, eventRecv, eventSend, false);
}

void lyr::AppHistoryAdd(CApp* app, uint16_t instNo, LyrU32 state, uint16_t eventRecv, uint16_t eventSend) {
    AddHistory(app, instNo, state, eventRecv, eventSend, AppRunsInCaller(app, app->appId));
}

void CApp::InstInfoShow() {
    // Copied under the lock and printed outside it, so that the screen
    // never holds up the application task.
    InstHistory copy[kHistorySize];
    uint8_t head, tail;
    {
        lyr::FavouredLockHold hold(lyr::HistoryLock(appId), false);
        head = histHead;
        tail = histTail;
        std::memcpy(copy, history, sizeof copy);
    }
    if (head == tail) return;
    LyrPrintf(1, 0, "\nNow print the latest history of this app:\n");
    int lines = 0;
    for (uint8_t i = head; i != tail; i = static_cast<uint8_t>((i + 1) % kHistorySize)) {
        LyrPrintf(1, 0, "ins = %d , state = %d , event recv = %d event send = %d\n", static_cast<int>(copy[i].instNo),
                  static_cast<int>(copy[i].state), static_cast<int>(copy[i].eventRecv),
                  static_cast<int>(copy[i].eventSend));
        if (++lines % 257 == 0) LyrTaskDelay(256);
    }
}

extern "C" {

LYR_API int LyrSetAppPriority(uint16_t appId, uint8_t prio) {
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) {
        LyrPrintf(1, 0, "Lyr: LyrSetAppPriority() but app%d NOT exist.\n", static_cast<int>(appId));
        return 0;
    }
    return app->SetPriority(prio);
}

LYR_API int LyrGetAppPriority(uint16_t appId, uint8_t* outPriority) {
    CApp* app = lyr::AppAt(appId);
    if (app == nullptr) return 0;
    if (outPriority != nullptr) *outPriority = app->GetPriority();
    return 1;
}

LYR_API int LyrAppEchoTest(LyrU32 appId) {
    if (appId == 0) return 1;
    if (appId > LYR_MAX_APP_NUM) return static_cast<int>(appId);
    return LyrPost(LYR_MAKE_ID(appId, CInstance::ECHO), 0, nullptr, 0, 0, 0x0000fffbu, 0, 2000);
}

}  // extern "C"
