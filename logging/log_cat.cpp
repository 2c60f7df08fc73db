// LyrCat: a text file to the screen.
#include <cstdio>
#include <cstring>

#include "lyr.h"

namespace {
constexpr size_t kMaxPath = 200;
constexpr int kPiece = 80;  // 79 characters and the NUL
}  // namespace

extern "C" LYR_API void LyrCat(const char* path) {
    if (path == nullptr || std::strlen(path) >= kMaxPath) return;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        LyrPrintf(1, 0, "Lyr: open file %s failed.\n", path);
        return;
    }
    char piece[kPiece];
    while (std::fgets(piece, sizeof piece, f) != nullptr) LyrPrintf(1, 0, "%s", piece);
    std::fclose(f);
}
