// lyrctl: the test controller. Connects to hosts as nodes and drives their
// self-test agents, or pings their node managers.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lyr.h"
#include "tools/cli_args.h"
#include "tools/ctl_commands.h"

namespace lyr::tools {

// Runs one test command against remote hosts and gives its result as the exit code. main picks an
// option table and a run function by command name, parses the rest of the line with that table,
// starts the platform, runs the command and quits the platform again. The clock, pause and
// progress helpers above main are for the commands; the progress pair shares two globals without a
// lock, so it belongs on one thread.
uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void PauseMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {

// Set while a progress line stands on the terminal without a line end; ProgressDone clears it.
bool g_progressShown = false;
// Time of the last progress line written to a stderr that is not a terminal, in NowMs units.
uint64_t g_lastProgress = 0;

}  // namespace

// Shows progress on stderr, which keeps stdout for results. On a terminal each call rewrites the
// same line; elsewhere, such as in a log, it writes whole lines and drops those that come too
// soon.
void Progress(const std::string& line) {
    if (isatty(STDERR_FILENO)) {
        // The carriage return goes back to the line start, and padding to 70 columns wipes what a
        // longer previous text left there.
        std::fprintf(stderr, "\r%-70s", line.c_str());
        g_progressShown = true;
        return;
    }
    uint64_t now = NowMs();
    // At most one line a second: after one at 5000 ms, a call at 5900 is dropped and one at 6000
    // is printed.
    if (now - g_lastProgress < 1000) return;
    g_lastProgress = now;
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Ends the open terminal line so that later output starts on a fresh one. Without an open line it
// prints nothing, so it can be called after any run.
void ProgressDone() {
    if (g_progressShown) std::fprintf(stderr, "\n");
    g_progressShown = false;
}

}  // namespace lyr::tools

namespace {

const char kUsageHead[] =
    "usage: lyrctl COMMAND [options]\n"
    "Drives the self-test agent of hosts started with lyrhost --agent.\n"
    "\n";

const char kMsgUsage[] =
    "  lyrctl msg --sender HOST:PORT --receiver HOST:PORT [--method 0-7] [--bursts N]\n"
    "             [--per-burst N] [--interval MS] [--min-len N] [--max-len N] [--check]\n"
    "             [--sender-inst 1-10] [--receiver-inst 1-10] [--timeout MS]\n"
    "      message test: the sender's agent (cltInstN) connects to the receiver's\n"
    "      (svrInstN) and sends bursts that the receiver echoes; prints both sides'\n"
    "      counters; fails on any loss, time-out or wrong length or content\n"
    "      (--check compares lengths and contents). Methods: 0 LyrPost, 1 by alias,\n"
    "      2 LyrSend, 3 by alias, 4 post, 5 by alias, 6 send, 7 by alias.\n"
    "      Defaults: 10 bursts of 50, 100 ms apart, lengths 64-1024. An agent\n"
    "      application holds 100 waiting messages and drops posts beyond them, so\n"
    "      bursts near 100 posted messages or more show losses by design.\n"
    "      The sender's lyrhost must admit the receiver (--agent-allow).\n";
const char kTimerUsage[] =
    "  lyrctl timer --host HOST:PORT [--mode 0-3] [--count N] [--interval MS] [--inst N]\n"
    "               [--timeout MS]\n"
    "      timer test: 0 one absolute timer (2 s from now) re-armed, 1 one timer\n"
    "      re-armed until N expiries, 2 N timers set and killed, 3 N timers at once\n";
const char kLogUsage[] =
    "  lyrctl log --host HOST:PORT [--output screen|file] [--scope global|app]\n"
    "             [--count N] [--threshold T] [--level L] [--file-size KB] [--files N]\n"
    "             [--inst N] [--timeout MS]\n"
    "      log test: sets the threshold and logs N texts at the level, to the\n"
    "      host's screen or to log/LyrAgent.log in the host's working directory\n";
const char kPingUsage[] =
    "  lyrctl ping HOST:PORT... [--count N] [--interval MS] [--timeout MS]\n"
    "      the node manager's ping and answer, with each round trip (hosts in turn)\n";
const char kNodesUsage[] =
    "  lyrctl nodes HOST:PORT... [--timeout MS]\n"
    "      the node listing of hosts started with lyrhost --watch, with the\n"
    "      disconnect messages their watchers were given\n";

const char kUsageTail[] =
    "\n"
    "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options;\n"
    "lyrctl COMMAND --help shows one command, lyrctl --version the version.\n"
    "Every command takes the secure node link options of lyrhost: --tls-ca FILE\n"
    "--tls-cert FILE --tls-key FILE, or --tls-psk-file FILE --tls-psk-identity ID;\n"
    "hosts with secure links are reached only with them.\n"
    "--timeout (default 10000 ms, ping and nodes 2000) bounds every wait for an\n"
    "answer and, for tests, the time without progress. Exit: 0 passed, 1 failed or\n"
    "a host could not be reached, 2 a bad option.\n";

struct Command {
    const char* name;
    const char* usage;
    const std::vector<lyr::tools::OptSpec>* spec;
    int (*run)(const lyr::tools::CtlArgs&);
    bool operands;
};

const Command kCommands[] = {
    {"msg", kMsgUsage, &lyr::tools::kMsgOptions, lyr::tools::RunMsgTest, false},
    {"timer", kTimerUsage, &lyr::tools::kTimerOptions, lyr::tools::RunTimerTest, false},
    {"log", kLogUsage, &lyr::tools::kLogOptions, lyr::tools::RunLogTest, false},
    {"ping", kPingUsage, &lyr::tools::kPingOptions, lyr::tools::RunPing, true},
    {"nodes", kNodesUsage, &lyr::tools::kNodesOptions, lyr::tools::RunNodes, true},
};

const std::vector<lyr::tools::OptSpec> kTlsOptions = {{"--tls-ca", true},
                                                      {"--tls-cert", true},
                                                      {"--tls-key", true},
                                                      {"--tls-psk-file", true},
                                                      {"--tls-psk-identity", true}};

// Makes the node links secure as the --tls-* options say: 0, or the exit
// code after a line.
int ApplyTls(const lyr::tools::CtlArgs& a) {
    const std::string ca = a.Text("--tls-ca", ""), cert = a.Text("--tls-cert", ""), key = a.Text("--tls-key", "");
    const std::string psk = a.Text("--tls-psk-file", ""), id = a.Text("--tls-psk-identity", "");
    const bool byCert = !ca.empty() || !cert.empty() || !key.empty();
    const bool byPsk = !psk.empty() || !id.empty();
    if ((byCert && byPsk) || (byCert && (ca.empty() || cert.empty() || key.empty())) ||
        (byPsk && (psk.empty() || id.empty()))) {
        std::fprintf(stderr,
                     "lyrctl: --tls-*: give --tls-ca, --tls-cert and --tls-key, or --tls-psk-file and "
                     "--tls-psk-identity\n");
        return 2;
    }
    if (byCert && !LyrNodeTlsCertSet(ca.c_str(), cert.c_str(), key.c_str())) return 1;
    if (byPsk && !LyrNodeTlsPskSet(psk.c_str(), id.c_str())) return 1;
    return 0;
}

void PrintUsage(FILE* to) {
    std::fputs(kUsageHead, to);
    for (const Command& c : kCommands) std::fputs(c.usage, to);
    std::fputs(kUsageTail, to);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lyr::tools;
    HideQuitLines();
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        PrintUsage(stdout);
        return 0;
    }
    if (cmd == "--version" || cmd == "-V") {
        std::printf("lyrctl (lyr) %s\n", kToolsVersion);
        return 0;
    }
    const Command* command = nullptr;
    for (const Command& c : kCommands)
        if (cmd == c.name) command = &c;
    if (command == nullptr) {
        std::fprintf(stderr, "lyrctl: %s: unknown command (see lyrctl --help)\n", cmd.c_str());
        return 2;
    }
    CtlArgs args;
    std::string err;
    std::vector<OptSpec> spec = *command->spec;
    spec.insert(spec.end(), kTlsOptions.begin(), kTlsOptions.end());
    if (!args.Parse(argc, argv, 2, spec, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    if (args.help()) {
        std::printf("usage:\n%s", command->usage);
        return 0;
    }
    if (!command->operands && !args.operands().empty()) {
        std::fprintf(stderr, "lyrctl: %s: unexpected operand '%s'\n", cmd.c_str(), args.operands()[0].c_str());
        return 2;
    }
    if (int rc = ApplyTls(args); rc != 0) return rc;
    if (!LyrInit(0, 0, "lyrctl", 16, 1024)) {
        std::fprintf(stderr, "lyrctl: the platform did not start\n");
        return 1;
    }
    int rc = command->run(args);
    LyrQuit();
    return rc;
}
