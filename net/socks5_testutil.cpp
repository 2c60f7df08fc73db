/*
 * Supplies the proxy side for the client tests, either as a script played on a thread or as a real
 * proxy program run as a child process. The scripted proxy listens before its thread starts, so
 * its port is usable as soon as it is constructed; the thread takes one client, goes through the
 * steps in order and then keeps reading until the client closes or the destructor asks it to stop.
 * Received bytes reach the test under a mutex, the close through an atomic flag. A program gets a
 * port found free just before, with up to three attempts, and is signalled through its process
 * group.
 */
#include "net/socks5_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace lyr::test {

// The fields a step does not use get neutral values; Run reads only the one that belongs to the
// kind.
ProxyStep Expect(size_t n) { return ProxyStep{ProxyStep::kExpect, n, "", milliseconds(0)}; }
ProxyStep Send(const std::string& bytes) { return ProxyStep{ProxyStep::kSend, 0, bytes, milliseconds(0)}; }
ProxyStep Pause(milliseconds ms) { return ProxyStep{ProxyStep::kPause, 0, "", ms}; }
ProxyStep CloseConn() { return ProxyStep{ProxyStep::kClose, 0, "", milliseconds(0)}; }

// --- ScriptedProxy -------------------------------------------------------

ScriptedProxy::ScriptedProxy(std::vector<ProxyStep> script) {
    listen_ = RawListen(&port_);
    // listen_ and port_ are set before the thread exists and not changed while it runs, so both
    // threads may read them without the lock. The lambda is mutable so that the script can be
    // moved on into Run.
    thread_ = std::thread([this, s = std::move(script)]() mutable { Run(std::move(s)); });
}

// The join must come before the close because Run may still be accepting on listen_. The flag is
// looked at between steps, so a pending Expect can hold the destructor up for as long as 5
// seconds.
ScriptedProxy::~ScriptedProxy() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) close(listen_);
}

std::string ScriptedProxy::Received() {
    std::lock_guard<std::mutex> hold(mu_);
    return received_;
}

// The flag is set only after the last step, so this cannot turn true while the script is still
// running, nor at all when the script itself closes.
bool ScriptedProxy::WaitClientClosed(milliseconds timeout) {
    return WaitUntil([this] { return clientClosed_.load(); }, timeout);
}

void ScriptedProxy::Run(std::vector<ProxyStep> script) {
    if (listen_ < 0) return;
    int fd = -1;
    // Waits up to 10 seconds for a client, in 200 rounds of 50 ms so that a stop is noticed
    // quickly.
    for (int i = 0; i < 200 && fd < 0 && !stop_; ++i) fd = RawAccept(listen_, milliseconds(50));
    if (fd < 0) return;
    bool open = true;
    for (const ProxyStep& step : script) {
        if (stop_) break;
        if (step.kind == ProxyStep::kExpect) {
            // The lock is taken after the receive, so Received() never waits for the network. A
            // short result does not end the script; it shows up when the test compares the bytes.
            std::string got = RawRecv(fd, step.bytes, milliseconds(5000));
            std::lock_guard<std::mutex> hold(mu_);
            received_ += got;
        } else if (step.kind == ProxyStep::kSend) {
            RawSendAll(fd, step.data);
        } else if (step.kind == ProxyStep::kPause) {
            std::this_thread::sleep_for(step.pause);
        } else {
            close(fd);
            // Skips both the silent loop and the final close; closing the number twice could hit a
            // descriptor another thread has opened since.
            open = false;
            break;
        }
    }
    // Silent from here on: note what the client sends and when it closes.
    while (open && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Zero is an orderly close and a negative result an error such as a reset; either counts
        // as closed by the client.
        if (n <= 0) {
            clientClosed_ = true;
            break;
        }
        std::lock_guard<std::mutex> hold(mu_);
        received_.append(buf, static_cast<size_t>(n));
    }
    if (open) close(fd);
}

// --- ProxyProgram --------------------------------------------------------

namespace {

bool CanConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Loopback();
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool ProgramPresent(const char* path) { return access(path, X_OK) == 0; }

uint16_t FreeLoopbackPort() {
    uint16_t port = 0;
    int fd = RawListen(&port);
    if (fd >= 0) close(fd);
    return port;
}

ProxyProgram::~ProxyProgram() { Stop(); }

void ProxyProgram::Stop() {
    // Also protects the calls below: with pid_ at -1 the target -pid_ would be process 1, and with
    // 0 the test's own group.
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    auto deadline = Clock::now() + milliseconds(5000);
    // waitpid gives 0 while the child still runs. After 5 seconds the group is killed, and the
    // blocking waitpid then reaps the child so that no zombie remains.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    // danted's helper processes end with their parent; make sure of it.
    kill(-pid_, SIGKILL);
    pid_ = -1;
}

bool ProxyProgram::Launch(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers lead into args, which outlives the exec. The array is completed before the fork
    // because allocating memory in the child of a threaded process can deadlock.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(argv[0], argv.data());
        // Leaves without running the exit handlers or flushing the buffers copied from the test
        // process.
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and Stop can signal
    // it right away.
    setpgid(pid_, pid_);
    // Ready once it accepts a connection; gone if it exited (port taken).
    bool ready = WaitUntil(
        [this] {
            // An early exit ends the wait too, but with pid_ at -1, which turns the result below
            // into a failure. The child is reaped here, so Stop has nothing left to do.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return CanConnect(port_);
        },
        milliseconds(10000));
    return ready && pid_ > 0;
}

bool ProxyProgram::StartMicrosocks(const std::string& user, const std::string& password) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A fresh port for each attempt, since another process may take the one just found before
        // the program binds it.
        port_ = FreeLoopbackPort();
        std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        if (Launch(argv)) return true;
        Stop();
    }
    return false;
}

bool ProxyProgram::StartDante(const std::string& dir) {
    const passwd* me = getpwuid(geteuid());
    // The effective user may have no passwd entry; the configuration then names root.
    std::string user = me != nullptr ? me->pw_name : "root";
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = FreeLoopbackPort();
        std::string conf = dir + "/danted.conf";
        {
            std::ofstream f(conf);
            f << "logoutput: " << dir << "/danted.log\n"
              << "internal: 127.0.0.1 port = " << port_ << "\n"
              << "external: 127.0.0.1\n"
              << "clientmethod: none\n"
              << "socksmethod: none\n"
              << "user.privileged: " << user << "\n"
              << "user.unprivileged: " << user << "\n"
              << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
              << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
              << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpreply }\n";
        }
        if (Launch({"/usr/sbin/danted", "-f", conf, "-N", "1", "-p", dir + "/danted.pid"})) return true;
        Stop();
    }
    return false;
}

// --- ProxyInfo -----------------------------------------------------------

Sock5ProxyInfo ProxyInfo(uint16_t port, const std::vector<uint8_t>& methods, const std::string& user,
                         const std::string& password) {
    Sock5ProxyInfo info{};
    info.proxyIp = Loopback();
    info.proxyPort = port;
    info.authNum = static_cast<uint8_t>(methods.size());
    for (size_t i = 0; i < methods.size() && i < sizeof(info.authMethods); ++i) info.authMethods[i] = methods[i];
    // At most 64 of the 65 bytes are copied into the zeroed record, so a terminating zero always
    // remains.
    std::memcpy(info.userName, user.data(), std::min(user.size(), sizeof(info.userName) - 1));
    std::memcpy(info.password, password.data(), std::min(password.size(), sizeof(info.password) - 1));
    return info;
}

}  // namespace lyr::test
