// The ring under producers that run a full ring ahead of a slow reader:
// nothing overwritten before it is read, every producer's records in its
// order, every position read once.
#include "logging/log_ring.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace lyr {
namespace {

TEST(LogRing, ProducersFarAheadOfASlowReaderWaitForTheirSlotsAndKeepTheirOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 3 * static_cast<int>(LogRing::kSlots);
    auto ring = std::make_unique<LogRing>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&ring, p] {
            for (int i = 0; i < kEach; ++i) {
                uint32_t pos = ring->Claim();
                LogSlot& slot = ring->SlotFor(pos);
                slot.kind = 0;
                slot.record = nullptr;
                int n = snprintf(slot.text, sizeof slot.text, "%d %d %u", p, i, pos);
                slot.length = static_cast<uint16_t>(n);
                ring->Publish(slot, pos);
            }
        });
    }
    int next[kProducers] = {};
    for (uint32_t read = 0; read < kProducers * kEach; ++read) {
        // A slow start: the producers fill the ring and wait for room.
        if (read == 0) {
            ASSERT_TRUE(test::WaitUntil([&] { return ring->Claimed() > LogRing::kSlots; }, 10000));
        }
        const uint32_t pos = ring->Head();
        const LogSlot& slot = ring->Next();
        int p = -1, i = -1;
        unsigned at = 0;
        ASSERT_EQ(sscanf(slot.Text(), "%d %d %u", &p, &i, &at), 3) << slot.Text();
        ASSERT_EQ(at, pos) << "a slot overwritten before it was read";
        ASSERT_TRUE(p >= 0 && p < kProducers);
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
        ring->Release();
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(ring->Claimed(), ring->Head());
}

}  // namespace
}  // namespace lyr
