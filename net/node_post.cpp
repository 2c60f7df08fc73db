// The send path of LyrPostMsg to another node: the node's registration is
// looked up without a lock and the frame put in the node's outbox.
#include "net/node_post.h"

#include "core/platform_global.h"
#include "net/dispatch_pool.h"
#include "net/node_table.h"

namespace lyr {

namespace {

int PostFrame(const CMessage& m, uint32_t dstnode, CMessage* owned) {
    CNodePool& pool = NodePool();
    // No lock: Regist stores the generation before it marks the record used
    // (release), so a record seen used carries the generation of that
    // registration or a later one. A node deleted after this look is the
    // same as one deleted right after a locked look: its frame is dropped
    // when the sender finds the registration gone.
    NodeInfo* n = pool.GetNode(dstnode);
    uint32_t generation = n != nullptr ? n->generation.load(std::memory_order_acquire) : 0;
    if (n == nullptr) {
        if (owned != nullptr) LyrFreeMem(owned);
        LyrLog(255, "Lyr: postmsg failed due to dstNode %d (%s) not exist.\n", static_cast<int>(dstnode),
               DottedIp(pool.LastIp(dstnode)).text);
        PlatformGlobal().dwGloFailPostNode.fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    return DispatchPool().NodeFramePost(dstnode, m, generation, owned);
}

}  // namespace

int PostToNode(CMessage* record, uint32_t dstnode) { return PostFrame(*record, dstnode, record); }

int PostViewToNode(const CMessage& view, uint32_t dstnode) { return PostFrame(view, dstnode, nullptr); }

}  // namespace lyr
