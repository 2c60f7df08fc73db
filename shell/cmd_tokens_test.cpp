/*
 * Checks the path from a raw input line to argument values without calling the functions the lines
 * name. One table drives TokeniseLine and then ArgumentValues on the same buffer, and another
 * drives CommandText alone; WordParse is also tested directly. The SHA-256 code is checked here as
 * well, through a helper that renders a digest as hex.
 */
#include "shell/cmd_tokens.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lyr.h"
#include "shell/sha256.h"

namespace lyr {
namespace {

// What a line's slots hold: numbers, or the text a slot points to ("@text").
struct TokenCase {
    const char* line;
    // When this is false, the test checks only the refusal; name and slots stay unread.
    bool ok;
    std::string name;
    std::vector<std::string> slots;  // the first slots; the rest must be 0
};

// Tells text from numbers by whether the value is an address inside the line buffer. The end is
// inclusive because the empty token after a closing bracket or quote points at the terminating
// NUL, which shows as a bare "@".
std::string Describe(intptr_t v, const char* begin, const char* end) {
    const char* p = reinterpret_cast<const char*>(v);
    if (p >= begin && p <= end) return std::string("@") + p;
    return std::to_string(v);
}

TEST(CommandTokens, SplitsLinesIntoNameAndTenSlots) {
    // Lines ending in a separator or a quote expect one extra "@" slot for that empty last token.
    // The byte 0xE9 is 233 unsigned and -23 once sign-extended, and the line with twelve numbers
    // loses its last two.
    const TokenCase cases[] = {
        {"LyrInstShow 3", true, "LyrInstShow", {"3"}},
        {"LyrInstShow(3)", true, "LyrInstShow", {"3", "@"}},
        {"LyrInstShow,3", true, "LyrInstShow", {"3"}},
        {"LyrSetLogLevel(5, 255, 255)", true, "LyrSetLogLevel", {"5", "255", "255", "@"}},
        {"LyrCat \"/tmp/a b.txt\"", true, "LyrCat", {"@/tmp/a b.txt", "@"}},
        {"f a b", true, "f", {"@a", "@b"}},
        {"f 'x'", true, "f", {"120", "@"}},
        {"f '\xe9'", true, "f", {"-23", "@"}},
        {"f '' 4", true, "f", {"4"}},
        {"f 'xy'", false, "", {}},
        {"f \"open", false, "", {}},
        {"f 'x", false, "", {}},
        {"f -7 0 0x1F 12ab abc -0", true, "f", {"-7", "0", "0", "12", "@abc", "@-0"}},
        {"f 1 2 3 4 5 6 7 8 9 10 11 12", true, "f", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"f(\"a\",'b')", true, "f", {"@a", "98", "@"}},
        {"bye", true, "bye", {}},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.line);
        char line[128];
        // Tokenising writes into the line, so each case works on a copy; a new case must fit 128
        // bytes with its NUL.
        std::strcpy(line, c.line);
        size_t len = std::strlen(line);
        CommandLine cmd{};
        ASSERT_EQ(TokeniseLine(line, &cmd), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(std::string(cmd.name), c.name);
        intptr_t v[kMaxArgs];
        ArgumentValues(cmd, v);
        for (int k = 0; k < kMaxArgs; ++k) {
            // Slots beyond the listed ones are compared too, so an unexpected extra token fails
            // the case.
            std::string want = k < static_cast<int>(c.slots.size()) ? c.slots[k] : "0";
            EXPECT_EQ(Describe(v[k], line, line + len), want) << "slot " << k;
        }
    }
}

TEST(CommandTokens, WordParseFollowsAtoiAndPassesOtherWordsAsText) {
    const char* address = "abc";
    EXPECT_EQ(WordParse(nullptr), 0);
    EXPECT_EQ(WordParse("42"), 42);
    EXPECT_EQ(WordParse("-7"), -7);
    EXPECT_EQ(WordParse("0"), 0);
    EXPECT_EQ(WordParse("0x1F"), 0);
    EXPECT_EQ(WordParse("12ab"), 12);
    // The result must be the very pointer passed in, not merely an equal text.
    EXPECT_EQ(WordParse(address), reinterpret_cast<intptr_t>(address));
    EXPECT_EQ(WordParse("4294967295"), -1);  // cut to 32 bits, then widened
}

std::string Hex(const std::string& text) {
    Sha256 h;
    h.Update(text.data(), text.size());
    uint8_t d[kSha256Size];
    h.Final(d);
    std::string out;
    // Two hex digits and the NUL that snprintf adds.
    char two[3];
    for (uint8_t b : d) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

TEST(CommandTokens, CommandTextStartsAtTheFirstLetterOrDigitAndKeeps99Bytes) {
    struct Case {
        const char* name;
        std::string line;
        bool found;
        std::string text;
    } cases[] = {
        {"plain", "lyrver", true, "lyrver"},
        {"leading blanks and marks", "  ->(lyrhelp 1", true, "lyrhelp 1"},
        {"digit first", "\"7 up", true, "7 up"},
        {"nothing runnable", " ,;-\"'", false, ""},
        {"empty", "", false, ""},
        {"too long", " " + std::string(120, 'a'), true, std::string(99, 'a')},
        {"letters outside the C locale skipped", "\xe9x", true, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[kCommandBuf];
        // Filling the buffer with a visible character shows that CommandText itself clears and
        // terminates it, also when it returns false.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(CommandText(c.line.data(), static_cast<uint8_t>(c.line.size()), out), c.found);
        EXPECT_EQ(std::string(out), c.text);
    }
    char out[kCommandBuf];
    EXPECT_FALSE(CommandText(nullptr, 5, out));
}

TEST(Sha256, MatchesTheStandardTestVectors) {
    EXPECT_EQ(Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes plus the padding byte and the 8-byte length come to 65, so the padding spills
    // into a second 64-byte block.
    EXPECT_EQ(Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // One million bytes are exactly 15625 blocks, all passed in a single Update.
    EXPECT_EQ(Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace lyr
