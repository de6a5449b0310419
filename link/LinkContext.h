#pragma once
// What the link's rooms share: the view, the two sockets, the peer's addresses, the phase, and the
// times every wait is bounded by.
#include "LinkView.h"
#include "StationState.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace kalvo {
class ServerSocket;
class ClientSocket;
class AcceptedConnection;
} // namespace kalvo

// How long the protocol's pauses last (5 s), how long a connection is waited for, and the stall rule:
// a delivery that moves fewer than StallMinBytes in StallTimeoutMs has stopped (on the sender: no word
// from the receiver for StallTimeoutMs). Tests shorten them (the installed program takes
// TRANSMISSOR_STALL_MS).
struct TLinkTimes {
    static int PauseMs;
    static int ConnectTimeoutMs;
    static int StallTimeoutMs;
    static int StallMinBytes;
    // How long a connection back to an announced address is waited for.
    static int ConnectBackTimeoutMs;
    // A link just made is kept this long against a newer announcement, which then waits its turn, so
    // the peer has time for its offer; a peer that takes the link again within LinkRetakeMs is not.
    static int LinkHoldMs;
    static int LinkRetakeMs;
    // How long the rest of a failure answer (or of any text) is waited for once it has begun.
    static int FailureGatherMs;
    // Free space the stored archive leaves on its file system, in bytes; -1: the larger of 64 MiB and
    // 1 % of that file system.
    static long long StoredReserveBytes;
    // How long a sender whose link closed still listens for the receiver's last words.
    static int LinkGoneGraceMs;
    // Where a delivery is stored while it comes in: the station's own name in the current folder.
    static std::string StoredArchive;
    // A text longer than this is no message of the protocol: its connection is closed.
    static constexpr size_t MaxTextBytes = 64 * 1024;
};

// One of the protocol's pauses; a second one of the same kind while it runs is folded into it.
struct TPause {
    bool running = false;
    // Waits `ms` dispatching events; false when one of this kind was running already.
    bool run(int ms);
};

struct TLinkContext {
    TLinkView &view;
    kalvo::ServerSocket &server;
    kalvo::ClientSocket &client;
    // The linked peer's addresses (host byte order): the one connected to, and the one its
    // announcement came from. Empty when there is no link.
    std::set<std::uint32_t> peer;
    // Sets the phase and tells the view and the rooms.
    std::function<void(TDeliveryPhase)> setPhase;
    // Idle or Linked, as the client socket stands.
    TDeliveryPhase restingPhase() const;
};

// Whether the phase is one of a delivery this station is sending.
bool SendingPhase(TDeliveryPhase phase);
