/*
 * Checks the processor meter, the memory and disk figures, the local clock and the host's
 * addresses, through both the internal interface and the exported calls. The meter is driven with
 * scripted samples and chosen ticks, so its interval rule is tested without waiting. Live figures
 * are compared with what the tests read from the system themselves, with a margin where they move.
 * The stat path, the clock setter and the process's meter are shared by the whole process, so a
 * test that changes one puts it back before it ends.
 */
#include "os/sysinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <netdb.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lyr.h"
#include "testing/test_support.h"

namespace lyr {
namespace {

using test::LogScreenCapture;
using test::ScopedTempDir;

// A sampler that hands out the samples it was given, then fails.
struct Samples {
    std::vector<CpuTimes> list;
    // Also tells a test how many samples the meter has really taken.
    size_t next = 0;
    static bool Take(void* ctx, CpuTimes* out) {
        auto* s = static_cast<Samples*>(ctx);
        // Running out counts as a failed measurement, which gives the tests their failure case.
        if (s->next >= s->list.size()) return false;
        *out = s->list[s->next++];
        return true;
    }
};

TEST(CpuMeter, FirstRequestIsFullyIdleAndRequestsWithinThreeSecondsReuseTheLast) {
    CpuMeter meter;
    // 1000 ticks of all processors per interval; idle 250 of them, then 900.
    Samples s{{{5000, 10000}, {5250, 11000}, {6150, 12000}}};
    uint8_t idle = 0;
    // The null check comes before the counter and the sampler, so the first sample is still unused
    // afterwards.
    EXPECT_EQ(meter.Request(nullptr, 0, Samples::Take, &s), 0);
    EXPECT_EQ(meter.Stats().requests, 0u) << "a null pointer counts nothing";

    // There is no earlier sample to subtract, so the first answer is 100 whatever the sample
    // holds.
    ASSERT_EQ(meter.Request(&idle, 1000, Samples::Take, &s), 1);
    EXPECT_EQ(idle, 100);
    idle = 0;
    // 3999 - 1000 is 2999 ticks, two whole seconds, so the old answer comes back.
    ASSERT_EQ(meter.Request(&idle, 3999, Samples::Take, &s), 1);  // 2.999 s later
    EXPECT_EQ(idle, 100);
    EXPECT_EQ(s.next, 1u) << "answered from the last measurement";
    // The reused answer did not move the start of the interval: 3000 ticks after the first
    // measurement a new one is due. Idle grew by 250 of 1000, hence 25.
    ASSERT_EQ(meter.Request(&idle, 4000, Samples::Take, &s), 1);  // 3 s later
    EXPECT_EQ(idle, 25);
    // Idle grew from 5250 to 6150, 900 of 1000 ticks.
    ASSERT_EQ(meter.Request(&idle, 9000, Samples::Take, &s), 1);
    EXPECT_EQ(idle, 90);
    CpuStats st = meter.Stats();
    // Three measurements and one reuse; the null call is not among them.
    EXPECT_EQ(st.requests, 4u);
    EXPECT_EQ(st.successes, 3u);
    EXPECT_EQ(st.fromLast, 1u);
    EXPECT_EQ(st.failures, 0u);
    EXPECT_EQ(st.minIdle, 25u);
    EXPECT_EQ(st.maxIdle, 100u);

    // The sampler has nothing more: a failed measurement, counted.
    EXPECT_EQ(meter.Request(&idle, 20000, Samples::Take, &s), 0);
    EXPECT_EQ(meter.Stats().failures, 1u);
    // A failed request leaves the last good measurement in place.
    EXPECT_EQ(meter.Stats().lastIdle, 90);
}

TEST(CpuMeter, TheThreeSecondRuleHoldsAcrossTheTickWrap) {
    CpuMeter meter;
    // The first idle value must not be 0, for the meter takes that as having no baseline.
    Samples s{{{100, 1000}, {200, 2000}}};
    uint8_t idle = 0;
    // This tick lies 1024 before the wrap, so tick 1000 is 2024 later and tick 2000 is 3024 later.
    ASSERT_EQ(meter.Request(&idle, 0xFFFFFC00u, Samples::Take, &s), 1);
    ASSERT_EQ(meter.Request(&idle, 1000, Samples::Take, &s), 1);  // 2.024 s later
    EXPECT_EQ(s.next, 1u);
    ASSERT_EQ(meter.Request(&idle, 2000, Samples::Take, &s), 1);  // 3.024 s later
    // Idle grew by 100 of 1000 ticks.
    EXPECT_EQ(idle, 10);
}

TEST(CpuTimes, FirstCpuLineGivesIdleWithIowaitAndTheTotalWithoutGuestTime) {
    ScopedTempDir dir;
    {
        // The inner scope closes both streams, so their text is in the files before ReadCpuTimes
        // opens them.
        std::ofstream f("stat");
        f << "cpu  100 20 30 400 50 6 7 8 90 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n";
        std::ofstream g("bad");
        g << "intr 1 2 3\n";
    }
    CpuTimes t{};
    ASSERT_TRUE(ReadCpuTimes("stat", &t));
    // 400 idle and 50 waiting for I/O.
    EXPECT_EQ(t.idle, 450u);
    // The first eight figures add up to 621; the guest times 90 and 10 would make it 721.
    EXPECT_EQ(t.total, 621u);
    EXPECT_FALSE(ReadCpuTimes("bad", &t));
    EXPECT_FALSE(ReadCpuTimes("missing", &t));
    ASSERT_TRUE(ReadCpuTimes("/proc/stat", &t));
    EXPECT_GT(t.total, t.idle);
}

TEST(LyrGetCpuInfo, MeasuresProcStatAndCountsAnUnreadableFileAsAFailure) {
    // The meter belongs to the process, so requests made by earlier tests would otherwise show in
    // the counts.
    ProcessCpuMeter().Reset();
    uint8_t idle = 0;
    EXPECT_EQ(LyrGetCpuInfo(nullptr), 0);
    SetCpuStatPathForTest("/nonexistent/stat");
    // Counted as a request and a failure, and it leaves no baseline behind.
    EXPECT_EQ(LyrGetCpuInfo(&idle), 0);
    SetCpuStatPathForTest(nullptr);
    ASSERT_EQ(LyrGetCpuInfo(&idle), 1);
    // The first good sample after the reset, hence 100 on any machine, however busy.
    EXPECT_EQ(idle, 100);
    {
        LogScreenCapture screen;
        // LyrCpuShow makes the third request, within three seconds of the second, so it is
        // answered by reuse: 3 requests are 1 success, 1 failure and 1 reuse. The null call is
        // missing from the sum.
        LyrCpuShow();
        EXPECT_TRUE(
            screen.WaitFor("Last Idle Cpu percent : 100\n"
                           "g_dwLyrGetCpuNum : 3\n"
                           "g_dwLyrGetCpuSuccessNum : 1\n"
                           "g_dwLyrGetCpuFailedNum : 1\n"
                           "g_dwLyrGetCpuReturnLittleInterval : 1\n"
                           "g_dwMinIdleCpu : 100\n"
                           "g_dwMaxIdleCpu : 100\n"))
            << screen.Text();
    }
    // Leaves no measurement or counts for a later test.
    ProcessCpuMeter().Reset();
}

// Reads "key value unit" triples and gives 0 when the key is not met. A line without a unit puts
// the reading out of step and ends it, so this suits keys near the top of the file, as both used
// here are.
uint64_t MemInfoKb(const char* key) {
    std::ifstream f("/proc/meminfo");
    std::string k;
    uint64_t v = 0;
    std::string unit;
    while (f >> k >> v >> unit)
        if (k == key) return v;
    return 0;
}

TEST(LyrGetMemInfo, TotalUsedAndFreeAreTheKernelsFiguresInKilobytes) {
    EXPECT_EQ(LyrGetMemInfo(nullptr), 0);
    CapacityInfo m{};
    ASSERT_EQ(LyrGetMemInfo(&m), 1);
    uint32_t total = m.total, used = m.used, free = m.free;
    // Compared exactly, since the total, unlike the free figure, is not expected to move between
    // the two reads.
    EXPECT_EQ(total, MemInfoKb("MemTotal:"));
    EXPECT_EQ(used + free, total);
    uint64_t available = MemInfoKb("MemAvailable:");
    // Memory moves while we look: within 64 MB of the kernel's figure.
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(available), 65536.0);
}

TEST(LyrGetDiskInfo, VolumeFiguresInMegabytesAndBadPathsRefused) {
    ScopedTempDir dir;
    CapacityInfo d{};
    ASSERT_EQ(LyrGetDiskInfo(dir.path().c_str(), &d), 1);
    struct statvfs v {};
    // A second, independent query of the same volume; other programs may write in between, so the
    // free figure gets a margin of 64 MB while the total must match.
    ASSERT_EQ(statvfs(dir.path().c_str(), &v), 0);
    uint32_t total = d.total, used = d.used, free = d.free;
    EXPECT_EQ(total, (static_cast<uint64_t>(v.f_blocks) * v.f_frsize) >> 20);
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>((static_cast<uint64_t>(v.f_bfree) * v.f_frsize) >> 20),
                64.0);
    // Exact despite rounding, because used is derived from the two stored figures.
    EXPECT_EQ(used + free, total);

    // "/////.../tmp": the same directory at any length.
    std::string at255 = std::string(252, '/') + "tmp";
    // 252 slashes and three letters: the longest path accepted.
    ASSERT_EQ(at255.size(), 255u);
    EXPECT_EQ(LyrGetDiskInfo(at255.c_str(), &d), 1);
    // One more slash still names the same directory, so only the length can be the reason for the
    // refusal.
    EXPECT_EQ(LyrGetDiskInfo(("/" + at255).c_str(), &d), 0) << "256 characters";
    EXPECT_EQ(LyrGetDiskInfo("", &d), 0);
    EXPECT_EQ(LyrGetDiskInfo(nullptr, &d), 0);
    EXPECT_EQ(LyrGetDiskInfo("/tmp", nullptr), 0);
    EXPECT_EQ(LyrGetDiskInfo("/no/such/directory", &d), 0);
}

TEST(LyrGetTimeInfo, ReadsTheLocalTime) {
    EXPECT_EQ(LyrGetTimeInfo(nullptr), 0);
    // Clock readings on either side bracket the call, so the test holds even when a second passes
    // during it.
    time_t before = time(nullptr);
    TimeInfo t{};
    ASSERT_EQ(LyrGetTimeInfo(&t), 1);
    time_t after = time(nullptr);
    struct tm local {};
    local.tm_year = t.year - 1900;
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.second;
    // Lets mktime work out whether daylight saving applies, as TimeInfo does not carry it.
    local.tm_isdst = -1;
    time_t back = mktime(&local);
    EXPECT_GE(back, before);
    EXPECT_LE(back, after);
}

// A ClockSetter is a plain function pointer without a context, so the fake setters leave what they
// saw in these globals.
timespec g_setTo{};
int g_setCalls = 0;
int RecordingSetter(const timespec* t) {
    g_setTo = *t;
    ++g_setCalls;
    return 0;
}
// Counts its calls too, so that a refusal by the system can be told from one made before asking
// it.
int RefusingSetter(const timespec*) {
    ++g_setCalls;
    errno = EPERM;
    return -1;
}

TEST(LyrSetTimeInfo, SetsTheClockToTheLocalTimeGivenAndReportsARefusal) {
    SetClockSetterForTest(RecordingSetter);
    g_setCalls = 0;
    TimeInfo t{2026, 3, 14, 15, 9, 26};
    ASSERT_EQ(LyrSetTimeInfo(&t), 1);
    ASSERT_EQ(g_setCalls, 1);
    struct tm local {};
    time_t when = g_setTo.tv_sec;
    // Converting back in the same time zone makes the check independent of the zone the machine is
    // set to.
    localtime_r(&when, &local);
    EXPECT_EQ(local.tm_year + 1900, 2026);
    EXPECT_EQ(local.tm_mon + 1, 3);
    EXPECT_EQ(local.tm_mday, 14);
    EXPECT_EQ(local.tm_hour, 15);
    EXPECT_EQ(local.tm_min, 9);
    EXPECT_EQ(local.tm_sec, 26);
    EXPECT_EQ(g_setTo.tv_nsec, 0);

    // Fields no clock has are refused without asking the system.
    const TimeInfo invalid[] = {{2026, 13, 1, 0, 0, 0}, {2026, 2, 30, 0, 0, 0}, {2026, 4, 31, 0, 0, 0},
                                {2026, 1, 0, 0, 0, 0},  {2026, 1, 1, 24, 0, 0}, {2026, 1, 1, 0, 60, 0},
                                {2026, 1, 1, 0, 0, 60}, {1969, 12, 31, 0, 0, 0}};
    // 30 February and 31 April pass the range check and are caught by mktime moving them into the
    // next month; the other entries fail the range check itself.
    for (const TimeInfo& bad : invalid) EXPECT_EQ(LyrSetTimeInfo(&bad), 0) << bad.month << "/" << bad.day;
    EXPECT_EQ(LyrSetTimeInfo(nullptr), 0);
    // Still the one call of the valid time: no refused value reached the setter.
    EXPECT_EQ(g_setCalls, 1);

    SetClockSetterForTest(RefusingSetter);
    EXPECT_EQ(LyrSetTimeInfo(&t), 0);
    // This refusal did come from the setter.
    EXPECT_EQ(g_setCalls, 2);
    // Later callers in this process get the real clock call again.
    SetClockSetterForTest(nullptr);
}

// The real clock call without the privilege, in a child that has given up
// CAP_SYS_TIME: the system's refusal is the result. The child asks for the
// time it already has, and only once the privilege is verifiably gone.
TEST(LyrSetTimeInfo, WithoutThePrivilegeTheSystemsRefusalIsTheResult) {
    // Capabilities are given up in a child so that the test process keeps its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Version 3 spreads the capability bits over two 32-bit records, hence the arrays of two
        // and the division by 32. Process 0 means the caller.
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct d[2] = {};
        if (syscall(SYS_capget, &h, d) != 0) _exit(2);
        // CAP_SYS_TIME is 25, so this clears bit 25 of record 0. It must leave the permitted set
        // as well, or it could be raised again.
        d[CAP_SYS_TIME / 32].effective &= ~(1u << (CAP_SYS_TIME % 32));
        d[CAP_SYS_TIME / 32].permitted &= ~(1u << (CAP_SYS_TIME % 32));
        if (syscall(SYS_capset, &h, d) != 0) _exit(2);
        __user_cap_data_struct check[2] = {};
        if (syscall(SYS_capget, &h, check) != 0 || (check[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))))
            _exit(2);
        TimeInfo now{};
        if (LyrGetTimeInfo(&now) != 1) _exit(3);
        // The exit status carries the result: 0 refused, 1 clock set, 2 privilege not given up, 3
        // time not read. _exit skips the exit handlers and stream buffers copied from the parent.
        _exit(LyrSetTimeInfo(&now) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the privilege could not be given up here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "setting the clock without CAP_SYS_TIME must fail";
}

// The expected interface addresses, read apart from the code under test. Entries without an
// address are passed over, and repeats are kept, since callers only look each one up.
std::vector<uint32_t> InterfaceAddresses() {
    std::vector<uint32_t> out;
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return out;
    for (ifaddrs* i = ifs; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            out.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(ifs);
    return out;
}

// Uses the same hints as HostAddresses so that the resolver is asked the same question; 0 means
// the name did not resolve.
uint32_t FirstResolved() {
    char name[65] = {};
    gethostname(name, 64);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return 0;
    uint32_t ip = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return ip;
}

TEST(LyrAddrListGet, ResolverAddressesFirstThenTheInterfacesEachOnce) {
    LyrU32 addrs[64] = {};
    EXPECT_EQ(LyrAddrListGet(nullptr, 8), 0);
    EXPECT_EQ(LyrAddrListGet(addrs, 0), 0);
    uint16_t n = LyrAddrListGet(addrs, 64);
    ASSERT_GE(n, 1);
    uint32_t first = FirstResolved();
    ASSERT_NE(first, 0u) << "the host name resolves";
    EXPECT_EQ(addrs[0], first);
    std::vector<uint32_t> listed(addrs, addrs + n);
    // Sorting brings equal addresses next to each other for adjacent_find; it works on a copy
    // because listed holds the order returned.
    std::vector<uint32_t> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no address twice";
    for (uint32_t ip : InterfaceAddresses())
        EXPECT_NE(std::find(listed.begin(), listed.end(), ip), listed.end()) << "interface address missing";

    // The second slot holds a marker that shows any write past a capacity of 1.
    LyrU32 one[2] = {0, 0xdeadbeef};
    EXPECT_EQ(LyrAddrListGet(one, 1), 1);
    EXPECT_EQ(one[0], first);
    EXPECT_EQ(one[1], 0xdeadbeefu) << "nothing beyond the capacity";
}

TEST(LyrIsLocalHost, TheHostsOwnAddressesAndNoOthers) {
    // Loop-back is answered before the address list is built, so this holds even when the host
    // name does not resolve.
    EXPECT_EQ(LyrIsLocalHost(htonl(INADDR_LOOPBACK)), 1);
    LyrU32 addrs[64] = {};
    uint16_t n = LyrAddrListGet(addrs, 64);
    for (uint16_t i = 0; i < n; ++i) EXPECT_EQ(LyrIsLocalHost(addrs[i]), 1);
    uint32_t stranger = inet_addr("198.51.100.77");  // a documentation address
    // The next check means something only if this host does not have the address.
    ASSERT_EQ(std::find(addrs, addrs + n, stranger), addrs + n);
    EXPECT_EQ(LyrIsLocalHost(stranger), 0);
    EXPECT_EQ(LyrIsLocalHost(0), 0);
}

TEST(LyrAdapterInfo, NoAdaptersAreReportedAndTheRecordIsLeftAlone) {
    static_assert(sizeof(AdapterInfo) == 210);
    EXPECT_EQ(LyrGetEthernetAdapterInfoAll(nullptr), 0);
    AdapterInfoAll all;
    // A value other than 0, to show that the call clears the count.
    all.count = 7;
    EXPECT_EQ(LyrGetEthernetAdapterInfoAll(&all), 0);
    EXPECT_EQ(all.count, 0u);
    AdapterInfo one;
    // Fills every byte with a pattern so that a write anywhere in the record shows in the loop
    // below.
    std::memset(&one, 0xAB, sizeof(one));
    LyrGetEthernetAdapterInfo(1, &one);
    LyrGetEthernetAdapterInfo(0, nullptr);
    for (size_t i = 0; i < sizeof(one); ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&one)[i], 0xAB);
}

}  // namespace
}  // namespace lyr
