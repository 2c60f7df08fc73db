// agent_protocol.h: the self-test agent's protocol: its events, test kinds
// and the binary blocks a controller and the agent exchange.
//
// Every multi-byte field of every block travels in network byte order and is
// read and written by offset, never by laying a struct over the bytes. The
// Parse functions are the only place where contents from the network become
// configurations: they check lengths and clamp or refuse what would make the
// agent read or write past its buffers or work without bound (limits in
// include/lyr.h). The controller (tools/lyrctl) builds its blocks with the
// Encode functions of the same file.
#ifndef LYR_AGENT_AGENT_PROTOCOL_H
#define LYR_AGENT_AGENT_PROTOCOL_H

#include <cstddef>
#include <cstdint>

#include "lyr.h"
#include "os/byte_order.h"

namespace lyr::agent {

// Instance states.
enum AgentState : uint32_t { AGT_IDLE = 0, AGT_MSG_TEST = 1, AGT_LOG_TEST = 2, AGT_TIMER_TEST = 3 };

// Events of the protocol (1 and 2 are the numbers of the agent's timers).
enum AgentEvent : uint16_t {
    AGT_EV_BURST = 1,
    AGT_EV_TICK = 2,
    AGT_EV_SELECT = 16,
    AGT_EV_CONFIG = 18,
    AGT_EV_QUERY = 19,
    AGT_EV_DATA = 20,
    AGT_EV_ECHO = 21,
    AGT_EV_END = 22,
    AGT_EV_INIT = 23
};

// Test kinds: the first four bytes of a select or query content.
enum AgentKind : uint32_t { AGT_KIND_TIMER = 7, AGT_KIND_MSG = 8, AGT_KIND_LOG = 9 };

// First timer number of the timer test's mode 3 (timers 1001 ... 1000 + n).
constexpr uint32_t kMode3TimerBase = 1000;

// Block sizes. A configuration message carries four unread bytes, then the
// block.
constexpr size_t kConfigPrefix = 4;
constexpr size_t kMsgConfigLen = 64;
constexpr size_t kLogConfigLen = 2024;
constexpr size_t kTimerConfigLen = 24;
// The part of a log or timer configuration that holds every field read.
constexpr size_t kLogConfigFieldsLen = 24;
constexpr size_t kSelectReplyLen = 28;
constexpr size_t kTimerReplyLen = 8;
constexpr size_t kMsgResultLen = 44;
constexpr size_t kLogReplyLen = 8;
constexpr size_t kKindLen = 4;
constexpr size_t kAliasField = 20;

// Message-test configuration, host byte order.
struct MsgTestConfig {
    uint32_t dstId = 0;
    uint8_t aliasLen = 0;
    char alias[kAliasField] = {};
    uint32_t start = 0;
    uint32_t peerIp = 0;  // network byte order, as LyrConnectTcpNode takes it
    uint16_t peerPort = 0;
    uint8_t method = 0;
    uint32_t bursts = 0;
    uint16_t interval = 0;
    uint16_t perBurst = 0;
    uint16_t minLen = 0;
    uint16_t maxLen = 0;
    uint32_t checkLen = 0;
    uint32_t checkContent = 0;
    uint16_t initLen = 0;
};

// Log-test configuration, host byte order.
struct LogTestConfig {
    uint8_t output = 0;  // 0 the log file, else the screen
    uint8_t fileCount = 0;
    uint32_t fileSizeKB = 0;
    uint8_t scope = 0;  // 0 global and LyrLog, 1 the application and CInstance::log
    uint32_t count = 0;
    uint8_t threshold = 0;
    uint8_t level = 0;
    uint32_t unused = 0;
};

// Timer-test configuration, host byte order.
struct TimerTestConfig {
    uint32_t count = 0;
    uint8_t mode = 0;
    uint32_t interval = 0;
    uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The eleven counters of a message test, in the order of the reply.
struct MsgTestResult {
    uint32_t bursts = 0;
    uint32_t sent = 0;
    uint32_t sentOk = 0;
    uint32_t timeouts = 0;
    uint32_t bytesSent = 0;
    uint32_t sendMs = 0;
    uint32_t received = 0;
    uint32_t lenErrors = 0;
    uint32_t contentErrors = 0;
    uint32_t bytesReceived = 0;
    uint32_t receiveMs = 0;
};

// Result of taking a configuration from a message content.
enum class ParseResult {
    kTaken,   // the configuration was filled
    kKeep,    // no content: the previous configuration stays
    kRefused  // the content cannot be a configuration: nothing changed
};

// The kind of a select or query: false when the content is shorter than
// four bytes.
bool ParseKind(const void* content, size_t len, uint32_t* outKind);

// A message-test configuration from the whole content (exactly 68 bytes).
// Refused for another length or an alias length above 20; the initial
// length and both message lengths are clamped to LYR_AGENT_MAX_DATA_LEN and
// the number of bursts to LYR_AGENT_MAX_BURSTS.
ParseResult ParseMsgConfig(const void* content, size_t len, MsgTestConfig* out);
// A log-test configuration: kKeep for an empty content, kRefused below 28
// bytes; a content shorter than the whole 2028 is read as far as the fields
// go. The count is clamped to LYR_AGENT_MAX_LOG_TEXTS.
ParseResult ParseLogConfig(const void* content, size_t len, LogTestConfig* out);
// A timer-test configuration: kKeep for an empty content, kRefused below 28
// bytes. The count is clamped to LYR_AGENT_MAX_TIMERS and the interval to
// LYR_AGENT_MAX_INTERVAL_MS; the date fields are read in mode 0 only.
ParseResult ParseTimerConfig(const void* content, size_t len, TimerTestConfig* out);

// How many set-wait-kill rounds timer mode 2 runs: the count, but no more
// than keep the task's waits (half the interval each) within
// LYR_AGENT_MAX_TASK_WAIT_MS in all; at least 1 when the count is not 0.
uint32_t Mode2Rounds(uint32_t count, uint32_t interval);

// Replies, written whole into `out` (which holds the reply's length).
void EncodeSelectReply(uint32_t id, const char* alias, uint8_t aliasLen, uint8_t* out);
void EncodeTimerReply(uint32_t count, uint32_t elapsedMs, uint8_t* out);
void EncodeMsgResult(const MsgTestResult& r, uint8_t* out);
void EncodeLogReply(uint32_t logged, uint8_t* out);

// The controller's side: configuration contents (prefix included) and the
// decoding of replies. `out` holds 4 + the block's length.
void EncodeMsgConfig(const MsgTestConfig& c, uint8_t* out);
void EncodeLogConfig(const LogTestConfig& c, uint8_t* out);
void EncodeTimerConfig(const TimerTestConfig& c, uint8_t* out);
void EncodeKind(uint32_t kind, uint8_t* out);
// Identity reply: id, alias length and alias (20 bytes, not terminated).
void DecodeSelectReply(const uint8_t* in, uint32_t* id, uint8_t* aliasLen, char* alias20);
MsgTestResult DecodeMsgResult(const uint8_t* in);

}  // namespace lyr::agent

#endif  // LYR_AGENT_AGENT_PROTOCOL_H
