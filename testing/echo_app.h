// echo_app.h: the echo instance of the tests, test hosts and benchmarks.
//
// A synchronous message (CInstance::send or LyrSend) of `rule.replyEvent`
// (0: of any event) is answered with `rule.replyPrefix` followed by its
// content; a post of `rule.postEvent` is posted back to its sender as
// `rule.answerEvent`, with its content when `rule.echoContent` is set, else
// empty. Anything else is taken and dropped. Header only, so that host
// programs need nothing but the library.
#ifndef LYR_TESTING_ECHO_APP_H
#define LYR_TESTING_ECHO_APP_H

#include <cstdint>
#include <cstring>

#include "lyr.h"

namespace lyr::test {

struct EchoRule {
    uint16_t postEvent = 300;
    uint16_t answerEvent = 301;
    const char* replyPrefix = "";
    bool echoContent = true;
    uint16_t replyEvent = 0;
};

class EchoInstance : public CInstance {
public:
    void InstanceEntry(CMessage* const msg) override {
        const uint16_t length = msg->content != nullptr ? msg->length : 0;
        if (msg->type == MSGT_INST_SEND || msg->type == MSGT_CALL_SEND) {
            if (rule.replyEvent != 0 && msg->event != rule.replyEvent) return;
            const size_t prefix = std::strlen(rule.replyPrefix);
            char answer[LYR_MAX_MSG_LEN];
            if (prefix + length > sizeof answer) return;
            std::memcpy(answer, rule.replyPrefix, prefix);
            if (length > 0) std::memcpy(answer + prefix, msg->content, length);
            // An empty answer is no answer: the caller's wait runs out.
            if (prefix + length > 0) SetSyncAck(answer, static_cast<uint16_t>(prefix + length));
        } else if (msg->event == rule.postEvent) {
            post(msg->srcid, rule.answerEvent, rule.echoContent ? msg->content : nullptr, rule.echoContent ? length : 0,
                 msg->srcnode);
        }
    }

    EchoRule rule;
};

// Gives every instance of an application made from EchoInstance the rule.
template <class App>
void SetEchoRule(App& app, const EchoRule& rule) {
    for (auto& inst : app.instances) inst.rule = rule;
}

}  // namespace lyr::test

#endif  // LYR_TESTING_ECHO_APP_H
