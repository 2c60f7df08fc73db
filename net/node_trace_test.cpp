/*
 * Checks that the send and receive trace switches set and clear separate flags in the node pool.
 */
#include <gtest/gtest.h>

#include "lyr.h"
#include "net/node_table.h"

namespace lyr {
namespace {

TEST(NodeTraceSwitches, EachSwitchMovesOnlyItsOwnFlag) {
    EXPECT_EQ(NodePool().sendTrace, 0u);
    LyrSendTrcOn();
    LyrRcvTrcOn();
    EXPECT_EQ(NodePool().sendTrace, 1u);
    EXPECT_EQ(NodePool().rcvTrace, 1u);
    // Receive tracing is still on, so clearing both would show.
    LyrSendTrcOff();
    EXPECT_EQ(NodePool().sendTrace, 0u);
    EXPECT_EQ(NodePool().rcvTrace, 1u);
    LyrRcvTrcOff();
    EXPECT_EQ(NodePool().rcvTrace, 0u);
}

}  // namespace
}  // namespace lyr
