// lyrctl: the test controller. Connects to hosts as nodes and drives their
// self-test agents, or pings their node managers.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lyr.h"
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

const char kUsage[] =
    "usage: lyrctl COMMAND [options]\n"
    "Drives the self-test agent of hosts started with lyrhost --agent.\n"
    "\n"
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
    "  lyrctl timer --host HOST:PORT [--mode 0-3] [--count N] [--interval MS] [--inst N]\n"
    "      timer test: 0 one absolute timer (2 s from now) re-armed, 1 one timer\n"
    "      re-armed until N expiries, 2 N timers set and killed, 3 N timers at once\n"
    "  lyrctl log --host HOST:PORT [--output screen|file] [--scope global|app]\n"
    "             [--count N] [--threshold T] [--level L] [--file-size KB] [--files N]\n"
    "      log test: sets the threshold and logs N texts at the level\n"
    "  lyrctl ping HOST:PORT... [--count N] [--interval MS] [--timeout MS]\n"
    "      the node manager's ping and answer, with each round trip (hosts in turn)\n"
    "  lyrctl nodes HOST:PORT... [--timeout MS]\n"
    "      the node listing of hosts started with lyrhost --watch, with the\n"
    "      disconnect messages their watchers were given\n"
    "\n"
    "--timeout (default 10000 ms, ping 2000) bounds every wait for an answer and,\n"
    "for tests, the time without progress. Exit: 0 passed, 1 failed or a host\n"
    "could not be reached, 2 a bad option.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace lyr::tools;
    // The count is tested first, so argv[1] is not read when there is no command.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        // Help that was asked for goes to stdout with code 0; a missing command is an error, so
        // the same text goes to stderr with code 2.
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string cmd = argv[1];
    const std::vector<OptSpec>* spec = nullptr;
    // Each branch below sets both the table and the function, and the last one returns, so neither
    // is null when used.
    int (*run)(const CtlArgs&) = nullptr;
    if (cmd == "msg") {
        spec = &kMsgOptions;
        run = RunMsgTest;
    } else if (cmd == "timer") {
        spec = &kTimerOptions;
        run = RunTimerTest;
    } else if (cmd == "log") {
        spec = &kLogOptions;
        run = RunLogTest;
    } else if (cmd == "ping") {
        spec = &kPingOptions;
        run = RunPing;
    } else if (cmd == "nodes") {
        spec = &kNodesOptions;
        run = RunNodes;
    } else {
        std::fprintf(stderr, "lyrctl: %s: unknown command (see lyrctl --help)\n", cmd.c_str());
        return 2;
    }
    CtlArgs args;
    std::string err;
    if (!args.Parse(argc, argv, 2, *spec, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    // Only ping and nodes take their hosts as operands; the others name them by options, so a
    // stray word is refused before the platform starts.
    if (cmd != "ping" && cmd != "nodes" && !args.operands().empty()) {
        std::fprintf(stderr, "lyrctl: %s: unexpected operand '%s'\n", cmd.c_str(), args.operands()[0].c_str());
        return 2;
    }
    if (!LyrInit(0, 0, "lyrctl", 16, 1024)) {
        std::fprintf(stderr, "lyrctl: the platform did not start\n");
        return 1;
    }
    int rc = run(args);
    // Pushes out the results before the shutdown, so they are visible even if that takes long.
    std::fflush(stdout);
    LyrQuit();
    return rc;
}
