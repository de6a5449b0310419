// The reset kvt send and kvt receive leave their peer when a signal ends them.
#include "PeerSignals.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A connected pair on loopback: {ours, the peer's}.
std::pair<int, int> connectedPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    const int ours = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(ours, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    const int theirs = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {ours, theirs};
}

// What the peer reads once our end is closed: 0 for an orderly end, -errno for a failure.
int peerSees(int theirs)
{
    pollfd p{theirs, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1)
        return 1;
    char byte;
    const ssize_t n = ::recv(theirs, &byte, 1, 0);
    return n < 0 ? -errno : int(n);
}
} // namespace

TEST(KvtPeerSignals, TheResetEndsEveryConnectionAbortively)
{
    // Without it the peer reads an orderly end, as after any close: the difference is the reset.
    struct Case {
        bool reset;
        int expected;
    } cases[] = {{false, 0}, {true, -ECONNRESET}};
    for (const auto &c : cases) {
        const auto [ours, theirs] = connectedPair();
        ASSERT_GE(theirs, 0);
        // What reached the peer before stays readable there; what follows it is the difference.
        ASSERT_EQ(::send(ours, "abc", 3, 0), 3);
        char first[3];
        ASSERT_EQ(::recv(theirs, first, 3, MSG_WAITALL), 3);
        if (c.reset)
            peersignals::resetEveryConnection();
        ::close(ours);
        EXPECT_EQ(peerSees(theirs), c.expected) << (c.reset ? "reset" : "plain close");
        ::close(theirs);
    }
}
