// socks5_testutil.h: proxies for the SOCKS5 client tests, all on 127.0.0.1:
// a scripted proxy of the test's own for the answers no real proxy gives,
// and the real microsocks and danted programs started on free ports.
#ifndef LYR_NET_SOCKS5_TESTUTIL_H
#define LYR_NET_SOCKS5_TESTUTIL_H

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lyr.h"
#include "net/node_testutil.h"

namespace lyr::test {

// One step of a scripted proxy's conversation with the first client.
struct ProxyStep {
    enum Kind { kExpect, kSend, kPause, kClose } kind;
    size_t bytes = 0;       // kExpect: how many bytes to read
    std::string data;       // kSend: what to send in one write
    milliseconds pause{0};  // kPause
};
ProxyStep Expect(size_t n);
ProxyStep Send(const std::string& bytes);
ProxyStep Pause(milliseconds ms);
ProxyStep CloseConn();

// Accepts one connection on a port of its own and plays the script on it;
// after the last step it keeps the connection open and silent (unless the
// script closed it) and notes when the client closes it. Stops at
// destruction; every wait of its thread has a deadline.
class ScriptedProxy {
public:
    explicit ScriptedProxy(std::vector<ProxyStep> script);
    ~ScriptedProxy();
    uint16_t port() const { return port_; }
    // Everything the client sent so far.
    std::string Received();
    // True once the client closed its end, false when the time-out passes first.
    bool WaitClientClosed(milliseconds timeout);

private:
    void Run(std::vector<ProxyStep> script);

    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> clientClosed_{false};
    std::mutex mu_;
    std::string received_;
    std::thread thread_;
};

// A proxy program running on a free loop-back port, in a process group of
// its own that the destructor ends.
class ProxyProgram {
public:
    ~ProxyProgram();
    // microsocks, with user name and password when both are given.
    bool StartMicrosocks(const std::string& user = "", const std::string& password = "");
    // danted without authentication, allowing CONNECT and UDP ASSOCIATE from
    // and to 127.0.0.0/8, with its configuration in `dir`.
    bool StartDante(const std::string& dir);
    uint16_t port() const { return port_; }
    void Stop();

private:
    bool Launch(const std::vector<std::string>& argv);

    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Whether the program is on this machine (absolute path).
bool ProgramPresent(const char* path);
// A loop-back port that was free a moment ago.
uint16_t FreeLoopbackPort();

// A proxy description for 127.0.0.1:port offering the methods given.
Sock5ProxyInfo ProxyInfo(uint16_t port, const std::vector<uint8_t>& methods, const std::string& user = "",
                         const std::string& password = "");

}  // namespace lyr::test

#endif  // LYR_NET_SOCKS5_TESTUTIL_H
