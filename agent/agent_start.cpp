// agent_start.cpp: LyrAgentStart, the two agent applications and their
// aliases.
#include <cstdio>
#include <cstring>

#include "agent/agent_inst.h"
#include "core/app_state.h"
#include "net/node_table.h"
#include "os/sync.h"

namespace lyr::agent {

namespace {

// Also the highest instance number that gets an alias, since numbering starts at 1.
constexpr uint16_t kInstances = 10;
constexpr uint8_t kAliasMax = LYR_AGENT_MAX_ALIAS_LEN;
using AgentApp = CAppTemplate<AgentInst, kInstances, kAliasMax>;

constexpr uint8_t kPriority = 100;
constexpr uint16_t kQueue = 100;
constexpr LyrU32 kStack = 204800;

// What differs between the two applications. The instance format goes to snprintf with one int, so
// it must hold exactly one %d.
struct AppSpec {
    const char* name;
    uint16_t id;
    const char* daemonAlias;
    const char* instFormat;
};

constexpr AppSpec kServer{"LyrTestServer", 120, "LyrServerDaemon", "svrInst%d"};
constexpr AppSpec kClient{"LyrTestClient", 121, "LyrClientDaemon", "cltInst%d"};

// Static storage, because the application tasks keep working on these objects after LyrAgentStart
// has returned.
AgentApp g_server;
AgentApp g_client;

// The port the node server listens on, 0 when none does.
uint16_t ListeningPort() {
    CNodePool& pool = NodePool();
    // The socket and the port are read under one lock, so that they belong to the same state of
    // the listener.
    MutexLock hold(pool.tableLock);
    return pool.listenSock != -1 ? pool.listenPort : 0;
}

// Aliases are stored with their terminating NUL.
uint8_t AliasLen(const char* text) { return static_cast<uint8_t>(std::strlen(text) + 1); }

void CreateAgentApp(AgentApp& app, const AppSpec& spec) {
    // A second start must not create an application whose task still works
    // on the same object.
    if (AppTaskRunning(&app)) return;
    if (app.CreateApp(spec.name, spec.id, kPriority, kQueue, kStack) != LYR_OK) return;
    uint8_t len = AliasLen(spec.daemonAlias);
    // The daemon's alias is set only when the lookup finds no instance under it.
    if (app.FindInstByAlias(spec.daemonAlias, len) == nullptr)
        app.SetInstAlias(CInstance::DAEMON, spec.daemonAlias, len);
    // Gives svrInst1 to svrInst10 for the server; the longest takes 10 bytes with its NUL.
    for (int k = 1; k <= kInstances; ++k) {
        char alias[kAliasMax + 1];
        std::snprintf(alias, sizeof(alias), spec.instFormat, k);
        app.SetInstAlias(static_cast<uint16_t>(k), alias, AliasLen(alias));
    }
    LyrSetLogLevel(spec.id, 0, 0);
    LyrSetTrcFlag(spec.id, 0, 0);
}

}  // namespace

}  // namespace lyr::agent

// Returns the port the node server listens on, or 0 when there is none. A listener that already
// exists is kept and `port` is then ignored.
LYR_API uint16_t LyrAgentStart(uint16_t port) {
    using namespace lyr::agent;
    if (!IsLyrInitd() && !LyrInit(1, 0, nullptr, 512, 1024)) {
        std::printf("LyrAgent: the platform did not start, no agent.\n");
        return 0;
    }
    uint16_t result = ListeningPort();
    if (result == 0) {
        if (LyrCreateTcpNode(0, port, 0) != -1) {
            // The port is read back from the pool because the requested one may be 0, which leaves
            // the choice to the system.
            result = ListeningPort();
        } else {
            LyrLog(1, "LyrAgent: listen on port %d failed, the agent is not reachable there.\n",
                   static_cast<int>(port));
        }
    }
    // Both applications are created even when listening failed, so a result of 0 does not mean
    // that they are absent.
    CreateAgentApp(g_server, kServer);
    CreateAgentApp(g_client, kClient);
    return result;
}

extern "C" LYR_API void LyrAgentSetPeerFilter(LyrAgentPeerFilter filter) { lyr::agent::agentPeerFilter.store(filter); }
