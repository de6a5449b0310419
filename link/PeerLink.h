#pragma once
// The peer link: the read dispatch and its text rules, building and parsing the messages, the
// archive receive in passes, and every wait. It drives the sockets and tells a view what to show;
// it owns no widgets, so tests can run it over real loopback sockets.
#include "StationState.h"
#include "WireText.h"
#include "Address.h"

#include <QElapsedTimer>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class QTimer;
namespace kalvo {
class ServerSocket;
class ClientSocket;
class AcceptedConnection;
} // namespace kalvo

// What the link asks of the window.
class TLinkView {
public:
    virtual ~TLinkView() = default;
    virtual void ShowCount(const std::string &text) = 0; // ContagemT's caption
    virtual void SetCountVisible(bool visible) = 0;      // ContagemP
    virtual void Repaint() = 0;                          // paint now, without dispatching events
    virtual void SetConectarEnabled(bool enabled) = 0;
    virtual void SetEnviarEnabled(bool enabled) = 0;
    virtual void ShowReceivingFace() = 0;
    // The phase changed: the buttons follow it.
    virtual void PhaseChanged(TDeliveryPhase phase) = 0;
    // The prompt for the peer's address; empty when declined.
    virtual std::string AskPeerAddress() = 0;
    // What this station announces: status panel 1 from its 9th character.
    virtual std::string AnnouncedAddress() = 0;
    // The packing step; false when the user cancelled the file dialog.
    virtual bool Pack() = 0;
    // Where a delivery's files land, and the free space their restore leaves (as the restore's
    // FreeSpaceReserve): the archive is then restored as it arrives. An empty folder: only once whole.
    struct TDeliveryTarget {
        std::string folder;
        long long reserve = -1;
    };
    virtual TDeliveryTarget DeliveryTarget() { return {}; }
    // The unpacking step for the stored archive named by ArchivePath (its files already staged
    // in StagedDelivery when that is set); throws with the message the
    // user and the peer are shown when the delivery could not be restored whole.
    virtual void Unpack() = 0;
};

// The protocol's fixed texts.
namespace wire {
inline constexpr const char *Connected = "Conectado...";
inline constexpr const char *OfferKeyword = "Efetuar download do arquivo: ";
inline constexpr const char *Finished = "Download encerrado!";
} // namespace wire

// Pace of the archive receive: 1024 bytes per pass and 200 ms between passes, unless
// TRANSMISSOR_PASS_BYTES / TRANSMISSOR_PASS_PAUSE_MS say otherwise (read once; tests may change it).
struct TReceivePace {
    int passBytes;
    int pauseMs;
};
TReceivePace &ReceivePace();

// A peer's text as it may be shown: control characters escaped, cut to `max` characters.
std::string ShownText(const std::string &text, size_t max = 100);

class TPeerLink {
public:
    TPeerLink(TLinkView &view, kalvo::ServerSocket &server, kalvo::ClientSocket &client);
    ~TPeerLink();

    void Conectar();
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
    const kalvo::AllowList &AllowList() const { return m_allowed; }
    // The linked peer's addresses (host byte order): the one connected to, and the one its
    // announcement came from. Empty when there is no link.
    const std::set<std::uint32_t> &PeerAddresses() const { return m_peer; }

    // The offer text for an archive: 10-digit zero-padded size, keyword, path.
    static std::string BuildOfferHeader(const std::string &path);

    // How long the protocol's pauses last (5 s), how long a connection is waited for, and the stall
    // rule: a delivery that moves fewer than StallMinBytes in StallTimeoutMs has stopped (on the
    // sender: no word from the receiver for StallTimeoutMs). Tests shorten them (the installed program
    // takes TRANSMISSOR_STALL_MS).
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
    // Names a delivery may never take in the program folder: the program's own files.
    static bool IsProtectedName(const std::string &name);

private:
    struct TPause {
        bool running = false;
    };
    void setPhase(TDeliveryPhase phase);
    TDeliveryPhase restingPhase() const;
    // Runs a pause unless one of the same kind is already running (then this one is folded into it).
    bool pause(TPause &kind, int ms);
    void connectBack(kalvo::AcceptedConnection &socket);
    void announcement(kalvo::AcceptedConnection &socket, const std::string &address);
    void linkTo(std::string address, std::uint32_t from);
    void takeWaitingAnnouncement();
    bool linkHeld() const;
    void peerText(kalvo::AcceptedConnection &socket);
    void reportEvents(const std::vector<wire::TReportEvent> &events);
    void flushReports();
    void offerStalled();
    // Ends an offer taken whose bytes have not begun: the peer is told, the connection closed; gives
    // back the message.
    std::string failDelivery(const std::string &why);
    void terminationHeard();
    void drain(kalvo::AcceptedConnection &socket);
    void connectedNotice();
    void offer(kalvo::AcceptedConnection &socket);
    void receiveArchive(kalvo::AcceptedConnection &socket);
    void storeAndUnpack(kalvo::AcceptedConnection &socket);
    void receivePasses(kalvo::AcceptedConnection &socket, const std::function<void(const char *, size_t)> &store);
    void progressReport();
    void completionNotice();
    void deliveryFailedNotice(const std::string &message);
    void waitForConnection();
    void linkGone();
    void streamEnded();
    void senderSilent();
    // Ends a delivery this station was sending: panel hidden, buttons back.
    void endSending();

    TLinkView &m_view;
    kalvo::ServerSocket &m_server;
    kalvo::ClientSocket &m_client;
    QPointer<kalvo::AcceptedConnection> m_delivering; // the connection whose offer was taken
    std::string m_glued; // archive bytes that came with their offer, taken before the connection's
    QPointer<kalvo::AcceptedConnection> m_draining;   // a failed delivery's rest is read and dropped
    std::int64_t m_drainLeft = 0;
    bool m_senderStopped = false; // the delivery failed because its sender stopped or went
    TPause m_connectedPause, m_completionPause, m_connectBackPause;
    QTimer *m_silence;
    QTimer *m_offerStall;
    QTimer *m_hold;
    QTimer *m_gather;
    QElapsedTimer m_offerTaken;
    QElapsedTimer m_linkedSince;
    bool m_confirmed = false; // the delivery under way has been confirmed by the receiver
    kalvo::AllowList m_allowed;
    std::set<std::uint32_t> m_peer;
    bool m_probing = false; // a connection back to an announced address is being tried
    bool m_held = false;                             // the link is kept against newer announcements
    std::map<std::uint32_t, qint64> m_takes;          // address -> when it last took the link (ms)
    QElapsedTimer m_clock;
    // The newest announcement that waits: its connection, the address it names, where it came from.
    QPointer<kalvo::AcceptedConnection> m_waiting;
    std::string m_waitingAddress;
    std::string m_superseding; // an announcement that replaces a connection back being waited for
    std::uint32_t m_supersedingFrom = 0;
    QPointer<kalvo::AcceptedConnection> m_supersedingSocket;
    QPointer<kalvo::AcceptedConnection> m_announcer; // the connection whose announcement is being linked
    wire::TReportStream m_reports;
    std::int64_t m_lastCount = 0;
    int m_watch = 0;
};
