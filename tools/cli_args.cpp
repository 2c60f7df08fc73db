// cli_args.cpp: command-line values of the tools.
#include "tools/cli_args.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <fstream>
#include <iostream>

#include "lyr.h"

namespace lyr::tools {

bool ParseNumber(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* out) {
    // Nineteen digits are at most 9999999999999999999, below 2^64, so the multiplication in the
    // loop cannot overflow. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Both bounds are inclusive, and *out is written only after every check has passed.
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseEndpoint(const std::string& text, Endpoint* out, std::string* err) {
    // Splits at the last colon. An empty host is refused here, an empty port by ParseNumber:
    // "host:" leaves no digits to parse.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        *err = "expected HOST:PORT";
        return false;
    }
    std::string host = text.substr(0, colon);
    uint64_t port = 0;
    if (!ParseNumber(text.substr(colon + 1), 1, 65535, &port)) {
        *err = "the port must be a number from 1 to 65535";
        return false;
    }
    in_addr addr{};
    // A dotted address is taken as it stands; only other text goes to the resolver, which may
    // block.
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        addrinfo hints{};
        // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        if (rc != 0 || res == nullptr) {
            *err = "cannot resolve '" + host + "' to an IPv4 address";
            return false;
        }
        // Takes the first result, copied out before the list that owns it is freed.
        addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    // The address stays in network byte order, as DottedIp expects it, while the port is in host
    // order.
    out->ip = addr.s_addr;
    out->port = static_cast<uint16_t>(port);
    out->text = text;
    return true;
}

bool ReadSecretLine(const std::string& path, std::string* out, std::string* err) {
    std::string line;
    if (path == "-") {
        if (!std::getline(std::cin, line)) {
            *err = "nothing to read on standard input";
            return false;
        }
    } else {
        std::ifstream in(path);
        if (!in) {
            *err = "cannot open '" + path + "': " + std::strerror(errno);
            return false;
        }
        // The result needs no check here: an empty file leaves the line empty, which is refused
        // below.
        std::getline(in, line);
    }
    // getline removes only the newline, so a line ending in CR LF would otherwise keep the CR as
    // part of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        *err = "the first line is empty";
        return false;
    }
    *out = line;
    return true;
}

std::string DottedIp(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) return "?";
    return text;
}

namespace {

const std::string_view kQuitLines[] = {"Lyr:  User quit Lyr, please wait...\n", "Lyr: Lyr quit success!\n"};

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool MayBecomeAQuitLine(std::string_view text) {
    for (std::string_view q : kQuitLines)
        if (q.substr(0, text.size()) == text) return true;
    return false;
}

// An unbuffered stream hands over a print in pieces (puts writes the line
// end apart), so the text is cut into lines here; only a piece that may
// still become one of the two lines waits for the rest.
class QuitLineFilter {
public:
    ssize_t Write(const char* buf, size_t size) {
        std::lock_guard<std::mutex> hold(lock_);
        pending_.append(buf, size);
        size_t start = 0;
        for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string_view line(pending_.data() + start, nl + 1 - start);
            if (line != kQuitLines[0] && line != kQuitLines[1]) WriteAll(STDOUT_FILENO, line.data(), line.size());
        }
        pending_.erase(0, start);
        if (!MayBecomeAQuitLine(pending_)) {
            WriteAll(STDOUT_FILENO, pending_.data(), pending_.size());
            pending_.clear();
        }
        return static_cast<ssize_t>(size);
    }

private:
    std::mutex lock_;
    std::string pending_;
};

ssize_t WriteWithoutQuitLines(void* cookie, const char* buf, size_t size) {
    return static_cast<QuitLineFilter*>(cookie)->Write(buf, size);
}

}  // namespace

void HideQuitLines() {
    static QuitLineFilter filter;
    cookie_io_functions_t io{};
    io.write = WriteWithoutQuitLines;
    FILE* filtered = fopencookie(&filter, "w", io);
    if (filtered == nullptr) return;
    std::fflush(stdout);
    setvbuf(filtered, nullptr, _IONBF, 0);
    stdout = filtered;
}

std::string ListenError(uint32_t ip, uint16_t port, bool reuse) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip;
    std::string why;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) why = std::strerror(errno);
    close(fd);
    return why;
}

}  // namespace lyr::tools
