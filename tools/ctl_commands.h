// ctl_commands.h: lyrctl's commands. Each takes its parsed command line,
// runs with the platform started, prints its results and returns the exit
// code: 0 passed, 1 failed or a host could not be reached, 2 a bad option.
#ifndef LYR_TOOLS_CTL_COMMANDS_H
#define LYR_TOOLS_CTL_COMMANDS_H

#include <string>
#include <vector>

#include "tools/ctl_args.h"

namespace lyr::tools {

extern const std::vector<OptSpec> kMsgOptions;
extern const std::vector<OptSpec> kTimerOptions;
extern const std::vector<OptSpec> kLogOptions;
extern const std::vector<OptSpec> kPingOptions;
extern const std::vector<OptSpec> kNodesOptions;

int RunMsgTest(const CtlArgs& args);
int RunTimerTest(const CtlArgs& args);
int RunLogTest(const CtlArgs& args);
int RunPing(const CtlArgs& args);
int RunNodes(const CtlArgs& args);

// Milliseconds of the monotonic clock.
uint64_t NowMs();
// Sleeps `ms` milliseconds (the controller's pacing between polls).
void PauseMs(uint32_t ms);
// Prints a progress line: rewritten in place on a terminal, else one line
// each time.
void Progress(const std::string& line);
void ProgressDone();

}  // namespace lyr::tools

#endif  // LYR_TOOLS_CTL_COMMANDS_H
