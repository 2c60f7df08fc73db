// The login steps without a connection: the state after each entry.
#include <cstring>

#include <gtest/gtest.h>

#include "lyr.h"
#include "shell/login.h"
#include "shell/shell_state.h"

namespace lyr {
namespace {

// Calls CheckAuthorization directly, without the trimming that CmdParse does.
void Enter(const char* text) { CheckAuthorization(text, static_cast<LyrU32>(std::strlen(text))); }

// Resetting the prompt is needed because a successful attempt leaves PROMPT_COMMAND, where entries
// are ignored. The check in the middle holds for wrong names too; both texts must stay under 20
// characters.
PromptState Attempt(const char* user, const char* password) {
    SetPrompt(PROMPT_USER);
    Enter(user);
    EXPECT_EQ(CurrentPrompt(), PROMPT_PASSWORD);
    Enter(password);
    return CurrentPrompt();
}

// Covers a change of case, a shortened and a lengthened name, and a shortened and an empty
// password. Each of the five failures waits out the login pause, so the test takes about five
// seconds.
TEST(ShellLogin, OnlyTheExactPairLogsIn) {
    LyrTelAuthor("oper", "s3cret");
    EXPECT_EQ(Attempt("oper", "s3cret"), PROMPT_COMMAND);
    EXPECT_EQ(Attempt("oper", "S3CRET"), PROMPT_USER);
    EXPECT_EQ(Attempt("ope", "s3cret"), PROMPT_USER);
    EXPECT_EQ(Attempt("operx", "s3cret"), PROMPT_USER);
    EXPECT_EQ(Attempt("oper", "s3cre"), PROMPT_USER);
    EXPECT_EQ(Attempt("oper", ""), PROMPT_USER);
}

// The empty entries equal what is stored, so the refusal rests on the no-password flag alone.
TEST(ShellLogin, NoPasswordAdmitsNobody) {
    LyrTelAuthor(nullptr, nullptr);
    EXPECT_EQ(Attempt("", ""), PROMPT_USER);
    LyrTelAuthor("oper", "");
    EXPECT_EQ(Attempt("oper", ""), PROMPT_USER);
}

TEST(ShellLogin, OverlongValuesAreRefusedWhole) {
    LyrTelAuthor("oper", "s3cret");
    LyrTelAuthor("u234567890123456789X", "other");  // 20 characters
    LyrTelAuthor("other", "p234567890123456789X");
    // The first pair still works, so neither refused call replaced even the half that was short
    // enough.
    EXPECT_EQ(Attempt("oper", "s3cret"), PROMPT_COMMAND);
    LyrTelAuthor("u234567890123456789", "p234567890123456789");  // 19 each
    EXPECT_EQ(Attempt("u234567890123456789", "p234567890123456789"), PROMPT_COMMAND);
}

TEST(ShellLogin, OverlongEntryKeepsTheState) {
    LyrTelAuthor("oper", "s3cret");
    SetPrompt(PROMPT_USER);
    Enter("u234567890123456789X");
    EXPECT_EQ(CurrentPrompt(), PROMPT_USER);
    // Taken as a user name, since the overlong entry left the prompt where it was.
    Enter("oper");
    Enter("p234567890123456789X");
    EXPECT_EQ(CurrentPrompt(), PROMPT_PASSWORD);
}

TEST(ShellLogin, AFailedPasswordPausesBeforeTheNextUserName) {
    LyrTelAuthor("oper", "s3cret");
    SetPrompt(PROMPT_USER);
    Enter("oper");
    // A steady clock is used because a change of the system time would distort the measured pause.
    auto start = std::chrono::steady_clock::now();
    Enter("wrong");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kFailedLoginPauseMs));
    EXPECT_EQ(CurrentPrompt(), PROMPT_USER);
}

// Goes through CmdParse, which drops the two blanks and then the tab and dash before the entries
// are compared.
TEST(ShellLogin, LeadingNonAlphanumericsAreTrimmedBeforeTheComparison) {
    LyrTelAuthor("oper", "s3cret");
    SetPrompt(PROMPT_USER);
    CmdParse("  oper", 6);
    CmdParse("\t-s3cret", 8);
    EXPECT_EQ(CurrentPrompt(), PROMPT_COMMAND);
    // The prompt state is shared by the whole process, so the logged-in state is not left behind.
    SetPrompt(PROMPT_NONE);
}

}  // namespace
}  // namespace lyr
