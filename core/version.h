// version.h: the platform's version text and build date and time. Every
// place that prints them (lyrver, lyrhelp, the hourly banner) takes them
// from here, so that they always agree.
#ifndef LYR_CORE_VERSION_H
#define LYR_CORE_VERSION_H

namespace lyr {

const char* VersionText();
const char* BuildDate();  // as __DATE__: "Mmm dd yyyy"
const char* BuildTime();  // as __TIME__: "hh:mm:ss"

}  // namespace lyr

#endif  // LYR_CORE_VERSION_H
