// The host's IPv4 addresses and the adapter queries: LyrAddrListGet,
// LyrIsLocalHost, LyrGetEthernetAdapterInfoAll, LyrGetEthernetAdapterInfo.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lyr.h"
#include "os/sysinfo.h"

namespace lyr {

namespace {

constexpr size_t kHostNameSize = 64;
// More addresses than any host has; LyrIsLocalHost looks through this many.
constexpr int kMaxHostAddresses = 256;

static_assert(sizeof(CapacityInfo) == 12);
static_assert(sizeof(TimeInfo) == 12);
static_assert(sizeof(AdapterInfo) == 210);
static_assert(sizeof(AdapterInfoAll) == 4 + 32 * 210);

// A fixed list of distinct addresses.
class AddressList {
public:
    AddressList(uint32_t* out, int capacity) : out_(out), capacity_(capacity) {}
    void Add(uint32_t ip) {
        if (n_ >= capacity_) return;
        for (int i = 0; i < n_; ++i)
            if (out_[i] == ip) return;
        out_[n_++] = ip;
    }
    int Size() const { return n_; }

private:
    uint32_t* out_;
    int capacity_;
    int n_ = 0;
};

}  // namespace

int HostAddresses(uint32_t* out, int capacity) {
    char name[kHostNameSize + 1] = {};
    if (gethostname(name, kHostNameSize) != 0) return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return -1;
    AddressList list(out, capacity);
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr)
            list.Add(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    }
    freeaddrinfo(found);
    // The resolver often names only a loop-back alias of the host
    // (127.0.1.1): the interfaces give the addresses others reach it by.
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
                list.Add(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        }
        freeifaddrs(ifs);
    }
    return list.Size();
}

}  // namespace lyr

extern "C" {

LYR_API uint16_t LyrAddrListGet(LyrU32* outAddrs, uint16_t capacity) {
    if (outAddrs == nullptr || capacity == 0) return 0;
    int n = lyr::HostAddresses(outAddrs, capacity);
    return n < 0 ? 0 : static_cast<uint16_t>(n);
}

LYR_API int LyrIsLocalHost(LyrU32 ip) {
    if (ip == htonl(INADDR_LOOPBACK)) return 1;
    uint32_t addrs[lyr::kMaxHostAddresses];
    int n = lyr::HostAddresses(addrs, lyr::kMaxHostAddresses);
    for (int i = 0; i < n; ++i)
        if (addrs[i] == ip) return 1;
    return 0;
}

LYR_API int LyrGetEthernetAdapterInfoAll(AdapterInfoAll* out) {
    if (out != nullptr) out->count = 0;
    return 0;
}

LYR_API void LyrGetEthernetAdapterInfo(LyrU32 /*index*/, AdapterInfo* /*out*/) {}

}  // extern "C"
