// agent_log_test.cpp: the log test. Sets a threshold, logs a number of texts
// at a level and lets the controller see whether the log task took any.
#include "agent/agent_inst.h"

namespace lyr::agent {

namespace {

constexpr char kLogFileName[] = "LyrAgent.log";
constexpr char kHello[] = "Hello, world\n";

}  // namespace

void AgentInst::LogConfig(CMessage* msg) {
    uint16_t app = GetAppID();
    // A content that cannot hold the block changes nothing, thresholds
    // included, and says so while the thresholds still let the text pass.
    LogTestConfig taken = logCfg_;
    if (ParseLogConfig(msg->content, msg->length, &taken) == ParseResult::kRefused) {
        LyrLog(1, "LyrAgent: app%d inst%d: log-test configuration of %d bytes refused.\n", app, GetInsID(),
               msg->length);
        return;
    }
    logCfg_ = taken;
    LyrSetLogLevel(0, 0, 0);
    LyrSetTrcFlag(0, 0, 0);
    LyrSetLogLevel(app, 0, 0);
    LyrSetTrcFlag(app, 0, 0);

    const LogTestConfig& c = logCfg_;
    uint16_t target = 0;
    if (c.scope == 1) {
        target = app;
    } else if (c.scope != 0) {
        return;
    }
    if (c.output == 0) {
        LyrSetFileLogLevel(target, c.threshold);
        LyrOpenLogFile(kLogFileName, c.fileSizeKB, c.fileCount);
    } else {
        LyrSetScrnLogLevel(target, c.threshold);
    }
    logFileStart_ = LyrFileLogNum();
    logScrnStart_ = LyrScrnLogNum();
    for (uint32_t i = 0; i < c.count; ++i) {
        if (c.scope == 0) {
            LyrLog(c.level, kHello);
        } else {
            log(c.level, kHello);
        }
    }
}

}  // namespace lyr::agent
