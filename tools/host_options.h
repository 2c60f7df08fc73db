// host_options.h: lyrhost's command line.
#ifndef LYR_TOOLS_HOST_OPTIONS_H
#define LYR_TOOLS_HOST_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli_args.h"

namespace lyr::tools {

// An IPv4 network: addresses whose top `bits` bits equal those of `net`
// (both in host byte order).
struct Subnet {
    uint32_t net = 0;
    uint32_t mask = 0;
    bool Contains(uint32_t hostOrderIp) const { return (hostOrderIp & mask) == (net & mask); }
};

struct HostOptions {
    uint16_t port = 6000;  // node server; 0 lets the system choose
    uint32_t bindIp = 0;   // node server and shell, network byte order; 0 every address
    std::string bindText = "0.0.0.0";
    // Peers the agent may connect to; empty: loopback and the --connect peers.
    std::vector<Subnet> agentAllow;
    int telnetPort = -1;  // -1: the first free port from 2500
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
    // Secure node links: a CA, certificate and key, or a PSK file and
    // identity; all empty for plain links.
    std::string tlsCa, tlsCert, tlsKey;
    std::string tlsPskFile, tlsPskIdentity;
    bool help = false;
    bool version = false;
};

// ADDR or ADDR/BITS (dotted IPv4, 0 to 32 bits); false for anything else.
bool ParseSubnet(const std::string& text, Subnet* out);

// Fills `out` from argv. False with a one-line `err` naming the option for
// an unknown option, a missing or bad value, or an incomplete or mixed set
// of --tls-* options.
bool ParseHostOptions(int argc, char** argv, HostOptions* out, std::string* err);

// The --help text.
const char* HostUsage();

}  // namespace lyr::tools

#endif  // LYR_TOOLS_HOST_OPTIONS_H
