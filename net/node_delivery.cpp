#include <cstdio>
#include <cstring>

#include "core/platform_global.h"
#include "net/net_internal.h"
#include "net/node_table.h"

namespace lyr {

namespace {

void DeliverCallReply(CMessage* rec) {
    CPlatformGlobal& g = G();
    uint16_t len = rec->length > 0 && rec->content != nullptr ? rec->length : 0;
    if (len > 0) std::memcpy(g.replyBuf, rec->content, len);
    // An empty reply must not leave the previous reply's length behind.
    g.replyLen = len;
    if (g.replySem != nullptr) LyrSemGive(g.replySem);
    LyrFreeMem(rec);
}

void TraceUnknownApp(CMessage* rec, uint32_t id, uint32_t app) {
    char buf[MAX_LOG_MSG_LEN];
    int n = std::snprintf(buf, sizeof(buf),
                          "\nLyr: node %d (%s) recv msg to unexist app%d\n"
                          "srcnode=%u dstnode=%u dstid=0x%08x srcid=0x%08x type=%u event=%u "
                          "length=%u aliaslen=%u\n",
                          static_cast<int>(id), DottedIp(NodePool().LastIp(id)).text,
                          static_cast<int>(app), rec->srcnode, rec->dstnode, rec->dstid, rec->srcid,
                          rec->type, rec->event, rec->length, rec->aliaslen);
    if (n > 0) LyrMsgTrace(1, 1, buf, static_cast<LyrU32>(n < MAX_LOG_MSG_LEN ? n : MAX_LOG_MSG_LEN - 1));
}

}  // namespace

void DeliverFromNode(CMessage* rec, uint32_t id) {
    if (rec->type == MSGT_CALL_REPLY) {
        DeliverCallReply(rec);
        return;
    }
    uint32_t app = rec->dstid >> 16;
    LyrMbHandle mb = app >= 1 && app <= LYR_MAX_APP_NUM ? SendQueIdFind(static_cast<uint16_t>(app)) : nullptr;
    if (mb == nullptr) {
        TraceUnknownApp(rec, id, app);
        LyrFreeMem(rec);
        return;
    }
    CApp* a = AppAt(app);
    if (a == nullptr) {
        LyrFreeMem(rec);
        LyrPrintf(1, 0, "Lyr: App corresponding to AppID %d not exist.\n", static_cast<int>(app));
        return;
    }
    if (a->GetMsgWaitingNum() >= a->maxWaiting) {
        LyrFreeMem(rec);
        LyrLog(1, "Lyr: node%d (%s) recv msg to app%d dropped\n", static_cast<int>(id),
               DottedIp(NodePool().LastIp(id)).text, static_cast<int>(app));
        __atomic_fetch_add(&a->msgdropped, 1, __ATOMIC_RELAXED);
        return;
    }
    a->MsgIncomeNumInc();
    if (!LyrSndMsg(mb, &rec, sizeof(rec), 2000)) {
        __atomic_fetch_add(&a->msgdropped, 1, __ATOMIC_RELAXED);
        LyrFreeMem(rec);
        LyrPrintf(1, 0, "Lyr: NodeMsgRcv, message from node%d (%s) send to app%d failed, discard it.\n",
                  static_cast<int>(id), DottedIp(NodePool().LastIp(id)).text, static_cast<int>(app));
        a->MsgIncomeNumDec();
    }
}

}  // namespace lyr
