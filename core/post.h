// post.h: the internal forms of posting and sending by alias (used by the
// instance methods and the self-test agent). Same results as the id forms.
#ifndef LYR_CORE_POST_H
#define LYR_CORE_POST_H

#include <cstdint>

#include "core/message.h"
#include "lyr.h"

namespace lyr {

// LyrPostMsg addressed by alias: dstid becomes (appId << 16) | BY_ALIAS and
// the alias bytes follow the content. 1 also for a null alias or a length
// of 0. The mailbox write waits at most 2000 ms.
int PostMsgByAlias(const char* alias, uint8_t aliasLen, uint16_t appId, LyrU32 dstnode, uint16_t event,
                   const void* content, uint16_t length, LyrU32 srcid, LyrU32 srcnode, int bDropIfFull, uint8_t type);

// LyrPost by alias: traces, then PostMsgByAlias with bDropIfFull 1, type 0.
int PostByAlias(const char* alias, uint8_t aliasLen, uint16_t appId, uint16_t event, const void* content,
                uint16_t length, LyrU32 dstnode, LyrU32 srcid, LyrU32 srcnode);

// LyrSend by alias; results as LyrSend (4 with the length stored when the
// reply does not fit).
int SendByAlias(const char* alias, uint8_t aliasLen, uint16_t appId, uint16_t event, const void* content,
                uint16_t length, LyrU32 dstnode, LyrU32 srcid, LyrU32 srcnode, void* ackbuf, uint16_t ackbufsize,
                uint16_t* acklen, uint16_t timeout);

// LyrPostMsg's steps on a record described by `f`, for the id form and for
// the alias form (f.dstid is (appId << 16) | BY_ALIAS, f.alias and
// f.aliaslen are set): the checks of each form, the record's build and
// PostRecord with the form's drop text. The entry points describe their
// record once, for their trace and for this.
int PostFieldsById(const RecordFields& f, int bDropIfFull);
int PostFieldsByAlias(const RecordFields& f, int bDropIfFull);

// The record-level post shared by every form: takes `rec` in every case and
// hands it to the node layer or the application's main mailbox, applying
// the drop rule when `bDropIfFull` is set. `dropText` has one %d for the
// application id.
int PostRecord(CMessage* rec, int bDropIfFull, const char* dropText);

}  // namespace lyr

#endif  // LYR_CORE_POST_H
