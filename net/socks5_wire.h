// socks5_wire.h: the bytes of the SOCKS5 exchanges (RFC 1928, and RFC 1929
// for the user name and password), built and checked without a socket.
// Only the IPv4 address form is spoken.
#ifndef LYR_NET_SOCKS5_WIRE_H
#define LYR_NET_SOCKS5_WIRE_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kSocksConnect = 1;
constexpr uint8_t kSocksUdpAssociate = 3;
constexpr uint8_t kSocksNoAuth = LYR_SOCKS5_NO_AUTH;
constexpr uint8_t kSocksUserPassword = LYR_SOCKS5_USER_PASSWORD;
constexpr uint32_t kMaxCredential = 64;

// Reply lengths: every reply is read to exactly this many bytes.
constexpr uint32_t kMethodReplyLen = 2;
constexpr uint32_t kAuthReplyLen = 2;
constexpr uint32_t kCommandReplyLen = 10;

// Request buffers large enough for the longest request of each kind.
constexpr uint32_t kMethodRequestMax = 2 + 255;
constexpr uint32_t kAuthRequestMax = 3 + 2 * kMaxCredential;
constexpr uint32_t kCommandRequestLen = 10;

// The length of a NUL-terminated credential field, or -1 when it has more
// than 64 characters (no NUL within them).
int CredentialLength(const char (&field)[65]);

// Whether method 2 is among the first authNum methods offered.
bool OffersUserPassword(const Sock5ProxyInfo& info);

// 0x05, authNum, the methods: the request's length.
uint32_t BuildMethodRequest(const Sock5ProxyInfo& info, uint8_t (&out)[kMethodRequestMax]);

// 0x01, user name length, user name, password length, password: the
// request's length, or 0 when a credential is over 64 characters.
uint32_t BuildAuthRequest(const Sock5ProxyInfo& info, uint8_t (&out)[kAuthRequestMax]);

// 0x05, command, 0x00, 0x01, address (network order as given), port (sent
// in network order, given in host order).
void BuildCommandRequest(uint8_t command, uint32_t ip, uint16_t port, uint8_t (&out)[kCommandRequestLen]);

// A method selection reply names version 5 (the method is reply[1]).
bool MethodReplyValid(const uint8_t (&reply)[kMethodReplyLen]);
// The user name and password were accepted: exactly 0x01 0x00.
bool AuthReplyAccepted(const uint8_t (&reply)[kAuthReplyLen]);
// A CONNECT or UDP ASSOCIATE succeeded with an IPv4 address: 0x05 0x00 0x00 0x01.
bool CommandReplyAccepted(const uint8_t (&reply)[kCommandReplyLen]);
// The address (network order) and port (host order) a command reply names.
void CommandReplyAddress(const uint8_t (&reply)[kCommandReplyLen], uint32_t* ip, uint16_t* port);

}  // namespace lyr

#endif  // LYR_NET_SOCKS5_WIRE_H
