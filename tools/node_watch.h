// node_watch.h: lyrhost's node watcher (application 119 "LyrHostWatch").
//
// Instance 1 looks at the node table every 100 ms. Each node it finds for
// the first time gets the host's heartbeat settings (LyrSetHBParam, so that
// accepted nodes check like the ones this host connected) and a disconnect
// registration for instances 1 and 2; an "up" line is printed. Each
// LYR_DISCONNECT from this process (node 0) prints a "down" line naming the
// instance and how often it was told about that node: exactly once is
// right, a second time is counted as a duplicate. Times are wall-clock milliseconds, so that the lines of
// hosts in different network namespaces of one machine compare.
//
// Event kWatchListEvent, sent synchronously, answers with the node listing
// (see EncodeWatchList). The listing omits the asker's own node.
#ifndef LYR_TOOLS_NODE_WATCH_H
#define LYR_TOOLS_NODE_WATCH_H

#include <cstddef>
#include <cstdint>

namespace lyr::tools {

constexpr uint16_t kWatchApp = 119;
constexpr uint16_t kWatchListEvent = 30;
// Listing: total nodes, LYR_DISCONNECT messages received, duplicates among
// them, entries that follow (each: node id, peer IPv4, peer port); every
// field in network byte order, the address as it travels.
constexpr size_t kWatchListHead = 16;
constexpr size_t kWatchListEntry = 10;

// Starts the watcher for a node table of `maxNodes`, with the heartbeat
// settings to give every node. False after a line on stderr.
bool StartNodeWatch(uint32_t maxNodes, uint16_t hbInterval, uint8_t hbCount);

}  // namespace lyr::tools

#endif  // LYR_TOOLS_NODE_WATCH_H
