// core_testutil.h: fixtures shared by the messaging core's tests.
#ifndef LYR_CORE_CORE_TESTUTIL_H
#define LYR_CORE_CORE_TESTUTIL_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lyr.h"
#include "testing/test_support.h"

namespace lyr::test {

// One delivered message as an instance saw it.
struct Delivery {
    uint16_t app;
    uint16_t inst;
    uint16_t type;
    uint16_t event;
    LyrU32 srcid;
    LyrU32 dstid;
    std::string content;
};

// A thread-safe list of deliveries that tests wait on.
class DeliveryLog {
public:
    void Add(const Delivery& d);
    // Waits until at least `n` deliveries are in; returns a copy of them.
    std::vector<Delivery> WaitCount(size_t n, int ms = 5000);
    std::vector<Delivery> Snapshot();
    size_t Size();
    void Clear();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Delivery> items_;
};

// A gate an instance waits at (inside its entry) until the test opens it;
// it gives up after 10 s so that a failing test cannot hang its process.
class Gate {
public:
    void Open() { open_.store(1); }
    void Close() { open_.store(0); }
    void Pass() const;
    bool IsOpen() const { return open_.load() != 0; }

private:
    std::atomic<int> open_{0};
};

// An instance that records what it receives in `record` and then runs
// `onMessage` (when set) in the application task. The protected sending
// calls are offered to the callbacks through the public wrappers.
class RecInst : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override;
    void DaemonInstanceEntry(CMessage* const msg, CApp* app) override;
    void InstanceExit() override { exited.store(1); }

    int Post(LyrU32 dstid, uint16_t event, const std::string& body) {
        return post(dstid, event, body.data(), static_cast<uint16_t>(body.size()), 0);
    }
    int Send(LyrU32 dstid, uint16_t event, void* ack, uint16_t ackSize, uint16_t* ackLen, uint16_t timeout) {
        return send(dstid, event, "q", 1, 0, ack, ackSize, ackLen, timeout);
    }
    int SendToNode(LyrU32 dstid, uint16_t event, LyrU32 dstnode, void* ack, uint16_t ackSize, uint16_t* ackLen,
                   uint16_t timeout) {
        return send(dstid, event, "q", 1, dstnode, ack, ackSize, ackLen, timeout);
    }
    int Ack(const std::string& body) { return SetSyncAck(body.data(), static_cast<uint16_t>(body.size())); }

    DeliveryLog* record = nullptr;
    std::function<void(RecInst&, CMessage&)> onMessage;
    std::atomic<int> exited{0};
};

template <uint16_t N>
using RecApp = CAppTemplate<RecInst, N, 20>;

// Points every instance of `app` (daemon included) at `log`.
template <class App>
void Attach(App& app, DeliveryLog* log) {
    app.daemon.record = log;
    for (auto& inst : app.instances) inst.record = log;
}

// Starts the platform in a fresh directory with a small node table, and
// quits it afterwards.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    ScopedTempDir* dir_ = nullptr;
};

}  // namespace lyr::test

#endif  // LYR_CORE_CORE_TESTUTIL_H
