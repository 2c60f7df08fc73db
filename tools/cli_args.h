// cli_args.h: reading the command-line values that lyrhost and lyrctl share.
#ifndef LYR_TOOLS_CLI_ARGS_H
#define LYR_TOOLS_CLI_ARGS_H

#include <cstdint>
#include <string>

namespace lyr::tools {

// An IPv4 endpoint: the address in network byte order, the port in host order.
struct Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
    std::string text;  // as the user wrote it, for messages
};

// "HOST:PORT" with HOST a dotted IPv4 address or a name that resolves to
// one (the first IPv4 answer). False with `err` set otherwise.
bool ParseEndpoint(const std::string& text, Endpoint* out, std::string* err);

// The dotted text of an IPv4 address given in network byte order.
std::string DottedIp(uint32_t networkOrder);

// A decimal number within [lo, hi]; false for anything else (sign, spaces,
// trailing characters, overflow).
bool ParseNumber(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out);

// The first line of a file or of standard input ("-"), without its line
// end. False with `err` set when it cannot be read or is empty.
bool ReadSecretLine(const std::string& path, std::string* out, std::string* err);

}  // namespace lyr::tools

#endif  // LYR_TOOLS_CLI_ARGS_H
