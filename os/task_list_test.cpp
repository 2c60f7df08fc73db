/*
 * Tests the task list alone with made-up handles, then the process-wide registry with real tasks.
 * The list tests pin down the name limit, the newest-first order and what happens with repeated or
 * unknown ids. The last test starts tasks, registers them and reads their priorities back after
 * LyrSetPriRealTime.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lyr.h"
#include "os/os_internal.h"
#include "os/task_list.h"

namespace {

// The list stores handles without following them, so any number will do.
LyrTaskHandle Fake(uintptr_t n) { return reinterpret_cast<LyrTaskHandle>(n); }

TEST(TaskList, NamesOfFortyOrMoreCharactersAreNotRegistered) {
    lyr::CTaskList list;
    std::string name39(39, 'n');
    std::string name40(40, 'n');
    EXPECT_EQ(list.Add(Fake(1), 1, name39.c_str()), 1);
    EXPECT_EQ(list.Add(Fake(2), 2, name40.c_str()), 0);
    EXPECT_EQ(list.Add(Fake(3), 3, nullptr), 0);
    EXPECT_EQ(list.Add(Fake(4), 4, ""), 1);
    lyr::TaskNode node{};
    // Id 4 followed directly by id 1 shows both the order and that the two refused calls left no
    // node behind.
    ASSERT_TRUE(list.PopHead(&node));
    EXPECT_EQ(node.taskId, 4u);
    ASSERT_TRUE(list.PopHead(&node));
    EXPECT_EQ(node.taskId, 1u);
    EXPECT_EQ(node.handle, Fake(1));
    EXPECT_EQ(std::string(node.name), name39);
    EXPECT_EQ(node.next, nullptr);
    EXPECT_FALSE(list.PopHead(&node));
}

TEST(TaskList, LookupsTakeTheNewestOfTwoEntriesWithOneId) {
    lyr::CTaskList list;
    list.Add(Fake(1), 10, "oldest");
    list.Add(Fake(2), 20, "old twenty");
    list.Add(Fake(3), 30, "thirty");
    list.Add(Fake(4), 20, "new twenty");  // a reused id
    // Newest first: new twenty, thirty, old twenty, oldest.
    lyr::TaskNode* n = list.NextAfter(20);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, "thirty");
    EXPECT_EQ(list.NextAfter(10), nullptr) << "the last node has no successor";
    EXPECT_EQ(list.NextAfter(99), nullptr);
    // Takes out only the newer entry with id 20; the older one must survive.
    list.Remove(20);
    list.Remove(99);  // nothing happens
    std::string order;
    list.ForEach([&](const lyr::TaskNode& node) { order += std::string(node.name) + ","; });
    EXPECT_EQ(order, "thirty,old twenty,oldest,");
    list.Clear();
    list.Clear();
    order.clear();
    list.ForEach([&](const lyr::TaskNode& node) { order += node.name; });
    EXPECT_EQ(order, "");
}

void Park(uintptr_t p) {
    auto* stop = reinterpret_cast<std::atomic<bool>*>(p);
    while (!stop->load()) LyrTaskDelay(1);
}

void ReturnAtOnce(uintptr_t) {}

TEST(TaskList, RealTimeReprioritisesEveryLiveRegisteredTask) {
    std::atomic<bool> stop{false};
    auto param = reinterpret_cast<uintptr_t>(&stop);
    struct Entry {
        const char* name;
        LyrTaskEntry entry;
        uint8_t reads;  // the band LyrSetPriRealTime leaves behind
        LyrTaskHandle handle = nullptr;
        LyrU32 id = 0;
    } entries[] = {
        {"LyrLogTask", Park, 200},  {"LyrLogTaskToo", Park, 200}, {"TimerTask", Park, 0},
        {"LyrPostDaemon", Park, 0}, {"Ended", ReturnAtOnce, 150},
    };
    lyr::CTaskList& list = lyr::TaskRegistry();
    for (Entry& e : entries) {
        // 170 lies in the band 150 to 199 and reads as 150, so a move to 0 or 200 shows. The
        // priority is stored even when the system denies the raise, so the readings do not depend
        // on privilege.
        e.handle = LyrTaskCreate(e.entry, e.name, 170, 0, param, 0, &e.id);
        ASSERT_NE(e.handle, nullptr);
        ASSERT_EQ(list.Add(e.handle, e.id, e.name), 1);
    }
    // Without this wait the task might still count as running and be moved to 0 like the others.
    ASSERT_TRUE(lyr::TaskWaitEnd(entries[4].handle, 5000));
    LyrSetPriRealTime();
    for (Entry& e : entries) {
        uint8_t p = 0;
        EXPECT_EQ(LyrTaskGetPriority(e.handle, &p), 1);
        EXPECT_EQ(p, e.reads) << e.name;
    }
    // The count covers the shared registry, so it relies on no other task being registered at this
    // point.
    int registered = 0;
    list.ForEach([&](const lyr::TaskNode&) { ++registered; });
    EXPECT_EQ(registered, 5) << "ended tasks stay registered";
    stop = true;
    for (Entry& e : entries) {
        EXPECT_TRUE(lyr::TaskWaitEnd(e.handle, 5000));
        // Removed before the close, so the registry does not keep a handle whose object may be
        // gone.
        list.Remove(e.id);
        LyrTaskHandleClose(e.handle);
    }
}

}  // namespace
