#include "core/core_testutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "logging/screen.h"

namespace lyr::test {

namespace {

std::mutex g_screenMu;
std::string g_screen;

void Sink(const char* text, size_t len) {
    std::lock_guard<std::mutex> hold(g_screenMu);
    g_screen.append(text, len);
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
    std::string tmpl = (std::filesystem::temp_directory_path() / "lyr_core_XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = made;
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
}

ScopedTempDir::~ScopedTempDir() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

ScreenCapture::ScreenCapture() {
    Clear();
    SetScreenSinkForTest(Sink);
}

ScreenCapture::~ScreenCapture() { SetScreenSinkForTest(nullptr); }

std::string ScreenCapture::Text() {
    LogDrainForTest(5000);
    std::lock_guard<std::mutex> hold(g_screenMu);
    return g_screen;
}

bool ScreenCapture::WaitFor(const std::string& needle, int ms) {
    return WaitUntil([&] { return Text().find(needle) != std::string::npos; }, ms);
}

void ScreenCapture::Clear() {
    LogDrainForTest(5000);
    std::lock_guard<std::mutex> hold(g_screenMu);
    g_screen.clear();
}

bool WaitUntil(const std::function<bool()>& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void DeliveryLog::Add(const Delivery& d) {
    {
        std::lock_guard<std::mutex> hold(mu_);
        items_.push_back(d);
    }
    cv_.notify_all();
}

std::vector<Delivery> DeliveryLog::WaitCount(size_t n, int ms) {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return items_.size() >= n; });
    return items_;
}

std::vector<Delivery> DeliveryLog::Snapshot() {
    std::lock_guard<std::mutex> hold(mu_);
    return items_;
}

size_t DeliveryLog::Size() {
    std::lock_guard<std::mutex> hold(mu_);
    return items_.size();
}

void DeliveryLog::Clear() {
    std::lock_guard<std::mutex> hold(mu_);
    items_.clear();
}

void Gate::Pass() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!IsOpen() && std::chrono::steady_clock::now() < deadline) LyrTaskDelay(1);
}

namespace {

Delivery Describe(const CInstance& inst, const CMessage& m) {
    Delivery d;
    d.app = const_cast<CInstance&>(inst).GetAppID();
    d.inst = const_cast<CInstance&>(inst).GetInsID();
    d.type = m.type;
    d.event = m.event;
    d.srcid = m.srcid;
    d.dstid = m.dstid;
    if (m.content != nullptr) d.content.assign(m.content, m.length);
    return d;
}

}  // namespace

void RecInst::InstanceEntry(CMessage* const msg) {
    if (record != nullptr) record->Add(Describe(*this, *msg));
    if (onMessage) onMessage(*this, *msg);
}

void RecInst::DaemonInstanceEntry(CMessage* const msg, CApp*) {
    if (record != nullptr) record->Add(Describe(*this, *msg));
    if (onMessage) onMessage(*this, *msg);
}

void PlatformTest::SetUp() {
    dir_ = new ScopedTempDir();
    ASSERT_EQ(LyrInit(0, 0, nullptr, 16, 16), 1);
}

void PlatformTest::TearDown() {
    LyrQuit();
    delete dir_;
    dir_ = nullptr;
}

}  // namespace lyr::test
