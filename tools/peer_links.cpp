// peer_links.cpp: lyrhost's --connect peers, kept connected.
#include "tools/peer_links.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "lyr.h"

namespace lyr::tools {

namespace {

// Keeps one outgoing connection per peer alive by polling. Start tries each peer once in the
// caller's thread, then a worker thread checks the links in turn, with node 0 marking a link that
// is down. The links need no lock, because the first attempts end before the thread exists and
// only the thread uses them afterwards.
constexpr LyrU32 kConnectTimeoutMs = 5000;
constexpr uint32_t kCheckMs = 200;

// Steady clock, so setting the system time cannot stretch or cut a pause.
uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

PeerLinks::PeerLinks(std::vector<Endpoint> peers, uint16_t hbInterval, uint8_t hbCount)
    : hbInterval_(hbInterval), hbCount_(hbCount) {
    for (Endpoint& ep : peers) links_.push_back(Link{std::move(ep)});
}

void PeerLinks::Attempt(Link& l, uint64_t now) {
    l.node = LyrConnectTcpNode(l.ep.ip, l.ep.port, hbInterval_, hbCount_, kConnectTimeoutMs, nullptr);
    if (l.node != 0) {
        std::printf("lyrhost: connected to %s as node %u\n", l.ep.text.c_str(), l.node);
        l.pauseMs = kFirstPauseMs;
    } else {
        std::printf("lyrhost: cannot connect to %s (trying again in %u s)\n", l.ep.text.c_str(), l.pauseMs / 1000);
        l.nextTryMs = now + l.pauseMs;
        // Failures in a row wait 1, 2, 4, 8, 16, then 30 s (32 capped); a success resets this to 1
        // s.
        l.pauseMs = std::min(l.pauseMs * 2, kLongestPauseMs);
    }
    std::fflush(stdout);
}

// The node still exists and is still the connection to this peer (a lost
// node's id may have been given to another connection since).
bool PeerLinks::StillUp(const Link& l) const {
    NodeAddr a{};
    return LyrIsValidTcpNode(l.node) && LyrGetNodeAddr(l.node, &a) != 0 && a.peerIp == l.ep.ip &&
           a.peerPort == l.ep.port;
}

void PeerLinks::Start() {
    uint64_t now = NowMs();
    for (Link& l : links_) Attempt(l, now);
    if (!links_.empty()) thread_ = std::thread([this] { Run(); });
}

void PeerLinks::Run() {
    while (!stop_.load()) {
        uint64_t now = NowMs();
        for (Link& l : links_) {
            // Checked before each link, so Stop waits for one attempt at most, not a whole pass.
            if (stop_.load()) return;
            if (l.node != 0) {
                if (StillUp(l)) continue;
                std::printf("lyrhost: lost %s (node %u), connecting again in %u s\n", l.ep.text.c_str(), l.node,
                            l.pauseMs / 1000);
                std::fflush(stdout);
                l.node = 0;
                l.nextTryMs = now + l.pauseMs;
                l.pauseMs = std::min(l.pauseMs * 2, kLongestPauseMs);
                continue;
            }
            if (now >= l.nextTryMs) Attempt(l, now);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kCheckMs));
    }
}

void PeerLinks::Stop() {
    stop_.store(true);
    // Not joinable without peers or after an earlier Stop, so the destructor can call this again.
    if (thread_.joinable()) thread_.join();
}

}  // namespace lyr::tools
