// echo_client.cpp: the other process of the two-process example. It
// connects to a host that runs the ExampleEcho application (lyrhost --load
// liblyr_examples.so), registers for the node's disconnect notification,
// posts COUNT messages of SIZE bytes to the echo instances and checks each
// answer (the same bytes, reversed), then asks for the echo's count with a
// synchronous send, and exits: 0 when every answer was right. With
// --disconnect it first drops the node itself, with --stay it keeps the node
// until the host goes away; both then exit when LYR_DISCONNECT arrives.
//
//   echo_client HOST:PORT [--count N] [--size BYTES] [--batch N] [--disconnect | --stay]
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lyr.h>

namespace {

constexpr uint16_t kClientApp = 201;
constexpr uint16_t kEchoApp = 200;      // ExampleEcho in liblyr_examples.so
constexpr uint16_t kEchoRequest = 100;
constexpr uint16_t kEchoAnswer = 101;
constexpr uint16_t kCountRequest = 102;
constexpr uint16_t kStart = 1000;       // main -> instance: the node id in the content
constexpr LyrU32 kBatchTimer = 1;
constexpr LyrS32 kBatchMs = 100;

struct Settings {
    int count = 100;
    int size = 64;
    int batch = 10;   // posts per 100 ms tick, so that traffic flows for a while
    bool disconnect = false;
    bool stay = false;
};

Settings g_set;
LyrSemHandle g_finished = nullptr;
int g_result = 1;

char PatternByte(int msgNo, int i) { return static_cast<char>('a' + (msgNo + i) % 26); }

class Client : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->type == MSGT_TIMER && msg->event == kBatchTimer) {
            SendBatch();
            return;
        }
        switch (msg->event) {
            case kStart:
                std::memcpy(&node_, msg->content, sizeof(node_));
                SendBatch();
                break;
            case kEchoAnswer:
                Check(msg);
                break;
            // [example-disconnect]
            case LYR_DISCONNECT: {  // content: the 4-byte node id
                LyrU32 gone = 0;
                std::memcpy(&gone, msg->content, sizeof(gone));
                std::printf("echo_client: node %u disconnected\n", gone);
                std::fflush(stdout);
                LyrSemGive(g_finished);
                break;
            }
            // [example-disconnect]
            default:
                break;
        }
    }

private:
    void SendBatch() {
        char content[LYR_MAX_MSG_LEN];
        for (int b = 0; b < g_set.batch && sent_ < g_set.count; ++b, ++sent_) {
            for (int i = 0; i < g_set.size; ++i) content[i] = PatternByte(sent_, i);
            // Instances 1 to 4 of the echo take turns.
            LyrU32 dst = LYR_MAKE_ID(kEchoApp, 1 + sent_ % 4);
            if (post(dst, kEchoRequest, content, static_cast<uint16_t>(g_set.size), node_) != LYR_OK) ++wrong_;
        }
        if (sent_ < g_set.count) SetTimer(kBatchTimer, kBatchMs, 0);
    }

    void Check(CMessage* msg) {
        // Answers come back in order from each instance, and the instances
        // take turns, so the answer's number follows from which one sent it.
        int from = static_cast<int>(msg->srcid & 0xffff) - 1;
        int msgNo = from + 4 * answeredBy_[from]++;
        bool ok = msg->length == g_set.size;
        for (int i = 0; ok && i < g_set.size; ++i) ok = msg->content[i] == PatternByte(msgNo, g_set.size - 1 - i);
        if (!ok) ++wrong_;
        if (++answered_ == g_set.count) Finish();
    }

    void Finish() {
        uint8_t be[4] = {};
        uint16_t len = 0;
        int rc = send(LYR_MAKE_ID(kEchoApp, 1), kCountRequest, nullptr, 0, node_, be, sizeof(be), &len, 5000);
        uint32_t count = (uint32_t{be[0]} << 24) | (uint32_t{be[1]} << 16) | (uint32_t{be[2]} << 8) | be[3];
        std::printf("echo_client: %d answers, %d wrong; echo instance 1 answered %u (send returned %d)\n",
                    answered_, wrong_, count, rc);
        g_result = wrong_ == 0 && rc == LYR_OK && len == 4 ? 0 : 1;
        std::printf("echo_client: all answered\n");
        std::fflush(stdout);
        if (g_set.disconnect) {
            LyrDisconnectTcpNode(node_);  // LYR_DISCONNECT ends the run
        } else if (!g_set.stay) {
            LyrSemGive(g_finished);
        }
    }

    LyrU32 node_ = 0;
    int sent_ = 0;
    int answered_ = 0;
    int answeredBy_[4] = {};
    int wrong_ = 0;
};

CAppTemplate<Client, 1, 0> g_clientApp;

bool ParseArgs(int argc, char** argv, std::string* host, uint16_t* port) {
    if (argc < 2) return false;
    std::string hp = argv[1];
    size_t colon = hp.rfind(':');
    if (colon == std::string::npos) return false;
    *host = hp.substr(0, colon);
    *port = static_cast<uint16_t>(std::atoi(hp.c_str() + colon + 1));
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--disconnect") {
            g_set.disconnect = true;
        } else if (a == "--stay") {
            g_set.stay = true;
        } else if (i + 1 < argc && (a == "--count" || a == "--size" || a == "--batch")) {
            int v = std::atoi(argv[++i]);
            if (a == "--count") g_set.count = v;
            if (a == "--size") g_set.size = v;
            if (a == "--batch") g_set.batch = v;
        } else {
            return false;
        }
    }
    return *port != 0 && !(g_set.disconnect && g_set.stay) && g_set.count > 0 && g_set.size > 0 && g_set.size <= LYR_MAX_MSG_LEN && g_set.batch > 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host;
    uint16_t port = 0;
    if (!ParseArgs(argc, argv, &host, &port)) {
        std::fprintf(stderr, "usage: echo_client HOST:PORT [--count N] [--size BYTES] [--batch N] [--disconnect | --stay]\n");
        return 2;
    }
    in_addr ip{};
    if (inet_pton(AF_INET, host.c_str(), &ip) != 1) {
        std::fprintf(stderr, "echo_client: '%s' is not an IPv4 address\n", host.c_str());
        return 2;
    }
    if (!LyrInit(0, 0, nullptr, 16, 1024)) return 1;
    int rc = 1;
    if (LyrSemCCreate(&g_finished, 0, 1) && g_clientApp.CreateApp("EchoClient", kClientApp, 100, 1024, 0) == LYR_OK) {
        // [example-connect]
        // No heartbeats from this side (interval 0): the host checks the node.
        LyrU32 node = LyrConnectTcpNode(ip.s_addr, port, 0, 0, 5000, nullptr);
        if (node != 0 && LyrNodeDiscCBReg(node, kClientApp, 1) == 0) {
            LyrPost(LYR_MAKE_ID(kClientApp, 1), kStart, &node, sizeof(node), 0, 0, 0, 1000);
            // [example-connect]
            // Bounded: a host that never answers nor goes away ends the run.
            if (LyrSemTakeByTime(g_finished, 120000) != 0) rc = g_result;
            else std::printf("echo_client: no end within 120 s\n");
        } else {
            std::printf("echo_client: cannot connect to %s:%u\n", host.c_str(), port);
        }
    }
    LyrQuit();
    if (g_finished != nullptr) LyrSemDelete(g_finished);
    return rc;
}
