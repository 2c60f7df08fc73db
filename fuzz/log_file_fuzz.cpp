// Log file names and rotation: a name is accepted exactly when it is one
// plain file name; an accepted one opens «log/NAME»; whatever the records,
// the working file stays within its maximum (plus the record that crossed
// it and the rotation note) and every file lies directly in "log/" as NAME
// or <n>NAME with n below the archive count.
//
// Input: byte 0 the size in KB (1..4), byte 1 the archive count (0..5), then
// the name up to the first NUL, then records separated by NULs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/log_file.h"

namespace {

time_t FixedClock() { return 1700000000; }

bool PlainName(const std::string& name) {
    if (name.size() > lyr::CLogFile::kMaxNameLen || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/') return false;
    return true;
}

off_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Every entry of log/ must be NAME or <n>NAME with n < count; removes them.
void CheckAndEmptyLogFolder(const std::string& name, uint32_t count) {
    DIR* d = opendir("log");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string f = e->d_name;
        if (f == "." || f == "..") continue;
        bool ok = f == name;
        for (uint32_t n = 0; !ok && n < count; ++n) ok = f == std::to_string(n) + name;
        if (!ok) std::abort();
        std::remove(("log/" + f).c_str());
    }
    closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/lyr-fuzz-log-XXXXXX";
    if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint32_t sizeKB = 1 + data[0] % 4;
    uint32_t count = data[1] % 6;
    const char* p = reinterpret_cast<const char*>(data + 2);
    size_t n = size - 2;
    const char* nul = static_cast<const char*>(std::memchr(p, 0, n));
    std::string name(p, nul ? static_cast<size_t>(nul - p) : n);
    size_t at = nul ? static_cast<size_t>(nul - p) + 1 : n;

    if (lyr::CLogFile::NameAcceptable(name.c_str()) != PlainName(name)) std::abort();
    lyr::CLogFile file;
    file.SetClockForTest(FixedClock);
    int opened = file.Open(name.c_str(), sizeKB, count);
    bool expectOpen = PlainName(name) && !name.empty() && name != ".";
    if ((opened == 1) != expectOpen) std::abort();
    if (opened == 1) {
        const uint32_t archives = count == 0 ? 1 : count;
        const std::string working = "log/" + name;
        size_t longest = 0;
        while (at < n) {
            const char* rec = p + at;
            const char* end = static_cast<const char*>(std::memchr(rec, 0, n - at));
            size_t len = end ? static_cast<size_t>(end - rec) : n - at;
            // Records repeat to cross the limit often.
            for (int k = 0; k < 8; ++k) file.WriteRecord(rec, static_cast<uint32_t>(len));
            if (len > longest) longest = len;
            off_t now = SizeOf(working);
            if (now < 0 || static_cast<size_t>(now) > file.MaxFileSize() + longest + 1024) std::abort();
            at += len + 1;
        }
        file.Close();
        CheckAndEmptyLogFolder(name, archives);
    } else {
        file.Close();
        CheckAndEmptyLogFolder(name, 0);
    }
    return 0;
}
