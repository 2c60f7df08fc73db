// sha256.h: the SHA-256 digest (FIPS 180-4), for the shell's password hash.
#ifndef LYR_SHELL_SHA256_H
#define LYR_SHELL_SHA256_H

#include <cstddef>
#include <cstdint>

namespace lyr {

constexpr size_t kSha256Size = 32;

class Sha256 {
public:
    Sha256();
    void Update(const void* data, size_t len);
    // Writes the digest; the object must not be updated afterwards.
    void Final(uint8_t out[kSha256Size]);

private:
    void Block(const uint8_t* block);

    uint32_t state_[8];
    uint64_t bits_ = 0;
    uint8_t buf_[64];
    size_t used_ = 0;
};

}  // namespace lyr

#endif  // LYR_SHELL_SHA256_H
