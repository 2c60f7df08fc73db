// The texts of the built-in commands and the shell's helpers, on the screen.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lyr.h"
#include "shell/line_editor.h"
#include "shell/shell_state.h"
#include "testing/test_support.h"

namespace lyr {
namespace {

// Each dump hook prints a line of its own, so a test can read off the screen which hook ran and
// with which parameter.
class DumpInst : public CInstance {
public:
    void InstanceEntry(CMessage* const) override {}
    void InstanceDump(LyrU32 param) override { LyrPrintf(1, 0, "dump %d:%u\n", GetInsID(), param); }
    void DaemonInstanceDump(LyrU32 param) override { LyrPrintf(1, 0, "daemon dump %u\n", param); }
    // The length goes through uint8_t, so 255 characters is the longest alias whose length
    // survives the cast; 256 would become 0. A null alias leaves the instance without one.
    void Busy(const char* alias) {
        NextState(1);
        if (alias != nullptr) SetAlias(alias, static_cast<uint8_t>(std::strlen(alias)));
    }
};

using DumpApp = CAppTemplate<DumpInst, 3, 255>;

class ShellTexts : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LyrInit(0, 0, nullptr, 4, 16), 1);
        screen.Take();  // the start-up texts
    }
    void TearDown() override { LyrQuit(); }
    // Built before SetUp and destroyed after TearDown, so the sink is in place during both LyrInit
    // and LyrQuit.
    test::ScreenCapture screen;
};

TEST_F(ShellTexts, VersionTextsAgree) {
    lyrver();
    lyrhelp();
    std::string text = screen.Take();
    std::string date = __DATE__, time = __TIME__;
    (void)time;
    EXPECT_NE(text.find("Lyr version: lyr 1.0  compile time: "), std::string::npos) << text;
    EXPECT_NE(text.find("Lyr Version: lyr 1.0. Compile Time: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nLyrSetLogLevel:\nParameter: uAppId fileLevel scrnLevel"), std::string::npos);
    EXPECT_NE(text.find("\nFunction: set loglevel for App\n"), std::string::npos);
    EXPECT_NE(text.find("\nLyrInstShow:\nParameter: uAppId -- the app number to show\nFunction: show "
                        "information about all instances in specified app\n"),
              std::string::npos);
    // lyrver: date then time; lyrhelp: time then date.
    size_t v = text.find("compile time: ") + 14;
    size_t h = text.find("Compile Time: ") + 14;
    EXPECT_EQ(text.substr(v, 11), text.substr(h + 10, 11)) << text;
}

TEST_F(ShellTexts, InstanceListingsAndDumps) {
    // Static, so the app object still exists when TearDown calls LyrQuit after the body has
    // returned.
    static DumpApp app;
    ASSERT_EQ(app.CreateApp("dumpapp", 40, 100, 16, 0), 0);
    std::string longAlias(255, 'k');
    // instances[1] is the instance numbered 2. Instance 1 is left untouched, so the listing below
    // must not mention it.
    app.instances[1].Busy(longAlias.c_str());
    app.instances[2].Busy(nullptr);
    LyrInstShow(0);
    LyrInstShow(513);
    EXPECT_EQ(screen.Take(), "");
    LyrInstShow(41);
    EXPECT_EQ(screen.Take(), "this application is not exist!\n");
    LyrInstShow(40);
    std::string text = screen.Take();
    EXPECT_NE(text.find("application: dumpapp\nInstance num in this application is : 3\n"), std::string::npos);
    EXPECT_NE(text.find("App is: 40, instance: 2, alias: " + longAlias + ", instance state: 1\n"), std::string::npos);
    EXPECT_NE(text.find("App is: 40, instance: 3, instance state: 1\n"), std::string::npos);
    EXPECT_EQ(text.find("instance: 1,"), std::string::npos);
    // The second argument picks the target: 0 reaches all three instances, 0xFFFF only the two
    // that Busy moved to state 1, and 0xFFFC the daemon hook.
    LyrInstDump(40, 0, 5);
    EXPECT_EQ(screen.Take(), "dump 1:5\ndump 2:5\ndump 3:5\n");
    LyrInstDump(40, 0xFFFF, 6);
    EXPECT_EQ(screen.Take(), "dump 2:6\ndump 3:6\n");
    LyrInstDump(40, 0xFFFC, 7);
    EXPECT_EQ(screen.Take(), "daemon dump 7\n");
    LyrAppShow();
    text = screen.Take();
    EXPECT_NE(text.find("app 40 : \"dumpapp\"\n\tmaxWaiting = 16\n"), std::string::npos) << text;
    LyrInstShowAll();
    EXPECT_NE(screen.Take().find("the app id is :  40\napplication: dumpapp\n"), std::string::npos);
}

TEST_F(ShellTexts, EventDescriptionLines) {
    LyrEventDescShow(65535);
    LyrEventDescShow(7100);
    LyrEventDescShow(LYR_QUIT);
    EXPECT_EQ(screen.Take(), "Event 65535 not exist\nEvent 7100: (null)\nEvent  288: LYR_QUIT\n");
}

TEST_F(ShellTexts, CatPrintsALongLineInPieces) {
    test::ScopedTempDir dir;
    std::string line(200, 'c');
    FILE* f = std::fopen("cat.txt", "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%s\nend\n", line.c_str());
    std::fclose(f);
    screen.TakePieces();
    LyrCat("cat.txt");
    LyrCat("missing.txt");
    // TakePieces does not wait, so this makes sure the last text has arrived, without consuming
    // anything.
    ASSERT_TRUE(screen.WaitFor("missing.txt failed"));
    auto pieces = screen.TakePieces();
    // The long line and its newline are 201 characters; at 79 to a piece that gives 79, 79 and 43,
    // and the short line and the failure text bring the count to five.
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0] + pieces[1] + pieces[2], line + "\n");
    EXPECT_EQ(pieces[0].size(), 79u);
    EXPECT_EQ(pieces[3], "end\n");
    EXPECT_EQ(pieces[4], "Lyr: open file missing.txt failed.\n");
}

void Type(LineEditor& e, const std::string& bytes) {
    for (char c : bytes) e.Feed(static_cast<uint8_t>(c));
}

TEST_F(ShellTexts, LineEditingEchoesAndRunsLines) {
    ASSERT_EQ(LyrSetPrompt("t"), 1);
    LineEditor e;
    SetPrompt(PROMPT_COMMAND);
    Type(e, "abc\bd\r");
    // A backspace is echoed as back, blank, back, which wipes the 'c' on the client's screen; the
    // line that runs is "abd".
    EXPECT_EQ(screen.Take(), "abc\b \bd\r\nfunction 'abd' doesn't exist!\nt->");
    // Telnet commands and NULs never reach the line.
    Type(e, std::string("a\xff\xfb\x01\0b\r", 7));
    EXPECT_EQ(screen.Take(), "ab\r\nfunction 'ab' doesn't exist!\nt->");
    // The 101st character is echoed, then the 100 stored run, cut to 99.
    Type(e, std::string(100, 'x') + "y");
    std::string text = screen.Take();
    EXPECT_EQ(text, std::string(100, 'x') + "y\nfunction '" + std::string(99, 'x') + "' doesn't exist!\nt->");
    EXPECT_EQ(e.LineLength(), 0u);
    // At "Password:" nothing typed is echoed but the return.
    SetPrompt(PROMPT_PASSWORD);
    Type(e, "se\bcret\r");
    EXPECT_EQ(screen.Take(), "\r\nUsername:");  // a failed password
    SetPrompt(PROMPT_NONE);
    // The prompt text is a process-wide buffer, so it is emptied rather than left as "t" for later
    // tests.
    LyrSetPrompt("");
}

TEST_F(ShellTexts, TerminalKeysDeleteAndLineFeed) {
    ASSERT_EQ(LyrSetPrompt("t"), 1);
    LineEditor e;
    SetPrompt(PROMPT_COMMAND);
    // DEL erases as backspace does; a lone LF ends the line.
    Type(e, "abX\x7f\n");
    std::string text = screen.Take();
    EXPECT_EQ(text, "abX\b \b\r\nfunction 'ab' doesn't exist!\nt->");
    // CR LF, CR NUL and LF each end one line: three lines, three prompts.
    Type(e, std::string("a\r\nb\r\0c\n", 9));
    text = screen.Take();
    EXPECT_EQ(text,
              "a\r\nfunction 'a' doesn't exist!\nt->b\r\nfunction 'b' doesn't exist!\nt->"
              "c\r\nfunction 'c' doesn't exist!\nt->");
    SetPrompt(PROMPT_NONE);
    LyrSetPrompt("");
}

TEST_F(ShellTexts, HelpWordsListEveryCommand) {
    ASSERT_EQ(LyrSetPrompt("t"), 1);
    LineEditor e;
    SetPrompt(PROMPT_COMMAND);
    for (const char* line : {"help\r", " ? \r", "lyrhelp\r"}) {
        Type(e, line);
        std::string text = screen.Take();
        EXPECT_NE(text.find("Lyr Version: "), std::string::npos) << line;
        // Every command of the platform, with its parameters.
        for (const char* name : {"LyrMemShow", "LyrTimerShow", "LyrLogShow", "LyrNodeConnTest", "lyrver", "bye",
                                 "LyrNodeShow", "LyrDispatchShow", "LyrInstDump"})
            EXPECT_NE(text.find(std::string("\n") + name + ":\n"), std::string::npos) << name;
        EXPECT_NE(text.find("\nLyrSetLogLevel:\nParameter: uAppId fileLevel scrnLevel"), std::string::npos);
        EXPECT_NE(text.find("\nLyrNodeConnTest:\nParameter: nodeId"), std::string::npos);
        EXPECT_EQ(text.find("value="), std::string::npos) << text;
        EXPECT_EQ(text.find("doesn't exist"), std::string::npos) << text;
    }
    SetPrompt(PROMPT_NONE);
    LyrSetPrompt("");
}

TEST_F(ShellTexts, MessageTracesCarryTheDump) {
    static DumpApp app;
    ASSERT_EQ(app.CreateApp("traced", 41, 100, 16, 0), 0);
    LyrSetScrnTrcFlag(41, TRC_MSG);
    // The post comes from the test body and not from an instance, so the trace shows a source of
    // all zeros; 'h' and 'i' are 68 and 69 in hex.
    ASSERT_EQ(LyrPost(LYR_MAKE_ID(41, 1), LYR_CONFIRM, "hi", 2, 0, 0, 0, 0), 0);
    EXPECT_TRUE(
        screen.WaitFor("event: LYR_CONFIRM eventid=255 length=2\nsource: Node=0 App=0 Ins=0\n"
                       "   0h: 68 69 "));
}

TEST(ShellHelpers, BaseModuleNameAndPrompt) {
    struct {
        const char* path;
        const char* base;
    } cases[] = {{"/usr/bin/host.bin.x", "host"}, {"C:\\apps\\Host.exe", "Host"}, {"plain", "plain"}, {"/a/", ""}};
    for (auto& c : cases) {
        char buf[64];
        // GetBaseModName writes a terminator into its argument, so it gets a copy and not the
        // literal. It cuts at the first dot after the last slash or backslash: "host.bin.x" gives
        // "host".
        std::strcpy(buf, c.path);
        EXPECT_STREQ(GetBaseModName(buf), c.base) << c.path;
    }
    EXPECT_EQ(LyrSetPrompt(nullptr), 0);
    EXPECT_EQ(LyrSetPrompt(std::string(21, 'p').c_str()), 1);
    EXPECT_EQ(LyrSetPrompt(std::string(22, 'p').c_str()), 0);
    EXPECT_EQ(LyrSetPrompt(""), 1);
}

TEST(ShellHelpers, RegisteringModules) {
    EXPECT_EQ(LyrRegistModule(nullptr), 0);
    EXPECT_EQ(LyrRegistModule("libnot-loaded-here.so"), 0);
    // The same library may be registered repeatedly, and each time counts; after 20 successes the
    // next call is refused.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(LyrRegistModule("libc.so.6"), 1) << i;
    EXPECT_EQ(LyrRegistModule("libc.so.6"), 0);
}

}  // namespace
}  // namespace lyr
