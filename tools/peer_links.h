// peer_links.h: lyrhost's --connect peers, kept connected: a peer that
// cannot be reached or is lost is connected again with a growing pause.
#ifndef LYR_TOOLS_PEER_LINKS_H
#define LYR_TOOLS_PEER_LINKS_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tools/cli_args.h"

namespace lyr::tools {

class PeerLinks {
public:
    // The first pause after a failed attempt or a loss, and the longest.
    static constexpr uint32_t kFirstPauseMs = 1000;
    static constexpr uint32_t kLongestPauseMs = 30000;

    PeerLinks(std::vector<Endpoint> peers, uint16_t hbInterval, uint8_t hbCount);
    ~PeerLinks() { Stop(); }
    PeerLinks(const PeerLinks&) = delete;
    PeerLinks& operator=(const PeerLinks&) = delete;

    // Connects every peer once (a line each), then keeps them connected in
    // a thread of its own.
    void Start();
    // Ends the thread; before LyrQuit.
    void Stop();

private:
    struct Link {
        Endpoint ep;
        uint32_t node = 0;
        uint32_t pauseMs = kFirstPauseMs;
        uint64_t nextTryMs = 0;
    };

    void Attempt(Link& l, uint64_t now);
    bool StillUp(const Link& l) const;
    void Run();

    std::vector<Link> links_;
    uint16_t hbInterval_;
    uint8_t hbCount_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace lyr::tools

#endif  // LYR_TOOLS_PEER_LINKS_H
