// Placeholder node layer: no nodes exist yet. Replaced by the node
// networking implementation.
#include "net/net_lifecycle.h"

namespace lyr {

int NodeTableCreate(uint32_t maxNodeNum, uint32_t dispatchQueueLen) {
    return maxNodeNum >= 1 && maxNodeNum <= 10240 && dispatchQueueLen >= 1 &&
           dispatchQueueLen <= 10240;
}
int DispatchStart() { return 1; }
int LoopbackPairCreate() { return 1; }
int PostDaemonStart() { return 1; }
int NodePoolStart() { return 1; }
void LoopbackSenderClose() {}
void DispatchStop() {}
void NetAbortStart() {}
int PostToNode(CMessage* record, uint32_t) {
    LyrFreeMem(record);
    return 1;
}

}  // namespace lyr
