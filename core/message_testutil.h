// message_testutil.h: a record header for the tests of the header's
// byte order and its wire form.
#ifndef LYR_CORE_MESSAGE_TESTUTIL_H
#define LYR_CORE_MESSAGE_TESTUTIL_H

#include "core/message.h"

namespace lyr::test {

// Every field set to a distinct value whose bytes tell their order apart.
inline CMessage SampleHeader() {
    CMessage m{};
    m.srcnode = 0x11223344;
    m.dstnode = 0x55667788;
    m.dstid = LYR_MAKE_ID(1, 2);
    m.srcid = 0xa1b2c3d4;
    m.type = MSGT_CALL_SEND;
    m.event = 0x0102;
    m.length = 0x0304;
    m.acklen = 0x0506;
    m.aliaslen = 0xfe;
    // Address fields that must never reach the wire.
    m.content = reinterpret_cast<char*>(0xdeadbeefcafe);
    m.ackbuf = reinterpret_cast<char*>(0x123456789a);
    m.alias = reinterpret_cast<char*>(0x42);
    return m;
}

}  // namespace lyr::test

#endif  // LYR_CORE_MESSAGE_TESTUTIL_H
