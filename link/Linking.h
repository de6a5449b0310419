#pragma once
// The link itself: the user's "Conectar", a station announcing itself, the connection back, the
// hold that keeps a new link for its peer's first offer, the connected notice, and the link's end.
#include "LinkContext.h"

#include <QElapsedTimer>
#include <QPointer>
#include <string>

class QTimer;
class TAdmission;

class TLinking {
public:
    TLinking(TLinkContext &context, TAdmission &admission);
    ~TLinking();

    // The user links to the address the view asks for.
    void Conectar();
    // A text on a connection while no link is up: an announcement, or nothing.
    void Unlinked(kalvo::AcceptedConnection &socket);
    // A text while a connection (out or back) is being waited for.
    void WhileConnecting(kalvo::AcceptedConnection &socket);
    // A station announces itself at `address` on `socket`.
    void Announcement(kalvo::AcceptedConnection &socket, const std::string &address);
    void ConnectedNotice();
    // The client socket's connection ended while nothing was under way.
    void Gone();
    void Closed(kalvo::AcceptedConnection &socket);
    // The station is free again: an announcement that waited gets its turn.
    void Rested();
    // Whether `text` on `socket` speaks for the link: the receiver's texts come on the connection it
    // connected back on, a sender's on the connection it announced itself on.
    bool Speaks(kalvo::AcceptedConnection &socket, const std::string &text);
    // The link was used (a text of its peer, a delivery): its hold runs from now.
    void Used();
    // Ends the link: its peer's connections close, and it must announce itself again.
    void Drop();
    // The user stops the "Conectar" being waited for: it ends quietly, with nothing linked.
    void CancelConnect() { m_cancelled = true; }

private:
    void takeWaiting();
    bool held() const;
    void linkTo(std::string address, std::uint32_t from);
    // False when the user cancelled the wait.
    bool waitForConnection();

    TLinkContext &m_link;
    TAdmission &m_admission;
    QTimer *m_hold;
    TPause m_connectedPause, m_connectBackPause;
    bool m_cancelled = false;
    bool m_probing = false; // a connection back to an announced address is being tried
    bool m_held = false;    // the link is kept against newer announcements
    QElapsedTimer m_linkedSince;
    // The newest announcement that waits: its connection and the address it names.
    QPointer<kalvo::AcceptedConnection> m_waiting;
    std::string m_waitingAddress;
    // An announcement that replaces a connection back being waited for.
    std::string m_superseding;
    std::uint32_t m_supersedingFrom = 0;
    QPointer<kalvo::AcceptedConnection> m_supersedingSocket;
    QPointer<kalvo::AcceptedConnection> m_announcer; // the connection whose announcement is being linked
    // This station linked out by its user's "Conectar": it takes no announcement while that link is up.
    bool m_outbound = false;
    // The link's own connections: the sender's (announcement, offers, archive) on a receiver; the
    // receiver's connection back (reports, verdict) on a sender.
    QPointer<kalvo::AcceptedConnection> m_forward;
    QPointer<kalvo::AcceptedConnection> m_backward;
    // The address that was last given a hold: taking the link back is not taking it away.
    std::uint32_t m_holder = 0;
    // The link carried a text or a delivery of its peer: taking it then is taking it away.
    bool m_used = false;
};
