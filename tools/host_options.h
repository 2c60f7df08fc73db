// host_options.h: lyrhost's command line.
#ifndef LYR_TOOLS_HOST_OPTIONS_H
#define LYR_TOOLS_HOST_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli_args.h"

namespace lyr::tools {

struct HostOptions {
    uint16_t port = 6000;  // node server; 0 lets the system choose
    int telnetPort = -1;   // -1: the first free port from 2500
    bool agent = false;
    std::vector<Endpoint> connect;
    std::string logFile;
    std::string user = "admin";
    std::string passwordFile;  // "-" is standard input; empty: a random one
    std::vector<std::string> load;
    uint32_t nodes = 512;
    std::string metrics;  // "ADDR:PORT" of the Prometheus endpoint; empty: off
    bool watch = false;
    uint16_t hbInterval = 10;  // seconds; 0 = no check
    uint8_t hbCount = 3;
    bool help = false;
};

// Fills `out` from argv. False with a one-line `err` naming the option for
// an unknown option, a missing or bad value.
bool ParseHostOptions(int argc, char** argv, HostOptions* out, std::string* err);

// The --help text.
const char* HostUsage();

}  // namespace lyr::tools

#endif  // LYR_TOOLS_HOST_OPTIONS_H
