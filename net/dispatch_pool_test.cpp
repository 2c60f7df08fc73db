#include "net/dispatch_pool.h"

#include <gtest/gtest.h>

#include "core/message.h"

namespace lyr {
namespace {

// A put that cannot be made (here: the queue is closed) reports 1, gives the
// record back and takes its count back, so the caller learns of the loss.
TEST(DispatchPool, FailedPutReportsFailureAndCountsNothing) {
    CDispatchPool pool;
    CMessage* rec = RecordAlloc(16, 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(pool.NodeMsgPost(1, rec, 1), 1);  // the leak checker sees a record that is kept
    EXPECT_EQ(pool.msgIncome.load(), 0u);
    pool.Stop();  // nothing started: nothing to stop, and no crash
}

}  // namespace
}  // namespace lyr
