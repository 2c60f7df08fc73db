// Runs the telnet session script (Debian's telnet client driven by pexpect,
// and plain sockets) against shell_testhost on a free port of 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// A port that was free a moment ago (bound to port 0, then released).
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string ScriptPath() {
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/') + 1) + "telnet_session_test.py";
}

TEST(TelnetSession, RealTelnetClientLogsInCallsFunctionsAndQuits) {
    int port = FreePort();
    ASSERT_GT(port, 0);
    std::string cmd =
        "timeout 100 /usr/bin/python3 " + ScriptPath() + " " LYR_TESTHOST_DIR "/shell_testhost " + std::to_string(port);
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << cmd;
    EXPECT_EQ(WEXITSTATUS(rc), 0) << cmd;
}

}  // namespace
