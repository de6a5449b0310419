#pragma once
// The receiving role: the offer, the passes that read the archive at the receiving pace, the stage
// it is restored into as it arrives, the stall rule, and the verdict sent back.
#include "LinkContext.h"

#include <QElapsedTimer>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <string>

class QTimer;

class TReceivingRole {
public:
    explicit TReceivingRole(TLinkContext &context);
    ~TReceivingRole();

    // The linked peer offers an archive on `socket`; `text` is the whole offer as it came.
    void Offer(kalvo::AcceptedConnection &socket, const std::string &text);
    // Whether `socket` carries the archive of an offer taken, or the rest of a failed one.
    bool Delivering(const kalvo::AcceptedConnection &socket) const { return &socket == m_delivering; }
    bool Draining(const kalvo::AcceptedConnection &socket) const { return &socket == m_draining; }
    // The archive's bytes have begun on the offer's connection.
    void Receive(kalvo::AcceptedConnection &socket);
    void Drain(kalvo::AcceptedConnection &socket);
    void Closed(kalvo::AcceptedConnection &socket);
    // The station is told to stop: an offer whose bytes have not begun ends now.
    void Stop();
    // A sender whose offer stalled or trickled, at this address: it loses the link too.
    std::function<void(std::uint32_t)> OnStalled;
    // An offer from this address is refused at once.
    std::function<bool(std::uint32_t)> Refuses;
    // The stall rule: a delivery whose bytes come slower than a quarter of the designed receiving pace
    // over this long (or StallTimeoutMs, when shorter) has stopped.
    static int OfferStallMs;

private:
    void stalled();
    // Ends an offer taken whose bytes have not begun: the peer is told, the connection closed; gives
    // back the message.
    std::string fail(const std::string &why);
    void storeAndUnpack(kalvo::AcceptedConnection &socket);
    int stallWindowMs() const;
    // The stall rule caught the sender: the delivery and the link end, and the address waits.
    [[noreturn]] void stalledSender(kalvo::AcceptedConnection &socket, const std::string &why);
    void passes(kalvo::AcceptedConnection &socket, const std::function<void(const char *, size_t)> &store);

    TLinkContext &m_link;
    QTimer *m_offerStall;
    QElapsedTimer m_offerTaken;
    QPointer<kalvo::AcceptedConnection> m_delivering; // the connection whose offer was taken
    std::int64_t m_offered = 0; // the size the offer under way announced
    std::string m_glued; // archive bytes that came with their offer, taken before the connection's
    QPointer<kalvo::AcceptedConnection> m_draining;   // a failed delivery's rest is read and dropped
    std::int64_t m_drainLeft = 0;
    bool m_senderStopped = false; // the delivery failed because its sender stopped or went
    std::uint32_t m_stalled = 0;  // the address whose offer the stall rule ended, once the failure is told
};
