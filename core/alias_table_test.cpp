/*
 * Checks the alias hash table of an application object, through the table operations and through
 * the instances' own alias calls. TableApp sits in the platform's application table under one
 * fixed number, so a test keeps one such object alive at a time. Instance numbers go into buckets
 * and overflow slots while the alias bytes stay in the instances, so the tests look at both.
 * AliasesInBucket supplies names that collide on purpose, which fixes the slot each entry should
 * take. The last test damages a chain by hand to see that lookup, filing and removal still end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_testutil.h"
#include "core/platform_global.h"

namespace lyr {
namespace {

class PlainInst : public CInstance {
public:
    void InstanceEntry(CMessage* const) override {}
};

constexpr uint16_t kAppId = 500;

// An application object that is in the table but has no task: enough for
// every alias operation, which runs in the caller.
template <uint16_t N, uint8_t A>
class TableApp : public CAppTemplate<PlainInst, N, A> {
public:
    TableApp() {
        // An entry is free only when its instNo is 0xffff, and a chain ends at 0xffff, so the
        // table needs this reset before the first Set.
        this->ResetAliasTable();
        Prepare(&this->daemon, CInstance::DAEMON);
        for (uint16_t i = 1; i <= N; ++i) Prepare(&this->instances[i - 1], i);
        PlatformGlobal().appTable[kAppId - 1] = this;
    }
    // Keeps the application table from pointing at a dead object. Two live TableApps would share
    // slot 499 and clear each other's entry.
    ~TableApp() override { PlatformGlobal().appTable[kAppId - 1] = nullptr; }

    int Set(uint16_t no, const std::string& a) {
        // The length travels as 8 bits, so a string of 256 bytes would arrive as length 0.
        return this->SetInstAlias(no, a.data(), static_cast<uint8_t>(a.size()));
    }
    CInstance* Find(const std::string& a) { return this->FindInstByAlias(a.data(), static_cast<uint8_t>(a.size())); }
    int Clear(uint16_t no, const std::string& a) {
        return this->ClearInstAlias(no, a.data(), static_cast<uint8_t>(a.size()));
    }

private:
    static void Prepare(CInstance* inst, uint16_t no) {
        inst->appId = kAppId;
        inst->insId = no;
        inst->curState = 0;
        inst->aliasLen = 0;
        inst->maxAliasLen = A;
    }
};

using App10 = TableApp<10, 20>;

// Repeats the hash of BucketOf without its mask, so the two must change together. Bytes count as
// signed: 0x80 adds -128.
uint32_t AliasHash(const std::string& a) {
    uint32_t h = 0;
    for (char c : a) h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    return h;
}

// Aliases "kNNN" that land in bucket `bucket` of a table of n buckets.
std::vector<std::string> AliasesInBucket(uint32_t bucket, uint32_t n, size_t count) {
    std::vector<std::string> out;
    // The limit ends the search for a bucket the mask cannot reach, such as 2 with n = 10; the
    // result is then shorter than count. For bucket 0 and n = 10 the first hit is "k5": 107 * 33 +
    // 53 = 3584, and 3584 & 9 = 0.
    for (int i = 0; out.size() < count && i < 100000; ++i) {
        std::string a = "k" + std::to_string(i);
        if ((AliasHash(a) & (n - 1)) == bucket) out.push_back(a);
    }
    return out;
}

// "abc" gives (97 * 33 + 98) * 33 + 99 = 108966, and 108966 & 9 = 0; "A" gives 65 & 9 = 1. A
// remainder by 10 would pick buckets 6 and 5.
TEST(AliasTable, HashExamplesLandInMaskedBuckets) {
    EXPECT_EQ(AliasHash("abc"), 108966u);
    EXPECT_EQ(AliasHash("A"), 65u);
    App10 app;
    ASSERT_EQ(app.Set(3, "abc"), 1);
    ASSERT_EQ(app.Set(4, "A"), 1);
    EXPECT_EQ(app.buckets[0].instNo, 3);
    EXPECT_EQ(app.buckets[0].home, 0u);
    EXPECT_EQ(app.buckets[1].instNo, 4);
    EXPECT_EQ(app.buckets[1].home, 1u);
    EXPECT_EQ(app.Find("abc"), &app.instances[2]);
    EXPECT_EQ(app.Find("A"), &app.instances[3]);
}

TEST(AliasTable, CollisionsChainThroughOverflowAndLookupsFollowThem) {
    App10 app;
    auto a = AliasesInBucket(0, 10, 3);
    for (uint16_t i = 0; i < 3; ++i) ASSERT_EQ(app.Set(i + 1, a[i]), 1);
    EXPECT_EQ(app.buckets[0].instNo, 1);
    // Index 0 is a real overflow slot; the end of a chain is 0xffff.
    EXPECT_EQ(app.buckets[0].next, 0u);
    EXPECT_EQ(app.overflow[0].instNo, 2);
    EXPECT_EQ(app.overflow[0].home, 0u);
    EXPECT_EQ(app.overflow[0].next, 1u);
    EXPECT_EQ(app.overflow[1].instNo, 3);
    EXPECT_EQ(app.overflow[1].next, 0xffffu);
    EXPECT_EQ(app.overflowCount, 2u);
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(app.Find(a[i]), &app.instances[i]) << a[i];
}

// With N = 10 four heads are reachable and ten overflow slots serve all chains, which makes 14
// entries. The fifteenth is refused although six heads stay empty.
TEST(AliasTable, TenBucketsHoldFourteenAliasesThenRefuse) {
    App10 app;
    std::vector<std::string> all;
    for (uint32_t b : {0u, 1u, 8u, 9u}) all.push_back(AliasesInBucket(b, 10, 1)[0]);
    for (const std::string& a : AliasesInBucket(8, 10, 12)) {
        if (all.size() == 15) break;
        if (a != all[2]) all.push_back(a);
    }
    ASSERT_EQ(all.size(), 15u);
    for (size_t i = 0; i < 14; ++i) {
        // Instances 1 to 4 are set twice here. Each Set files a further entry and leaves the older
        // one in place.
        ASSERT_EQ(app.Set(static_cast<uint16_t>(i % 10 + 1), all[i]), 1) << i;
    }
    EXPECT_EQ(app.overflowCount, 10u);
    EXPECT_EQ(app.Set(5, all[14]), 0);
    EXPECT_EQ(app.overflowCount, 10u);
}

// CloseUp copies 2 into the head and 3 into slot 0, then frees slot 1. Instance numbers move while
// the links stay, so the head still points at slot 0.
TEST(AliasTable, RemovingAChainHeadMovesTheRestUp) {
    App10 app;
    auto a = AliasesInBucket(0, 10, 3);
    for (uint16_t i = 0; i < 3; ++i) ASSERT_EQ(app.Set(i + 1, a[i]), 1);
    app.instances[0].aliasLen = 0;  // as DeleteAlias leaves the instance
    ASSERT_EQ(app.Clear(1, a[0]), 1);
    EXPECT_EQ(app.buckets[0].instNo, 2);
    EXPECT_EQ(app.buckets[0].next, 0u);
    EXPECT_EQ(app.overflow[0].instNo, 3);
    EXPECT_EQ(app.overflow[0].next, 0xffffu);
    EXPECT_EQ(app.overflow[1].instNo, 0xffff);
    EXPECT_EQ(app.overflowCount, 1u);
    EXPECT_EQ(app.Find(a[1]), &app.instances[1]);
    EXPECT_EQ(app.Find(a[2]), &app.instances[2]);
}

// Removing 2 moves 3 into slot 0; removing 3 only cuts the link behind slot 0. Slot 1 is the one
// freed either way.
TEST(AliasTable, RemovingInsideOrAtTheEndOfAChain) {
    struct Case {
        uint16_t remove;         // instance removed from the chain 1 -> 2 -> 3
        uint16_t second, third;  // what the chain holds afterwards behind the head
    } cases[] = {{2, 3, 0xffff}, {3, 2, 0xffff}};
    for (const Case& c : cases) {
        App10 app;
        auto a = AliasesInBucket(0, 10, 3);
        for (uint16_t i = 0; i < 3; ++i) ASSERT_EQ(app.Set(i + 1, a[i]), 1);
        ASSERT_EQ(app.Clear(c.remove, a[c.remove - 1]), 1);
        EXPECT_EQ(app.buckets[0].instNo, 1);
        EXPECT_EQ(app.overflow[0].instNo, c.second);
        EXPECT_EQ(app.overflow[0].next, 0xffffu);
        EXPECT_EQ(app.overflow[1].instNo, c.third);
        EXPECT_EQ(app.overflowCount, 1u);
        EXPECT_EQ(app.Clear(c.remove, a[c.remove - 1]), 0) << "removed twice";
    }
}

// AliasTableSet stores the daemon's bytes without filing an entry, and AliasTableFind asks the
// daemon before it looks at a bucket.
TEST(AliasTable, DaemonAliasIsFoundButTakesNoSlot) {
    App10 app;
    ASSERT_EQ(app.Set(CInstance::DAEMON, "dmn"), 1);
    EXPECT_EQ(app.Find("dmn"), &app.daemon);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(app.buckets[i].instNo, 0xffff);
    EXPECT_EQ(app.overflowCount, 0u);
    EXPECT_EQ(app.Clear(CInstance::DAEMON, "dmn"), 0);
}

// "ABC" hashes to 73030 and shares bucket 0 with "abc", so only the byte comparison turns it away.
// "ab" and "abcd" fall into the empty buckets 1 and 8.
TEST(AliasTable, OnlyTheExactBytesAndLengthMatch) {
    App10 app;
    ASSERT_EQ(app.Set(2, "abc"), 1);
    EXPECT_EQ(app.Find("abc"), &app.instances[1]);
    EXPECT_EQ(app.Find("ab"), nullptr);
    EXPECT_EQ(app.Find("abcd"), nullptr);
    EXPECT_EQ(app.Find("ABC"), nullptr);
    EXPECT_EQ(app.FindInstByAlias("abc", 0), nullptr);
}

TEST(AliasTable, RefusalsLeaveTheTableUnchanged) {
    App10 app;
    ASSERT_EQ(app.Set(1, "abc"), 1);
    EXPECT_EQ(app.Set(99, "zz"), 0) << "no such instance";
    EXPECT_EQ(app.Set(2, "abc"), 0) << "held by instance 1";
    EXPECT_EQ(app.Set(2, std::string(21, 'x')), 0) << "longer than the maximum";
    EXPECT_EQ(app.overflowCount, 0u);
    EXPECT_EQ(app.overflow[0].instNo, 0xffff);
    EXPECT_EQ(app.instances[1].aliasLen, 0);
    int filled = 0;
    for (int i = 0; i < 10; ++i) filled += app.buckets[i].instNo != 0xffff;
    EXPECT_EQ(filled, 1);
}

// With a maximum of 0 a length is either zero or too long, so no alias passes.
TEST(AliasTable, NoAliasesWhenTheMaximumIsZero) {
    TableApp<1, 0> app;
    EXPECT_EQ(app.instances[0].SetAlias("x", 1), LYR_FAIL);
    EXPECT_EQ(app.Find("x"), nullptr);
}

TEST(InstanceAlias, SetGetDeleteWithTheirRefusals) {
    App10 app;
    CInstance& one = app.instances[0];
    CInstance& two = app.instances[1];
    EXPECT_EQ(one.SetAlias(std::string(21, 'a').c_str(), 21), LYR_FAIL);
    EXPECT_EQ(one.SetAlias(std::string(20, 'a').c_str(), 20), LYR_OK);
    EXPECT_EQ(one.SetAlias(std::string(20, 'a').c_str(), 20), LYR_ALIAS_HELD);
    EXPECT_EQ(two.SetAlias(std::string(20, 'a').c_str(), 20), LYR_ALIAS_HELD);
    EXPECT_EQ(one.SetAlias(nullptr, 3), LYR_FAIL);
    EXPECT_EQ(one.SetAlias("abc", 0), LYR_FAIL);

    char buf[32];
    std::memset(buf, 0, sizeof buf);
    uint8_t len = 0;
    // A buffer one byte short gets nothing rather than a cut alias; 20 bytes are enough because no
    // terminator is counted.
    EXPECT_EQ(one.GetAlias(buf, 19, &len), 0);
    EXPECT_EQ(buf[0], 0) << "nothing copied";
    EXPECT_EQ(one.GetAlias(buf, 20, &len), 1);
    EXPECT_EQ(len, 20);
    EXPECT_EQ(std::string(buf, 20), std::string(20, 'a'));

    one.DeleteAlias();
    EXPECT_EQ(one.GetAliasLen(), 0);
    EXPECT_EQ(app.Find(std::string(20, 'a')), nullptr);
    EXPECT_EQ(two.SetAlias(std::string(20, 'a').c_str(), 20), LYR_OK);
    EXPECT_EQ(app.Find(std::string(20, 'a')), &two);
}

class AliasCycle : public test::PlatformTest {};

TEST_F(AliasCycle, CorruptedChainIsReportedAndLeftAlone) {
    test::ScreenCapture screen;
    App10 app;
    auto a = AliasesInBucket(0, 10, 4);
    ASSERT_EQ(app.Set(1, a[0]), 1);
    ASSERT_EQ(app.Set(2, a[1]), 1);
    // The walk steps on slot 0 again and again; with N = 10 the eleventh step breaks the limit,
    // hence the 11 in the texts.
    app.overflow[0].next = 0;  // the chain now points at itself

    EXPECT_EQ(app.Find(a[2]), nullptr);
    EXPECT_TRUE(screen.WaitFor("FindInstByAlias() return Cycle as dwCycTime=11\n"));
    // FileEntry picks slot 1 before it walks the chain but writes it only afterwards, so a failed
    // walk leaves the slot free.
    EXPECT_EQ(app.Set(3, a[2]), 0);
    EXPECT_TRUE(screen.WaitFor("SetInstAlias() return Cycle as dwCycTime=11\n"));
    EXPECT_EQ(app.overflowCount, 1u);
    EXPECT_EQ(app.overflow[1].instNo, 0xffff);
    EXPECT_EQ(app.Clear(4, a[3]), 0);
    EXPECT_TRUE(screen.WaitFor("ClearInstAlias(2) return Cycle as dwCycTime=11\n"));
    EXPECT_EQ(app.Clear(1, a[0]), 0);
    EXPECT_TRUE(screen.WaitFor("ClearInstAlias(1) return Cycle as dwCycTime=11\n"));
    EXPECT_EQ(app.buckets[0].instNo, 1) << "nothing moved";
    // Instance 2 is met on the first step, so the search stays quiet and the check in CloseUp
    // reports the cycle.
    EXPECT_EQ(app.Clear(2, a[1]), 0);
    EXPECT_TRUE(screen.WaitFor("ClearInstAlias(3) return Cycle as dwCycTime=11\n"));
    EXPECT_EQ(app.overflow[0].instNo, 2) << "nothing moved";

    // A next index that is no slot at all ends the walk too.
    app.overflow[0].next = 77;
    EXPECT_EQ(app.Find(a[2]), nullptr);
}

}  // namespace
}  // namespace lyr
