// The exported form of the post daemon's socket set. The set a caller
// holds is the post daemon's own PollSet, handed out under the opaque name.
#include "lyr.h"
#include "net/net_internal.h"

extern "C" {

LYR_API void SvrFdSet(LyrSockSet* set) {
    if (set != nullptr) lyr::SvrFdSet(reinterpret_cast<lyr::PollSet*>(set));
}

}  // extern "C"
