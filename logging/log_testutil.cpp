/*
 * File helpers for the log tests, and a small tmpfs that a test can fill to its last byte, so that
 * writes run out of space, and then free again.
 */
#include "logging/log_testutil.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace lyr::test {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool PathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void WriteWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

SmallDisk::SmallDisk(const std::string& path, unsigned sizeKB) : path_(path) {
    // The result is ignored because the folder may already exist; if it could not be made, the
    // mount fails and why_ says so.
    mkdir(path.c_str(), 0777);
    std::string options = "size=" + std::to_string(sizeKB) + "k";
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = "cannot mount a tmpfs on " + path + ": " + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // A lazy unmount succeeds even while a file on the disk is still open.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

void SmallDisk::Fill() {
    int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char block[4096] = {};
    // Whole pages first, then what is left of the last one, byte by byte.
    while (write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
    }
    // Ends when not even one byte fits.
    while (write(fd, block, 1) == 1) {
    }
    close(fd);
}

// Fill closed its descriptor, so removing the name releases the space at once.
void SmallDisk::Free() { unlink((path_ + "/filler").c_str()); }

}  // namespace lyr::test
