// lyrhelp and lyrver; the show commands over applications live with the
// application table, LyrDispatchShow with the dispatch pool.
#include "shell/builtin_cmds.h"

#include <cstring>

#include "core/version.h"
#include "lyr.h"

namespace lyr {
namespace {

// One command's help. Unused places in lines are null, and lyrhelp skips them.
struct HelpEntry {
    const char* name;
    const char* lines[2];
};

// The classic entries first, then every other command of the platform with
// its parameters.
constexpr HelpEntry kHelp[] = {
    {"\nLyrNodeShow:\n", {"Function: show information about all extern nodes\n", nullptr}},
    {"\nLyrAppShow:\n", {"Function: show information about all apps on this node\n", nullptr}},
    {"\nLyrInstShow:\n",
     {"Parameter: uAppId -- the app number to show\n",
      "Function: show information about all instances in specified app\n"}},
    {"\nLyrInstShowAll:\n", {"Function: show information about all instances on this node\n", nullptr}},
    {"\nLyrTrcAllOn:\n", {"Function: enable all trace flags of all apps on this node\n", nullptr}},
    {"\nLyrTrcAllOff:\n", {"Function: disable all trace flags of all apps on this node\n", nullptr}},
    {"\nLyrSendTrcOn:\n", {"Function: enable trace for all outgoing messages of this node\n", nullptr}},
    {"\nLyrSendTrcOff:\n", {"Function: disable trace for all outgoing messages of this node\n", nullptr}},
    {"\nLyrRcvTrcOn:\n", {"Function: enable trace for all incoming messages of this node\n", nullptr}},
    {"\nLyrRcvTrcOff:\n", {"Function: disable trace for all incoming messages of this node\n", nullptr}},
    {"\nLyrSetLogLevel:\n",
     {"Parameter: uAppId fileLevel scrnLevel -- app 0 sets the global thresholds (decimal numbers)\n",
      "Function: set loglevel for App\n"}},
    {"\nLyrSetTrcFlag:\n",
     {"Parameter: uAppId fileFlags scrnFlags -- 1 state, 2 messages, 4 timers (decimal)\n",
      "Function: set trace flags for App\n"}},
    {"\nLyrInstDump:\n",
     {"Parameter: uAppId instNo param -- instance 0 all, 65535 the busy ones, 65532 the daemon\n",
      "Function: call the dump hooks of instances\n"}},
    {"\nLyrDispatchShow:\n", {"Function: show the dispatch pool of outgoing messages\n", nullptr}},
    {"\nLyrMemShow:\n", {"Function: show the memory pools\n", nullptr}},
    {"\nLyrTimerShow:\n", {"Function: show the timer statistics\n", nullptr}},
    {"\nLyrLogShow:\n", {"Function: show the state of the log system\n", nullptr}},
    {"\nLyrNodeConnTest:\n",
     {"Parameter: nodeId -- the node to ping, above the node count every node\n",
      "Function: ping the node manager of a node and print its answer\n"}},
    {"\nLyrStopScrnLog:\n", {"Function: stop the screen log (also ^S)\n", nullptr}},
    {"\nLyrResumeScrnLog:\n", {"Function: resume the screen log (also ^R)\n", nullptr}},
    {"\nLyrCat:\n", {"Parameter: \"path\" -- a text file, in double quotes\n", "Function: print a text file\n"}},
    {"\nlyrver:\n", {"Function: show the version and the compile time\n", nullptr}},
    {"\nlyrhelp, help, ?:\n", {"Function: show this text\n", nullptr}},
    {"\nbye:\n", {"Function: log out and close the connection\n", nullptr}},
};

// Commands that return nothing: the shell shows no value after them.
constexpr const char* kReturnNothing[] = {
    "LyrNodeShow",
    "LyrAppShow",
    "LyrInstShow",
    "LyrInstShowAll",
    "LyrTrcAllOn",
    "LyrTrcAllOff",
    "LyrSendTrcOn",
    "LyrSendTrcOff",
    "LyrRcvTrcOn",
    "LyrRcvTrcOff",
    "LyrSetLogLevel",
    "LyrSetFileLogLevel",
    "LyrSetScrnLogLevel",
    "LyrSetTrcFlag",
    "LyrSetFileTrcFlag",
    "LyrSetScrnTrcFlag",
    "LyrInstDump",
    "LyrDispatchShow",
    "LyrMemShow",
    "LyrLogShow",
    "LyrNodeConnTest",
    "LyrStopScrnLog",
    "LyrResumeScrnLog",
    "LyrCat",
    "lyrver",
    "lyrhelp",
    "LyrCpuShow",
    "LyrEventDescShow",
    "TimerShowAll",
    "LyrEnableNodeCheck",
    "LyrDisableNodeCheck",
    "LyrTelAuthor",
    "LyrCmdFuncEnable",
};

}  // namespace

bool BuiltinReturnsNothing(const char* name) {
    for (const char* n : kReturnNothing)
        if (std::strcmp(n, name) == 0) return true;
    return false;
}

}  // namespace lyr

extern "C" {

LYR_API void lyrhelp(void) {
    // This text ends without a line break, so that the compile time follows on the same line.
    LyrPrintf(1, 0, "Lyr Version: %s. ", lyr::VersionText());
    LyrPrintf(1, 0, "Compile Time: %s  %s\n", lyr::BuildTime(), lyr::BuildDate());
    for (const lyr::HelpEntry& e : lyr::kHelp) {
        // Goes through "%s" so that a percent sign in a table text would be printed and not read
        // as a conversion.
        LyrPrintf(1, 0, "%s", e.name);
        for (const char* line : e.lines)
            if (line != nullptr) LyrPrintf(1, 0, "%s", line);
    }
}

// Prints the build date before the time, while lyrhelp prints the time first, so the two outputs
// cannot be parsed alike.
LYR_API void lyrver(void) {
    LyrPrintf(1, 0, "Lyr version: %s  compile time: %s %s\n", lyr::VersionText(), lyr::BuildDate(), lyr::BuildTime());
}

}  // extern "C"
