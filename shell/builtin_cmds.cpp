// lyrhelp and lyrver; the show commands over applications live with the
// application table, LyrDispatchShow with the dispatch pool.
#include "core/version.h"
#include "lyr.h"

namespace lyr {
namespace {

// One command's help. Unused places in lines are null, and lyrhelp skips them.
struct HelpEntry {
    const char* name;
    const char* lines[2];
};

// Printed in table order. The texts carry their own line breaks because lyrhelp adds none, so a
// new entry needs them too; a third description line would need a larger lines array.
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
    {"\nLyrSetLogLevel:\n", {"Function: set loglevel for App\n", nullptr}},
};

}  // namespace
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
