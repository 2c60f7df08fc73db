/*
 * Gives tests a captured screen, a throwaway working directory and polling with a time-out. The
 * screen sink appends each text to one process-wide list, which the capture's methods copy or swap
 * out under a lock. Most readings drain the log queue first, and WaitFor repeats such a reading
 * through WaitUntil. Tests without a platform start and stop the log system through
 * LogScreenCapture.
 */
#include "testing/test_support.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_system.h"
#include "os/task_list.h"
#include "logging/screen.h"
#include "lyr.h"

namespace lyr::test {

namespace {

constexpr uint32_t kDrainMs = 10000;

std::mutex g_screenLock;
std::vector<std::string> g_screen;

void Collect(const char* text, size_t len) {
    std::lock_guard<std::mutex> hold(g_screenLock);
    g_screen.emplace_back(text, len);
}

std::string Joined() {
    std::lock_guard<std::mutex> hold(g_screenLock);
    std::string all;
    for (const std::string& piece : g_screen) all += piece;
    return all;
}

int MakeWritable(const char* path, const struct stat* st, int type, struct FTW*) {
    // An entry cannot be removed from a folder its owner may not write to. The result of chmod is
    // ignored and 0 returned, so the walk goes on to the other folders.
    if (type == FTW_D) chmod(path, st->st_mode | S_IRWXU);
    return 0;
}

// A failed remove returns non-zero, which makes nftw stop the walk.
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

ScopedTempDir::ScopedTempDir() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
    std::string pattern = (base / "lyr_test_XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        // path_ stays empty here, which tells the destructor that there is nothing to remove.
        return;
    }
    path_ = made;
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
}

ScopedTempDir::~ScopedTempDir() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
    if (path_.empty()) return;
    // Folders a test made read-only must be writable again to be emptied.
    nftw(path_.c_str(), MakeWritable, 16, FTW_PHYS);
    // FTW_DEPTH visits a folder after its contents, so it is empty when removed. FTW_PHYS does not
    // follow symbolic links, so what they point to outside the folder is left alone.
    nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

ScreenCapture::ScreenCapture() {
    // Texts queued before the capture began are not part of it.
    LogDrainForTest(kDrainMs);
    // The list outlives each capture, so pieces left by an earlier one are thrown away before the
    // sink goes in.
    TakePieces();
    SetScreenSinkForTest(Collect);
}

ScreenCapture::~ScreenCapture() { SetScreenSinkForTest(nullptr); }

std::string ScreenCapture::Text() {
    LogDrainForTest(kDrainMs);
    return Joined();
}

std::string ScreenCapture::Take() {
    LogDrainForTest(kDrainMs);
    std::string all;
    for (const std::string& piece : TakePieces()) all += piece;
    return all;
}

void ScreenCapture::Clear() {
    LogDrainForTest(kDrainMs);
    TakePieces();
}

std::vector<std::string> ScreenCapture::TakePieces() {
    std::lock_guard<std::mutex> hold(g_screenLock);
    std::vector<std::string> out;
    // The swap empties the shared list in one step under the lock, so a text arriving meanwhile is
    // neither lost nor returned twice.
    out.swap(g_screen);
    return out;
}

bool ScreenCapture::WaitFor(const std::string& needle, int ms) { return WaitFor(needle, milliseconds(ms)); }

bool ScreenCapture::WaitFor(const std::string& needle, milliseconds timeout) {
    // Text leaves the pieces in place, so they can still be taken afterwards. It also drains the
    // queue at each check, so a call can last longer than the time-out.
    return WaitUntil([&] { return Text().find(needle) != std::string::npos; }, timeout);
}

size_t ScreenCapture::Occurrences(const std::string& needle) {
    std::string t = Text();
    size_t n = 0;
    // Moving on by one character counts overlaps: "aa" is found twice in "aaa".
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
}

LogScreenCapture::LogScreenCapture() : started_(LogSysInit() != 0) {}

LogScreenCapture::~LogScreenCapture() {
    // Runs before the base destructor removes the sink, so the last queued texts still reach the
    // capture.
    LogDrainForTest(kDrainMs);
    StopStandaloneLog();
}

std::vector<std::string> LogScreenCapture::DrainPieces(bool* drained) {
    bool done = LogDrainForTest(10000);
    if (drained != nullptr) *drained = done;
    return TakePieces();
}

bool WaitUntil(const std::function<bool()>& pred, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // The last check catches a condition that came true during the final sleep. Even with a
        // time-out of zero, pred is called at least once.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

bool WaitUntil(const std::function<bool()>& pred, int ms) { return WaitUntil(pred, milliseconds(ms)); }

int64_t NowMs() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void StopStandaloneLog() {
    LogSysStop();
    // Every log task the test started; all of them have ended by now.
    std::vector<std::pair<uint32_t, LyrTaskHandle>> ended;
    // Matching tasks are only noted during the walk and removed afterwards, so the registry does
    // not change while ForEach goes through it.
    TaskRegistry().ForEach([&](const TaskNode& node) {
        if (std::string(node.name) == "LyrLogTask") ended.emplace_back(node.taskId, node.handle);
    });
    for (auto [id, handle] : ended) {
        TaskRegistry().Remove(id);
        LyrTaskHandleClose(handle);
    }
}

}  // namespace lyr::test
