/*
 * Strips telnet commands from a byte stream with a small state machine. Feed notes an IAC and
 * hands the byte after it to Command, which chooses what follows: data, one option byte to
 * swallow, or a subnegotiation body. Swallowed bytes come back as 0, so a NUL in the data looks
 * the same to the caller.
 */
#include "shell/telnet_filter.h"

#include <cstdio>

namespace lyr {

namespace {
constexpr uint8_t kIac = 255;
constexpr uint8_t kSe = 240;
constexpr uint8_t kSb = 250;
constexpr uint8_t kWill = 251;
constexpr uint8_t kDont = 254;
constexpr uint32_t kMaxSubBytes = 100;

void Complain(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
}  // namespace

uint8_t TelnetFilter::Feed(uint8_t byte) {
    // Tested before the state, so a command is recognised inside a subnegotiation too; that is how
    // 255 240 can end one.
    if (iacSeen_) {
        iacSeen_ = false;
        return Command(byte);
    }
    if (byte == kIac) {
        iacSeen_ = true;
        return 0;
    }
    switch (negState_) {
    case kOption:
        negState_ = kData;
        return 0;
    case kSub:
        // The 100th body byte is still swallowed but switches back to data, so a subnegotiation
        // that is never ended cannot eat all later input.
        if (++subCount_ >= kMaxSubBytes) negState_ = kData;
        return 0;
    case kData:
        break;
    }
    return byte;
}

uint8_t TelnetFilter::Command(uint8_t byte) {
    if (byte == kSe) {
        if (negState_ != kSub) Complain(" illegal sub end.\n");
        negState_ = kData;
    } else if (byte > kSe && byte < kSb) {
        if (negState_ != kData) Complain("illegal command.\n");
        negState_ = kData;
    } else if (byte == kSb) {
        if (negState_ != kData) Complain(" illegal sub negotiation.\n");
        subCount_ = 0;
        negState_ = kSub;
    } else if (byte >= kWill && byte <= kDont) {
        if (negState_ != kData) Complain(" illegal negotiation.\n");
        negState_ = kOption;
    } else {
        Complain("illegal command.\n");
        negState_ = kData;
    }
    return 0;
}

void TelnetFilter::Reset() {
    iacSeen_ = false;
    negState_ = kData;
    subCount_ = 0;
}

}  // namespace lyr
