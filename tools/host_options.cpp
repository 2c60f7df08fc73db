// host_options.cpp: lyrhost's command line.
#include "tools/host_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "lyr.h"

namespace lyr::tools {

// Holds the host's help text and turns its command line into a HostOptions. ParseHostOptions walks
// the arguments once: flags are handled first and take no value, then the option is looked up in a
// list of those with a value, and the next argument is checked and stored. Any bad input ends the
// walk through Fail, which writes the message and returns false. The defaults come from
// HostOptions itself, so an option that is not given leaves its field as the caller passed it.
const char* HostUsage() {
    // One literal joined at compile time, which requires LYR_HOST_APPS_ENTRY to be a string
    // literal macro. The limits and defaults in the text are written by hand and must be kept in
    // step with the checks in ParseHostOptions and the defaults in HostOptions.
    return "usage: lyrhost [options]\n"
           "Runs the lyr platform in this process until SIGINT or SIGTERM.\n"
           "\n"
           "  --port N             node server port (default 6000; 0 lets the system choose)\n"
           "  --telnet-port N      debug shell port (default: the first free port from 2500)\n"
           "  --user NAME          shell login name (default admin, at most 19 characters)\n"
           "  --password-file F    read the shell password from the first line of F\n"
           "                       (\"-\" reads standard input); without it a random\n"
           "                       password is made for this run and shown once\n"
           "  --agent              start the self-test agent (applications 120, 121):\n"
           "                       any connected node can then make this host connect\n"
           "                       out and send test load\n"
           "  --connect HOST:PORT  connect to a peer as a node, with heartbeats (repeatable)\n"
           "  --log-file NAME      write the log to log/NAME (rotated at 1024 KB, 5 files)\n"
           "  --load LIB.so        load a library of host applications and call its\n"
           "                       " LYR_HOST_APPS_ENTRY
           "() (repeatable)\n"
           "  --nodes N            node table size (1 to 10240, default 512)\n"
           "  --metrics [ADDR:]PORT\n"
           "                       serve the platform's counters to Prometheus at\n"
           "                       http://ADDR:PORT/metrics (ADDR default 127.0.0.1;\n"
           "                       port 0 lets the system choose; default off)\n"
           "  --heartbeat I,C      heartbeat interval in seconds (0 to 3600, 0 = no\n"
           "                       check) and missed count (1 to 255) of --connect\n"
           "                       nodes and, with --watch, of accepted ones (default 10,3)\n"
           "  --watch              print a line when a node comes or goes (with the\n"
           "                       wall-clock time in ms) and answer node listings\n"
           "                       (lyrctl nodes)\n"
           "  --help               show this text\n"
           "\n"
           "Passwords are never taken from the command line: every user of the machine\n"
           "can read it.\n";
}

namespace {

// Returns false in every case, so a caller can report and leave in one statement.
bool Fail(std::string* err, const std::string& opt, const std::string& why) {
    *err = "lyrhost: " + opt + ": " + why;
    return false;
}

// "PORT" or "ADDR:PORT" with a dotted IPv4 address, as "ADDR:PORT"; only a
// port means the loopback address, so that the counters stay local unless
// an address is given.
bool ParseMetricsAddress(const std::string& val, std::string* out) {
    size_t colon = val.rfind(':');
    std::string addr = colon == std::string::npos ? "127.0.0.1" : val.substr(0, colon);
    std::string port = colon == std::string::npos ? val : val.substr(colon + 1);
    uint64_t n = 0;
    in_addr parsed{};
    // The binary address is not used further; inet_pton serves only to check the form, so host
    // names are refused. The output stays untouched on failure.
    if (!ParseNumber(port, 0, 65535, &n) || inet_pton(AF_INET, addr.c_str(), &parsed) != 1) return false;
    *out = addr + ":" + std::to_string(n);
    return true;
}

}  // namespace

// Options take effect from left to right: a repeated one replaces the earlier value, except
// --connect and --load, which append. On failure the fields set before the bad option keep their
// new values, so the caller should not use the result.
bool ParseHostOptions(int argc, char** argv, HostOptions* out, std::string* err) {
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            // Parsing goes on after --help, so a bad option later in the line still makes the call
            // fail.
            out->help = true;
            continue;
        }
        if (opt == "--agent") {
            out->agent = true;
            continue;
        }
        if (opt == "--watch") {
            out->watch = true;
            continue;
        }
        // Tested ahead of the list so that the user is pointed to --password-file and does not
        // just read "unknown option".
        if (opt == "--password")
            return Fail(err, opt, "passwords are not taken from the command line; use --password-file");
        // Each name here needs a branch in the chain below. One missing from the list is refused
        // as unknown; one missing from the chain would have its value read and silently dropped.
        static const char* const kWithValue[] = {"--port",    "--telnet-port", "--user", "--password-file",
                                                 "--connect", "--log-file",    "--load", "--nodes",
                                                 "--metrics", "--heartbeat"};
        bool known = false;
        for (const char* k : kWithValue) known = known || opt == k;
        if (!known) return Fail(err, opt, "unknown option (see --help)");
        if (i + 1 >= argc) return Fail(err, opt, "needs a value");
        // The next argument is taken as it is, even when it looks like an option: "--user --agent"
        // sets the user to "--agent" and does not start the agent.
        std::string val = argv[++i];
        uint64_t n = 0;
        if (opt == "--port") {
            if (!ParseNumber(val, 0, 65535, &n)) return Fail(err, opt, "'" + val + "' is not a port (0 to 65535)");
            out->port = static_cast<uint16_t>(n);
        } else if (opt == "--telnet-port") {
            if (!ParseNumber(val, 1, 65535, &n)) return Fail(err, opt, "'" + val + "' is not a port (1 to 65535)");
            out->telnetPort = static_cast<int>(n);
        } else if (opt == "--user") {
            if (val.empty() || val.size() > 19) return Fail(err, opt, "the name must have 1 to 19 characters");
            out->user = val;
        } else if (opt == "--password-file") {
            if (val.empty()) return Fail(err, opt, "needs a file name or -");
            out->passwordFile = val;
        } else if (opt == "--connect") {
            Endpoint ep;
            std::string why;
            if (!ParseEndpoint(val, &ep, &why)) return Fail(err, opt, "'" + val + "': " + why);
            out->connect.push_back(ep);
        } else if (opt == "--log-file") {
            // At most 199 characters and no slash, so the name cannot lead into a subdirectory.
            if (val.empty() || val.size() >= 200 || val.find('/') != std::string::npos)
                return Fail(err, opt, "'" + val + "' must be a plain file name under log/");
            out->logFile = val;
        } else if (opt == "--load") {
            if (val.empty()) return Fail(err, opt, "needs a library path");
            out->load.push_back(val);
        } else if (opt == "--nodes") {
            if (!ParseNumber(val, 1, 10240, &n)) return Fail(err, opt, "'" + val + "' is not from 1 to 10240");
            out->nodes = static_cast<uint32_t>(n);
        } else if (opt == "--metrics") {
            if (!ParseMetricsAddress(val, &out->metrics))
                return Fail(err, opt, "'" + val + "' is not PORT or IPV4ADDR:PORT (port 0 to 65535)");
        } else if (opt == "--heartbeat") {
            // "5,2" splits into interval 5 and count 2. Both halves are checked before either
            // field is written, so a bad count does not leave a new interval behind.
            size_t comma = val.find(',');
            uint64_t count = 0;
            if (comma == std::string::npos || !ParseNumber(val.substr(0, comma), 0, 3600, &n) ||
                !ParseNumber(val.substr(comma + 1), 1, 255, &count))
                return Fail(err, opt, "'" + val + "' is not INTERVAL,COUNT (0 to 3600, 1 to 255)");
            // The range checks above make these casts lossless: 3600 fits 16 bits and 255 fits 8.
            out->hbInterval = static_cast<uint16_t>(n);
            out->hbCount = static_cast<uint8_t>(count);
        }
    }
    return true;
}

}  // namespace lyr::tools
