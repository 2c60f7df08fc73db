#include "net/node_tcp.h"

#include <cerrno>

#include "lyr.h"
#include "net/node_table.h"
#include "os/tcp.h"

namespace lyr {

namespace {

constexpr int kNodeSockBuf = 262144;
constexpr int kBacklog = 15;
constexpr uint16_t kLoopbackFirstPort = 20010;
// Exclusive: the ports tried are 20010 to 20199, 190 in all.
constexpr uint16_t kLoopbackPortLimit = 20200;

// Null for kSocketError, whose text needs the error number and is printed by ConnectWithTimeout
// itself; a null must not reach the %s there.
const char* ConnectFailureText(TcpConnectResult result) {
    switch (result) {
    case TcpConnectResult::kNonBlockFailed:
    case TcpConnectResult::kBlockFailed:
        return "\nLyr: LyrConnectTcpNode() Set Socket NonBlock Failed!\n";
    case TcpConnectResult::kConnectFailed:
        return "\nLyr: LyrConnectTcpNode() Connecting Failed!\n";
    case TcpConnectResult::kTimedOut:
        return "\nLyr: LyrConnectTcpNode() Connect TimeOut!\n";
    case TcpConnectResult::kGetErrorFailed:
        return "\nLyr: LyrConnectTcpNode() Get Socket Error !\n";
    case TcpConnectResult::kConnected:
    case TcpConnectResult::kSocketError:
        break;
    }
    return nullptr;
}

// The listening end of the loop-back pair on the first free port, or -1.
int ListenLoopback(uint16_t* outPort) {
    for (uint16_t port = kLoopbackFirstPort; port < kLoopbackPortLimit; ++port) {
        // A new socket for each port, as the previous one may already be bound when listening on
        // it fails.
        int lfd = TcpSocket();
        if (lfd < 0) return -1;
        if (TcpBind(lfd, kTcpLoopbackIp, port) && TcpListen(lfd, kBacklog)) {
            *outPort = port;
            return lfd;
        }
        SockClose(lfd);
    }
    return -1;
}

}  // namespace

// A refused option is only logged and the remaining ones are still tried; the caller is not told.
void SetNodeSockOptions(int fd, SockOptTexts texts) {
    const bool acc = texts == SockOptTexts::kAccepted;
    auto fail = [acc](bool keepalive) {
        // Saved first, because the logging call may change errno.
        int err = errno;
        if (acc)
            LyrLog(1, "\nLyr: ConnectTcp: set sock option fail  %d\n", err);
        else if (keepalive)
            LyrLog(1, "\nLyr: LyrConnectTcpNode() set sock option fail, errno %d\n", err);
        else
            LyrLog(1, "\nLyr: LyrConnectTcpNode() set sock option fail  %d\n", err);
    };
    if (!TcpSetOption(fd, TcpOption::kNoDelay, 1)) fail(false);
    if (!TcpSetOption(fd, TcpOption::kSendBuffer, kNodeSockBuf)) fail(false);
    if (!TcpSetOption(fd, TcpOption::kReceiveBuffer, kNodeSockBuf)) fail(false);
    if (!TcpSetOption(fd, TcpOption::kKeepAlive, 1)) fail(true);
}

int ListenAnyAddress(uint16_t port, int reuse) { return ListenOnAddress(kTcpAnyIp, port, reuse); }

int ListenOnAddress(uint32_t ip, uint16_t port, int reuse) {
    int fd = TcpSocket();
    if (fd < 0) {
        LyrLog(1, "\nLyr: Tcp server can't create socket!\n");
        return -1;
    }
    if (reuse != 0) TcpSetOption(fd, TcpOption::kReuseAddress, 1);
    if (!TcpBind(fd, ip, port)) {
        LyrLog(1, "\nLyr: PassiveTcp: bind error!\n");
        SockClose(fd);
        return -1;
    }
    if (!TcpListen(fd, kBacklog)) {
        LyrLog(1, "\nLyr: PassiveTcp can't listen on port = %d!\n", port);
        SockClose(fd);
        return -1;
    }
    return fd;
}

int ConnectWithTimeout(uint32_t ip, uint16_t port, uint32_t timeoutMs, uint32_t* outLocalIp) {
    int fd = TcpSocket();
    if (fd < 0) {
        LyrLog(1, "Lyr: LyrConnectTcpNode() create socket failed!\n");
        return -1;
    }
    LyrLog(1, "Lyr: connecting to %s@%d, please wait...\n", DottedIp(ip).text, port);
    int err = 0;
    TcpConnectResult result = TcpConnect(fd, ip, port, timeoutMs, &err);
    if (result != TcpConnectResult::kConnected) {
        if (result == TcpConnectResult::kSocketError)
            LyrLog(1, "\nLyr: LyrConnectTcpNode() Socket Error %d !\n", err);
        else
            LyrLog(1, "%s", ConnectFailureText(result));
        SockClose(fd);
        return -1;
    }
    // The output stays unwritten when the address cannot be read, so the caller should give it a
    // value beforehand.
    if (outLocalIp != nullptr) {
        uint32_t local = 0;
        uint16_t localPort = 0;
        if (LocalAddress(fd, &local, &localPort)) *outLocalIp = local;
    }
    return fd;
}

// One thread can serve both ends, because connecting completes against the listen queue before
// TcpAccept is called. The outputs are written only on success.
int MakeLoopbackPair(int* outSender, int* outReceiver) {
    int sender = TcpSocket();
    int lfd = -1;
    uint16_t port = 0;
    if (sender >= 0) lfd = ListenLoopback(&port);
    if (lfd < 0) {
        LyrLog(1, "Lyr: create internal listen sock fail\n");
        if (sender >= 0) SockClose(sender);
        return 0;
    }
    LyrLog(1, "internal listen sock %d\n", port);
    uint32_t ownIp = 0;
    uint16_t ownPort = 0;
    // The sender's own address and port are what identifies it below among the accepted
    // connections.
    if (!TcpConnectNow(sender, kTcpLoopbackIp, port) || !LocalAddress(sender, &ownIp, &ownPort)) {
        LyrLog(1, "Lyr: connect to internal error\n");
        SockClose(sender);
        SockClose(lfd);
        return 0;
    }
    // Another local program may connect to the port first: only our own
    // sender is taken as the receiving end.
    int receiver = -1;
    // Looks at 16 connections at most, so strangers queued ahead of the sender cannot keep the
    // loop going without end.
    for (int tries = 0; tries < 16 && receiver < 0; ++tries) {
        int fd = TcpAccept(lfd, nullptr);
        if (fd < 0) break;
        uint32_t peerIp = 0;
        uint16_t peerPort = 0;
        if (PeerAddress(fd, &peerIp, &peerPort) && peerIp == ownIp && peerPort == ownPort)
            receiver = fd;
        else
            SockClose(fd);
    }
    // The accepted connection lives on without the listening socket.
    SockClose(lfd);
    if (receiver < 0) {
        LyrLog(1, "Lyr: connect to internal error\n");
        SockClose(sender);
        return 0;
    }
    *outSender = sender;
    *outReceiver = receiver;
    return 1;
}

}  // namespace lyr
