/*
 * Feeds byte sequences to TelnetFilter and checks both the data that comes out and the texts
 * printed on standard output. The table test gives each row a fresh filter, so no state carries
 * over between rows. The other test checks that Reset forgets an open subnegotiation as well as a
 * lone IAC.
 */
#include "shell/telnet_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lyr {
namespace {

struct FilterCase {
    const char* name;
    std::vector<int> input;
    std::string data;     // the bytes that come out as data
    std::string stdout_;  // what the filter prints
};

TEST(TelnetFilter, RemovesCommandsAndReportsMalformedOnes) {
    std::vector<int> longSub = {255, 250};
    // All hundred 's' bytes are swallowed and the last of them ends the subnegotiation, so the 'a'
    // after them is data although no 255 240 came.
    for (int i = 0; i < 100; ++i) longSub.push_back('s');
    longSub.push_back('a');
    const FilterCase cases[] = {
        {"plain data", {'a', 'b', 13}, "ab\r", ""},
        {"option requests consumed", {255, 251, 1, 'x', 255, 253, 34, 255, 252, 3, 255, 254, 33, 'y'}, "xy", ""},
        {"one-byte commands", {255, 241, 'a', 255, 249, 'b'}, "ab", ""},
        {"subnegotiation consumed", {255, 250, 24, 1, 'q', 255, 240, 'z'}, "z", ""},
        {"stray sub end", {255, 240, 'k'}, "k", " illegal sub end.\n"},
        {"IAC IAC", {255, 255, 'k'}, "k", "illegal command.\n"},
        {"command byte below 240", {255, 7, 'k'}, "k", "illegal command.\n"},
        {"negotiation inside a subnegotiation", {255, 250, 255, 251, 1, 'k'}, "k", " illegal negotiation.\n"},
        {"sub inside sub", {255, 250, 255, 250, 255, 240, 'k'}, "k", " illegal sub negotiation.\n"},
        {"command while an option is expected", {255, 251, 255, 241, 'k'}, "k", "illegal command.\n"},
        {"subnegotiation ends after 100 bytes", longSub, "a", ""},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetFilter f;
        std::string data;
        testing::internal::CaptureStdout();
        for (int b : c.input) {
            uint8_t out = f.Feed(static_cast<uint8_t>(b));
            if (out != 0) data += static_cast<char>(out);
        }
        // Ends this row's capture; googletest allows only one at a time, so it must happen before
        // the next row starts its own.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdout_);
        EXPECT_EQ(data, c.data);
    }
}

TEST(TelnetFilter, ResetLeavesAHalfCommand) {
    TelnetFilter f;
    f.Feed(255);
    f.Feed(250);
    f.Feed('s');
    f.Reset();
    EXPECT_EQ(f.Feed('a'), 'a');
    f.Feed(255);
    f.Reset();
    EXPECT_EQ(f.Feed(255), 0);  // a fresh IAC, not IAC IAC
    // Swallowed as the command after the fresh IAC. Without the second Reset, 255 255 would have
    // been a complete command and 241 would come out as data.
    EXPECT_EQ(f.Feed(241), 0);
    EXPECT_EQ(f.Feed('b'), 'b');
}

}  // namespace
}  // namespace lyr
