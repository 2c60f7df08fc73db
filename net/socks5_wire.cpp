/*
 * Lays out the SOCKS5 requests in arrays of the caller and judges replies that were read in full,
 * without keeping any state. In an exchange the method request comes first, the credentials follow
 * if the proxy picks that method, and the command comes last. The array references fix every
 * buffer size at compile time, so no lengths are passed in.
 */
#include "net/socks5_wire.h"

#include <cstddef>
#include <cstring>

#include "os/byte_order.h"

namespace lyr {

// The offsets follow from fields without padding: 7 + 255 methods = 262, + 65 = 327, + 65 = 392.
static_assert(sizeof(Sock5ProxyInfo) == 392, "the proxy record is 392 bytes packed");
static_assert(offsetof(Sock5ProxyInfo, authMethods) == 7);
static_assert(offsetof(Sock5ProxyInfo, userName) == 262);
static_assert(offsetof(Sock5ProxyInfo, password) == 327);

int CredentialLength(const char (&field)[65]) {
    // The search stops at the end of the field: 64 characters pass, while 65 without a NUL give
    // -1.
    size_t n = strnlen(field, sizeof(field));
    return n > kMaxCredential ? -1 : static_cast<int>(n);
}

bool OffersUserPassword(const Sock5ProxyInfo& info) {
    for (uint32_t i = 0; i < info.authNum; ++i)
        if (info.authMethods[i] == kSocksUserPassword) return true;
    return false;
}

uint32_t BuildMethodRequest(const Sock5ProxyInfo& info, uint8_t (&out)[kMethodRequestMax]) {
    out[0] = kSocksVersion;
    out[1] = info.authNum;
    // authNum is a single byte, so at most 255 methods are copied and the 257 bytes of the buffer
    // suffice.
    std::memcpy(out + 2, info.authMethods, info.authNum);
    return 2u + info.authNum;
}

uint32_t BuildAuthRequest(const Sock5ProxyInfo& info, uint8_t (&out)[kAuthRequestMax]) {
    int user = CredentialLength(info.userName);
    int pass = CredentialLength(info.password);
    // Checked before the first write, so a failure leaves the buffer untouched. "user" and "pass"
    // give 3 + 4 + 4 = 11 bytes.
    if (user < 0 || pass < 0) return 0;
    uint32_t n = 0;
    out[n++] = 0x01;
    out[n++] = static_cast<uint8_t>(user);
    std::memcpy(out + n, info.userName, static_cast<size_t>(user));
    n += static_cast<uint32_t>(user);
    out[n++] = static_cast<uint8_t>(pass);
    std::memcpy(out + n, info.password, static_cast<size_t>(pass));
    n += static_cast<uint32_t>(pass);
    return n;
}

void BuildCommandRequest(uint8_t command, uint32_t ip, uint16_t port, uint8_t (&out)[kCommandRequestLen]) {
    out[0] = kSocksVersion;
    out[1] = command;
    out[2] = 0x00;
    out[3] = 0x01;
    // The address is already in network order and is copied as it stands; only the port is
    // converted, 4321 becoming 0x10 0xE1.
    std::memcpy(out + 4, &ip, 4);
    PutBe16(out, 8, port);
}

bool MethodReplyValid(const uint8_t (&reply)[kMethodReplyLen]) { return reply[0] == kSocksVersion; }

bool AuthReplyAccepted(const uint8_t (&reply)[kAuthReplyLen]) { return reply[0] == 0x01 && reply[1] == 0x00; }

bool CommandReplyAccepted(const uint8_t (&reply)[kCommandReplyLen]) {
    // Another address type is refused because its address would not be the 4 bytes that
    // CommandReplyAddress reads.
    return reply[0] == kSocksVersion && reply[1] == 0x00 && reply[2] == 0x00 && reply[3] == 0x01;
}

void CommandReplyAddress(const uint8_t (&reply)[kCommandReplyLen], uint32_t* ip, uint16_t* port) {
    // Meaningful only after CommandReplyAccepted has returned true.
    std::memcpy(ip, reply + 4, 4);
    *port = GetBe16(reply, 8);
}

}  // namespace lyr
