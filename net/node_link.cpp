/*
 * Holds the process's TLS context and runs the links made from it. NodeTlsConfigure publishes the
 * context through an atomic pointer, and a null pointer means plain mode, which the send calls
 * test first. NodeLinkOpen puts a session on a socket; NodeLinkHandshake also drives it to the end
 * for a client. Writers then go through NodeLinkSendWhatFits and NodeLinkFlush, readers through
 * NodeLinkRecv. Two global counts, of live links and of links asking to be read, must match the
 * links that exist, and NodeLinkDestroy settles both.
 */
#include "net/node_link.h"

#include <cerrno>

#include "lyr.h"
#include "net/dispatch_pool.h"
#include "net/node_table.h"
#include "os/poll_set.h"
#include "os/sync.h"

namespace lyr {

namespace {

// The mode changes only while no link exists and the platform is down, so
// readers take the context without a lock; the lock orders the changes.
constinit Mutex g_configLock;
// Stored with release and loaded with acquire, so a reader that sees the pointer also sees the
// finished context behind it.
constinit std::atomic<TlsContext*> g_context{nullptr};
// Counts links that have a session: raised at the end of NodeLinkOpen, lowered in NodeLinkDestroy.
// NodeTlsConfigure refuses while it is not 0.
constinit std::atomic<uint32_t> g_liveLinks{0};
constinit std::atomic<uint32_t> g_boundsMax{kDefaultHandshakeBounds.maxInProgress};
constinit std::atomic<uint32_t> g_boundsMs{kDefaultHandshakeBounds.deadlineMs};
// Number of links whose readAsked is true. Only the caller whose exchange really flipped the flag
// changes it, so asking twice counts once.
constinit std::atomic<uint32_t> g_readsAsked{0};

// Owns the current context; a replaced one is freed once no link uses it
// (the count of live links is 0 whenever the mode changes).
std::unique_ptr<TlsContext>& OwnedContext() {
    // Built on the first call; its only user, NodeTlsConfigure, holds g_configLock.
    static std::unique_ptr<TlsContext> owned;
    return owned;
}

size_t TotalLength(const IoSlice* pieces, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].len;
    return total;
}

// The session of a node's pinned socket, or null (errno ENOTCONN).
NodeLink* LinkFor(uint32_t node, int fd) {
    // The lookup takes the socket as well as the node number. A record without a session counts as
    // no link, so callers may use link->session unchecked.
    NodeLink* link = NodePool().LinkOf(node, fd);
    if (link == nullptr || link->session == nullptr) errno = ENOTCONN;
    return link != nullptr && link->session != nullptr ? link : nullptr;
}

void ReportFailure(uint32_t node, NodeLink& link, const char* what) {
    LyrLog(1, "Lyr: node %d TLS %s failed: %s\n", static_cast<int>(node), what, link.session->FailureText().c_str());
}

}  // namespace

uint32_t NodeTlsMode() {
    TlsContext* c = g_context.load(std::memory_order_acquire);
    if (c == nullptr) return 0;
    // Every mode other than kCertificate is reported as 2.
    return c->mode() == TlsSettings::Mode::kCertificate ? 1 : 2;
}

TlsContext* NodeTlsContext() { return g_context.load(std::memory_order_acquire); }

bool NodeTlsConfigure(const TlsSettings* settings, std::string* text) {
    MutexLock hold(g_configLock);
    // The dispatch queue is open from the node layer's start to its quit.
    if (DispatchPool().mbWrite.load() != nullptr || g_liveLinks.load() != 0) {
        *text = "the platform runs: the node links' mode is set before LyrInit";
        return false;
    }
    std::unique_ptr<TlsContext> made;
    if (settings != nullptr) {
        TlsSetupResult result = TlsSetupResult::kOk;
        made = TlsContext::Create(*settings, &result, text);
        // Leaves before anything is stored, so a failed change keeps the former mode.
        if (made == nullptr) return false;
    }
    // The new pointer is published before the assignment below frees the old context; the other
    // way round g_context would for a moment point at freed memory. With null settings both become
    // null, which is plain mode.
    g_context.store(made.get(), std::memory_order_release);
    OwnedContext() = std::move(made);
    text->clear();
    return true;
}

HandshakeBounds NodeTlsHandshakeBounds() { return HandshakeBounds{g_boundsMax.load(), g_boundsMs.load()}; }

void NodeTlsSetHandshakeBounds(HandshakeBounds bounds) {
    // Zero is raised to 1 in both bounds; NodeHandshakes::Open fails on a gate whose capacity is
    // 0.
    g_boundsMax.store(bounds.maxInProgress > 0 ? bounds.maxInProgress : 1);
    g_boundsMs.store(bounds.deadlineMs > 0 ? bounds.deadlineMs : 1);
}

NodeLinkPtr NodeLinkOpen(int fd, TlsRole role, std::string* text) {
    TlsContext* context = NodeTlsContext();
    if (context == nullptr) {
        *text = "plain mode";
        return nullptr;
    }
    NodeLinkPtr link(new (std::nothrow) NodeLink);
    if (link == nullptr) {
        *text = "no memory";
        return nullptr;
    }
    link->session = TlsSession::Open(*context, fd, role, text);
    // The unfinished link is destroyed on return; having no session, it is not taken off
    // g_liveLinks, to which it was never added.
    if (link->session == nullptr) return nullptr;
    g_liveLinks.fetch_add(1);
    return link;
}

NodeLinkPtr NodeLinkHandshake(int fd, const char* caller, uint32_t ip, uint16_t port, uint32_t startTick,
                              uint32_t budgetMs) {
    std::string text;
    NodeLinkPtr link = NodeLinkOpen(fd, TlsRole::kClient, &text);
    if (link == nullptr) {
        LyrLog(1, "\nLyr: %s TLS to %s@%d failed: %s\n", caller, DottedIp(ip).text, port, text.c_str());
        return nullptr;
    }
    // A failed allocation matters only if the first step does not finish the handshake; the loop
    // then reports it as "no memory".
    std::unique_ptr<PollSet> readable(new (std::nothrow) PollSet);
    for (;;) {
        const TlsStep step = link->session->Handshake();
        if (step == TlsStep::kDone) break;
        // Counted from the caller's startTick, so time spent before this call uses up the budget
        // too. The subtraction survives a tick wrap: start 0xFFFFFF00, now 0x100 gives 512, and a
        // budget of 3000 leaves 2488.
        const uint32_t spent = LyrTickGet() - startTick;
        if (step == TlsStep::kFailed || spent >= budgetMs || readable == nullptr) {
            text = step == TlsStep::kFailed ? link->session->FailureText()
                                            : std::string(readable == nullptr ? "no memory" : "handshake timed out");
            LyrLog(1, "\nLyr: %s TLS to %s@%d failed: %s\n", caller, DottedIp(ip).text, port, text.c_str());
            return nullptr;
        }
        const uint32_t left = budgetMs - spent;
        // The cap of 2^30 keeps the cast to int positive; a longer budget just goes round the loop
        // again.
        const int waitMs = static_cast<int>(left < (1u << 30) ? left : (1u << 30));
        if (step == TlsStep::kWantWrite) {
            WaitWritable(&fd, 1, waitMs);
        } else {
            readable->Clear();
            readable->Add(fd, 0, 0);
            // The result of the wait is not needed: the next round steps the handshake and
            // measures the time again, whether the socket became ready or the wait ran out.
            readable->WaitFor(waitMs);
        }
    }
    link->peerName = link->session->PeerName();
    // The server's first records may have come with its last flight.
    NodeLinkAskRead(*link);
    return link;
}

void NodeLinkDestroy(NodeLink* link) {
    if (link == nullptr) return;
    // A link destroyed with its request pending must withdraw it, or NodeLinkReadsAsked would stay
    // true with no link left to clear it.
    if (link->readAsked.exchange(false)) g_readsAsked.fetch_sub(1);
    if (link->session != nullptr) g_liveLinks.fetch_sub(1);
    delete link;
}

size_t NodeLinkSendWhatFits(uint32_t node, int fd, IoSlice* pieces, int count, bool* failed) {
    if (NodeTlsContext() == nullptr) return SendWhatFits(fd, pieces, count, failed);
    *failed = false;
    NodeLink* link = LinkFor(node, fd);
    if (link == nullptr) {
        *failed = true;
        return 0;
    }
    // Measured before SkipBytes moves the pieces on, because the test for a whole offer below
    // needs the full length.
    const size_t total = TotalLength(pieces, count);
    // The bytes owed are the start of this offer: the session has them.
    const size_t skip = link->owed < total ? link->owed : total;
    // Bytes the session already has must not be staged twice, or the peer would get them twice.
    count = SkipBytes(pieces, count, skip);
    bool broke = false;
    const size_t staged = link->session->WriteWhatFits(pieces, count, &broke);
    if (broke) {
        ReportFailure(node, *link, "write");
        link->owed = 0;
        *failed = true;
        // Set after the report, so that logging cannot overwrite the errno the caller reads.
        errno = ECONNRESET;
        return skip + staged;
    }
    const size_t taken = skip + staged;
    // Say 100 bytes are offered and all staged, but the socket is full: owed becomes 1 and 99 is
    // returned. The writer offers the last byte again: skip is 1, staged 0, taken 1. If the
    // session still holds bytes the answer is 0 and the byte stays owed; once it is empty, 1 is
    // returned.
    if (taken > 0 && taken == total && link->session->WantsWrite()) {
        // Held back so that the writer comes back to flush the session.
        link->owed = 1;
        return taken - 1;
    }
    // After a partial take nothing is held back: the writer still has bytes to offer and comes
    // back anyway.
    link->owed = 0;
    return taken;
}

bool NodeLinkWantsWrite(uint32_t node, int fd) {
    if (NodeTlsContext() == nullptr) return false;
    NodeLink* link = LinkFor(node, fd);
    // An owed byte counts even when NodeLinkFlush has emptied the session, since the writer has
    // not yet been told that it was taken.
    return link != nullptr && (link->owed > 0 || link->session->WantsWrite());
}

bool NodeLinkFlush(uint32_t node, int fd, bool* failed) {
    *failed = false;
    if (NodeTlsContext() == nullptr) return true;
    NodeLink* link = LinkFor(node, fd);
    if (link == nullptr) {
        *failed = true;
        return false;
    }
    // owed is left alone here, so the writer's next offer still skips the byte the session took.
    TlsIo r = link->session->Flush();
    if (r == TlsIo::kFailed) {
        ReportFailure(node, *link, "write");
        *failed = true;
        errno = ECONNRESET;
        return false;
    }
    // A full socket gives false with *failed still false, which is how the caller tells it from a
    // broken link.
    return r == TlsIo::kOk;
}

LinkRecv NodeLinkRecv(NodeLink& link, void* buf, size_t size, size_t* got) {
    *got = 0;
    switch (link.session->Read(buf, size, got)) {
    case TlsIo::kOk:
        return LinkRecv::kData;
    case TlsIo::kWantRead:
    case TlsIo::kWantWrite:
        // A read that must send first (a key update) is finished by the
        // writer's next send; nothing is lost meanwhile.
        return LinkRecv::kEmpty;
    case TlsIo::kClosed:
        return LinkRecv::kClosed;
    case TlsIo::kFailed:
        break;
    }
    // Nothing is logged here, unlike on the write side: the caller reports the failure.
    return LinkRecv::kFailed;
}

void NodeLinkAskRead(NodeLink& link) {
    if (!link.readAsked.exchange(true)) g_readsAsked.fetch_add(1);
}

bool NodeLinkReadsAsked() { return g_readsAsked.load(std::memory_order_acquire) != 0; }

bool NodeLinkTakeReadAsk(NodeLink& link) {
    // Clears the flag in the same step that tests it, so of two callers only one gets true and
    // lowers the count; a later request raises it afresh.
    if (!link.readAsked.exchange(false)) return false;
    g_readsAsked.fetch_sub(1);
    return true;
}

}  // namespace lyr
