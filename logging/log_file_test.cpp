/*
 * Drives CLogFile against real files under "log/" and compares what it leaves there. A fixed
 * clock, set before the file is opened, makes headers and record prefixes predictable, so whole
 * files can be matched byte for byte. CurFileSize() falling back to 0 marks a rotation, even one
 * whose rename failed, and several loops write until they see it. Failures are produced by folders
 * put in the way, a replaced rename call and a small disk that can be filled. The final test goes
 * through the log system instead and watches the failure and recovery messages on the screen.
 */
#include "logging/log_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "logging/log_object.h"
#include "logging/log_system.h"
#include "logging/log_testutil.h"
#include "logging/screen.h"
#include "lyr.h"
#include "os/file_system.h"

namespace lyr {
namespace {

using test::PathExists;
using test::ReadWholeFile;
using test::ScopedTempDir;
using test::ScreenCapture;
using test::SmallDisk;
using test::WriteWholeFile;

// 14:07:05 local time on a fixed day.
time_t FixedTime() {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so month 11 is December.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 22;
    t.tm_hour = 14;
    t.tm_min = 7;
    t.tm_sec = 5;
    // A negative value lets mktime work out daylight saving itself. The local time is then
    // 14:07:05 in the zone of the machine, and the prefix is "[07:05]: " there too.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Must match CLogFile::WriteHeader byte for byte. ctime_r already ends its text with a newline, so
// the one added here produces the empty line that closes the header.
std::string Header(uint32_t number) {
    time_t now = FixedTime();
    char when[32];
    ctime_r(&now, when);
    return std::to_string(number) + "\n************* file log begin ************\nCurrent time: " + when + "\n";
}

std::string FirstLine(const std::string& path) {
    std::string all = ReadWholeFile(path);
    // Without a newline find returns npos, and substr then gives the whole text.
    return all.substr(0, all.find('\n'));
}

class LogFileTest : public ::testing::Test {
protected:
    // The clock has to be in place before Open, because Open itself writes the header with the
    // time in it.
    LogFileTest() { file.SetClockForTest(FixedTime); }
    // The destructor body runs before the members are destroyed, so the file is closed while `dir`
    // still exists.
    ~LogFileTest() override { file.Close(); }

    void Write(const std::string& text) { file.WriteRecord(text.data(), static_cast<uint32_t>(text.size())); }

    ScopedTempDir dir;
    CLogFile file;
};

TEST_F(LogFileTest, NewFileGetsHeaderAndPrefixedRecords) {
    ASSERT_EQ(file.Open("app.log", 1, 3), 1);
    Write("first\n");
    Write("two\nlines\n");
    EXPECT_EQ(ReadWholeFile("log/app.log"), Header(0) + "[07:05]: first\n[07:05]: two\nlines\n");
    // Each record adds its 9 prefix bytes and its text: 9 + 6 for "first\n" and 9 + 10 for
    // "two\nlines\n", 34 bytes beyond the header. The second record has two lines but one prefix.
    EXPECT_EQ(file.CurFileSize(), Header(0).size() + 9 + 6 + 9 + 10);
}

TEST_F(LogFileTest, RotationCyclesThroughArchiveNumbers) {
    // The limit is 1024 bytes, and each 100-byte record counts as 109 with its prefix, so a round
    // takes about ten writes.
    ASSERT_EQ(file.Open("app.log", 1, 3), 1);
    const std::string record(100, 'x');
    // Each rotation starts a file whose first record names its round.
    for (int round = 0; round < 4; ++round) {
        Write("round " + std::to_string(round) + "\n");
        while (file.CurFileSize() != 0) Write(record);
        // With three archive numbers, rounds 0 to 3 go to archives 0, 1, 2 and 0 again; the last
        // one has to remove the first archive.
        uint32_t archived = round % 3;
        std::string archive = ReadWholeFile("log/" + std::to_string(archived) + "app.log");
        EXPECT_EQ(FirstLine("log/" + std::to_string(archived) + "app.log"), std::to_string(archived));
        EXPECT_NE(archive.find("round " + std::to_string(round) + "\n"), std::string::npos) << round;
        EXPECT_NE(archive.find("\n" + std::string(69, '-') + "\nLyr: log file's size is "), std::string::npos);
        EXPECT_NE(archive.find("u8s and exceeds the maximum size 1024 u8s, save to file " + std::to_string(archived) +
                               "app.log\n"),
                  std::string::npos);
        // The record that crosses the limit is still archived with the old file. The new working
        // file therefore holds just its header, carrying the next number: after round 2 that is 0.
        EXPECT_EQ(ReadWholeFile("log/app.log"), Header((round + 1) % 3));
        EXPECT_EQ(file.CurFileNo(), static_cast<uint32_t>((round + 1) % 3));
    }
    // The fourth rotation replaced the first archive.
    EXPECT_EQ(ReadWholeFile("log/0app.log").find("round 0\n"), std::string::npos);
    EXPECT_FALSE(PathExists("log/3app.log"));
}

TEST_F(LogFileTest, TrailerCountsOnlyCountedBytes) {
    ASSERT_EQ(file.Open("a", 0, 1), 1);
    // Open takes the size from the end position of the file after the header is written, so the
    // first header counts towards the limit. After a rotation counting starts at 0 instead.
    uint32_t headerLen = file.CurFileSize();
    Write("abc");
    std::string archive = ReadWholeFile("log/0a");
    // The two sizes differ on purpose. "abc" counts 9 + 3 = 12 bytes; ftell is asked after the
    // separator is written and so sees 71 more: a newline, 69 dashes and a newline. The
    // separator's leading newline is also what ends the "abc" line here.
    std::string expected = Header(0) + "[07:05]: abc\n" + std::string(69, '-') + "\n" + "Lyr: log file's size is " +
                           std::to_string(headerLen + 12 + 71) + " by ftell().\n" + "Lyr: log file's size is " +
                           std::to_string(headerLen + 12) +
                           " u8s and exceeds the maximum size 0 u8s, save to file 0a\n";
    EXPECT_EQ(archive, expected);
}

struct ResumeCase {
    const char* existing;
    uint32_t count;
    uint32_t expectedNo;
};

TEST_F(LogFileTest, ResumesOnlyAValidFirstLineNumber) {
    // A number is resumed when it is below the count: 2 fits a count of 3 but not of 2, and a
    // count of 0 is treated as 1, so 1 is too large. strtol skips leading blanks and stops at "
    // tail", while the twenty nines overflow and are rejected through ERANGE. An empty file has no
    // line to read and starts at 0.
    const ResumeCase cases[] = {
        {"2\nold\n", 3, 2}, {"2\nold\n", 2, 0}, {"1\n", 0, 0},        {"abc\n", 3, 0},
        {"-1\n", 3, 0},     {"", 3, 0},         {"  1 tail\n", 5, 1}, {"99999999999999999999\n", 3, 0},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(std::string("first line \"") + c.existing + "\" count " + std::to_string(c.count));
        // The result is ignored because the folder already exists from the second case on.
        mkdir("log", 0777);
        WriteWholeFile("log/app.log", c.existing);
        ASSERT_EQ(file.Open("app.log", 1, c.count), 1);
        EXPECT_EQ(file.CurFileNo(), c.expectedNo);
        // The old content stays; the new header follows it with the number in use.
        EXPECT_EQ(ReadWholeFile("log/app.log"), c.existing + Header(c.expectedNo));
        // Old content counts towards the limit too, since the size is the end position of the
        // continued file.
        EXPECT_EQ(file.CurFileSize(), std::string(c.existing).size() + Header(c.expectedNo).size());
        // Needed before the next case, as Open refuses while a file is open.
        EXPECT_EQ(file.Close(), 1);
        remove("log/app.log");
    }
}

TEST_F(LogFileTest, SizeAndCountLimits) {
    ASSERT_EQ(file.Open("big", 10000, 0), 1);
    EXPECT_EQ(file.MaxFileSize(), 5120u * 1024u);
    EXPECT_EQ(file.MaxFileNum(), 1u);
    EXPECT_EQ(file.Close(), 1);

    // 0 KB rotates after every record; a count of 0 keeps replacing «0NAME».
    ASSERT_EQ(file.Open("small", 0, 0), 1);
    // With a limit of 0 each record exceeds it at once. With a single archive number the next
    // number is (0 + 1) % 1 = 0, so "two" replaces the archive that held "one".
    Write("one\n");
    EXPECT_EQ(ReadWholeFile("log/small"), Header(0));
    Write("two\n");
    std::string archive = ReadWholeFile("log/0small");
    EXPECT_EQ(archive.find("one\n"), std::string::npos);
    EXPECT_NE(archive.find("[07:05]: two\n"), std::string::npos);
    EXPECT_EQ(file.CurFileNo(), 0u);
}

TEST_F(LogFileTest, RecordFillingTheRemainingRoomDoesNotRotate) {
    // Rotation needs a size above the limit, not equal to it. Less the 9 prefix bytes, the first
    // record brings the count to exactly 1024 and the file stays; one more byte makes 1025 and
    // rotates it.
    for (uint32_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        ASSERT_EQ(file.Open("room.log", 1, 2), 1);
        uint32_t room = file.MaxFileSize() - file.CurFileSize();
        Write(std::string(room - CLogFile::kPrefixLen + extra, 'r'));
        EXPECT_EQ(PathExists("log/0room.log"), extra == 1);
        EXPECT_EQ(file.CurFileSize(), extra == 0 ? file.MaxFileSize() : 0u);
        EXPECT_EQ(file.Close(), 1);
        remove("log/room.log");
        remove("log/0room.log");
    }
}

TEST(LogFileNames, AcceptsPlainNamesOnly) {
    // Named strings, because the table below stores their c_str() pointers and must not outlive
    // them.
    const std::string n199(199, 'n');
    const std::string n200(200, 'n');
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"app.log", true},
        {n199.c_str(), true},
        {"..app", true},
        {"a..b", true},
        {"...", true},
        {nullptr, false},
        {n200.c_str(), false},
        {"..", false},
        {"../app", false},
        {"a/../b", false},
        {"sub/..", false},
        {"a\nb", false},
        {"tab\t", false},
        {"del\x7f", false},
        // Archives are «log/<n>NAME»: with a folder in the name the archive's
        // folder would not exist, every rotation would fail and the working
        // file would grow without limit.
        {"sub/app.log", false},
        {"/rot.log", false},
        {"sub/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLogFile::NameAcceptable(c.name), c.ok) << (c.name ? c.name : "(null)");
    }
}

TEST_F(LogFileTest, NameWithAFolderIsRefusedAndOpensNothing) {
    ASSERT_EQ(mkdir("log", 0777), 0);
    // The folder is made in advance so that a missing folder cannot be the reason for the refusal:
    // the slash in the name is.
    ASSERT_EQ(mkdir("log/sub", 0777), 0);
    EXPECT_EQ(file.Open("sub/rot.log", 1, 2), 0);
    EXPECT_EQ(file.Open("/rot.log", 1, 2), 0);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(PathExists("log/sub/rot.log"));
    EXPECT_FALSE(PathExists("log/rot.log"));
}

TEST_F(LogFileTest, LongestNameOpens) {
    const std::string name(199, 'n');
    ASSERT_EQ(file.Open(name.c_str(), 1, 1), 1);
    // 199 characters fill the name buffer completely, with its last byte left for the NUL.
    EXPECT_STREQ(file.Name(), name.c_str());
    EXPECT_EQ(FirstLine("log/" + name), "0");
    EXPECT_EQ(file.Open(std::string(200, 'n').c_str(), 1, 1), 0);
}

TEST_F(LogFileTest, SecondOpenAndEmptyCloseAreRefused) {
    EXPECT_EQ(file.Close(), 0);
    ASSERT_EQ(file.Open("app.log", 1, 3), 1);
    // The refusal comes before the name and the limits are stored, so the open file keeps its own
    // settings.
    EXPECT_EQ(file.Open("other.log", 2, 5), 0);
    EXPECT_STREQ(file.Name(), "app.log");
    EXPECT_EQ(file.MaxFileNum(), 3u);
    EXPECT_FALSE(PathExists("log/other.log"));
    EXPECT_EQ(file.Close(), 1);
    EXPECT_EQ(file.Close(), 0);
    Write("dropped\n");
    EXPECT_EQ(ReadWholeFile("log/app.log"), Header(0));
}

TEST_F(LogFileTest, FailedOpenLeavesABrokenStateThatMayBeReopened) {
    ASSERT_EQ(mkdir("log", 0777), 0);
    ASSERT_EQ(mkdir("log/app.log", 0777), 0);  // a folder where the file should be
    EXPECT_EQ(file.Open("app.log", 1, 3), 0);
    // Open sets the flag before it tries the file, so the flag is 1 while IsOpen(), which also
    // needs a stream, is false. That combination drops records yet lets Open be called again.
    EXPECT_EQ(file.OpenFlag(), 1u);
    EXPECT_FALSE(file.IsOpen());
    Write("dropped\n");
    ASSERT_EQ(rmdir("log/app.log"), 0);
    EXPECT_EQ(file.Open("app.log", 1, 3), 1);
    Write("kept\n");
    EXPECT_EQ(ReadWholeFile("log/app.log"), Header(0) + "[07:05]: kept\n");
}

// A rename the file system refuses (here through the door of os/, as a
// full or read-only disk would): the records stay in the working file,
// nothing is archived, and the next rotation tries the same number again.
int g_renameCalls = 0;
// Behaves like a failing system call, errno included, because Rotate reports the failure through
// perror. The counter tells the test when a second rotation has been tried.
int RefuseRename(const char*, const char*) {
    ++g_renameCalls;
    errno = EROFS;
    return -1;
}

TEST_F(LogFileTest, RenameRefusedByTheFileSystemKeepsTheRecordsAndRetries) {
    ASSERT_EQ(file.Open("app.log", 1, 3), 1);
    FileSystemCalls refuse;
    refuse.rename = RefuseRename;
    g_renameCalls = 0;
    SetFileSystemForTest(&refuse);
    testing::internal::CaptureStderr();
    std::string written;
    while (g_renameCalls < 2) {
        // Each record carries the number of bytes written before it, which makes its text unique
        // and lets later searches identify one particular record.
        std::string record = "record " + std::to_string(written.size()) + "\n";
        Write(record);
        written += record;
    }
    std::string errors = testing::internal::GetCapturedStderr();
    SetFileSystemForTest(nullptr);

    // perror adds the system's error text after the message, so the message is searched for rather
    // than the whole output compared.
    EXPECT_NE(errors.find("Lyr: could not rename log file, remove it.\n"), std::string::npos) << errors;
    EXPECT_FALSE(PathExists("log/0app.log"));
    EXPECT_EQ(file.CurFileNo(), 0u);
    EXPECT_TRUE(file.IsOpen());
    std::string kept = ReadWholeFile("log/app.log");
    EXPECT_NE(kept.find("]: record 0\n"), std::string::npos);
    // rfind finds where the last record starts, so this checks the record that triggered the
    // second failed rotation.
    EXPECT_NE(kept.find("]: " + written.substr(written.rfind("record"))), std::string::npos);

    // With the system's rename back, the next rotation archives number 0.
    do {
        // Writes before testing the size: the failed rotation has just set the count to 0, and a
        // plain while loop would end without writing.
        Write(std::string(100, 'y'));
    } while (file.CurFileSize() != 0);
    EXPECT_EQ(FirstLine("log/0app.log"), "0");
    EXPECT_EQ(file.CurFileNo(), 1u);
}

TEST_F(LogFileTest, FailedRenameKeepsTheRecords) {
    // A non-empty folder at the archive path can be neither removed nor replaced.
    ASSERT_EQ(mkdir("log", 0777), 0);
    ASSERT_EQ(mkdir("log/0app.log", 0777), 0);
    WriteWholeFile("log/0app.log/keep", "x");
    ASSERT_EQ(file.Open("app.log", 1, 3), 1);

    testing::internal::CaptureStderr();
    std::string written;
    // 1100 bytes of text exceed the 1024-byte limit even without prefixes, so at least one
    // rotation is attempted.
    while (written.size() < 1100) {
        std::string record = "record " + std::to_string(written.size()) + "\n";
        Write(record);
        written += record;
    }
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Lyr: could not remove old log file.\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Lyr: could not rename log file, remove it.\n"), std::string::npos) << errors;

    EXPECT_EQ(file.CurFileNo(), 0u);
    EXPECT_TRUE(file.IsOpen());
    Write("after\n");
    std::string kept = ReadWholeFile("log/app.log");
    EXPECT_EQ(FirstLine("log/app.log"), "0");
    size_t at = 0;
    for (size_t start = 0; start < written.size();) {
        size_t end = written.find('\n', start) + 1;
        std::string line = written.substr(start, end - start);
        // The search continues from the previous hit, so the records must appear in their original
        // order. The "]: " before and the newline within `line` tie the match to a whole record:
        // "record 9" cannot match "record 90".
        at = kept.find("]: " + line, at);
        ASSERT_NE(at, std::string::npos) << line;
        start = end;
    }
    EXPECT_NE(kept.find("[07:05]: after\n"), std::string::npos);

    // Once the archive path is free again the next rotation succeeds.
    ASSERT_EQ(remove("log/0app.log/keep"), 0);
    while (file.CurFileSize() != 0) Write(std::string(100, 'y'));
    EXPECT_EQ(FirstLine("log/0app.log"), "0");
    EXPECT_EQ(file.CurFileNo(), 1u);
}

// True when `path` holds at least one record after its header.
bool HoldsRecords(const std::string& path) { return ReadWholeFile(path).find("]: ") != std::string::npos; }

// A full disk: nothing is counted that the file did not take, so the
// working file is not rotated over and over and the archives keep their
// records; once space returns the records go on.
TEST_F(LogFileTest, FullDiskRotatesNothingAwayAndGoesOnWhenSpaceReturns) {
    SmallDisk disk("log", 64);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    ASSERT_EQ(file.Open("app.log", 2, 3), 1);
    const std::string record(100, 'x');
    Write("real record\n");
    while (file.CurFileNo() == 0) Write(record);
    const std::string archive = ReadWholeFile("log/0app.log");
    ASSERT_NE(archive.find("]: real record\n"), std::string::npos);

    disk.Fill();
    // Twenty times the limit: ten rotations' worth of attempted bytes.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 400; ++i) Write(record);
    const std::string errors = testing::internal::GetCapturedStderr();
    // Compared whole: 400 failing writes may leave one line, since CLogFile stays silent until a
    // write succeeds. Extra lines from failing rotations would show up here as well.
    EXPECT_EQ(errors, "Lyr: could not write log file log/app.log: No space left on device\n") << "once per episode";
    EXPECT_EQ(ReadWholeFile("log/0app.log"), archive) << "the only real archive was replaced";
    // Some records may still fit when the filling ends, so a further rotation is allowed, provided
    // its archive holds records.
    for (const char* path : {"log/1app.log", "log/2app.log"}) {
        if (PathExists(path)) {
            EXPECT_TRUE(HoldsRecords(path)) << path << " is an empty rotation";
        }
    }
    // The 400 attempts amount to 400 * 109 = 43600 bytes, far above this bound of 6144, so
    // counting attempted bytes would be noticed.
    EXPECT_LE(file.CurFileSize(), 2048u + 4096u) << "counted what the disk never took";

    disk.Free();
    Write("space again\n");
    EXPECT_NE(ReadWholeFile("log/app.log").find("]: space again\n"), std::string::npos);
    // A header lost on the full disk is written again before the next record, which keeps the
    // number on the first line for a later Open to resume.
    EXPECT_EQ(FirstLine("log/app.log"), std::to_string(file.CurFileNo())) << "the working file lost its number";
    // Read here instead of assumed, because the number may have advanced while the disk was
    // filling up.
    const uint32_t before = file.CurFileNo();
    while (file.CurFileNo() == before) Write(record);
    EXPECT_NE(ReadWholeFile("log/" + std::to_string(before) + "app.log").find("]: space again\n"), std::string::npos);
}

// The log task reports a failed write once per episode, on the screen and
// at level 1, and says when the file takes records again.
TEST(LogFileReports, FailedWriteIsReportedOncePerEpisode) {
    ScopedTempDir dir;
    SmallDisk disk("log", 64);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    ScreenCapture screen;
    ASSERT_EQ(LogSysInit(), 1);
    // The limit of 5120 KB is far above the roughly 42 KB that both episodes try to write, so no
    // rotation interferes and log/app.log stays the file to check.
    ASSERT_EQ(LyrOpenLogFile("app.log", 5120, 2), 1);
    // This is the log system's wording, with the error in brackets; the line on standard error
    // puts it after a colon.
    const std::string failed = "Lyr: could not write log file log/app.log (No space left on device), records are lost";
    // Ends before the byte count, which depends on how much the disk still took.
    const std::string again = "Lyr: log file log/app.log written again, ";
    const std::string filler(200, 'f');
    for (int episode = 1; episode <= 2; ++episode) {
        disk.Fill();
        // Well past what the last page of the file may still take.
        for (int i = 0; i < 100; ++i) {
            LyrLog(1, "%s %d\n", filler.c_str(), i);
            if (i % 10 == 0) LogDrainForTest(10000);
        }
        EXPECT_TRUE(screen.WaitFor(failed));
        // The capture spans both episodes, so the total must equal the episode number: a repeated
        // report would make it larger, a missing one smaller.
        EXPECT_EQ(screen.Occurrences(failed), static_cast<size_t>(episode)) << "episode " << episode;
        disk.Free();
        // The first successful write after the space returns triggers the recovery message and
        // clears the failure state. Without it the second episode would count as part of the first
        // and report nothing new.
        LyrLog(1, "episode %d over\n", episode);
        EXPECT_TRUE(screen.WaitFor(again));
        EXPECT_EQ(screen.Occurrences(again), static_cast<size_t>(episode)) << "episode " << episode;
        EXPECT_NE(ReadWholeFile("log/app.log").find("episode " + std::to_string(episode) + " over\n"),
                  std::string::npos);
    }
    test::StopStandaloneLog();
    EXPECT_TRUE(LogSys().WaitStopped(10000));
}

}  // namespace
}  // namespace lyr
