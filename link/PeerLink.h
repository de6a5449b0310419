#pragma once
// The peer link: the read dispatch and its text rules, building and parsing the messages, the
// archive receive in passes, and every wait. It drives the sockets and tells a view what to show;
// it owns no widgets, so tests can run it over real loopback sockets.
#include "StationState.h"

#include <QElapsedTimer>
#include <QPointer>
#include <cstdint>
#include <functional>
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
    // The unpacking step for the stored archive named by ArchivePath; throws with the message the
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

    // The offer text for an archive: 10-digit zero-padded size, keyword, path.
    static std::string BuildOfferHeader(const std::string &path);

    // How long the protocol's pauses last (5 s), how long a connection is waited for, and the stall
    // rule: a delivery that moves fewer than StallMinBytes in StallTimeoutMs has stopped (on the
    // sender: no word from the receiver for StallTimeoutMs). Tests shorten them.
    static int PauseMs;
    static int ConnectTimeoutMs;
    static int StallTimeoutMs;
    static int StallMinBytes;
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
    void connectedNotice();
    void offer(kalvo::AcceptedConnection &socket);
    void receiveArchive(kalvo::AcceptedConnection &socket);
    void storeAndUnpack(kalvo::AcceptedConnection &socket);
    void receivePasses(kalvo::AcceptedConnection &socket, const std::function<void(const char *, size_t)> &store);
    void progressReport();
    void completionNotice();
    void deliveryFailedNotice();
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
    TPause m_connectedPause, m_completionPause, m_connectBackPause;
    QTimer *m_silence;
    bool m_confirmed = false; // the delivery under way has been confirmed by the receiver
};
