// LyrDispatchShow: the dispatch pool's state, for the shell and the banner.
#include "net/dispatch_pool.h"

extern "C" LYR_API void LyrDispatchShow(void) { lyr::DispatchPool().Show(); }
