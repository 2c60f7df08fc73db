// lyrhost: the host program. Starts the platform, the node server, the
// debug shell and, when asked, the self-test agent and libraries of host
// applications; prints where to connect; runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "lyr.h"
#include "tools/host_metrics.h"
#include "tools/host_options.h"
#include "tools/node_watch.h"
#include "tools/peer_links.h"

namespace {

using lyr::tools::HostOptions;
using lyr::tools::Subnet;

constexpr uint16_t kFirstTelnetPort = 2500;
constexpr uint16_t kLastTelnetPort = 7999;
constexpr size_t kMaxPasswordLen = 19;
constexpr int kShellListenWaitMs = 5000;
// Log size and file count are also stated in the --help text, as is the password limit's
// counterpart for the user name.
constexpr LyrU32 kLogFileKB = 1024;
constexpr LyrU32 kLogFiles = 5;

// The port the shell will find first: the first from 2500 that can be bound.
// The shell scans the same way, so the two agree unless another program
// takes the port in between.
uint16_t FirstFreeTelnetPort(uint32_t ip) {
    for (uint32_t p = kFirstTelnetPort; p <= kLastTelnetPort; ++p) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = ip;
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (ok) return static_cast<uint16_t>(p);
    }
    return 0;
}

std::string RandomPassword() {
    // Has no I, O, l, 0 or 1, which are easily confused when the password is read off the screen
    // and typed.
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device rd;  // the kernel's random source
    // The bounds are inclusive and sizeof counts the closing null: 57 characters give a size of 58
    // and a last index of 56.
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string pw;
    // 16 characters stay within kMaxPasswordLen, which is checked only for a password from a file.
    for (int i = 0; i < 16; ++i) pw += kAlphabet[pick(rd)];
    return pw;
}

// Asks the kernel for the socket's port, which is the only way to learn it when --port 0 let the
// system choose. Returns 0 if the query fails.
uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool LoadApps(const std::string& path) {
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a run. RTLD_LOCAL
    // keeps the library's symbols to itself, so several libraries can define the same entry
    // function. A path without a slash is searched for in the loader's library path, not in the
    // current directory.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "lyrhost: --load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    auto entry = reinterpret_cast<LyrHostAppsStartFn>(dlsym(lib, LYR_HOST_APPS_ENTRY));
    if (entry == nullptr) {
        std::fprintf(stderr, "lyrhost: --load %s: no function %s\n", path.c_str(), LYR_HOST_APPS_ENTRY);
        return false;
    }
    int rc = entry();
    if (rc != 0) {
        std::fprintf(stderr, "lyrhost: --load %s: %s returned %d\n", path.c_str(), LYR_HOST_APPS_ENTRY, rc);
        return false;
    }
    return true;  // the library stays loaded: its applications run from it
}

// Peers the agent may connect to (set once, before the agent starts).
std::vector<Subnet> g_agentAllow;

int AgentPeerAllowed(LyrU32 peerIp, uint16_t peerPort) {
    uint32_t ip = ntohl(peerIp);
    for (const Subnet& net : g_agentAllow)
        if (net.Contains(ip)) return 1;
    in_addr a{};
    a.s_addr = peerIp;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, text, sizeof text);
    std::printf("lyrhost: agent: refused to connect to %s:%u (not in --agent-allow)\n", text, peerPort);
    std::fflush(stdout);
    return 0;
}

void SetAgentAllow(const HostOptions& o) {
    g_agentAllow = o.agentAllow;
    if (!g_agentAllow.empty()) return;
    Subnet loopback;
    lyr::tools::ParseSubnet("127.0.0.0/8", &loopback);
    g_agentAllow.push_back(loopback);
    for (const auto& ep : o.connect) g_agentAllow.push_back(Subnet{ntohl(ep.ip), ~uint32_t{0}});
}

// The shell's port once it listens: the one asked for, or 0 after a text.
uint16_t ShellPort(const HostOptions& o, uint16_t asked) {
    uint16_t got = 0;
    for (int waited = 0; waited < kShellListenWaitMs && got == 0; waited += 10) {
        got = LyrTelnetPort();
        if (got == 0) usleep(10 * 1000);
    }
    if (got != 0 && got == asked) return got;
    if (got != 0 && o.telnetPort < 0) return got;  // another program took the first free port meanwhile
    std::fprintf(stderr, "lyrhost: --telnet-port %u: the debug shell cannot listen on it%s\n", asked,
                 got != 0 ? " (taken meanwhile)" : "");
    return 0;
}

void PrintBanner(const HostOptions& o, uint16_t nodePort, uint16_t telnetPort, const std::string& password,
                 bool randomPassword, const std::string& metricsUrl) {
    std::printf("lyrhost: running, pid %d\n", static_cast<int>(getpid()));
    std::printf("lyrhost: node server listening on port %u\n", nodePort);
    static const char* const kLinkModes[] = {"plain (anyone who reaches the port is a node)",
                                             "TLS 1.3, certificates of the --tls-ca CA", "TLS 1.3, pre-shared key"};
    const LyrU32 linkMode = LyrNodeTlsMode();
    std::printf("lyrhost: node links: %s\n", kLinkModes[linkMode < 3 ? linkMode : 0]);
    if (o.bindIp == 0) {
        std::printf("lyrhost: node server and debug shell on every address (--bind 127.0.0.1 keeps them local)\n");
    } else {
        std::printf("lyrhost: node server and debug shell on %s only\n", o.bindText.c_str());
    }
    std::string shellHost = o.bindIp == 0 ? "127.0.0.1" : o.bindText;
    std::printf("lyrhost: debug shell: telnet %s %u, user '%s', ", shellHost.c_str(), telnetPort, o.user.c_str());
    if (randomPassword) {
        std::printf("password '%s' (made for this run; give --password-file to choose one)\n", password.c_str());
    } else {
        std::printf("password from %s\n", o.passwordFile == "-" ? "standard input" : o.passwordFile.c_str());
    }
    std::printf("lyrhost: self-test agent %s\n",
                o.agent ? "on (applications 120 LyrTestServer, 121 LyrTestClient)" : "off (--agent starts it)");
    if (!metricsUrl.empty()) std::printf("lyrhost: metrics at %s\n", metricsUrl.c_str());
    std::printf("lyrhost: stop with Ctrl-C or kill %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
}

// Waits for SIGINT or SIGTERM, then quits the platform; a second signal
// during the quit ends the process at once.
int RunUntilSignal(lyr::tools::HostMetrics& metrics, lyr::tools::PeerLinks& links) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    std::printf("lyrhost: signal %d, stopping\n", sig);
    std::fflush(stdout);
    metrics.Stop();  // no scrape reads the platform while it stops
    links.Stop();
    std::atomic<bool> done{false};
    std::thread quitter([&done] {
        LyrQuit();
        done.store(true);
    });
    timespec step{0, 100 * 1000 * 1000};
    while (!done.load()) {
        if (sigtimedwait(&set, nullptr, &step) > 0) {
            std::printf("lyrhost: second signal, exiting at once\n");
            std::fflush(stdout);
            _exit(1);
        }
    }
    quitter.join();
    std::printf("lyrhost: stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lyr::tools::HideQuitLines();
    HostOptions o;
    std::string err;
    if (!lyr::tools::ParseHostOptions(argc, argv, &o, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(lyr::tools::HostUsage(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("lyrhost (lyr) %s\n", lyr::tools::kToolsVersion);
        return 0;
    }
    std::string password;
    bool randomPassword = o.passwordFile.empty();
    if (randomPassword) {
        password = RandomPassword();
    } else {
        if (!lyr::tools::ReadSecretLine(o.passwordFile, &password, &err)) {
            std::fprintf(stderr, "lyrhost: --password-file: %s\n", err.c_str());
            return 2;
        }
        if (password.size() > kMaxPasswordLen) {
            std::fprintf(stderr, "lyrhost: --password-file: the password must have at most %zu characters\n",
                         kMaxPasswordLen);
            return 2;
        }
    }

    // Every platform task inherits this mask, so the signals reach only the
    // wait below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    uint16_t telnetPort = 0;
    if (o.telnetPort > 0) {
        telnetPort = static_cast<uint16_t>(o.telnetPort);
        // The shell would fall back to another port; a port asked for is kept or refused.
        std::string why = lyr::tools::ListenError(o.bindIp, telnetPort, false);
        if (!why.empty()) {
            std::fprintf(stderr, "lyrhost: --telnet-port %u: cannot listen on it: %s\n", telnetPort, why.c_str());
            return 1;
        }
    } else {
        telnetPort = FirstFreeTelnetPort(o.bindIp);
    }
    LyrSetListenAddr(o.bindIp);
    // The call prints why a file cannot be used.
    if (!o.tlsCa.empty() && !LyrNodeTlsCertSet(o.tlsCa.c_str(), o.tlsCert.c_str(), o.tlsKey.c_str())) {
        std::fprintf(stderr, "lyrhost: --tls-ca/--tls-cert/--tls-key: cannot use them\n");
        return 1;
    }
    if (!o.tlsPskFile.empty() && !LyrNodeTlsPskSet(o.tlsPskFile.c_str(), o.tlsPskIdentity.c_str())) {
        std::fprintf(stderr, "lyrhost: --tls-psk-file %s: cannot use it\n", o.tlsPskFile.c_str());
        return 1;
    }
    if (!LyrInit(0, telnetPort, "lyrhost", o.nodes, 1024)) {
        std::fprintf(stderr, "lyrhost: the platform did not start\n");
        return 1;
    }
    LyrTelAuthor(o.user.c_str(), password.c_str());

    int fail = 0;
    telnetPort = ShellPort(o, telnetPort);
    if (telnetPort == 0) fail = 1;
    if (!o.logFile.empty() && !LyrOpenLogFile(o.logFile.c_str(), kLogFileKB, kLogFiles)) {
        std::fprintf(stderr, "lyrhost: --log-file %s: cannot open log/%s\n", o.logFile.c_str(), o.logFile.c_str());
        fail = 1;
    }
    uint16_t nodePort = 0;
    if (!fail) {
        int fd = LyrCreateTcpNode(o.bindIp, o.port, 1);
        if (fd == -1) {
            std::string why = lyr::tools::ListenError(o.bindIp, o.port, true);
            std::fprintf(stderr, "lyrhost: --port %u: cannot listen on it%s%s\n", o.port, why.empty() ? "" : ": ",
                         why.c_str());
            fail = 1;
        } else {
            nodePort = BoundPort(fd);
        }
    }
    if (!fail && o.agent) {
        SetAgentAllow(o);
        LyrAgentSetPeerFilter(AgentPeerAllowed);
        if (LyrAgentStart(nodePort) == 0) fail = 1;
    }
    if (!fail && o.watch && !lyr::tools::StartNodeWatch(o.nodes, o.hbInterval, o.hbCount)) fail = 1;
    for (size_t i = 0; !fail && i < o.load.size(); ++i) fail = LoadApps(o.load[i]) ? 0 : 1;
    lyr::tools::HostMetrics metrics;
    std::string metricsUrl;
    if (!fail && !o.metrics.empty()) {
        if (!metrics.Start(o.metrics, &err)) {
            std::fprintf(stderr, "lyrhost: --metrics %s: cannot listen: %s\n", o.metrics.c_str(), err.c_str());
            fail = 1;
        } else {
            metricsUrl = "http://" + o.metrics.substr(0, o.metrics.rfind(':')) + ":" + std::to_string(metrics.Port()) +
                         "/metrics";
        }
    }
    if (fail) {
        LyrQuit();
        return 1;
    }
    lyr::tools::PeerLinks links(o.connect, o.hbInterval, o.hbCount);
    links.Start();
    // The password is shown once, and only when this run made it.
    PrintBanner(o, nodePort, telnetPort, password, randomPassword, metricsUrl);
    password.assign(password.size(), '\0');
    return RunUntilSignal(metrics, links);
}
