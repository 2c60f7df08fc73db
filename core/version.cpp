#include "core/version.h"

namespace lyr {

// One translation unit holds the date and time, so that every text shows
// the same build.
const char* VersionText() { return "lyr 1.0"; }
const char* BuildDate() { return __DATE__; }
const char* BuildTime() { return __TIME__; }

}  // namespace lyr
