// The SOCKS5 client: LyrConnectToSock5Proxy, LyrConnectTcpNodeThroughSock5Proxy,
// LyrUdpAssociateThroughSock5Proxy and LyrDisConnectFromSock5Proxy.
#include <cerrno>
#include <cstdio>

#include "lyr.h"
#include "net/net_internal.h"
#include "net/node_link.h"
#include "net/node_table.h"
#include "net/socks5_wire.h"
#include "os/socket_exact.h"
#include "os/tcp.h"

namespace lyr {

namespace {

constexpr uint32_t kMinWaitedConnectMs = 1000;
// 262144 bytes is 256 KiB, asked for in each direction.
constexpr int kSockBuf = 262144;

// How one reply read ended.
enum class Reply { kArrived, kWaitEnded, kIncomplete };

// Reads a reply of exactly `len` bytes; on kWaitEnded `wait` holds the
// failed wait's result (0 time-out, < 0 failed) and `err` its errno.
template <uint32_t N>
Reply ReadReply(int fd, uint8_t (&buf)[N], uint32_t timeoutMs, int* wait, int* err) {
    // RecvExact reports nothing through errno when it succeeds or times out, so a value left by an
    // earlier call is cleared before it could be saved as this read's error.
    errno = 0;
    ExactRecv r = RecvExact(fd, buf, N, timeoutMs);
    *wait = r.wait;
    *err = errno;
    // Completeness is tested first, so a full reply counts as arrived whatever the last wait
    // returned. With N = 2 and one byte received, a wait result of 0 or less gives kWaitEnded, and
    // a positive one gives kIncomplete.
    if (r.Complete(N)) return Reply::kArrived;
    return r.wait <= 0 ? Reply::kWaitEnded : Reply::kIncomplete;
}

// Connects `fd` to the proxy as the negotiation needs: the time-out is raised
// to a second when the connect has to be waited for, and the raised value
// bounds the replies as well. false after the text.
bool ConnectToProxy(int fd, const Sock5ProxyInfo& info, uint32_t* timeoutMs) {
    bool waited = false;
    // With 200 passed in, the connect may take up to 1000 ms; with 5000 it stays 5000. If
    // TcpConnect leaves `waited` false, the caller's 200 goes on to bound the replies.
    uint32_t connectWait = *timeoutMs < kMinWaitedConnectMs ? kMinWaitedConnectMs : *timeoutMs;
    TcpConnectResult r = TcpConnect(fd, info.proxyIp, info.proxyPort, connectWait, nullptr, &waited);
    if (waited) *timeoutMs = connectWait;
    if (r == TcpConnectResult::kNonBlockFailed) {
        // perror reads errno, so it has to run before the second connect attempt can overwrite it.
        // That attempt takes no time-out argument, so connectWait does not bound it.
        std::perror("Lyr: fcntl regist nonblock failed.\n");
        r = TcpConnectNow(fd, info.proxyIp, info.proxyPort) ? TcpConnectResult::kConnected
                                                            : TcpConnectResult::kConnectFailed;
    } else if (r == TcpConnectResult::kBlockFailed) {
        std::perror("Lyr: fcntl unregist nonblock failed.\n");
        // The connection itself counts as made here: only the switch back to blocking mode failed,
        // which is reported and does not end the negotiation.
        r = TcpConnectResult::kConnected;
    }
    if (r != TcpConnectResult::kConnected) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() connecting failed!\n");
        return false;
    }
    return true;
}

// Runs on the connected socket before the first request is sent. No result is checked, so an
// option that cannot be set does not stop the connection.
void SetProxySockOptions(int fd) {
    TcpSetOption(fd, TcpOption::kNoDelay, 1);
    TcpSetOption(fd, TcpOption::kSendBuffer, kSockBuf);
    TcpSetOption(fd, TcpOption::kReceiveBuffer, kSockBuf);
    TcpSetOption(fd, TcpOption::kKeepAlive, 1);
}

// The user name and password exchange: true when the proxy accepted them,
// false after the text.
bool AuthenticateWithPassword(int fd, const Sock5ProxyInfo& info, uint32_t timeoutMs) {
    uint8_t request[kAuthRequestMax];
    uint32_t len = BuildAuthRequest(info, request);
    // A length of 0 means no request was built, and it ends like a failed send. OpenProxy checks
    // the credentials only when the method was offered, whereas this function runs whenever the
    // proxy picks it, so the test is needed here too.
    if (len == 0 || !SendExact(fd, request, len)) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() send detailed authenticate request failed!\n");
        return false;
    }
    uint8_t reply[kAuthReplyLen];
    int wait = 0, err = 0;
    Reply r = ReadReply(fd, reply, timeoutMs, &wait, &err);
    if (r == Reply::kWaitEnded) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() recv detailed authenticate reply failed! nRet =%d\n", wait);
        // A time-out (0) logs just the line above; a failed wait adds its error. `err` was saved
        // inside ReadReply because the logging in between may change errno.
        if (wait < 0) LyrLog(1, "Lyr: LyrConnectToSock5Proxy select again failed! WSAGetLastError = %d\n", err);
        return false;
    }
    // A reply cut short is treated as a refusal and logs the same text, so this message can also
    // mean that the proxy hung up halfway.
    if (r != Reply::kArrived || !AuthReplyAccepted(reply)) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() detailed authenticate UserName or Password incorrect!\n");
        return false;
    }
    return true;
}

// The method negotiation on a connected proxy socket: true when the proxy
// let the client in, false after the text.
bool Negotiate(int fd, const Sock5ProxyInfo& info, uint32_t timeoutMs) {
    uint8_t request[kMethodRequestMax];
    if (!SendExact(fd, request, BuildMethodRequest(info, request))) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() send authenticate request failed!\n");
        return false;
    }
    // Exactly the reply's length is read, so bytes that belong to the next exchange stay in the
    // socket.
    uint8_t reply[kMethodReplyLen];
    int wait = 0, err = 0;
    Reply r = ReadReply(fd, reply, timeoutMs, &wait, &err);
    if (r == Reply::kWaitEnded) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() recv authenticate reply failed! nRet =%d\n", wait);
        if (wait < 0) LyrLog(1, "Lyr: LyrConnectToSock5Proxy select failed! WSAGetLastError = %d\n", err);
        return false;
    }
    if (r != Reply::kArrived || !MethodReplyValid(reply)) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() authenticate reply message unknown!\n");
        return false;
    }
    // The second byte is the method the proxy chose. In SOCKS5, 05 00 lets the client in at once,
    // 05 02 asks for the password exchange first, and 05 FF, no acceptable method, falls to the
    // default case.
    switch (reply[1]) {
    case kSocksNoAuth:
        break;
    case kSocksUserPassword:
        if (!AuthenticateWithPassword(fd, info, timeoutMs)) return false;
        break;
    default:
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() authenticate be denied!\n");
        return false;
    }
    LyrLog(21, "Lyr: LyrConnectToSock5Proxy() authenticate success!\n\n");
    return true;
}

// LyrConnectToSock5Proxy with the time-out its waits ended up with.
int OpenProxy(const Sock5ProxyInfo* info, uint32_t* timeoutMs) {
    if (info == nullptr) return -1;
    if (info->authNum == 0) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() authenticate method Num incorrect!\n");
        return -1;
    }
    // The credentials are looked at only when the method is offered, so a caller offering no
    // authentication alone may leave them empty. All these checks come before the socket exists,
    // so their returns have nothing to close.
    if (OffersUserPassword(*info) && (CredentialLength(info->userName) < 0 || CredentialLength(info->password) < 0)) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() UserName or Password length incorrect!\n");
        return -1;
    }
    int fd = TcpSocket();
    if (fd < 0) {
        LyrLog(1, "Lyr: LyrConnectToSock5Proxy() create socket failed!\n");
        return -1;
    }
    LyrLog(21, "Lyr: LyrConnectToSock5Proxy %s@%d, please wait...\n", DottedIp(info->proxyIp).text, info->proxyPort);
    // From here on the socket is owned by this function until it is returned, so both failure
    // paths close it. The connect must precede Negotiate also because it may raise *timeoutMs.
    if (!ConnectToProxy(fd, *info, timeoutMs)) {
        SockClose(fd);
        return -1;
    }
    SetProxySockOptions(fd);
    LyrLog(21, "Lyr: LyrConnectToSock5Proxy %s@%d OK!\n", DottedIp(info->proxyIp).text, info->proxyPort);
    if (!Negotiate(fd, *info, *timeoutMs)) {
        SockClose(fd);
        return -1;
    }
    return fd;
}

// The CONNECT exchange: true when the proxy reached the target, false
// after the text.
bool ProxyConnect(int fd, uint32_t ip, uint16_t port, uint32_t timeoutMs) {
    uint8_t request[kCommandRequestLen];
    BuildCommandRequest(kSocksConnect, ip, port, request);
    if (!SendExact(fd, request, sizeof(request))) {
        LyrLog(1, "Lyr: LyrConnectTcpNodeThroughSock5Proxy() send connect request failed!\n");
        return false;
    }
    // After an accepted CONNECT the same socket carries the target's own stream. Reading past the
    // reply would take bytes that the node should receive.
    uint8_t reply[kCommandReplyLen];
    int wait = 0, err = 0;
    Reply r = ReadReply(fd, reply, timeoutMs, &wait, &err);
    if (r == Reply::kWaitEnded) {
        LyrLog(1, "Lyr: LyrConnectTcpNodeThroughSock5Proxy() recv connect reply failed! nRet =%d\n", wait);
        if (wait < 0) LyrLog(1, "Lyr: LyrConnectTcpNodeThroughSock5Proxy select failed! WSAGetLastError = %d\n", err);
        return false;
    }
    if (r != Reply::kArrived || !CommandReplyAccepted(reply)) {
        LyrLog(1, "Lyr: LyrConnectTcpNodeThroughSock5Proxy() connect failed!\n");
        return false;
    }
    return true;
}

}  // namespace

}  // namespace lyr

extern "C" {

// Returns a negotiated socket that the caller must close, or -1. The time-out applies to each step
// separately: with 5000 and a password, the connect, the method reply and the password reply each
// get their own 5000 ms.
LYR_API int LyrConnectToSock5Proxy(const Sock5ProxyInfo* info, LyrU32 timeoutMs, LyrU32 /*unused*/) {
    uint32_t wait = timeoutMs;
    return lyr::OpenProxy(info, &wait);
}

LYR_API LyrU32 LyrConnectTcpNodeThroughSock5Proxy(const Sock5ProxyInfo* info, LyrU32 ip, uint16_t port,
                                                  uint16_t hbInterval, uint8_t hbCount, LyrU32 timeoutMs,
                                                  LyrU32* outLocalIp, LyrU32 /*unused*/) {
    using namespace lyr;
    if (info == nullptr) return 0;
    int fd = LyrConnectToSock5Proxy(info, timeoutMs, 0);
    if (fd < 0) return 0;
    const uint32_t start = LyrTickGet();
    LyrLog(1, "Lyr: LyrConnectTcpNodeThroughSock5Proxy to %s@%d, please wait...\n", DottedIp(ip).text, port);
    if (!ProxyConnect(fd, ip, port, timeoutMs)) {
        SockClose(fd);
        return 0;
    }
    NodeLinkPtr link;
    if (NodeTlsContext() != nullptr) {
        const uint32_t budget = timeoutMs != 0 ? timeoutMs : NodeTlsHandshakeBounds().deadlineMs;
        link = NodeLinkHandshake(fd, "LyrConnectTcpNodeThroughSock5Proxy()", ip, port, start, budget);
        if (link == nullptr) {
            SockClose(fd);
            return 0;
        }
    }
    uint32_t id = 0;
    // The partner is reached through the proxy: the node has no peer address.
    if (!NodePool().Regist(0, fd, &id, hbInterval, hbCount, link.get())) {
        LyrLog(1, "Lyr: LyrConnectTcpNodeThroughSock5Proxy() regist socket failed, close it.\n");
        link.reset();
        SockClose(fd);
        return 0;
    }
    link.release();  // the node's record owns it
    if (outLocalIp != nullptr) {
        uint32_t local = 0;
        uint16_t localPort = 0;
        if (LocalAddress(fd, &local, &localPort)) *outLocalIp = local;
    }
    LyrLog(1, "Lyr: LyrConnectTcpNodeThroughSock5Proxy to %s@%d OK, the nodeid = %d!\n\n", DottedIp(ip).text, port,
           static_cast<int>(id));
    SockChangeNotify();
    return id;
}

// `sock` must come from a successful LyrConnectToSock5Proxy. It stays the caller's on success and
// failure alike, and has to be kept open while the relay is used, since SOCKS5 ends a UDP
// association when its TCP connection closes. Returns 1 when granted, otherwise 0.
LYR_API int LyrUdpAssociateThroughSock5Proxy(int sock, LyrU32 ip, uint16_t port, LyrU32* outRelayIp,
                                             uint16_t* outRelayPort, LyrU32 timeoutMs) {
    using namespace lyr;
    LyrLog(1, "Lyr: LyrUdpAssociateThroughSock5Proxy from local %s@%d, please wait...\n", DottedIp(ip).text, port);
    uint8_t request[kCommandRequestLen];
    BuildCommandRequest(kSocksUdpAssociate, ip, port, request);
    if (!SendExact(sock, request, sizeof(request))) {
        LyrLog(1, "Lyr: LyrUdpAssociateThroughSock5Proxy() send udp associate request failed!\n");
        return 0;
    }
    uint8_t reply[kCommandReplyLen];
    int wait = 0, err = 0;
    Reply r = ReadReply(sock, reply, timeoutMs, &wait, &err);
    if (r == Reply::kWaitEnded) {
        LyrLog(1, "Lyr: LyrUdpAssociateThroughSock5Proxy() recv udp associate reply failed! nRet =%d\n", wait);
        if (wait < 0) LyrLog(1, "Lyr: LyrUdpAssociateThroughSock5Proxy select failed! WSAGetLastError = %d\n", err);
        return 0;
    }
    if (r != Reply::kArrived || !CommandReplyAccepted(reply)) {
        LyrLog(1, "Lyr: LyrUdpAssociateThroughSock5Proxy() udp associate failed!\n");
        return 0;
    }
    // The address is taken only from an accepted reply, so on failure the caller's outputs are
    // untouched. Either output pointer may be null.
    uint32_t relayIp = 0;
    uint16_t relayPort = 0;
    CommandReplyAddress(reply, &relayIp, &relayPort);
    LyrLog(1, "Lyr: LyrUdpAssociateThroughSock5Proxy to %s@%d OK!\n\n", DottedIp(relayIp).text, relayPort);
    if (outRelayIp != nullptr) *outRelayIp = relayIp;
    if (outRelayPort != nullptr) *outRelayPort = relayPort;
    return 1;
}

// Accepts the -1 of a failed connect and returns 0 for it. Call it once per socket: after the
// close the system may give the same number to another descriptor, which a second call would
// close.
LYR_API int LyrDisConnectFromSock5Proxy(int sock) {
    if (sock < 0) return 0;
    SockClose(sock);
    return 1;
}

}  // extern "C"
