// telnet_view.h: the telnet server's sockets and port as the node listing
// shows them. The shell sits above the node layer and registers its reader
// at start-up; without one the listing shows -1, 0 and -1.
#ifndef LYR_NET_TELNET_VIEW_H
#define LYR_NET_TELNET_VIEW_H

namespace lyr {

struct TelnetView {
    int listenSock;
    int port;
    int clientSock;
};

using TelnetViewReader = TelnetView (*)();
// Any task; null removes the reader.
void SetTelnetViewReader(TelnetViewReader reader);

}  // namespace lyr

#endif  // LYR_NET_TELNET_VIEW_H
