/*
 * Fills a buffer from getrandom, going on after a short read or an EINTR until no byte is missing.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>

namespace lyr {

bool RandomBytes(void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace lyr
