// minimal_host.cpp: one process, one application of two instances that
// talk to each other. Instance 1 posts a ping to instance 2, which posts a
// pong back; after three rounds instance 1 arms a timer, and on the timeout
// it tells main, which asks instance 2 for its count with a synchronous
// send (instances of one application share its task, so they do not send
// synchronously to each other). Run it: it prints each step and exits 0.
#include <cstdio>
#include <cstring>

#include <lyr.h>

namespace {

constexpr uint16_t kApp = 10;
constexpr uint16_t kPing = 1;
constexpr uint16_t kPong = 2;
constexpr uint16_t kHowMany = 3;
constexpr LyrU32 kDoneTimer = 7;
constexpr int kRounds = 3;

LyrSemHandle g_done = nullptr;

// [example-instance]
class Player : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->type == MSGT_TIMER && msg->event == kDoneTimer) {
            std::printf("minimal_host: timer %u fired\n", kDoneTimer);
            LyrSemGive(g_done);
            return;
        }
        switch (msg->event) {
            case LYR_POWERON:  // main starts instance 1
                post(LYR_MAKE_ID(kApp, 2), kPing, "ping", 4, 0);
                break;
            case kPing:        // instance 2 answers with a post to the sender
                ++pings_;
                post(msg->srcid, kPong, "pong", 4, msg->srcnode);
                break;
            case kPong:
                std::printf("minimal_host: pong %d\n", ++rounds_);
                if (rounds_ < kRounds) post(msg->srcid, kPing, "ping", 4, msg->srcnode);
                else SetTimer(kDoneTimer, 200, 0);
                break;
            case kHowMany:     // a synchronous send: answered with reply()
                reply(&pings_, sizeof(pings_));
                break;
            default:
                break;
        }
    }

private:
    int pings_ = 0;
    int rounds_ = 0;
};

CAppTemplate<Player, 2, 8> g_app;  // two instances, aliases of up to 8 bytes
// [example-instance]

}  // namespace

int main() {
    // [example-start]
    if (!LyrInit(0, 0, nullptr, 16, 256)) return 1;
    if (!LyrSemCCreate(&g_done, 0, 1)) return 1;  // given by instance 1 when it is done
    if (g_app.CreateApp("Players", kApp, 100, 64, 0) != LYR_OK) return 1;
    LyrPost(LYR_MAKE_ID(kApp, 1), LYR_POWERON, nullptr, 0, 0, 0, 0, 1000);
    int rc = 1;
    if (LyrSemTakeByTime(g_done, 10000) != 0) {
        // [example-send]
        int pings = 0;
        uint16_t len = 0;
        rc = LyrSend(LYR_MAKE_ID(kApp, 2), kHowMany, nullptr, 0, 0, 0, 0, &pings, sizeof(pings), &len, 1000);
        // [example-send]
        std::printf("minimal_host: LyrSend returned %d, instance 2 saw %d pings\n", rc, pings);
        if (rc == LYR_OK && pings != kRounds) rc = 1;
    }
    LyrQuit();
    // [example-start]
    LyrSemDelete(g_done);
    return rc;
}
