/*
 * Gives the core tests a locked list of deliveries to wait on, a bounded gate, an instance that
 * records what it receives, and a platform fixture. An instance entry copies the message into the
 * log and then runs the test's callback, while the test thread waits on the log for a count.
 * Instances hold the log by plain pointer, so it has to outlive their deliveries.
 */
#include "core/core_testutil.h"

#include <chrono>

namespace lyr::test {

void DeliveryLog::Add(const Delivery& d) {
    {
        std::lock_guard<std::mutex> hold(mu_);
        items_.push_back(d);
    }
    // Notified after the lock is released, so that a woken waiter does not block on it at once.
    cv_.notify_all();
}

std::vector<Delivery> DeliveryLog::WaitCount(size_t n, int ms) {
    std::unique_lock<std::mutex> hold(mu_);
    // The predicate also counts deliveries made before the wait began. A time-out is not reported:
    // the copy is then shorter than `n`, so callers check its size.
    cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return items_.size() >= n; });
    return items_;
}

std::vector<Delivery> DeliveryLog::Snapshot() {
    std::lock_guard<std::mutex> hold(mu_);
    return items_;
}

size_t DeliveryLog::Size() {
    std::lock_guard<std::mutex> hold(mu_);
    return items_.size();
}

void DeliveryLog::Clear() {
    std::lock_guard<std::mutex> hold(mu_);
    items_.clear();
}

void Gate::Pass() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!IsOpen() && std::chrono::steady_clock::now() < deadline) LyrTaskDelay(1);
}

namespace {

Delivery Describe(const CInstance& inst, const CMessage& m) {
    Delivery d;
    d.app = const_cast<CInstance&>(inst).GetAppID();
    d.inst = const_cast<CInstance&>(inst).GetInsID();
    d.type = m.type;
    d.event = m.event;
    d.srcid = m.srcid;
    d.dstid = m.dstid;
    if (m.content != nullptr) d.content.assign(m.content, m.length);
    return d;
}

}  // namespace

void RecInst::InstanceEntry(CMessage* const msg) {
    // Recorded before the callback runs, so a test woken by the log may find the callback still at
    // work.
    if (record != nullptr) record->Add(Describe(*this, *msg));
    if (onMessage) onMessage(*this, *msg);
}

void RecInst::DaemonInstanceEntry(CMessage* const msg, CApp*) {
    if (record != nullptr) record->Add(Describe(*this, *msg));
    if (onMessage) onMessage(*this, *msg);
}

void PlatformTest::SetUp() {
    dir_ = new ScopedTempDir();
    ASSERT_EQ(LyrInit(0, 0, nullptr, 16, 16), 1);
}

void PlatformTest::TearDown() {
    // The platform quits before its directory is removed.
    LyrQuit();
    delete dir_;
    dir_ = nullptr;
}

}  // namespace lyr::test
