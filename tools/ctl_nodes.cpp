// ctl_nodes.cpp: lyrctl nodes: the node listing of hosts started with
// lyrhost --watch, and the disconnect messages their watchers received.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/byte_order.h"
#include "tools/cli_args.h"
#include "tools/ctl_commands.h"
#include "tools/ctl_host.h"
#include "tools/node_watch.h"

namespace lyr::tools {

// Asks each given host for its node listing and prints the summary and the entries. RunNodes
// parses the operands and the time-out before it contacts anyone, so a mistyped address returns 2
// with no host asked. The hosts are then visited one at a time, each with its own short-lived
// connection. One that fails does not stop the rest but makes the exit code 1.
const std::vector<OptSpec> kNodesOptions = {{"--timeout", true}};

namespace {

bool ListOne(const Endpoint& ep, uint16_t timeoutMs) {
    CtlHost host(ep, "host", timeoutMs);
    if (!host.Connect()) return false;
    // Sized for the largest message, because the length of the listing is not known before it
    // arrives.
    std::vector<uint8_t> reply(LYR_MAX_MSG_LEN);
    uint16_t len = 0;
    int rc = host.Call(LYR_MAKE_ID(kWatchApp, 1), kWatchListEvent, nullptr, 0, reply.data(),
                       static_cast<uint16_t>(reply.size()), &len, timeoutMs);
    // Done before the answer is examined, so the returns below need no cleanup; the answer is
    // already in the local buffer.
    host.Disconnect();
    // The length is tested as well, because the four counters at offsets 0, 4, 8 and 12 are read
    // next.
    if (rc != LYR_OK || len < kWatchListHead) {
        std::fprintf(stderr, "lyrctl: host %s: no node listing (started with --watch?)\n", ep.text.c_str());
        return false;
    }
    uint32_t total = GetBe32(reply.data(), 0);
    uint32_t entries = GetBe32(reply.data(), 12);
    // The entry count comes from the host and drives the loop below, so it must fit the bytes
    // received. The sum is made in size_t rather than 32 bits, to keep a huge count from wrapping
    // to a small one.
    if (kWatchListHead + size_t{entries} * kWatchListEntry > len) {
        std::fprintf(stderr, "lyrctl: host %s: a listing shorter than it says\n", ep.text.c_str());
        return false;
    }
    std::printf("%s: %" PRIu32 " nodes, %" PRIu32 " disconnect messages, %" PRIu32 " duplicates\n", ep.text.c_str(),
                total, GetBe32(reply.data(), 4), GetBe32(reply.data(), 8));
    std::printf("  %6s  %-21s\n", "node", "peer");
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = &reply[kWatchListHead + i * kWatchListEntry];
        uint32_t ip = 0;
        // Copied byte for byte, since DottedIp expects network order; the node number and the port
        // are converted to host order instead.
        std::memcpy(&ip, e + 4, 4);
        uint16_t port = GetBe16(e, 8);
        std::printf("  %6" PRIu32 "  %s:%u\n", GetBe32(e, 0), DottedIp(ip).c_str(), port);
    }
    if (entries < total) std::printf("  (%" PRIu32 " more not listed)\n", total - entries);
    std::fflush(stdout);
    return true;
}

}  // namespace

int RunNodes(const CtlArgs& a) {
    if (a.operands().empty()) {
        std::fprintf(stderr, "lyrctl nodes: at least one HOST:PORT is needed\n");
        return 2;
    }
    std::vector<Endpoint> hosts;
    std::string err;
    for (const std::string& text : a.operands()) {
        Endpoint ep;
        if (!ParseEndpoint(text, &ep, &err)) {
            std::fprintf(stderr, "lyrctl: nodes %s: %s\n", text.c_str(), err.c_str());
            return 2;
        }
        hosts.push_back(ep);
    }
    uint64_t timeout = 0;
    if (!a.Number("--timeout", 100, 60000, 2000, &timeout, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    bool all = true;
    // ListOne stands left of && so that it runs even after an earlier failure; the other way
    // round, later hosts would be skipped.
    for (const Endpoint& ep : hosts) all = ListOne(ep, static_cast<uint16_t>(timeout)) && all;
    return all ? 0 : 1;
}

}  // namespace lyr::tools
