// The soak: two processes (node_soak_testhost) exchange messages of mixed
// lengths with sequence numbers and a content hash, both ways at once, and
// each checks what it gets. In make check 200,000 each way; `make soak`
// sets LYR_SOAK_COUNT (and LYR_SOAK_RATE for the paced run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "net/node_testutil.h"

namespace lyr::test {
namespace {

using namespace std::chrono_literals;

uint64_t EnvOr(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::map<std::string, double> ParseResult(const std::string& line) {
    std::map<std::string, double> out;
    std::istringstream in(line.substr(line.find(' ') + 1));
    std::string field;
    while (in >> field) {
        size_t eq = field.find('=');
        if (eq != std::string::npos) out[field.substr(0, eq)] = std::atof(field.c_str() + eq + 1);
    }
    return out;
}

// What the resident size may grow by after warm-up: a backlog that is
// still draining, not a leak (a leak shows plainly over the 10 million
// messages of `make soak`). The sanitizers' shadow memory and ASan's
// quarantine make every byte count several times over.
#ifdef LYR_SANITIZED_BUILD
constexpr double kRssGrowthKb = 4 * 96 * 1024;
#else
constexpr double kRssGrowthKb = 96 * 1024;
#endif

// Runs one exchange and checks both sides' results.
void Exchange(const std::vector<std::string>& mode) {
    const uint64_t count = EnvOr("LYR_SOAK_COUNT", 200000);
    std::vector<std::string> args = {"--count", std::to_string(count)};
    args.insert(args.end(), mode.begin(), mode.end());
    PeerProcess a, b;
    ASSERT_TRUE(a.Start(args, "node_soak_testhost"));
    std::vector<std::string> bArgs = args;
    bArgs.insert(bArgs.end(), {"--connect", std::to_string(a.port())});
    ASSERT_TRUE(b.Start(bArgs, "node_soak_testhost"));
    const milliseconds limit(std::max<uint64_t>(100000, count / 20));
    for (PeerProcess* p : {&a, &b}) {
        std::string line;
        do {
            line = p->ReadLine(limit);
        } while (!line.empty() && line.rfind("RESULT ", 0) != 0);
        ASSERT_FALSE(line.empty()) << "no result";
        std::cout << "soak " << (p == &a ? "A" : "B") << ": " << line << "\n";
        auto r = ParseResult(line);
        EXPECT_EQ(r["received"], static_cast<double>(count)) << line;
        EXPECT_EQ(r["lost"], 0) << line;
        EXPECT_EQ(r["duplicated"], 0) << line;
        EXPECT_EQ(r["corrupted"], 0) << line;
        EXPECT_EQ(r["outoforder"], 0) << line;
        EXPECT_EQ(r["dropped"], 0) << line;
        EXPECT_EQ(r["sent"], 1) << line;
        // Flat after warm-up: the peak once a tenth has arrived is the peak.
        EXPECT_LE(r["end_rss_kb"], r["warm_rss_kb"] + kRssGrowthKb) << line;
    }
    EXPECT_EQ(a.Quit(20s), 0);
    EXPECT_EQ(b.Quit(20s), 0);
}

// A pace the receiver keeps up with on a loaded two-processor machine, in a
// sanitized build too (its mailbox holds 30,000 records: 3 s of a stall).
#ifdef LYR_SANITIZED_BUILD
constexpr uint64_t kDefaultRate = 10000;
#else
constexpr uint64_t kDefaultRate = 40000;
#endif

TEST(Soak, PacedBothWaysLosesNothing) { Exchange({"--rate", std::to_string(EnvOr("LYR_SOAK_RATE", kDefaultRate))}); }

TEST(Soak, UnpacedLosslessBothWaysLosesNothing) { Exchange({"--lossless"}); }

// One side streams as fast as it can post for ten seconds to a peer that
// keeps up by holding its reads (lossless): no post is refused, and every
// message arrives once, whole and in order.
TEST(Soak, TenSecondStreamIsNeitherRefusedNorLost) {
    PeerProcess a, b;
    ASSERT_TRUE(a.Start({"--count", "0", "--lossless"}, "node_soak_testhost"));
    ASSERT_TRUE(b.Start({"--seconds", "10", "--lossless", "--connect", std::to_string(a.port())},
                        "node_soak_testhost"));
    std::map<std::string, double> results[2];
    for (int i = 0; i < 2; ++i) {
        PeerProcess* p = i == 0 ? &a : &b;
        std::string line;
        do {
            line = p->ReadLine(120s);
        } while (!line.empty() && line.rfind("RESULT ", 0) != 0);
        ASSERT_FALSE(line.empty()) << "no result";
        std::cout << "stream " << (i == 0 ? "receiver" : "sender") << ": " << line << "\n";
        results[i] = ParseResult(line);
    }
    auto& got = results[0];
    auto& sender = results[1];
    EXPECT_EQ(sender["sent"], 1);
    EXPECT_EQ(sender["refused"], 0);
    EXPECT_GT(sender["sent_count"], 0);
    EXPECT_EQ(got["received"], sender["sent_count"]);
    EXPECT_EQ(got["lost"], 0);
    EXPECT_EQ(got["duplicated"], 0);
    EXPECT_EQ(got["corrupted"], 0);
    EXPECT_EQ(got["outoforder"], 0);
    EXPECT_EQ(got["dropped"], 0);
    EXPECT_EQ(a.Quit(20s), 0);
    EXPECT_EQ(b.Quit(20s), 0);
}

}  // namespace
}  // namespace lyr::test
