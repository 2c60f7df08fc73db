#include <lyr.h>

class Echo : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        if (msg->type == MSGT_INST_SEND || msg->type == MSGT_CALL_SEND)
            reply(msg->content, msg->length);        // answered once the entry returns
        else
            post(msg->srcid, msg->event, msg->content, msg->length, msg->srcnode);
    }
};

static CAppTemplate<Echo, 4, 16> echoApp;            // 4 instances, aliases of up to 16 bytes

int main() {
    if (!LyrInit(0, 0, nullptr, 16, 256)) return 1;  // shell without a login pair, 16 nodes, queue of 256
    echoApp.CreateApp("echo", 7, 100, 512, 0);
    char answer[64];
    uint16_t len = 0;
    int rc = LyrSend(LYR_MAKE_ID(7, 1), 300, "ping", 4, 0, 0, 0, answer, sizeof answer, &len, 1000);
    LyrQuit();
    return rc;                                       // 0: "ping" came back in answer
}
