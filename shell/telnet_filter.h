// telnet_filter.h: removes telnet commands (RFC 854) from the client's
// input, one byte at a time. Requests of the client are consumed and never
// answered; malformed sequences print a text on standard output. Used by the
// shell reader only.
#ifndef LYR_SHELL_TELNET_FILTER_H
#define LYR_SHELL_TELNET_FILTER_H

#include <cstdint>

namespace lyr {

class TelnetFilter {
public:
    // The byte itself when it is data; 0 when it belongs to a command.
    uint8_t Feed(uint8_t byte);
    // Back to data, outside any command (at every new client).
    void Reset();

private:
    enum NegState : uint8_t { kData = 0, kOption = 1, kSub = 2 };
    uint8_t Command(uint8_t byte);

    bool iacSeen_ = false;
    NegState negState_ = kData;
    uint32_t subCount_ = 0;
};

}  // namespace lyr

#endif  // LYR_SHELL_TELNET_FILTER_H
