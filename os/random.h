// random.h: bytes from the kernel's random source, for salts and keys.
#ifndef LYR_OS_RANDOM_H
#define LYR_OS_RANDOM_H

#include <cstddef>

namespace lyr {

// Fills `len` bytes of `buf`: true, or false when the source fails (the
// buffer's contents are then unspecified). May block only at early boot.
bool RandomBytes(void* buf, size_t len);

}  // namespace lyr

#endif  // LYR_OS_RANDOM_H
