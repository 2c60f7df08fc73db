/*
 * Each call reads one shared table pointer once and runs that table's function, or the C library's
 * when table or member is null.
 */
#include "os/file_system.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

namespace lyr {

namespace {

// Constant-initialised, so calls made from other files' static constructors already find null
// here.
constinit std::atomic<const FileSystemCalls*> g_calls{nullptr};

// Acquire pairs with the release store in SetFileSystemForTest: whoever sees the pointer sees the
// members filled in before it.
const FileSystemCalls* Installed() { return g_calls.load(std::memory_order_acquire); }

}  // namespace

int FsMakeDir(const char* path, uint32_t mode) {
    const FileSystemCalls* c = Installed();
    if (c != nullptr && c->makeDir != nullptr) return c->makeDir(path, mode);
    // The process umask still applies: mode 0777 under umask 022 creates 0755.
    return mkdir(path, static_cast<mode_t>(mode));
}

FILE* FsOpen(const char* path, const char* mode) {
    const FileSystemCalls* c = Installed();
    if (c != nullptr && c->open != nullptr) return c->open(path, mode);
    return std::fopen(path, mode);
}

int FsRename(const char* from, const char* to) {
    const FileSystemCalls* c = Installed();
    if (c != nullptr && c->rename != nullptr) return c->rename(from, to);
    return std::rename(from, to);
}

int FsRemove(const char* path) {
    const FileSystemCalls* c = Installed();
    if (c != nullptr && c->remove != nullptr) return c->remove(path);
    return std::remove(path);
}

bool FsExists(const char* path) {
    const FileSystemCalls* c = Installed();
    if (c != nullptr && c->exists != nullptr) return c->exists(path);
    struct stat st;
    // Any stat failure counts as absent, including a dangling symlink or a directory that may not
    // be searched.
    return stat(path, &st) == 0;
}

// Does not wait for calls under way, which may still read the previous table; it must outlive
// them.
void SetFileSystemForTest(const FileSystemCalls* calls) { g_calls.store(calls, std::memory_order_release); }

}  // namespace lyr
