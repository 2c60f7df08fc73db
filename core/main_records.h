// main_records.h: the application task's read-ahead of its main mailbox.
//
// The task takes the waiting record addresses a few at a time, with one
// entry of the mailbox per batch, and hands them out one by one in the
// mailbox's order, to its loop and to the wait of a synchronous send alike:
// to both the batch is the front of the mailbox, and both count a record as
// processed when it is handed out, not when the batch takes it.
// Records taken but not handed out belong to the batch: the application's
// release frees them with those still in the mailbox, and the batch frees
// them when the task ends however it ends (return, exit, cancellation).
#ifndef LYR_CORE_MAIN_RECORDS_H
#define LYR_CORE_MAIN_RECORDS_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

class MainRecords {
public:
    // The batch of `app`'s task; made on the task's own stack, it serves
    // the calling thread until it is destroyed.
    explicit MainRecords(CApp* app);
    ~MainRecords();
    MainRecords(const MainRecords&) = delete;
    MainRecords& operator=(const MainRecords&) = delete;

    static constexpr uint32_t kMax = 16;

private:
    friend bool TakeMainRecord(CApp* app, CMessage** rec, bool* fresh);
    friend void DiscardMainRecords(CApp* app);
    friend CApp* TaskOfMainRecords();
    void Discard();

    CApp* app_;
    MainRecords* outer_;
    uint32_t next_ = 0;
    uint32_t count_ = 0;
    uint64_t recs_[kMax];
};

// The next record of `app`'s main mailbox: from the
// calling task's batch when it is `app`'s, else straight from the mailbox.
// `*fresh` is true when the mailbox was entered (the call may have waited).
// false, with `*rec` untouched, when the mailbox can no longer be read; a
// true result may carry a null record (the mailbox held one).
bool TakeMainRecord(CApp* app, CMessage** rec, bool* fresh);

// Frees the records the calling task has taken ahead for `app` and not
// handed out (the application's release).
void DiscardMainRecords(CApp* app);

// The application whose task the calling task is (its batch), or null.
CApp* TaskOfMainRecords();

}  // namespace lyr

#endif  // LYR_CORE_MAIN_RECORDS_H
