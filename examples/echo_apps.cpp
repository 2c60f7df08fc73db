// echo_apps.cpp: a library of host applications for `lyrhost --load`.
//
// Application 200 "ExampleEcho" has four instances made from CAppTemplate.
// Event 100 is answered with the same bytes, reversed: synchronously when
// it was sent with LyrSend or CInstance::send, else as event 101 posted
// back to the sender. The instance counts what it answered (event 102
// answers with that count as a 32-bit value in network byte order).
#include <cstdint>
#include <cstring>

#include "lyr.h"

namespace {

constexpr uint16_t kEchoApp = 200;
constexpr uint16_t kEchoRequest = 100;
constexpr uint16_t kEchoAnswer = 101;
constexpr uint16_t kCountRequest = 102;

class EchoInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->event == kEchoRequest) {
            char reversed[LYR_MAX_MSG_LEN];
            for (uint16_t i = 0; i < msg->length; ++i) reversed[i] = msg->content[msg->length - 1 - i];
            ++answered_;
            // [example-reply]
            if (msg->type == MSGT_INST_SEND || msg->type == MSGT_CALL_SEND) {
                SetSyncAck(reversed, msg->length);
            } else {
                post(msg->srcid, kEchoAnswer, reversed, msg->length, msg->srcnode);
            }
            // [example-reply]
        } else if (msg->event == kCountRequest) {
            uint8_t be[4] = {static_cast<uint8_t>(answered_ >> 24), static_cast<uint8_t>(answered_ >> 16),
                             static_cast<uint8_t>(answered_ >> 8), static_cast<uint8_t>(answered_)};
            SetSyncAck(be, sizeof(be));
        }
    }

private:
    uint32_t answered_ = 0;
};

CAppTemplate<EchoInstance, 4, 16> g_echoApp;

}  // namespace

// The entry lyrhost --load calls (see LYR_HOST_APPS_ENTRY in lyr.h).
// [example-load]
extern "C" LYR_API int LyrHostAppsStart(void) {
    if (g_echoApp.CreateApp("ExampleEcho", kEchoApp, 100, 100, 204800) != LYR_OK) return 1;
    static const char* const kAliases[] = {"echo1", "echo2", "echo3", "echo4"};
    for (uint16_t i = 0; i < 4; ++i)
        g_echoApp.SetInstAlias(static_cast<uint16_t>(i + 1), kAliases[i], static_cast<uint8_t>(std::strlen(kAliases[i]) + 1));
    LyrLog(1, "ExampleEcho: application %d started\n", kEchoApp);
    return 0;
}
// [example-load]
