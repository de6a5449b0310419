#include "PeerLink.h"

#include "Platform.h"
#include "Address.h"
#include "Sockets.h"
#include "Backup.h"
#include "InstalledFiles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

int TPeerLink::PauseMs = 5000;
int TPeerLink::ConnectTimeoutMs = 30000;
int TPeerLink::StallTimeoutMs = 60000;
int TPeerLink::StallMinBytes = 1024;
std::string TPeerLink::StoredArchive = kStoredArchiveName;
int TPeerLink::LinkGoneGraceMs = 1000;

namespace {
constexpr int kFrameMs = 16;

int envInt(const char *name, int fallback, int minimum)
{
    const char *value = std::getenv(name);
    int parsed = 0;
    if (!value || !kalvo::tryStrToInt(value, parsed) || parsed < minimum)
        return fallback;
    return parsed;
}

class TNotificationHold {
public:
    explicit TNotificationHold(kalvo::ServerSocket &server) : m_server(server) { m_server.SetNotificationsPaused(true); }
    ~TNotificationHold() { m_server.SetNotificationsPaused(false); }
private:
    kalvo::ServerSocket &m_server;
};

// The stored archive, written as it comes in; removed unless it was completed and handed on.
class TStoredArchive {
public:
    explicit TStoredArchive(const std::string &path) : m_path(path)
    {
        // Whatever has this name is the station's own leftover: it is replaced, never written through.
        ::unlink(m_path.c_str());
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (m_fd < 0)
            throw KalvoError(kalvo::cannotCreateFileText(m_path, errno));
        ClaimArchive(m_path);
    }
    ~TStoredArchive()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_kept)
            RemoveOwnedArchive(m_path);
    }
    void write(const char *data, size_t length)
    {
        while (length > 0) {
            const ssize_t w = ::write(m_fd, data, length);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                fail(w < 0 ? errno : ENOSPC);
            data += w;
            length -= size_t(w);
        }
    }
    void close()
    {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            fail(errno);
    }
    // The unpacking step removes it from here on.
    void handOver() { m_kept = true; }
private:
    [[noreturn]] void fail(int code)
    {
        throw KalvoError(kalvo::cannotCreateFileText(m_path, code));
    }
    std::string m_path;
    int m_fd = -1;
    bool m_kept = false;
};
} // namespace

std::string ShownText(const std::string &text, size_t max)
{
    std::string shown;
    size_t count = 0;
    for (unsigned char c : text) {
        if (count >= max) {
            shown += "...";
            break;
        }
        if (c < ' ' || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        } else {
            shown += char(c);
        }
        ++count;
    }
    return shown;
}

TReceivePace &ReceivePace()
{
    static TReceivePace pace{envInt("TRANSMISSOR_PASS_BYTES", 1024, 1),
                                   envInt("TRANSMISSOR_PASS_PAUSE_MS", 200, 0)};
    return pace;
}

TPeerLink::TPeerLink(TLinkView &view, kalvo::ServerSocket &server, kalvo::ClientSocket &client)
    : m_view(view), m_server(server), m_client(client), m_silence(new QTimer)
{
    // A new link has no connection yet, whatever an earlier one in this process was doing.
    DeliveryPhase = TDeliveryPhase::Idle;
    ReceivingArchive = false;
    m_silence->setSingleShot(true);
    QObject::connect(m_silence, &QTimer::timeout, [this] { kalvo::guard([this] { senderSilent(); }); });
    m_client.OnDisconnected = [this] { kalvo::guard([this] { linkGone(); }); };
    m_client.OnStreamEnded = [this] { streamEnded(); };
    m_server.OnClientClosed = [this](kalvo::AcceptedConnection &c) { ClientClosed(c); };
}

TPeerLink::~TPeerLink()
{
    m_client.OnDisconnected = nullptr;
    m_client.OnStreamEnded = nullptr;
    m_server.OnClientClosed = nullptr;
    delete m_silence;
}

bool TPeerLink::IsProtectedName(const std::string &name)
{
    auto baseName = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
    const std::string program = kalvo::programPath();
    // What the station itself reads or keeps beside itself or in its current folder (the installed
    // desktop entry makes them one folder): a delivery replacing one of them would steer the station.
    static const char *const own[] = {"librasapi32.so", "librnaph.so", "qt.conf", "Porta.kvt", kStoredArchiveName,
                                      "Compactado"};
    for (const char *n : own)
        if (name == n)
            return true;
    for (const char *n : kalvo::kInstalledFiles)
        if (name == n)
            return true;
    // The restore's own temporary files are removed at start; a delivered one would be too.
    if (name.rfind(kPartialPrefix, 0) == 0)
        return true;
    return name == baseName(program) || name == baseName(kalvo::changeExtension(program, ".kvt"));
}

void TPeerLink::setPhase(TDeliveryPhase phase)
{
    DeliveryPhase = phase;
    m_view.PhaseChanged(phase);
}

TDeliveryPhase TPeerLink::restingPhase() const
{
    return m_client.Active() ? TDeliveryPhase::Linked : TDeliveryPhase::Idle;
}

bool TPeerLink::pause(TPause &kind, int ms)
{
    if (kind.running)
        return false;
    kind.running = true;
    kalvo::waitDispatching(ms);
    kind.running = false;
    return true;
}

std::string TPeerLink::BuildOfferHeader(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw KalvoError(kalvo::cannotOpenFileText(path));
    const long long size = file.size();
    file.close();
    char digits[32];
    std::snprintf(digits, sizeof digits, "%010lld", size);
    return digits + std::string(wire::OfferKeyword) + path;
}

void TPeerLink::waitForConnection()
{
    const bool connected = kalvo::waitDispatchingUntil(ConnectTimeoutMs, [this] {
        return m_client.Active() || m_client.LastError() != 0;
    });
    if (connected && m_client.Active())
        return;
    const int error = m_client.LastError();
    m_client.Close();
    if (error != 0)
        throw KalvoError(kalvo::asyncSocketErrorText(error, m_client.Address));
    throw KalvoError("Tempo esgotado: a estação " + m_client.Address + " não respondeu em "
                     + std::to_string(ConnectTimeoutMs / 1000) + " segundos.");
}

void TPeerLink::Conectar()
{
    // A click that was queued before the button went grey.
    if (DeliveryPhase != TDeliveryPhase::Idle)
        return;
    m_server.Open();
    const std::string answer = m_view.AskPeerAddress();
    if (kalvo::trim(answer).empty() || m_client.Active() || DeliveryPhase != TDeliveryPhase::Idle)
        return;
    m_client.Address = answer;
    setPhase(TDeliveryPhase::Connecting);
    try {
        m_client.Open();
        waitForConnection();
    } catch (...) {
        setPhase(restingPhase());
        throw;
    }
    m_client.SendText(m_view.AnnouncedAddress());
    setPhase(restingPhase());
}

void TPeerLink::ClientRead(kalvo::AcceptedConnection &socket)
{
    if (ReceivingArchive && &socket == m_delivering) {
        receiveArchive(socket);
        return;
    }
    if (DeliveryPhase == TDeliveryPhase::Receiving || DeliveryPhase == TDeliveryPhase::Unpacking) {
        // Nothing but the delivery under way is taken meanwhile; an offer here would change the
        // names that delivery works on.
        socket.close();
        return;
    }
    if (!m_client.Active()) {
        if (DeliveryPhase == TDeliveryPhase::Connecting) {
            socket.close(); // one connection at a time
            return;
        }
        // A sender whose link closed a moment ago still takes its receiver's last words; otherwise the
        // text is a new station announcing itself.
        if (!PhaseBusy(DeliveryPhase)) {
            connectBack(socket);
            return;
        }
    }
    std::string text = socket.readAllText(MaxTextBytes);
    if (text.size() > MaxTextBytes) {
        socket.close();
        return;
    }
    LastReceivedText = std::move(text);
    if (LastReceivedText == wire::Connected)
        connectedNotice();
    else if (LastReceivedText.find(wire::OfferKeyword) != std::string::npos)
        offer(socket);
    else if (LastReceivedText.rfind(kDeliveryFailed, 0) == 0
             && (DeliveryPhase == TDeliveryPhase::Streaming || DeliveryPhase == TDeliveryPhase::AwaitingCompletion))
        deliveryFailedNotice();
    else if (LastReceivedText.find(wire::Finished) == std::string::npos)
        progressReport();
    else
        completionNotice();
    m_view.Repaint();
}

void TPeerLink::ClientClosed(kalvo::AcceptedConnection &socket)
{
    if (&socket != m_delivering)
        return;
    m_delivering = nullptr;
    // An offer whose archive never came: later texts are texts again.
    if (ReceivingArchive) {
        ReceivingArchive = false;
        setPhase(restingPhase());
    }
}

void TPeerLink::connectBack(kalvo::AcceptedConnection &socket)
{
    const std::string address = socket.readAllText(64);
    // The peer's text is only ever used as an address literal; anything else is refused
    // before it can cost the user the "Conectar" button.
    if (!kalvo::isIPv4Literal(address)) {
        socket.close();
        throw KalvoError("Endereço recebido recusado: '" + ShownText(address, 60) + "' não é um endereço IP.");
    }
    setPhase(TDeliveryPhase::Connecting);
    try {
        m_client.Address = address;
        m_client.Open();
        waitForConnection();
    } catch (...) {
        setPhase(restingPhase());
        throw;
    }
    m_client.SendText(wire::Connected);
    m_view.ShowReceivingFace();
    setPhase(restingPhase());
    if (m_connectBackPause.running)
        return;
    m_view.ShowCount(wire::Connected);
    m_view.SetCountVisible(true);
    pause(m_connectBackPause, PauseMs);
    if (!PhaseBusy(DeliveryPhase))
        m_view.SetCountVisible(false);
}

void TPeerLink::connectedNotice()
{
    // Only a linked station waiting for nothing takes it; during a delivery it would re-enable
    // "Enviar" under the archive going out.
    if (PhaseBusy(DeliveryPhase) || m_connectedPause.running)
        return;
    m_view.ShowCount(wire::Connected);
    m_view.SetCountVisible(true);
    pause(m_connectedPause, PauseMs);
    if (PhaseBusy(DeliveryPhase))
        return;
    m_view.SetCountVisible(false);
    m_view.SetEnviarEnabled(true);
}

void TPeerLink::offer(kalvo::AcceptedConnection &socket)
{
    if (PhaseBusy(DeliveryPhase)) {
        socket.close();
        return;
    }
    ReceivingArchive = true;
    try {
        BytesRemaining = kalvo::strToInt(LastReceivedText.substr(0, 10));
    } catch (...) {
        // Later texts must not be taken for archive bytes.
        ReceivingArchive = false;
        throw;
    }
    // Whatever name the offer gives, the delivery is stored under the station's own name.
    ArchivePath = StoredArchive;
    m_delivering = &socket;
    setPhase(TDeliveryPhase::Receiving);
}

void TPeerLink::receiveArchive(kalvo::AcceptedConnection &socket)
{
    ReceivingArchive = false;
    try {
        storeAndUnpack(socket);
    } catch (const std::exception &e) {
        m_view.SetCountVisible(false);
        m_delivering = nullptr;
        m_client.SendText(kDeliveryFailed + std::string(e.what()));
        setPhase(restingPhase());
        throw;
    }
    m_delivering = nullptr;
    setPhase(restingPhase());
}

void TPeerLink::storeAndUnpack(kalvo::AcceptedConnection &socket)
{
    m_view.SetCountVisible(true);
    m_view.Repaint();
    TStoredArchive stored(ArchivePath);
    {
        // Other connections wait until the archive is in: nothing they say may act during the passes.
        const TNotificationHold hold(m_server);
        receivePasses(socket, [&stored](const char *data, size_t length) { stored.write(data, length); });
    }
    stored.close();

    m_view.ShowCount("Descompactando...");
    m_view.Repaint();
    setPhase(TDeliveryPhase::Unpacking);
    stored.handOver();
    try {
        m_view.Unpack();
    } catch (...) {
        RemoveOwnedArchive(ArchivePath);
        throw;
    }
    m_view.SetCountVisible(false);
    m_client.SendText(wire::Finished);
}

void TPeerLink::receivePasses(kalvo::AcceptedConnection &socket, const std::function<void(const char *, size_t)> &store)
{
    const TReceivePace pace = ReceivePace();
    std::vector<char> buffer(size_t(pace.passBytes));
    QElapsedTimer window, sinceDrawn;
    window.start();
    sinceDrawn.start();
    qint64 windowBytes = 0;
    int pass = 0;
    auto abandon = [](const std::string &why) {
        throw KalvoError(why + " Faltavam " + std::to_string(BytesRemaining) + " bytes; nada foi gravado.");
    };
    do {
        const int n = socket.readBuffer(buffer.data(), pace.passBytes);
        if (n > 0) {
            store(buffer.data(), size_t(n));
            BytesRemaining -= n;
            windowBytes += n;
        }
        // Unpaced passes would spend their time painting: the count is drawn at most once a frame.
        const bool draw = pace.pauseMs >= kFrameMs || BytesRemaining <= 0 || sinceDrawn.elapsed() >= kFrameMs;
        if (draw)
            m_view.ShowCount(BytesRemaining >= 100 ? std::to_string(BytesRemaining) : std::string("Finalizando..."));
        if (pass % 5 == 0)
            m_client.SendText(std::to_string(BytesRemaining) + "#");
        if (draw) {
            m_view.Repaint();
            sinceDrawn.restart();
        }
        ++pass;
        if (BytesRemaining > 0 && n == 0)
            abandon("A estação de origem fechou a conexão antes do fim do arquivo.");
        if (BytesRemaining > 0 && window.elapsed() >= StallTimeoutMs) {
            // A trickle is a stall too: the window's bytes must add up, not just keep coming.
            if (windowBytes < StallMinBytes)
                abandon("A estação de origem parou de enviar o arquivo.");
            window.restart();
            windowBytes = 0;
        }
        if (pace.pauseMs > 0)
            kalvo::waitNonInput(pace.pauseMs); // paint, timers, pings; no input, no sockets
        else if (n < 0)
            socket.waitReadable(50); // unpaced: sleep until bytes come instead of spinning
    } while (BytesRemaining > 0);
}

void TPeerLink::progressReport()
{
    std::string shown = LastReceivedText;
    const auto hash = shown.find('#');
    if (hash != std::string::npos)
        shown.erase(hash, 99);
    m_view.ShowCount(ShownText(shown));
    // Word from the receiver: the delivery is alive.
    if (DeliveryPhase == TDeliveryPhase::Streaming || DeliveryPhase == TDeliveryPhase::AwaitingCompletion)
        m_silence->start(StallTimeoutMs);
}

void TPeerLink::completionNotice()
{
    // Only the completion of a delivery this station is sending counts; any other is a stray text.
    if (DeliveryPhase != TDeliveryPhase::Streaming && DeliveryPhase != TDeliveryPhase::AwaitingCompletion)
        return;
    if (m_completionPause.running)
        return;
    m_silence->stop();
    m_confirmed = true;
    setPhase(TDeliveryPhase::AwaitingCompletion);
    RemoveOwnedArchive(ArchivePath);
    m_view.ShowCount("Finalizando...");
    pause(m_completionPause, PauseMs);
    if (DeliveryPhase != TDeliveryPhase::AwaitingCompletion)
        return; // the link went meanwhile and that ended the delivery
    m_view.SetCountVisible(false);
    setPhase(restingPhase());
}

void TPeerLink::deliveryFailedNotice()
{
    endSending();
    // The archive stays for a new try.
    throw KalvoError(ShownText(LastReceivedText, 300));
}

void TPeerLink::endSending()
{
    m_silence->stop();
    m_view.SetCountVisible(false);
    setPhase(restingPhase());
}

void TPeerLink::streamEnded()
{
    if (DeliveryPhase == TDeliveryPhase::Streaming)
        setPhase(TDeliveryPhase::AwaitingCompletion);
}

void TPeerLink::senderSilent()
{
    if (DeliveryPhase != TDeliveryPhase::Streaming && DeliveryPhase != TDeliveryPhase::AwaitingCompletion)
        return;
    endSending();
    throw KalvoError("A estação de destino não respondeu em " + std::to_string(StallTimeoutMs / 1000)
                     + " segundos: a entrega não foi confirmada. O arquivo foi mantido; tente \"Enviar\" de novo.");
}

void TPeerLink::linkGone()
{
    switch (DeliveryPhase) {
    case TDeliveryPhase::Streaming:
    case TDeliveryPhase::AwaitingCompletion:
        // A receiver that quits right after its last words: they may still be on their way on the
        // other connection, so the verdict waits a moment.
        QTimer::singleShot(LinkGoneGraceMs, m_silence, [this] {
            kalvo::guard([this] {
                if (m_client.Active() || m_confirmed
                    || (DeliveryPhase != TDeliveryPhase::Streaming && DeliveryPhase != TDeliveryPhase::AwaitingCompletion))
                    return;
                endSending();
                throw KalvoError("A conexão com a estação de destino foi encerrada antes da confirmação da entrega. "
                                 "Use \"Conectar\" de novo.");
            });
        });
        break;
    case TDeliveryPhase::Linked:
        setPhase(TDeliveryPhase::Idle);
        break;
    default:
        // Waits and deliveries under way see the link gone when they end.
        break;
    }
}

void TPeerLink::Enviar()
{
    // A click that was queued before the button went grey.
    if (PhaseBusy(DeliveryPhase))
        return;
    // Nothing could be delivered: say so before packing, and leave the sending face as it is.
    if (!m_client.Active())
        throw KalvoError("Não há conexão com a estação de destino: use \"Conectar\" antes de \"Enviar\".");
    if (kalvo::trim(ArchivePath).empty() && !m_view.Pack())
        return;
    if (PhaseBusy(DeliveryPhase))
        return;
    setPhase(TDeliveryPhase::Offering);
    m_confirmed = false;
    m_view.ShowCount("Aguarde...");
    m_view.SetCountVisible(true);
    QElapsedTimer t0;
    t0.start();
    try {
        m_client.SendText(BuildOfferHeader(ArchivePath));
    } catch (...) {
        endSending();
        throw;
    }
    kalvo::waitDispatching(int(std::max<qint64>(0, PauseMs - t0.elapsed())));
    if (DeliveryPhase != TDeliveryPhase::Offering)
        return;
    if (!m_client.Active()) {
        endSending();
        throw KalvoError("A conexão com a estação de destino foi encerrada. Use \"Conectar\" de novo.");
    }
    auto file = std::make_unique<QFile>(QString::fromStdString(ArchivePath));
    if (!file->open(QIODevice::ReadOnly)) {
        endSending();
        throw KalvoError(kalvo::cannotOpenFileText(ArchivePath));
    }
    setPhase(TDeliveryPhase::Streaming);
    m_silence->start(StallTimeoutMs);
    if (!m_client.SendStream(std::move(file))) {
        endSending();
        throw KalvoError("O arquivo anterior ainda está sendo enviado.");
    }
}
