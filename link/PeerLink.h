#pragma once
// The peer link: the read dispatch that hands each connection's bytes to the room they belong to
// (admission, the link itself, the receiving role, the sending role). It owns no widgets, so tests
// can run it over real loopback sockets.
#include "LinkView.h"
#include "LinkContext.h"
#include "StationState.h"
#include "WireText.h"
#include "Address.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class QTimer;
class TAdmission;
class TLinking;
class TReceivingRole;
class TSendingRole;

class TPeerLink : public TLinkTimes {
public:
    TPeerLink(TLinkView &view, kalvo::ServerSocket &server, kalvo::ClientSocket &client);
    ~TPeerLink();

    void Conectar();
    // Stops a "Conectar" that waits for its connection; nothing otherwise.
    void CancelConnect();
    void Enviar();
    void ClientRead(kalvo::AcceptedConnection &socket);
    void ClientClosed(kalvo::AcceptedConnection &socket);

    // While this station is sending a delivery (offer out, archive going or awaiting its answer): ends
    // the link at once with a reset instead of an orderly close, so the receiver drops the delivery
    // at once and keeps nothing, and the delivery ends here unconfirmed. Otherwise it does nothing,
    // so a receiver's last words still go out. For a sending station that is closed, or a sender told
    // to stop; safe to call from any close path.
    void Abort();

    // Who may link: connections from other addresses are closed at accept, and no connection is made
    // to an address outside it. The link starts with the list file in the current folder (off when
    // there is none); a bad line in it is reported once the event loop runs.
    void SetAllowList(const kalvo::AllowList &list);
    const kalvo::AllowList &AllowList() const;
    // The linked peer's addresses (host byte order): the one connected to, and the one its
    // announcement came from. Empty when there is no link.
    const std::set<std::uint32_t> &PeerAddresses() const { return m_link.peer; }

    // The offer text for an archive: 10-digit zero-padded size, keyword, path.
    static std::string BuildOfferHeader(const std::string &path);
    // Names a delivery may never take in the program folder: the program's own files.
    static bool IsProtectedName(const std::string &name);

private:
    void setPhase(TDeliveryPhase phase);
    // A text from a connection while no delivery is coming in on it.
    void peerText(kalvo::AcceptedConnection &socket);
    void progressReport();
    void terminationHeard();

    TLinkContext m_link;
    std::unique_ptr<TAdmission> m_admission;
    std::unique_ptr<TLinking> m_linking;
    std::unique_ptr<TReceivingRole> m_receiving;
    std::unique_ptr<TSendingRole> m_sending;
    QTimer *m_later; // runs what must wait for the event loop
    int m_watch = 0;
};
