// agent_e2e_test.cpp: two lyrhost processes and lyrctl on loopback, as a
// user runs them.
#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/agent_testutil.h"
#include "core/message.h"
#include "net/wire_codec.h"
#include "lyr.h"
#include "testing/test_support.h"

namespace lyr::test {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kToolLimit{90000};

// The result of mkdir is not looked at, so a directory that already exists is simply used again:
// ALostPeerIsConnectedAgain asks for "b" twice and starts its second host where the first one ran.
std::string Dir(const ScopedTempDir& tmp, const std::string& name) {
    std::string d = tmp.path() + "/" + name;
    mkdir(d.c_str(), 0700);
    return d;
}

// The last line of lyrctl's output that starts with `label`, without it.
std::string RowText(const std::string& out, const std::string& label) {
    std::istringstream in(out);
    std::string line, found;
    while (std::getline(in, line))
        if (line.rfind(label, 0) == 0) found = line.substr(label.size());
    return found;
}

// The two counters of a row of lyrctl's table ("label   sender   receiver").
std::pair<long, long> Row(const std::string& out, const std::string& label) {
    std::istringstream nums(RowText(out, label));
    // An empty text leaves both at -1, so a missing row cannot pass for a count. A column that is
    // not a number stops the reading: "- 60" gives {0, -1}, because a failed extraction stores 0
    // and the next one is not tried. Hence the row of echoed messages is checked as text.
    long a = -1, b = -1;
    nums >> a >> b;
    return {a, b};
}

// Every test gets a fresh pair of lyrhost processes, each in its own directory; only host a loads
// the example library. Both must also exit with code 0 after SIGTERM, so a host that crashes or
// hangs during a test fails it in TearDown.
class TwoHosts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a_.Start(Dir(tmp_, "a"), {"--load", BinPath("liblyr_examples.so")})) << a_.process().output();
        ASSERT_TRUE(b_.Start(Dir(tmp_, "b"))) << b_.process().output();
    }
    void TearDown() override {
        for (AgentHost* h : {&a_, &b_}) {
            h->process().Signal(SIGTERM);
            EXPECT_EQ(h->process().Wait(milliseconds(30000)), 0) << h->process().output();
        }
    }

    // Declared before the hosts, so it is destroyed after them and their working directories last
    // as long as they do.
    ScopedTempDir tmp_;
    AgentHost a_, b_;
};

// Runs the message test with method 0 and with method 7, which SendOne in agent_msg_test.cpp maps
// to LyrPost by id and to the instance's own send by alias.
TEST_F(TwoHosts, MessageTestWithChecksCountsEveryMessageOnBothSides) {
    struct Case {
        const char* method;
        const char* perBurst;
    } cases[] = {{"0", "50"}, {"7", "20"}};  // posted by id; sent synchronously by alias
    for (const Case& c : cases) {
        ToolResult r = RunTool(
            BinPath("lyrctl"),
            {"msg", "--sender", a_.Endpoint(), "--receiver", b_.Endpoint(), "--method", c.method, "--bursts", "3",
             "--per-burst", c.perBurst, "--interval", "20", "--min-len", "1", "--max-len", "4096", "--check"},
            kToolLimit);
        ASSERT_EQ(r.code, 0) << r.output;
        // Three bursts of 50 make 150 messages for method 0, three of 20 make 60 for method 7.
        long total = 3 * std::stol(c.perBurst);
        EXPECT_EQ(Row(r.output, "messages sent").first, total) << r.output;
        EXPECT_EQ(Row(r.output, "sent successfully").first, total);
        // The receiver counts the test messages and the sender counts their echoes, so both
        // columns reach the total only when nothing was lost in either direction.
        EXPECT_EQ(Row(r.output, "messages received"), std::make_pair(total, total)) << r.output;
        // The receiver's column: it echoed every message it received.
        EXPECT_NE(RowText(r.output, "messages echoed").find("-"), std::string::npos) << r.output;
        EXPECT_NE(RowText(r.output, "messages echoed").find(" " + std::to_string(total)), std::string::npos);
        // The platform's own lines at its stop are not the tool's output.
        EXPECT_EQ(r.output.find("quit"), std::string::npos) << r.output;
        EXPECT_EQ(Row(r.output, "length errors"), std::make_pair(0L, 0L));
        EXPECT_EQ(Row(r.output, "content errors"), std::make_pair(0L, 0L));
        EXPECT_EQ(Row(r.output, "bytes received").first, Row(r.output, "bytes received").second);
        EXPECT_NE(r.output.find("message test passed"), std::string::npos);
    }
}

TEST_F(TwoHosts, TimerTestReachesItsCountNoEarlierThanItsTimers) {
    ToolResult r =
        RunTool(BinPath("lyrctl"),
                {"timer", "--host", b_.Endpoint(), "--mode", "3", "--count", "3", "--interval", "100"}, kToolLimit);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(Row(r.output, "expiries").first, 3);
    // Only a lower bound: timers that expire late on a busy machine still pass.
    EXPECT_GE(Row(r.output, "elapsed (ms)").first, 115);
}

TEST_F(TwoHosts, LogTestToTheFileWritesTheTexts) {
    ToolResult r = RunTool(
        BinPath("lyrctl"),
        {"log", "--host", a_.Endpoint(), "--output", "file", "--count", "4", "--level", "3", "--threshold", "5"},
        kToolLimit);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(RowText(r.output, "log task took records").find("yes"), std::string::npos) << r.output;
    std::string file = tmp_.path() + "/a/log/LyrAgent.log";
    // The tool's exit does not show that the texts have reached the file, so the file is opened
    // and read afresh at each try until exactly four are there; three keep the wait going and five
    // never satisfy it.
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::ifstream in(file);
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t n = 0;
            for (size_t p = all.find("Hello, world"); p != std::string::npos; p = all.find("Hello, world", p + 1)) ++n;
            return n == 4;
        },
        10000));
}

TEST_F(TwoHosts, PingTimesTheNodeManagersAnswers) {
    ToolResult r = RunTool(BinPath("lyrctl"), {"ping", a_.Endpoint(), "--count", "3", "--interval", "10"}, kToolLimit);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("3 sent, 3 answered, 0% lost"), std::string::npos) << r.output;
}

// Here the test process runs the platform itself instead of calling lyrctl. It sends "abc" to
// instance 1 of application 200 on host a, and the answer comes back in the same call, reversed.
TEST_F(TwoHosts, LoadedExampleApplicationAnswers) {
    ASSERT_EQ(LyrInit(0, 0, "e2etest", 16, 1024), 1);
    uint32_t node = LyrConnectTcpNode(htonl(INADDR_LOOPBACK), a_.port(), 0, 0, 5000, nullptr);
    ASSERT_NE(node, 0u);
    char reply[16] = {};
    uint16_t len = 0;
    EXPECT_EQ(LyrSend(LYR_MAKE_ID(200, 1), 100, "abc", 3, node, 0, 0, reply, sizeof(reply), &len, 5000), 0);
    EXPECT_EQ(std::string(reply, len), "cba");
    LyrQuit();
}

TEST_F(TwoHosts, ControllerGivesUpOnASilentHostWithinItsTimeOut) {
    // A stopped process still has its listening socket, and the kernel completes connections to it
    // on its own. The tool therefore gets a connection on which nobody answers, and its own
    // time-out of 500 ms has to end the wait.
    b_.process().Signal(SIGSTOP);
    int64_t t0 = NowMs();
    ToolResult r = RunTool(BinPath("lyrctl"), {"timer", "--host", b_.Endpoint(), "--timeout", "500"}, kToolLimit);
    // Continue the host before any check: while stopped it would not act on the SIGTERM that
    // TearDown sends.
    b_.process().Signal(SIGCONT);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("host " + b_.Endpoint()), std::string::npos) << r.output;
    // Far below the 90 s of kToolLimit, so a tool that was ended by that limit cannot pass.
    EXPECT_LT(NowMs() - t0, 30000);
}

TEST(LyrCtl, UnreachableHostFailsNamingIt) {
    // A port nobody listens on: bind one, then let it go.
    uint16_t port = 0;
    {
        ScopedTempDir tmp;
        AgentHost h;
        ASSERT_TRUE(h.Start(tmp.path()));
        port = h.port();
        h.process().Signal(SIGTERM);
        ASSERT_EQ(h.process().Wait(milliseconds(30000)), 0);
    }
    std::string ep = "127.0.0.1:" + std::to_string(port);
    ToolResult r = RunTool(BinPath("lyrctl"), {"msg", "--sender", ep, "--receiver", ep}, kToolLimit);
    EXPECT_EQ(r.code, 1);
    // Sender and receiver are the same address, so the word "receiver" tells which of the two
    // roles the tool reported.
    EXPECT_NE(r.output.find("receiver " + ep + ": cannot connect"), std::string::npos) << r.output;
}

// Each row pairs a command line with the option its message must name, which need not be the one
// typed: -p is reported as --port, and --tls-ca alone as --tls-cert. Exit code 2 marks a usage
// error, while a port that cannot be listened on gives 1 in LyrHostPorts.
TEST(LyrHostOptions, BadOptionsGetOneLineAndExitCode2) {
    struct Case {
        std::vector<std::string> args;
        const char* names;
    } cases[] = {{{"--bogus"}, "--bogus"},
                 {{"--bogus=1"}, "--bogus"},
                 {{"-x"}, "-x"},
                 {{"--port", "70000"}, "--port"},
                 {{"--port=70000"}, "--port"},
                 {{"-p", "70000"}, "--port"},
                 {{"--agent=1"}, "--agent"},
                 {{"--", "stray"}, "stray"},
                 {{"--bind", "1.2.3"}, "--bind"},
                 {{"--agent-allow", "127.0.0.0/8,10.0.0.0/33"}, "--agent-allow"},
                 {{"--port"}, "--port"},
                 {{"--connect", "127.0.0.1"}, "--connect"},
                 {{"--password", "x"}, "--password"},
                 {{"--user", "abcdefghijklmnopqrstu"}, "--user"},
                 {{"--password-file", "/nonexistent/pw"}, "--password-file"},
                 {{"--log-file", "../x"}, "--log-file"},
                 {{"--tls-ca", "ca.pem"}, "--tls-cert"},
                 {{"--tls-psk-file", "k", "--tls-ca", "c", "--tls-cert", "c", "--tls-key", "k"}, "--tls-psk-file"},
                 {{"--tls-psk-file", "k"}, "--tls-psk-identity"},
                 {{"--tls-psk", "00112233"}, "--tls-psk"}};
    for (const Case& c : cases) {
        ToolResult r = RunTool(BinPath("lyrhost"), c.args, milliseconds(20000));
        EXPECT_EQ(r.code, 2) << c.names << ": " << r.output;
        EXPECT_NE(r.output.find(c.names), std::string::npos) << r.output;
        // Exactly one line end, so neither a usage text nor a second complaint may follow the
        // message.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
    ToolResult help = RunTool(BinPath("lyrhost"), {"--help"}, milliseconds(20000));
    EXPECT_EQ(help.code, 0);
    for (const char* opt : {"--port", "--telnet-port", "--user", "--password-file", "--agent", "--connect",
                            "--log-file", "--load", "--nodes", "--bind", "--agent-allow", "--version", "--tls-ca",
                            "--tls-cert", "--tls-key", "--tls-psk-file", "--tls-psk-identity"})
        EXPECT_NE(help.output.find(opt), std::string::npos) << opt;
    EXPECT_NE(help.output.find("connected again"), std::string::npos) << help.output;
    ToolResult version = RunTool(BinPath("lyrhost"), {"--version"}, milliseconds(20000));
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.output.rfind("lyrhost (lyr) ", 0), 0u) << version.output;
}

TEST(LyrCtl, OptionFormsHelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* text;
    } cases[] = {{{"--version"}, 0, "lyrctl (lyr) "},
                 {{"ping", "--help"}, 0, "lyrctl ping HOST:PORT"},
                 {{"msg", "-h"}, 0, "lyrctl msg --sender"},
                 {{"ping", "--count=x", "127.0.0.1:1"}, 2, "--count: 'x' is not a number"},
                 {{"ping", "--bogus", "127.0.0.1:1"}, 2, "--bogus: unknown option (see lyrctl ping --help)"},
                 {{"msg", "--check=1"}, 2, "--check: takes no value"},
                 {{"msg", "--sender"}, 2, "--sender: needs a value"},
                 {{"timer", "--", "x"}, 2, "unexpected operand 'x'"}};
    for (const Case& c : cases) {
        ToolResult r = RunTool(BinPath("lyrctl"), c.args, milliseconds(20000));
        EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("quit"), std::string::npos) << r.output;
    }
}

// A socket listening on a free loopback port that no lyr node serves: its
// descriptor (the caller closes it), or -1.
int ListenOnLoopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls run left to right and stop at the first failure, so bind never gets a bad
    // descriptor. Nobody accepts on this socket, yet the kernel completes connections up to the
    // backlog: a client connects and then hears nothing.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

TEST(LyrCtl, PingOfAPortThatIsNoNodeSaysSo) {
    uint16_t listening = 0;
    int fd = ListenOnLoopback(&listening);
    ASSERT_GE(fd, 0);
    std::string ep = "127.0.0.1:" + std::to_string(listening);
    // The socket stays open until the tool has ended: a closed port would refuse the connection,
    // which is a different failure from a listener that does not speak the protocol.
    ToolResult r = RunTool(BinPath("lyrctl"), {"ping", "--count=2", "--interval=0", "--timeout=300", ep}, kToolLimit);
    close(fd);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find(ep + ": not a lyr node"), std::string::npos) << r.output;
}

// The local address of the listening TCP socket on `port` in /proc/net/tcp
// (hex, as the kernel writes it), empty when none listens.
std::string ListenAddressHex(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        // State 0A is a listening socket, so connections that share the port are passed over, and
        // so is the table's heading, whose fourth word is "st". The last five characters are the
        // colon and the port: "0100007F:1F90", port 8080, leaves "0100007F".
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return local.substr(0, local.size() - 5);
    }
    return "";
}

uint16_t ShellPortOf(const std::string& output) {
    size_t at = output.find("debug shell: telnet ");
    if (at == std::string::npos) return 0;
    // The searched text is 20 characters long; the host and the port follow it. A missing port
    // comes out as 0, the same as a missing line.
    std::istringstream f(output.substr(at + 20));
    std::string host;
    unsigned port = 0;
    f >> host >> port;
    return static_cast<uint16_t>(port);
}

TEST(LyrHostBind, NodeServerAndShellListenOnTheBoundAddressOnly) {
    for (bool bound : {true, false}) {
        ScopedTempDir tmp;
        AgentHost h;
        std::vector<std::string> extra;
        if (bound) extra = {"--bind=127.0.0.1"};
        ASSERT_TRUE(h.Start(tmp.path(), extra)) << h.process().output();
        uint16_t shell = ShellPortOf(h.process().output());
        ASSERT_NE(shell, 0) << h.process().output();
        const char* hex = bound ? "0100007F" : "00000000";
        EXPECT_EQ(ListenAddressHex(h.port()), hex) << bound;
        EXPECT_EQ(ListenAddressHex(shell), hex) << bound;
        h.process().Signal(SIGTERM);
        EXPECT_EQ(h.process().Wait(milliseconds(30000)), 0);
    }
}

TEST(LyrHostPorts, ATakenTelnetPortIsAnErrorNotABanner) {
    uint16_t listening = 0;
    int fd = ListenOnLoopback(&listening);
    ASSERT_GE(fd, 0);
    std::string port = std::to_string(listening);
    // Port 0 lets the host pick a free node port, which leaves the telnet port as the one that is
    // taken.
    ToolResult r = RunTool(BinPath("lyrhost"), {"--port", "0", "--telnet-port", port}, milliseconds(30000));
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("--telnet-port " + port + ": cannot listen on it: Address already in use"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("debug shell: telnet"), std::string::npos) << r.output;
    // The node server's port, with the reason too.
    r = RunTool(BinPath("lyrhost"), {"--port", port}, milliseconds(30000));
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("--port " + port + ": cannot listen on it: Address already in use"), std::string::npos)
        << r.output;
    close(fd);
}

TEST(LyrHostConnect, ALostPeerIsConnectedAgain) {
    ScopedTempDir tmp;
    AgentHost b;
    ASSERT_TRUE(b.Start(Dir(tmp, "b"))) << b.process().output();
    uint16_t port = b.port();
    std::string ep = "127.0.0.1:" + std::to_string(port);
    AgentHost a;
    ASSERT_TRUE(a.Start(Dir(tmp, "a"), {"--connect", ep, "--heartbeat", "1,2"})) << a.process().output();
    EXPECT_NE(a.process().output().find("connected to " + ep + " as node"), std::string::npos);
    b.process().Signal(SIGTERM);
    ASSERT_EQ(b.process().Wait(milliseconds(30000)), 0);
    EXPECT_FALSE(a.process().WaitLine("lyrhost: lost " + ep, milliseconds(20000)).empty()) << a.process().output();
    // The peer comes back on its port; the link follows within the pauses.
    AgentHost b2;
    // The same port is asked for explicitly, because host a keeps trying the address given to it
    // in --connect.
    ASSERT_TRUE(b2.Start(Dir(tmp, "b"), {"--port", std::to_string(port)})) << b2.process().output();
    EXPECT_FALSE(a.process().WaitLine("connected to " + ep + " as node", milliseconds(40000)).empty())
        << a.process().output();
    for (AgentHost* h : {&a, &b2}) {
        h->process().Signal(SIGTERM);
        EXPECT_EQ(h->process().Wait(milliseconds(30000)), 0) << h->process().output();
    }
}

TEST_F(TwoHosts, AgentRefusesAPeerOutsideAgentAllow) {
    ScopedTempDir tmp;
    AgentHost c;
    ASSERT_TRUE(c.Start(tmp.path(), {"--agent-allow", "10.0.0.0/8"})) << c.process().output();
    ToolResult r = RunTool(BinPath("lyrctl"),
                           {"msg", "--sender", c.Endpoint(), "--receiver", b_.Endpoint(), "--bursts", "1",
                            "--per-burst", "1", "--timeout", "1000"},
                           kToolLimit);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_FALSE(c.process().WaitLine("agent: refused to connect to " + b_.Endpoint(), milliseconds(10000)).empty())
        << c.process().output();
    // Loopback is admitted by default: the same test from host a passes.
    r = RunTool(BinPath("lyrctl"),
                {"msg", "--sender", a_.Endpoint(), "--receiver", b_.Endpoint(), "--bursts", "1", "--per-burst", "1"},
                kToolLimit);
    EXPECT_EQ(r.code, 0) << r.output;
    c.process().Signal(SIGTERM);
    EXPECT_EQ(c.process().Wait(milliseconds(30000)), 0);
}

// The lyrhost processes whose working directory lies under `dir`.
std::vector<int> HostsUnder(const std::string& dir) {
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* e = readdir(proc)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        char link[PATH_MAX] = {};
        std::string base = std::string("/proc/") + e->d_name;
        // readlink writes no terminating zero, so the length it returns is what counts. A process
        // that has gone meanwhile, or whose link may not be read, gives -1 and is passed over.
        ssize_t n = readlink((base + "/cwd").c_str(), link, sizeof link - 1);
        if (n <= 0 || std::string(link, n).rfind(dir, 0) != 0) continue;
        std::ifstream comm(base + "/comm");
        std::string name;
        comm >> name;
        if (name == "lyrhost") found.push_back(pid);
    }
    closedir(proc);
    return found;
}

TEST(Demo, LeavesNoHostRunning) {
    ScopedTempDir tmp;
    std::string here = __FILE__;
    std::string script = here.substr(0, here.find_last_of('/')) + "/../scripts/demo.sh";
    // TMPDIR goes into the script's environment through env so that the hosts it starts work below
    // tmp.path(), the mark by which HostsUnder tells them from other lyrhost processes.
    ToolResult r = RunTool("/usr/bin/env", {"TMPDIR=" + tmp.path(), "bash", script, LYR_BINARY_DIR}, kToolLimit);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("message test passed"), std::string::npos) << r.output;
    std::vector<int> left = HostsUnder(tmp.path());
    // Leftover hosts are killed before the check, so a failing run does not leave them behind, and
    // the list taken earlier still makes the test fail.
    for (int pid : left) kill(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " lyrhost processes left by the demo";
}

TEST(LyrHostBanner, RandomPasswordIsShownOnceWhenNoneIsGiven) {
    ScopedTempDir tmp;
    ChildProcess p;
    ASSERT_TRUE(p.Start(BinPath("lyrhost"), {"--port", "0"}, {.cwd = tmp.path()}));
    std::string line = p.WaitLine("password '", milliseconds(20000));
    ASSERT_FALSE(line.empty()) << p.output();
    size_t at = line.find("password '") + 10;
    std::string pw = line.substr(at, line.find('\'', at) - at);
    EXPECT_EQ(pw.size(), 16u);
    EXPECT_FALSE(p.WaitLine("stop with", milliseconds(20000)).empty());
    EXPECT_NE(p.output().find("self-test agent off"), std::string::npos);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(milliseconds(30000)), 0);
    size_t n = 0;
    for (size_t q = p.output().find(pw); q != std::string::npos; q = p.output().find(pw, q + 1)) ++n;
    EXPECT_EQ(n, 1u);
}

// A plain socket connected to lyrhost's node port; its local port names it
// in the watcher's lines.
struct WireClient {
    explicit WireClient(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        socklen_t len = sizeof a;
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        localPort = ntohs(a.sin_port);
    }
    ~WireClient() { Close(); }
    // May be called twice: the descriptor is set to -1, so the destructor does not close a number
    // that may by then belong to another file.
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Builds the message by hand, the header followed by the content. Fields not set here are 0,
    // and the length field has 16 bits, so the content must stay below 65536 bytes.
    bool Send(uint32_t dstid, uint16_t event, const std::string& content) {
        CMessage m{};
        m.dstid = dstid;
        m.event = event;
        m.length = static_cast<uint16_t>(content.size());
        uint8_t h[LYR_WIRE_HEADER_LEN];
        WireHeaderEncode(m, h);
        std::string bytes = std::string(reinterpret_cast<char*>(h), sizeof h) + content;
        // MSG_NOSIGNAL turns a closed connection into a false result instead of a SIGPIPE that
        // would end the test process; a partly sent message is false too.
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    int fd = -1;
    uint16_t localPort = 0;
};

// The node id of the watcher's "up" line for a peer's local port, or 0
// after 20 s. The lines of several peers come in any order.
LyrU32 UpNodeFor(ChildProcess& host, uint16_t localPort) {
    // The colon and the " at " close the number in on both sides, so port 4000 does not match
    // 40001 or 14000.
    const std::string tail = ":" + std::to_string(localPort) + " at ";
    // Each round reads for up to 100 ms more, but searches the whole output so far, since a line
    // for this peer may have been read while another one was awaited.
    for (int64_t deadline = NowMs() + 20000; NowMs() < deadline; host.ReadLine(milliseconds(100))) {
        const std::string& out = host.output();
        size_t at = out.find(tail);
        if (at == std::string::npos) continue;
        // Search backwards from the port for the nearest line start, so that an earlier peer's id
        // is not taken; the id begins 14 characters further on.
        size_t start = out.rfind("lyrhost: node ", at);
        if (start != std::string::npos) return static_cast<LyrU32>(std::atoi(out.c_str() + start + 14));
    }
    return 0;
}

// A peer that names another node in a disconnect notice is not believed:
// the named node stays up, and goes down only when it really goes.
TEST(LyrHostWatch, ForgedDisconnectNoticeLeavesTheNodeUp) {
    ScopedTempDir tmp;
    ChildProcess host;
    ASSERT_TRUE(
        host.Start(BinPath("lyrhost"), {"--port", "0", "--watch", "--log-file", "host.log"}, {.cwd = tmp.path()}));
    std::string line = host.WaitLine("node server listening on port ", milliseconds(20000));
    ASSERT_FALSE(line.empty()) << host.output();
    uint16_t port = static_cast<uint16_t>(std::atoi(line.substr(line.rfind(' ') + 1).c_str()));
    WireClient forger(port), named(port);
    ASSERT_NE(forger.localPort, 0);
    ASSERT_NE(named.localPort, 0);
    LyrU32 forgerId = UpNodeFor(host, forger.localPort);
    LyrU32 namedId = UpNodeFor(host, named.localPort);
    ASSERT_NE(forgerId, 0u) << host.output();
    ASSERT_NE(namedId, 0u) << host.output();

    // The notice's content is the bare four bytes of the id it names, in this machine's byte
    // order, and the id is the other client's, not the sender's.
    std::string content(reinterpret_cast<const char*>(&namedId), sizeof namedId);
    constexpr uint16_t kWatchApp = 119;
    for (uint16_t inst : {1, 2}) ASSERT_TRUE(forger.Send(LYR_MAKE_ID(kWatchApp, inst), LYR_DISCONNECT, content));
    const std::string dropped = "Lyr: disconnect notice from node " + std::to_string(forgerId) + " to app119 dropped.";
    // Wait for the refusal in the log first. Otherwise the check below could pass merely because
    // the host had not yet read the notice.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::ifstream in(tmp.path() + "/log/host.log");
            std::stringstream all;
            all << in.rdbuf();
            return all.str().find(dropped) != std::string::npos;
        },
        milliseconds(20000)))
        << "the notice was not refused";
    const std::string down = "node " + std::to_string(namedId) + " down";
    EXPECT_TRUE(host.WaitLine(down, milliseconds(300)).empty()) << host.output();

    // Now the named node really goes, which also shows that the text searched for above is the one
    // the watcher prints.
    named.Close();
    EXPECT_FALSE(host.WaitLine(down, milliseconds(20000)).empty()) << host.output();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(milliseconds(30000)), 0);
    EXPECT_EQ(host.output().find("DUPLICATE"), std::string::npos) << host.output();
}

}  // namespace
}  // namespace lyr::test
