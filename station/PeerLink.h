#pragma once
// The peer link: the read dispatch and its text rules, building and parsing the messages, the
// archive receive in passes, and every wait. It drives the sockets and tells a view what to show;
// it owns no widgets, so tests can run it over real loopback sockets.
#include <cstdint>
#include <string>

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
    // The prompt for the peer's address; empty when declined.
    virtual std::string AskPeerAddress() = 0;
    // What this station announces: status panel 1 from its 9th character.
    virtual std::string AnnouncedAddress() = 0;
    // The packing step; false when the user cancelled the file dialog.
    virtual bool Pack() = 0;
    // The unpacking step for the stored archive named by ArchivePath.
    virtual void Unpack() = 0;
};

// The protocol's fixed texts.
namespace wire {
inline constexpr const char *Connected = "Conectado...";
inline constexpr const char *OfferKeyword = "Efetuar download do arquivo: ";
inline constexpr const char *Finished = "Download encerrado!";
} // namespace wire

// Pace of the archive receive: 1024 bytes per pass and 200 ms between passes, unless
// TRANSMISSOR_PASS_BYTES / TRANSMISSOR_PASS_PAUSE_MS say otherwise.
struct TReceivePace {
    int passBytes;
    int pauseMs;
};
TReceivePace ReceivePace();

class TPeerLink {
public:
    TPeerLink(TLinkView &view, kalvo::ServerSocket &server, kalvo::ClientSocket &client);

    void Conectar();
    void Enviar();
    void ClientRead(kalvo::AcceptedConnection &socket);

    // The offer text for an archive: 10-digit zero-padded size, keyword, path.
    static std::string BuildOfferHeader(const std::string &path);
    // The file-name part of a received path (after the last '/', '\' or ':'); throws when it is
    // empty, "." or "..".
    static std::string ReceivedFileName(const std::string &path);

    // How long the protocol's pauses last (5 s) and how long a connection or a silent peer is
    // waited for; tests shorten them.
    static int PauseMs;
    static int ConnectTimeoutMs;
    static int StallTimeoutMs;
    // Names the stored archive may never take (the program's own files).
    static bool IsProtectedName(const std::string &name);

private:
    void connectBack(kalvo::AcceptedConnection &socket);
    void connectedNotice();
    void offer();
    void receiveArchive(kalvo::AcceptedConnection &socket);
    void progressReport();
    void completionNotice();
    void waitForConnection();

    TLinkView &m_view;
    kalvo::ServerSocket &m_server;
    kalvo::ClientSocket &m_client;
};
