// node_post.h: the send path of a post to another node.
#ifndef LYR_NET_NODE_POST_H
#define LYR_NET_NODE_POST_H

#include <cstdint>

#include "lyr.h"

namespace lyr {

// LyrPostMsg for dstnode != 0. Takes the record in every case: hands it to
// the dispatch pool (0) or releases it with the "not exist" text and
// counter (1).
int PostToNode(CMessage* record, uint32_t dstnode);
// The same for a record the caller keeps (only read during the call).
int PostViewToNode(const CMessage& view, uint32_t dstnode);

}  // namespace lyr

#endif  // LYR_NET_NODE_POST_H
