// file_system.h: the file-system calls behind the platform's log files.
//
// Each call behaves as the system call it names (result and errno). Tests
// install their own calls to make one of them fail; any task may use them.
#ifndef LYR_OS_FILE_SYSTEM_H
#define LYR_OS_FILE_SYSTEM_H

#include <cstdint>
#include <cstdio>

namespace lyr {

// mkdir(2): 0, or -1 with errno.
int FsMakeDir(const char* path, uint32_t mode);
// fopen(3): the stream, or null with errno.
FILE* FsOpen(const char* path, const char* mode);
// rename(2): 0, or -1 with errno.
int FsRename(const char* from, const char* to);
// remove(3): 0, or -1 with errno.
int FsRemove(const char* path);
// true when stat(2) finds something at the path.
bool FsExists(const char* path);

// The calls a test puts in place; a null member keeps the system's call.
struct FileSystemCalls {
    int (*makeDir)(const char* path, uint32_t mode) = nullptr;
    FILE* (*open)(const char* path, const char* mode) = nullptr;
    int (*rename)(const char* from, const char* to) = nullptr;
    int (*remove)(const char* path) = nullptr;
    bool (*exists)(const char* path) = nullptr;
};
// Installs `calls` (kept by address until replaced); null restores the
// system's calls. Tests only.
void SetFileSystemForTest(const FileSystemCalls* calls);

}  // namespace lyr

#endif  // LYR_OS_FILE_SYSTEM_H
