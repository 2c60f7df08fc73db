// node_link.h: the secure mode of the node links, and the calls through
// which the node transport writes and reads a node, TLS or plain.
//
// Plain mode, the default, changes nothing: the calls go straight to os/'s
// socket calls and the wire is the plain node stream. In secure mode every
// node has a NodeLink, the TLS session over its socket (net/tls_link.h),
// made by a finished handshake before the node was registered. The node's
// record owns it; once the node is deleted its retired descriptor does, and
// the post daemon destroys it after taking the descriptor out of its wait
// and before closing it (net/node_table.h). The mode is chosen once per
// process, before LyrInit, and cannot change while a link exists.
#ifndef LYR_NET_NODE_LINK_H
#define LYR_NET_NODE_LINK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/tls_link.h"
#include "os/tcp.h"

namespace lyr {

// One node's secure link.
struct NodeLink {
    std::unique_ptr<TlsSession> session;
    // Who the peer proved to be (certificate subject or PSK identity).
    std::string peerName;
    // Writer in turn: bytes of its last offer the session took but that were
    // not reported as taken (see NodeLinkSendWhatFits).
    size_t owed = 0;
    // The reader should read the link without waiting for readiness: OpenSSL
    // may hold records it read ahead (set after a handshake, or when a read
    // pass stopped at its bound).
    std::atomic<bool> readAsked{false};
};

// The process's mode: 0 plain, 1 TLS with certificates, 2 TLS with a PSK
// (the values of LyrNodeTlsMode).
uint32_t NodeTlsMode();
// The context of secure mode, or null in plain mode.
TlsContext* NodeTlsContext();
// Makes `settings` the process's secure mode (null: plain). False with a
// text while the platform runs, while links exist, or when the context
// cannot be made (the mode then stays as it was).
bool NodeTlsConfigure(const TlsSettings* settings, std::string* text);

// The bound on handshakes in progress (tls_handshake_gate.h).
struct HandshakeBounds {
    uint32_t maxInProgress;
    uint32_t deadlineMs;
};
constexpr HandshakeBounds kDefaultHandshakeBounds{64, 5000};
HandshakeBounds NodeTlsHandshakeBounds();
void NodeTlsSetHandshakeBounds(HandshakeBounds bounds);

// Frees a link (its session first); nothing for null. The caller makes
// sure that nobody uses it any more.
void NodeLinkDestroy(NodeLink* link);
// Deleter for links held before they are handed to a record.
struct NodeLinkDeleter {
    void operator()(NodeLink* link) const { NodeLinkDestroy(link); }
};
using NodeLinkPtr = std::unique_ptr<NodeLink, NodeLinkDeleter>;

// A link in `role` over the connected socket `fd` (which stays the
// caller's), before its handshake; null with a text. Secure mode only.
NodeLinkPtr NodeLinkOpen(int fd, TlsRole role, std::string* text);
// The client's handshake over the connected socket `fd` (which stays the
// caller's), at most `budgetMs` from the tick `startTick` (LyrTickGet),
// blocking the caller meanwhile: the link, or null after the text of what
// failed, which names `caller` and the peer ip:port.
NodeLinkPtr NodeLinkHandshake(int fd, const char* caller, uint32_t ip, uint16_t port, uint32_t startTick,
                              uint32_t budgetMs);

// Writes what fits of the pieces to node `node` whose socket `fd` the
// caller has pinned, as SendWhatFits does: the bytes taken now, pieces
// advanced over them, *failed set when the link broke (errno kept). On a
// secure node the session copies what fits and owns it from then on; while
// it still holds bytes the socket has not taken, the last byte of an offer
// that it took whole is not reported, so that the writer keeps its turn and
// offers that byte again (from the first byte not reported, as after any
// partial write) once the socket is writable: the call then skips it and
// reports it when the session has sent everything. So a writer that follows
// SendWhatFits's contract never leaves bytes behind in the session.
size_t NodeLinkSendWhatFits(uint32_t node, int fd, IoSlice* pieces, int count, bool* failed);
// Whether node `node`'s session holds bytes its socket has not taken
// (always false on a plain node).
bool NodeLinkWantsWrite(uint32_t node, int fd);
// Sends what the session holds: true once it holds nothing, false while
// the socket is full or (with *failed) when the link broke.
bool NodeLinkFlush(uint32_t node, int fd, bool* failed);

// How a read of a secure link ended.
enum class LinkRecv : uint8_t {
    kData,    // *got bytes in the buffer
    kEmpty,   // nothing now: wait for readiness
    kClosed,  // the peer ended the link
    kFailed,  // the link broke (its text is logged once)
};
// Reader of the node (NodeRxLock): reads plaintext; never blocks. On
// kFailed the session's FailureText says why; the caller reports it.
LinkRecv NodeLinkRecv(NodeLink& link, void* buf, size_t size, size_t* got);

// Links asked to be read without readiness (NodeLink::readAsked): the
// reader walks the nodes only while some are.
void NodeLinkAskRead(NodeLink& link);
bool NodeLinkReadsAsked();
// True, clearing the request, when `link` asked.
bool NodeLinkTakeReadAsk(NodeLink& link);

}  // namespace lyr

#endif  // LYR_NET_NODE_LINK_H
