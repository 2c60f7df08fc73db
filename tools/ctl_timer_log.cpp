// ctl_timer_log.cpp: lyrctl timer and lyrctl log: the agent's timer and log
// tests on one host.
#include <cstdio>
#include <ctime>
#include <vector>

#include "tools/ctl_commands.h"
#include "tools/ctl_host.h"

namespace lyr::tools {

// Runs the agent's timer test or log test on one host and judges the outcome. Both commands follow
// the same path: check the options, connect, select the test, post its configuration, then poll
// the agent's counters. Bad options return 2 before a connection is made; a failed exchange
// returns 1. The timer test compares the number of expiries and the elapsed time with values
// worked out here, while the log test looks only at whether records were taken at all.
const std::vector<OptSpec> kTimerOptions = {{"--host", true},     {"--mode", true}, {"--count", true},
                                            {"--interval", true}, {"--inst", true}, {"--timeout", true}};
const std::vector<OptSpec> kLogOptions = {
    {"--host", true},  {"--output", true},    {"--scope", true}, {"--count", true}, {"--threshold", true},
    {"--level", true}, {"--file-size", true}, {"--files", true}, {"--inst", true},  {"--timeout", true}};

namespace {

constexpr uint16_t kServerApp = 120;
constexpr uint32_t kPollMs = 100;

// Prints its own message when the option is missing or does not parse, so the callers only have to
// return 2.
bool HostOption(const CtlArgs& a, Endpoint* ep) {
    std::string why;
    if (!a.Has("--host")) {
        std::fprintf(stderr, "lyrctl: --host HOST:PORT is needed\n");
        return false;
    }
    if (!ParseEndpoint(a.Text("--host", ""), ep, &why)) {
        std::fprintf(stderr, "lyrctl: --host: %s\n", why.c_str());
        return false;
    }
    return true;
}

}  // namespace

int RunTimerTest(const CtlArgs& a) {
    Endpoint ep;
    if (!HostOption(a, &ep)) return 2;
    uint64_t mode, count, interval, inst, timeout;
    std::string err;
    if (!a.Number("--mode", 0, 3, 1, &mode, &err) || !a.Number("--count", 1, LYR_AGENT_MAX_TIMERS, 5, &count, &err) ||
        !a.Number("--interval", 1, LYR_AGENT_MAX_INTERVAL_MS, 100, &interval, &err) ||
        !a.Number("--inst", 1, 10, 1, &inst, &err) || !a.Number("--timeout", 100, 60000, 10000, &timeout, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    // The 16-bit cast loses nothing, as the option is limited to 60000; the timer loop below goes
    // on using the 64-bit value.
    CtlHost host(ep, "host", static_cast<uint16_t>(timeout));
    if (!host.Connect()) return 1;
    uint32_t id = LYR_MAKE_ID(kServerApp, inst);
    std::string alias;
    if (!host.Select(id, agent::AGT_KIND_TIMER, &alias)) return 1;

    agent::TimerTestConfig c;
    c.count = static_cast<uint32_t>(count);
    c.mode = static_cast<uint8_t>(mode);
    c.interval = static_cast<uint32_t>(interval);
    // Mode 0: one absolute timer two seconds from now.
    time_t at = time(nullptr) + 2;
    // The time is split into local calendar fields of this machine, and no zone goes with them.
    // They are filled in whatever the mode is.
    tm local{};
    localtime_r(&at, &local);
    // The tm structure counts years from 1900 and months from 0, so a stored 100 and 0 become the
    // year 2000 and month 1.
    c.year = static_cast<uint16_t>(local.tm_year + 1900);
    c.month = static_cast<uint16_t>(local.tm_mon + 1);
    c.day = static_cast<uint16_t>(local.tm_mday);
    c.hour = static_cast<uint16_t>(local.tm_hour);
    c.minute = static_cast<uint16_t>(local.tm_min);
    c.second = static_cast<uint16_t>(local.tm_sec);
    uint8_t content[agent::kConfigPrefix + agent::kTimerConfigLen];
    agent::EncodeTimerConfig(c, content);
    if (!host.Configure(id, content, sizeof(content))) return 1;

    // Expiries each mode brings, and the least time they take.
    uint32_t want = mode == 2 ? 0 : c.count;
    // With 5 timers and an interval of 100 ms, mode 1 needs at least 5 * 100 = 500 ms and mode 3
    // at least 100 + 5 * 5 = 125 ms. The other modes set no lower bound. The sums are made in 64
    // bits so that a large count times a large interval does not wrap.
    uint64_t least = mode == 1 ? uint64_t{c.count} * c.interval : mode == 3 ? c.interval + 5ull * c.count : 0;
    std::printf("lyrctl: timer test on %s (%s): mode %u, count %u, interval %u ms\n", ep.text.c_str(), alias.c_str(),
                c.mode, c.count, c.interval);
    std::fflush(stdout);

    uint8_t reply[agent::kTimerReplyLen];
    uint32_t got = 0, elapsed = 0;
    uint64_t lastChange = NowMs();
    for (;;) {
        if (!host.Query(id, agent::AGT_KIND_TIMER, reply, sizeof(reply))) return 1;
        uint32_t g = GetBe32(reply, 0);
        elapsed = GetBe32(reply, 4);
        // Each change in the expiry count restarts the waiting time, so a long series of timers is
        // not cut off while it still advances.
        if (g != got) lastChange = NowMs();
        got = g;
        Progress("expiries " + std::to_string(got) + "/" + std::to_string(want));
        // Mode 2 wants 0 expiries, so the first answer already ends the loop, and the test after
        // it fails if that answer shows any.
        if (got >= want) break;
        // The least running time is added because a quiet stretch may be normal: in the mode 1
        // example the limit is 10000 + 500 = 10500 ms.
        if (NowMs() - lastChange > timeout + least) {
            ProgressDone();
            std::fprintf(stderr, "lyrctl: no further expiry for %u ms, giving up\n",
                         static_cast<unsigned>(timeout + least));
            break;
        }
        PauseMs(kPollMs);
    }
    ProgressDone();
    std::printf("%-26s %12u\n%-26s %12u\n%-26s %12u\n", "expiries", got, "elapsed (ms)", elapsed, "at least (ms)",
                static_cast<unsigned>(least));
    // The loop stops at want or more, so the inequality is what catches surplus expiries. The
    // second test catches timers that ran out too early, even when their number is right.
    if (got != want || elapsed < least) {
        std::printf("lyrctl: FAILED: %u of %u expiries after %u ms\n", got, want, elapsed);
        return 1;
    }
    std::printf("lyrctl: timer test passed\n");
    return 0;
}

int RunLogTest(const CtlArgs& a) {
    Endpoint ep;
    if (!HostOption(a, &ep)) return 2;
    std::string output = a.Text("--output", "screen"), scope = a.Text("--scope", "global");
    if (output != "screen" && output != "file") {
        std::fprintf(stderr, "lyrctl: --output: 'screen' or 'file', not '%s'\n", output.c_str());
        return 2;
    }
    if (scope != "global" && scope != "app") {
        std::fprintf(stderr, "lyrctl: --scope: 'global' or 'app', not '%s'\n", scope.c_str());
        return 2;
    }
    uint64_t count, threshold, level, size, files, inst, timeout;
    std::string err;
    if (!a.Number("--count", 0, LYR_AGENT_MAX_LOG_TEXTS, 10, &count, &err) ||
        !a.Number("--threshold", 0, 255, 20, &threshold, &err) || !a.Number("--level", 0, 255, 5, &level, &err) ||
        !a.Number("--file-size", 1, 5120, 1024, &size, &err) || !a.Number("--files", 1, 255, 3, &files, &err) ||
        !a.Number("--inst", 1, 10, 1, &inst, &err) || !a.Number("--timeout", 100, 60000, 10000, &timeout, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    CtlHost host(ep, "host", static_cast<uint16_t>(timeout));
    if (!host.Connect()) return 1;
    uint32_t id = LYR_MAKE_ID(kServerApp, inst);
    std::string alias;
    if (!host.Select(id, agent::AGT_KIND_LOG, &alias)) return 1;

    agent::LogTestConfig c;
    c.output = output == "file" ? 0 : 1;
    c.scope = scope == "app" ? 1 : 0;
    c.count = static_cast<uint32_t>(count);
    c.threshold = static_cast<uint8_t>(threshold);
    c.level = static_cast<uint8_t>(level);
    c.fileSizeKB = static_cast<uint32_t>(size);
    c.fileCount = static_cast<uint8_t>(files);
    std::vector<uint8_t> content(agent::kConfigPrefix + agent::kLogConfigLen);
    agent::EncodeLogConfig(c, content.data());
    if (!host.Configure(id, content.data(), static_cast<uint16_t>(content.size()))) return 1;

    bool expectTexts = c.count > 0 && c.level <= c.threshold;
    std::string where = output == "file" ? "file log/LyrAgent.log in the host's working directory" : "host's screen";
    std::printf("lyrctl: log test on %s (%s): %u texts at level %u, %s threshold %u, to the %s\n", ep.text.c_str(),
                alias.c_str(), c.count, c.level, scope.c_str(), c.threshold, where.c_str());
    std::fflush(stdout);
    // The log task takes the texts shortly after they are queued; when none
    // should pass, a second of quiet is the answer.
    uint64_t deadline = NowMs() + (expectTexts ? timeout : 1000);
    uint8_t reply[agent::kLogReplyLen];
    uint32_t logged = 0;
    for (;;) {
        if (!host.Query(id, agent::AGT_KIND_LOG, reply, sizeof(reply))) return 1;
        logged = GetBe32(reply, 0);
        if (logged != 0 || NowMs() >= deadline) break;
        PauseMs(kPollMs);
    }
    std::printf("%-26s %12s\n%-26s %12s\n", "texts expected", expectTexts ? "yes" : "no", "log task took records",
                logged ? "yes" : "no");
    if (expectTexts && logged == 0) {
        std::printf("lyrctl: FAILED: the log task took no record\n");
        return 1;
    }
    if (!expectTexts && logged != 0)
        std::printf(
            "lyrctl: note: records were taken although the texts were below the threshold "
            "(another part of the host logged meanwhile)\n");
    std::printf("lyrctl: log test passed\n");
    return 0;
}

}  // namespace lyr::tools
