// cli_args.h: reading the command-line values that lyrhost and lyrctl share.
#ifndef LYR_TOOLS_CLI_ARGS_H
#define LYR_TOOLS_CLI_ARGS_H

#include <cstdint>
#include <string>

namespace lyr::tools {

// The version the tools report with --version (the project's version).
constexpr const char* kToolsVersion = "1.0";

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

// Standard output without the two lines the platform prints on it while
// it stops ("User quit Lyr" and "quit success"): the tools did not ask for
// them. Every other line is passed on as it is printed. Call it first in
// main, before any thread starts: it replaces `stdout` by an unbuffered
// stream over the same descriptor, so no thread sees the descriptor change
// and each line is written as soon as it is known not to be one of the two.
void HideQuitLines();

// The reason a TCP listen on the IPv4 address (network byte order) and port
// fails, as the system's text (bind with address reuse, as the node server
// binds); empty when the port can be listened on now.
std::string ListenError(uint32_t ip, uint16_t port, bool reuse);

}  // namespace lyr::tools

#endif  // LYR_TOOLS_CLI_ARGS_H
