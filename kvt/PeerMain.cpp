// kvt-peer: kvt with send, receive, id and forget, a station without a window. kvt runs it for those
// commands; every other command works here as in kvt.
#include "Commands.h"
#include "Peer.h"

#include <cstring>
#include <exception>

namespace {
int runPeer(int argc, char **argv)
{
    try {
        if (argv[1][0] == 'r')
            return PeerReceive(argc - 1, argv + 1);
        if (argv[1][0] == 'i')
            return PeerId(argc - 1, argv + 1);
        if (argv[1][0] == 'f')
            return PeerForget(argc - 1, argv + 1);
        return PeerSend(argc - 1, argv + 1, kvt::packForPeer);
    } catch (const std::exception &e) {
        kvt::say(e.what());
        return 1;
    }
}
} // namespace

int main(int argc, char **argv) { return kvt::runCommandLine(argc, argv, runPeer); }
