// host_options.cpp: lyrhost's command line.
#include "tools/host_options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <cstring>

#include "lyr.h"

namespace lyr::tools {

const char* HostUsage() {
    return "usage: lyrhost [options]\n"
           "Runs the lyr platform in this process until SIGINT or SIGTERM.\n"
           "\n"
           "  -p, --port N         node server port (default 6000; 0 lets the system choose)\n"
           "  -b, --bind ADDR      IPv4 address the node server and the debug shell listen\n"
           "                       on (default 0.0.0.0, every address; 127.0.0.1 keeps\n"
           "                       them off the network)\n"
           "  -t, --telnet-port N  debug shell port (default: the first free port from 2500);\n"
           "                       a port that is taken is an error (exit 1)\n"
           "  -u, --user NAME      shell login name (default admin, at most 19 characters)\n"
           "  --password-file F    read the shell password from the first line of F\n"
           "                       (\"-\" reads standard input); without it a random\n"
           "                       password is made for this run and shown once\n"
           "  -a, --agent          start the self-test agent (applications 120, 121):\n"
           "                       any connected node can then make this host connect\n"
           "                       out and send test load to the peers --agent-allow\n"
           "                       admits\n"
           "  --agent-allow ADDR[/BITS],...\n"
           "                       peers the agent may connect to (repeatable; default\n"
           "                       127.0.0.0/8 and the --connect peers); others are\n"
           "                       refused with a line on standard output\n"
           "  -c, --connect HOST:PORT\n"
           "                       connect to a peer as a node, with heartbeats\n"
           "                       (repeatable); a peer that cannot be reached or is\n"
           "                       lost is connected again, after 1 s, then 2, 4 ... up\n"
           "                       to 30 s between attempts\n"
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
           "                       time in ms since 1970 and as UTC date and time) and\n"
           "                       answer node listings (lyrctl nodes)\n"
           "  --tls-ca FILE --tls-cert FILE --tls-key FILE\n"
           "                       secure node links (TLS 1.3): every peer must show a\n"
           "                       certificate the CA of --tls-ca signed (PEM files;\n"
           "                       see docs/operators.md); this host shows --tls-cert\n"
           "  --tls-psk-file FILE --tls-psk-identity ID\n"
           "                       secure node links with a pre-shared key instead: FILE\n"
           "                       holds 32 to 128 hexadecimal digits; the key is never\n"
           "                       taken from the command line. Both ends of every node\n"
           "                       must use the same mode; default: plain links\n"
           "  -h, --help           show this text\n"
           "  -V, --version        show the version\n"
           "\n"
           "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options.\n"
           "Passwords are never taken from the command line: every user of the machine\n"
           "can read it. A user logged in to the debug shell can call any function of\n"
           "the process: never let the shell face an untrusted network.\n";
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

bool ParseSubnet(const std::string& text, Subnet* out) {
    size_t slash = text.find('/');
    std::string addr = text.substr(0, slash);
    uint64_t bits = 32;
    if (slash != std::string::npos && !ParseNumber(text.substr(slash + 1), 0, 32, &bits)) return false;
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
    out->mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    out->net = ntohl(a.s_addr) & out->mask;
    return true;
}

namespace {

enum LongOnly : int {
    kOptPasswordFile = 1000,
    kOptLogFile,
    kOptLoad,
    kOptNodes,
    kOptMetrics,
    kOptHeartbeat,
    kOptWatch,
    kOptAgentAllow,
    kOptPassword,
    kOptTlsCa,
    kOptTlsCert,
    kOptTlsKey,
    kOptTlsPskFile,
    kOptTlsPskIdentity,
    kOptTlsPsk,
};

const option kLongOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"bind", required_argument, nullptr, 'b'},
    {"telnet-port", required_argument, nullptr, 't'},
    {"user", required_argument, nullptr, 'u'},
    {"password-file", required_argument, nullptr, kOptPasswordFile},
    {"password", required_argument, nullptr, kOptPassword},
    {"agent", no_argument, nullptr, 'a'},
    {"agent-allow", required_argument, nullptr, kOptAgentAllow},
    {"connect", required_argument, nullptr, 'c'},
    {"log-file", required_argument, nullptr, kOptLogFile},
    {"load", required_argument, nullptr, kOptLoad},
    {"nodes", required_argument, nullptr, kOptNodes},
    {"metrics", required_argument, nullptr, kOptMetrics},
    {"heartbeat", required_argument, nullptr, kOptHeartbeat},
    {"watch", no_argument, nullptr, kOptWatch},
    {"tls-ca", required_argument, nullptr, kOptTlsCa},
    {"tls-cert", required_argument, nullptr, kOptTlsCert},
    {"tls-key", required_argument, nullptr, kOptTlsKey},
    {"tls-psk-file", required_argument, nullptr, kOptTlsPskFile},
    {"tls-psk-identity", required_argument, nullptr, kOptTlsPskIdentity},
    {"tls-psk", required_argument, nullptr, kOptTlsPsk},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
constexpr const char* kShortOptions = ":p:b:t:u:ac:hV";

// The option as the user wrote it, without a value after "=".
std::string Written(const char* arg) {
    std::string text = arg != nullptr ? arg : "?";
    size_t eq = text.find('=');
    return text.rfind("--", 0) == 0 && eq != std::string::npos ? text.substr(0, eq) : text;
}

// The name of the option with code `c`, as "--name".
std::string NameOf(int c) {
    for (const option& o : kLongOptions)
        if (o.name != nullptr && o.val == c) return std::string("--") + o.name;
    return std::string("-") + static_cast<char>(c);
}

bool Value(int c, const std::string& val, HostOptions* out, std::string* err) {
    std::string opt = NameOf(c);
    uint64_t n = 0;
    switch (c) {
    case 'p':
        if (!ParseNumber(val, 0, 65535, &n)) return Fail(err, opt, "'" + val + "' is not a port (0 to 65535)");
        out->port = static_cast<uint16_t>(n);
        return true;
    case 'b': {
        in_addr a{};
        if (inet_pton(AF_INET, val.c_str(), &a) != 1) return Fail(err, opt, "'" + val + "' is not an IPv4 address");
        out->bindIp = a.s_addr;
        out->bindText = val;
        return true;
    }
    case 't':
        if (!ParseNumber(val, 1, 65535, &n)) return Fail(err, opt, "'" + val + "' is not a port (1 to 65535)");
        out->telnetPort = static_cast<int>(n);
        return true;
    case 'u':
        if (val.empty() || val.size() > 19) return Fail(err, opt, "the name must have 1 to 19 characters");
        out->user = val;
        return true;
    case kOptPasswordFile:
        if (val.empty()) return Fail(err, opt, "needs a file name or -");
        out->passwordFile = val;
        return true;
    case kOptPassword:
        return Fail(err, opt, "passwords are not taken from the command line; use --password-file");
    case kOptAgentAllow: {
        size_t from = 0;
        for (;;) {
            size_t comma = val.find(',', from);
            std::string item = val.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            Subnet net;
            if (!ParseSubnet(item, &net))
                return Fail(err, opt, "'" + item + "' is not ADDR or ADDR/BITS (IPv4, 0 to 32 bits)");
            out->agentAllow.push_back(net);
            if (comma == std::string::npos) return true;
            from = comma + 1;
        }
    }
    case 'c': {
        Endpoint ep;
        std::string why;
        if (!ParseEndpoint(val, &ep, &why)) return Fail(err, opt, "'" + val + "': " + why);
        out->connect.push_back(ep);
        return true;
    }
    case kOptLogFile:
        if (val.empty() || val.size() >= 200 || val.find('/') != std::string::npos)
            return Fail(err, opt, "'" + val + "' must be a plain file name under log/");
        out->logFile = val;
        return true;
    case kOptLoad:
        if (val.empty()) return Fail(err, opt, "needs a library path");
        out->load.push_back(val);
        return true;
    case kOptNodes:
        if (!ParseNumber(val, 1, 10240, &n)) return Fail(err, opt, "'" + val + "' is not from 1 to 10240");
        out->nodes = static_cast<uint32_t>(n);
        return true;
    case kOptMetrics:
        if (!ParseMetricsAddress(val, &out->metrics))
            return Fail(err, opt, "'" + val + "' is not PORT or IPV4ADDR:PORT (port 0 to 65535)");
        return true;
    case kOptHeartbeat: {
        size_t comma = val.find(',');
        uint64_t count = 0;
        if (comma == std::string::npos || !ParseNumber(val.substr(0, comma), 0, 3600, &n) ||
            !ParseNumber(val.substr(comma + 1), 1, 255, &count))
            return Fail(err, opt, "'" + val + "' is not INTERVAL,COUNT (0 to 3600, 1 to 255)");
        out->hbInterval = static_cast<uint16_t>(n);
        out->hbCount = static_cast<uint8_t>(count);
        return true;
    }
    case kOptTlsCa:
    case kOptTlsCert:
    case kOptTlsKey:
    case kOptTlsPskFile:
        if (val.empty()) return Fail(err, opt, "needs a file name");
        (c == kOptTlsCa     ? out->tlsCa
         : c == kOptTlsCert ? out->tlsCert
         : c == kOptTlsKey  ? out->tlsKey
                            : out->tlsPskFile) = val;
        return true;
    case kOptTlsPskIdentity:
        if (val.empty() || val.size() > 128) return Fail(err, opt, "the identity must have 1 to 128 characters");
        out->tlsPskIdentity = val;
        return true;
    case kOptTlsPsk:
        return Fail(err, opt, "keys are not taken from the command line; use --tls-psk-file");
    default:
        return Fail(err, opt, "unknown option (see --help)");
    }
}

// The --tls-* options form one whole mode or none.
bool CheckTls(const HostOptions& o, std::string* err) {
    const bool cert = !o.tlsCa.empty() || !o.tlsCert.empty() || !o.tlsKey.empty();
    const bool psk = !o.tlsPskFile.empty() || !o.tlsPskIdentity.empty();
    if (cert && psk) return Fail(err, "--tls-psk-file", "certificates and a pre-shared key do not mix");
    if (cert && (o.tlsCa.empty() || o.tlsCert.empty() || o.tlsKey.empty()))
        return Fail(err,
                    o.tlsCa.empty()     ? "--tls-ca"
                    : o.tlsCert.empty() ? "--tls-cert"
                                        : "--tls-key",
                    "certificate links need --tls-ca, --tls-cert and --tls-key");
    if (psk && (o.tlsPskFile.empty() || o.tlsPskIdentity.empty()))
        return Fail(err, o.tlsPskFile.empty() ? "--tls-psk-file" : "--tls-psk-identity",
                    "pre-shared key links need --tls-psk-file and --tls-psk-identity");
    return true;
}

}  // namespace

bool ParseHostOptions(int argc, char** argv, HostOptions* out, std::string* err) {
    opterr = 0;
    optind = 0;  // a fresh scan, also of a second command line
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &index);
        if (c == -1) break;
        // The text of the option just read (the value may share its word).
        const char* seen = argv[optind - 1];
        switch (c) {
        case 'h':
            out->help = true;
            break;
        case 'V':
            out->version = true;
            break;
        case 'a':
            out->agent = true;
            break;
        case kOptWatch:
            out->watch = true;
            break;
        case ':':
            return Fail(err, optopt != 0 ? NameOf(optopt) : Written(seen), "needs a value");
        case '?':
            if (optopt != 0 && Written(seen).rfind("--", 0) != 0)
                return Fail(err, std::string("-") + static_cast<char>(optopt), "unknown option (see --help)");
            if (Written(seen).rfind("--", 0) == 0 && std::strchr(seen, '=') != nullptr && optopt != 0)
                return Fail(err, Written(seen), "takes no value");
            return Fail(err, Written(seen), "unknown option (see --help)");
        default:
            if (!Value(c, optarg != nullptr ? optarg : "", out, err)) return false;
            break;
        }
    }
    if (optind < argc) return Fail(err, argv[optind], "unexpected operand (lyrhost takes only options)");
    return CheckTls(*out, err);
}

}  // namespace lyr::tools
