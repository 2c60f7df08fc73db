/*
 * Reads, checks for and writes files for tests, in binary mode so the bytes stay unchanged.
 */
#include "logging/log_testutil.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace lyr::test {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    // An empty file sets out's failbit here, but str() still returns the empty text.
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

}  // namespace lyr::test
