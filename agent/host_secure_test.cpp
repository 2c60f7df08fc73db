// host_secure_test.cpp: lyrhost and lyrctl with secure node links, as an
// operator runs them: certificates made by the test with the openssl tool.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_testutil.h"
#include "net/tls_testutil.h"
#include "testing/test_support.h"

namespace lyr::test {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kToolLimit{90000};

std::string Dir(const ScopedTempDir& tmp, const std::string& name) {
    std::string d = tmp.path() + "/" + name;
    mkdir(d.c_str(), 0700);
    return d;
}

// lyrhost's and lyrctl's options for a mode.
std::vector<std::string> TlsArgs(LinkMode mode, const std::string& name) {
    const TestPki& pki = SharedPki();
    if (mode == LinkMode::kCertificate)
        return {"--tls-ca",  pki.Path("ca.pem"),     "--tls-cert", pki.Path(name + ".pem"),
                "--tls-key", pki.Path(name + ".key")};
    if (mode == LinkMode::kPsk) return {"--tls-psk-file", pki.Path("psk.hex"), "--tls-psk-identity", "lyr-test"};
    return {};
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SecureHosts : public ::testing::TestWithParam<LinkMode> {
protected:
    void SetUp() override {
        ASSERT_EQ(SharedPki().error(), "");
        ASSERT_TRUE(a_.Start(Dir(tmp_, "a"), TlsArgs(GetParam(), "node-a"))) << a_.process().output();
        ASSERT_TRUE(b_.Start(Dir(tmp_, "b"), TlsArgs(GetParam(), "node-b"))) << b_.process().output();
    }
    void TearDown() override {
        for (AgentHost* h : {&a_, &b_}) {
            h->process().Signal(SIGTERM);
            EXPECT_EQ(h->process().Wait(milliseconds(30000)), 0) << h->process().output();
        }
    }

    ScopedTempDir tmp_;
    AgentHost a_, b_;
};

// Posts and synchronous sends between the two hosts' agents, over the link
// host A makes to host B; the controller reaches both over secure links too.
TEST_P(SecureHosts, MessageTestPostsAndSendsBetweenTwoHosts) {
    EXPECT_NE(a_.process().output().find("node links: TLS 1.3"), std::string::npos) << a_.process().output();
    for (const char* method : {"0", "7"}) {  // posted by id; sent synchronously by alias
        ToolResult r = RunTool(
            BinPath("lyrctl"),
            Join({"msg", "--sender", a_.Endpoint(), "--receiver", b_.Endpoint(), "--method", method, "--bursts", "3",
                  "--per-burst", "40", "--interval", "20", "--min-len", "1", "--max-len", "4096", "--check"},
                 TlsArgs(GetParam(), "node-a")),
            kToolLimit);
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("message test passed"), std::string::npos) << r.output;
    }
}

// A controller without the hosts' secrets is refused by them, and one with
// them does not take a plain host for a node.
TEST_P(SecureHosts, PeersOfTheOtherModeAreRefused) {
    ToolResult r = RunTool(BinPath("lyrctl"), {"ping", a_.Endpoint(), "--count", "1", "--timeout", "500"}, kToolLimit);
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("1 sent, 0 answered"), std::string::npos) << r.output;

    AgentHost plain;
    ASSERT_TRUE(plain.Start(Dir(tmp_, "plain"))) << plain.process().output();
    r = RunTool(BinPath("lyrctl"), Join({"ping", plain.Endpoint(), "--count", "1"}, TlsArgs(GetParam(), "node-a")),
                kToolLimit);
    EXPECT_NE(r.code, 0) << r.output;
    plain.process().Signal(SIGTERM);
    EXPECT_EQ(plain.process().Wait(milliseconds(30000)), 0);

    r = RunTool(BinPath("lyrctl"),
                Join({"ping", b_.Endpoint(), "--count", "2", "--interval", "10"}, TlsArgs(GetParam(), "node-a")),
                kToolLimit);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("2 sent, 2 answered, 0% lost"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Modes, SecureHosts, ::testing::Values(LinkMode::kCertificate, LinkMode::kPsk),
                         [](const auto& info) { return LinkModeName(info.param); });

// The key is taken from its file only, and an unusable file stops lyrhost
// with a text that does not show the key.
TEST(LyrHostTls, AnUnusableKeyFileStopsTheHostWithoutShowingIt) {
    ScopedTempDir tmp;
    const std::string key = tmp.path() + "/short.hex";
    std::FILE* f = std::fopen(key.c_str(), "w");
    std::fputs("cafe0123", f);
    std::fclose(f);
    ToolResult r = RunTool(BinPath("lyrhost"), {"--port", "0", "--tls-psk-file", key, "--tls-psk-identity", "x"},
                           milliseconds(20000));
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("--tls-psk-file " + key + ": cannot use it"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("cafe0123"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace lyr::test
