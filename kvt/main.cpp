// kvt: pack, list, test and restore Kalvo archives. send and receive are run by kvt-peer, the
// program beside this one that speaks to stations through the toolkit; this one loads none.
#include "Commands.h"

#include "Errors.h"

#include <cerrno>
#include <climits>
#include <string>
#include <unistd.h>

namespace {
int runPeer(int, char **argv)
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        kvt::say("não foi possível achar o programa kvt-peer: " + kalvo::errnoReasonWithCode(errno));
        return 1;
    }
    std::string peer(self, size_t(n));
    peer = peer.substr(0, peer.rfind('/') + 1) + "kvt-peer";
    ::execv(peer.c_str(), argv);
    kvt::say("não foi possível executar " + peer + ": " + kalvo::errnoReasonWithCode(errno));
    return 1;
}
} // namespace

int main(int argc, char **argv) { return kvt::runCommandLine(argc, argv, runPeer); }
