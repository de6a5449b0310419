#include "PeerLink.h"

#include "Platform.h"
#include "Address.h"
#include "Sockets.h"
#include "Signals.h"
#include "Backup.h"
#include "InstalledFiles.h"
#include "StoredArchive.h"
#include "DeliveryStage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

int TPeerLink::PauseMs = 5000;
int TPeerLink::ConnectTimeoutMs = 30000;
int TPeerLink::StallTimeoutMs = 60000;
namespace {
// Tests of the installed program shorten the stall rule through the environment.
const bool stallFromEnvironment = [] {
    const char *value = std::getenv("TRANSMISSOR_STALL_MS");
    int parsed = 0;
    if (value && kalvo::tryStrToInt(value, parsed) && parsed > 0)
        TPeerLink::StallTimeoutMs = parsed;
    return true;
}();
} // namespace
int TPeerLink::StallMinBytes = 1024;
std::string TPeerLink::StoredArchive = kStoredArchiveName;
int TPeerLink::LinkGoneGraceMs = 1000;
int TPeerLink::ConnectBackTimeoutMs = 5000;
int TPeerLink::LinkHoldMs = 8000;
int TPeerLink::LinkRetakeMs = 60000;
int TPeerLink::FailureGatherMs = 300;
long long TPeerLink::StoredReserveBytes = -1;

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

namespace {
bool sending(TDeliveryPhase phase)
{
    return phase == TDeliveryPhase::Offering || phase == TDeliveryPhase::Streaming
           || phase == TDeliveryPhase::AwaitingCompletion;
}
} // namespace

TPeerLink::TPeerLink(TLinkView &view, kalvo::ServerSocket &server, kalvo::ClientSocket &client)
    : m_view(view), m_server(server), m_client(client), m_silence(new QTimer), m_offerStall(new QTimer),
      m_hold(new QTimer), m_gather(new QTimer)
{
    // A new link has no connection yet, whatever an earlier one in this process was doing.
    DeliveryPhase = TDeliveryPhase::Idle;
    ReceivingArchive = false;
    m_clock.start();
    for (QTimer *t : {m_silence, m_offerStall, m_hold, m_gather})
        t->setSingleShot(true);
    m_hold->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_silence, &QTimer::timeout, [this] { kalvo::guard([this] { senderSilent(); }); });
    QObject::connect(m_offerStall, &QTimer::timeout, [this] { kalvo::guard([this] { offerStalled(); }); });
    QObject::connect(m_hold, &QTimer::timeout, [this] { kalvo::guard([this] { takeWaitingAnnouncement(); }); });
    QObject::connect(m_gather, &QTimer::timeout, [this] { kalvo::guard([this] { flushReports(); }); });
    m_client.OnDisconnected = [this] { kalvo::guard([this] { linkGone(); }); };
    m_client.OnStreamEnded = [this] { streamEnded(); };
    m_server.OnClientClosed = [this](kalvo::AcceptedConnection &c) { ClientClosed(c); };
    m_watch = kalvo::watchTermination([this] { kalvo::guard([this] { terminationHeard(); }); });

    kalvo::AllowListFile file = kalvo::readAllowListFile();
    SetAllowList(file.list);
    if (!file.problems.empty()) {
        std::string all;
        for (const std::string &p : file.problems)
            all += (all.empty() ? "" : "\n") + p;
        QTimer::singleShot(0, m_hold, [all] { kalvo::guard([&all] { throw KalvoError(all); }); });
    }
}

TPeerLink::~TPeerLink()
{
    kalvo::unwatchTermination(m_watch);
    m_client.OnDisconnected = nullptr;
    m_client.OnStreamEnded = nullptr;
    m_server.OnClientClosed = nullptr;
    delete m_silence;
    delete m_offerStall;
    delete m_hold;
    delete m_gather;
}

void TPeerLink::SetAllowList(const kalvo::AllowList &list)
{
    m_allowed = list;
    m_server.Allowed = list;
}

bool TPeerLink::IsProtectedName(const std::string &name)
{
    auto baseName = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
    const std::string program = kalvo::programPath();
    // What the station itself reads or keeps beside itself or in its current folder (the installed
    // desktop entry makes them one folder): a delivery replacing one of them would steer the station.
    static const char *const own[] = {"librasapi32.so", "librnaph.so", "qt.conf", "Porta.kvt", kStoredArchiveName,
                                      "Compactado", kalvo::kAllowListFile};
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
    m_server.LinkAddresses = m_peer;
    m_view.PhaseChanged(phase);
    // An announcement that waited for a delivery to end gets its turn.
    if (!PhaseBusy(phase) && m_waiting)
        QTimer::singleShot(0, m_hold, [this] { kalvo::guard([this] { takeWaitingAnnouncement(); }); });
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
        throw KalvoError(kalvo::cannotOpenFileText(path, ENOENT));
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
        throw KalvoError(kalvo::socketErrorText(error, "connect", m_client.Address));
    throw KalvoError("Tempo esgotado: a estação " + m_client.Address + " não respondeu em "
                     + std::to_string(ConnectTimeoutMs / 1000) + " segundos.");
}

void TPeerLink::Conectar()
{
    // A click that was queued before the button went grey.
    if (PhaseBusy(DeliveryPhase))
        return;
    m_server.Open();
    const std::string answer = m_view.AskPeerAddress();
    if (kalvo::trim(answer).empty() || PhaseBusy(DeliveryPhase))
        return;
    if (m_client.Active()) {
        // Linked already (by an announcement that came meanwhile): the user's newest choice wins.
        m_client.Close();
        m_peer.clear();
    }
    if (!m_allowed.allows(answer))
        throw KalvoError("O endereço " + answer + " não está na lista de endereços permitidos (" + kalvo::kAllowListFile + ").");
    m_client.Address = answer;
    setPhase(TDeliveryPhase::Connecting);
    try {
        m_client.Open();
        waitForConnection();
    } catch (...) {
        setPhase(restingPhase());
        throw;
    }
    m_peer = {kalvo::parseIPv4(m_client.Address).value_or(0)};
    m_held = false;
    m_client.SendText(m_view.AnnouncedAddress());
    setPhase(restingPhase());
}

void TPeerLink::ClientRead(kalvo::AcceptedConnection &socket)
{
    if (&socket == m_draining) {
        drain(socket);
        return;
    }
    if (ReceivingArchive && &socket == m_delivering) {
        m_offerStall->stop();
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
            // While a connection back is waited for, a newer announcement replaces it; while the
            // user's own connection is, nothing else is taken.
            const std::string text = m_probing ? socket.readAllText(64) : std::string();
            if (m_probing && kalvo::isIPv4Literal(text))
                announcement(socket, text);
            else
                socket.close();
            return;
        }
        // A sender whose link closed a moment ago still takes its receiver's last words; otherwise the
        // text is a new station announcing itself.
        if (!PhaseBusy(DeliveryPhase)) {
            connectBack(socket);
            return;
        }
    }
    peerText(socket);
}

void TPeerLink::peerText(kalvo::AcceptedConnection &socket)
{
    std::string text = socket.readAllText(MaxTextBytes);
    if (text.size() > MaxTextBytes) {
        socket.close();
        return;
    }
    if (!m_peer.count(socket.remoteAddress())) {
        // Nobody but the linked peer speaks for the link: another station may only announce itself.
        if (kalvo::isIPv4Literal(text))
            announcement(socket, text);
        else
            socket.close();
        return;
    }
    socket.setLinked(true);
    if (sending(DeliveryPhase)) {
        LastReceivedText = text;
        reportEvents(m_reports.feed(text));
        // A failure's message runs to the end of what comes: it is read once the peer has been quiet
        // a moment (or has closed). A text still unfinished is shown as it stands.
        if (m_reports.failing())
            m_gather->start(FailureGatherMs);
        else if (m_reports.holding())
            m_view.ShowCount(ShownText(m_reports.heldText()));
        m_view.Repaint();
        return;
    }
    LastReceivedText = std::move(text);
    if (LastReceivedText == wire::Connected)
        connectedNotice();
    else if (LastReceivedText.find(wire::OfferKeyword) != std::string::npos)
        offer(socket);
    else if (kalvo::isIPv4Literal(LastReceivedText))
        announcement(socket, LastReceivedText); // the peer announces itself again (restarted)
    else if (LastReceivedText.find(wire::Finished) == std::string::npos)
        progressReport();
    else
        completionNotice();
    m_view.Repaint();
}

void TPeerLink::reportEvents(const std::vector<wire::TReportEvent> &events)
{
    using wire::TReportEvent;
    for (const TReportEvent &e : events) {
        if (!sending(DeliveryPhase))
            return;
        switch (e.kind) {
        case TReportEvent::Report:
            m_view.ShowCount(std::to_string(e.count));
            // Only a count that moves says the delivery is alive.
            if (e.count < m_lastCount) {
                m_lastCount = e.count;
                m_silence->start(StallTimeoutMs);
            }
            break;
        case TReportEvent::Finished:
            m_gather->stop();
            completionNotice();
            return;
        case TReportEvent::Failed:
            m_gather->stop();
            deliveryFailedNotice(kDeliveryFailed + e.text);
            return;
        case TReportEvent::Text:
            m_view.ShowCount(ShownText(e.text));
            break;
        case TReportEvent::Connected:
            break;
        }
    }
}

void TPeerLink::flushReports()
{
    reportEvents(m_reports.flush());
}

void TPeerLink::ClientClosed(kalvo::AcceptedConnection &socket)
{
    if (&socket == m_waiting) {
        m_waiting = nullptr;
        m_waitingAddress.clear();
    }
    if (m_peer.count(socket.remoteAddress()) && m_reports.failing())
        QTimer::singleShot(0, m_gather, [this] { kalvo::guard([this] { flushReports(); }); });
    if (&socket != m_delivering)
        return;
    m_delivering = nullptr;
    // An offer whose archive never came: later texts are texts again.
    if (ReceivingArchive) {
        ReceivingArchive = false;
        m_glued.clear();
        m_offerStall->stop();
        setPhase(restingPhase());
    }
}

bool TPeerLink::linkHeld() const
{
    return m_held && m_client.Active() && m_linkedSince.isValid() && m_linkedSince.elapsed() < LinkHoldMs;
}

void TPeerLink::announcement(kalvo::AcceptedConnection &socket, const std::string &address)
{
    const auto named = kalvo::parseIPv4(address);
    // An address this station itself listens on would link it to itself; one outside the allow list
    // is never connected to.
    if (!named || m_server.Reaches(*named) || !m_allowed.allows(*named)) {
        socket.close();
        return;
    }
    if (m_probing) {
        // The newest announcement replaces the connection back being waited for.
        m_superseding = address;
        m_supersedingFrom = socket.remoteAddress();
        m_supersedingSocket = &socket;
        return;
    }
    if (PhaseBusy(DeliveryPhase) || (linkHeld() && !m_peer.count(socket.remoteAddress()))) {
        // It waits its turn; only the newest waits.
        if (m_waiting && m_waiting != &socket)
            m_waiting->close();
        m_waiting = &socket;
        m_waitingAddress = address;
        if (!PhaseBusy(DeliveryPhase))
            m_hold->start(int(std::max<qint64>(1, LinkHoldMs - m_linkedSince.elapsed())));
        return;
    }
    m_announcer = &socket;
    linkTo(address, socket.remoteAddress());
}

void TPeerLink::takeWaitingAnnouncement()
{
    if (!m_waiting || !m_waiting->isOpen() || PhaseBusy(DeliveryPhase))
        return;
    if (linkHeld()) {
        m_hold->start(int(std::max<qint64>(1, LinkHoldMs - m_linkedSince.elapsed())));
        return;
    }
    const std::string address = m_waitingAddress;
    const std::uint32_t from = m_waiting->remoteAddress();
    m_announcer = m_waiting;
    m_waiting = nullptr;
    m_waitingAddress.clear();
    linkTo(address, from);
}

void TPeerLink::connectBack(kalvo::AcceptedConnection &socket)
{
    const std::string address = socket.readAllText(64);
    // The peer's text is only ever used as an address literal; anything else is no announcement.
    if (!kalvo::isIPv4Literal(address)) {
        socket.close();
        return;
    }
    announcement(socket, address);
}

void TPeerLink::linkTo(std::string address, std::uint32_t from)
{
    const bool wasLinked = m_client.Active();
    if (!wasLinked)
        setPhase(TDeliveryPhase::Connecting);
    m_probing = true;
    // The new peer is tried on a socket of its own: the link it would replace stays until it answers.
    kalvo::ClientSocket candidate;
    candidate.Port = m_client.Port;
    for (;;) {
        m_superseding.clear();
        candidate.Address = address;
        candidate.Open();
        kalvo::waitDispatchingUntil(ConnectBackTimeoutMs, [&] {
            return candidate.Active() || candidate.LastError() != 0 || !m_superseding.empty()
                   || (wasLinked && PhaseBusy(DeliveryPhase));
        });
        if (!m_superseding.empty() && !(wasLinked && PhaseBusy(DeliveryPhase))) {
            address = m_superseding;
            from = m_supersedingFrom;
            m_announcer = m_supersedingSocket;
            candidate.Close();
            continue;
        }
        break;
    }
    m_superseding.clear();
    m_probing = false;
    if (wasLinked && PhaseBusy(DeliveryPhase))
        return; // a delivery began on the link meanwhile: it goes on
    if (!candidate.Active()) {
        // A stranger's address that does not answer costs nothing more than this wait.
        candidate.Close();
        if (!wasLinked)
            setPhase(restingPhase());
        return;
    }
    const std::set<std::uint32_t> former = m_peer;
    m_client.Adopt(candidate);
    if (m_announcer)
        m_announcer->setLinked(true);
    m_peer = {kalvo::parseIPv4(address).value_or(0), from};
    // The former peer's connections go: its next "Enviar" finds the link gone.
    for (std::uint32_t a : former)
        if (!m_peer.count(a))
            m_server.CloseConnectionsFrom(a);
    // A peer that takes the link again soon after is not kept against newcomers.
    const qint64 now = m_clock.elapsed();
    const auto last = m_takes.find(from);
    m_held = last == m_takes.end() || now - last->second >= LinkRetakeMs;
    m_takes[from] = now;
    if (m_takes.size() > 256)
        m_takes.erase(m_takes.begin());
    m_linkedSince.start();
    if (m_held && m_waiting)
        m_hold->start(LinkHoldMs);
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
    const auto size = wire::offerSize(LastReceivedText);
    if (!size) {
        // Anything but ten digits and the keyword is no offer.
        socket.close();
        return;
    }
    if (*size > INT32_MAX) {
        m_client.SendText(kDeliveryFailed + std::string("o arquivo anunciado (") + std::to_string(*size)
                          + " bytes) passa do limite de 2147483647 bytes de uma entrega.");
        return;
    }
    // Whatever name the offer gives, the delivery is stored under the station's own name.
    ArchivePath = StoredArchive;
    try {
        CheckRoomFor(ArchivePath, *size, StoredReserveBytes);
    } catch (const std::exception &e) {
        // Refused at once, before a byte is sent: the link stays for a smaller delivery.
        m_client.SendText(kDeliveryFailed + std::string(e.what()));
        throw;
    }
    ReceivingArchive = true;
    BytesRemaining = std::int32_t(*size);
    m_delivering = &socket;
    m_offerTaken.start();
    // The stall rule runs from here: an offer whose bytes never come ends like a stopped delivery. An
    // honest sender pauses before its first byte, so the pause is not counted as silence.
    m_offerStall->start(PauseMs + StallTimeoutMs);
    // A sender that glued (part of) a small archive to its offer: those bytes came with the text and
    // no read notification may follow them, so the receive starts from here.
    m_glued = LastReceivedText.substr(wire::offerPathEnd(LastReceivedText));
    setPhase(TDeliveryPhase::Receiving);
    if (!m_glued.empty())
        QTimer::singleShot(0, m_offerStall, [this] {
            kalvo::guard([this] {
                if (ReceivingArchive && m_delivering && !m_glued.empty()) {
                    m_offerStall->stop();
                    receiveArchive(*m_delivering);
                }
            });
        });
}

void TPeerLink::offerStalled()
{
    if (!ReceivingArchive || !m_delivering)
        return;
    throw KalvoError(failDelivery("A estação de origem anunciou um arquivo e não o enviou em "
                                  + std::to_string(StallTimeoutMs / 1000) + " segundos."));
}

std::string TPeerLink::failDelivery(const std::string &why)
{
    m_glued.clear();
    const std::string message = why + " Faltavam " + std::to_string(BytesRemaining) + " bytes; nada foi gravado.";
    ReceivingArchive = false;
    m_offerStall->stop();
    QPointer<kalvo::AcceptedConnection> connection = m_delivering;
    m_delivering = nullptr;
    if (connection)
        connection->close();
    m_view.SetCountVisible(false);
    m_client.SendText(kDeliveryFailed + message);
    setPhase(restingPhase());
    return message;
}

void TPeerLink::terminationHeard()
{
    // An offer taken whose bytes have not begun: the delivery ends now, not when its stall rule says.
    // The station is closing: the peer is told, the user is not shown a box on the way out.
    if (ReceivingArchive && m_delivering)
        failDelivery("A estação foi encerrada antes do recebimento do arquivo.");
    if (sending(DeliveryPhase))
        Abort();
}

void TPeerLink::drain(kalvo::AcceptedConnection &socket)
{
    char buffer[65536];
    while (m_drainLeft > 0) {
        const int n = socket.readBuffer(buffer, int(std::min<std::int64_t>(sizeof buffer, m_drainLeft)));
        if (n <= 0) {
            if (n == 0)
                m_draining = nullptr;
            return;
        }
        m_drainLeft -= n;
    }
    m_draining = nullptr;
}

void TPeerLink::receiveArchive(kalvo::AcceptedConnection &socket)
{
    ReceivingArchive = false;
    m_senderStopped = false;
    try {
        storeAndUnpack(socket);
    } catch (const std::exception &e) {
        m_glued.clear();
        m_view.SetCountVisible(false);
        m_delivering = nullptr;
        // The rest of what the sender still streams is read and dropped, so that the link stays up
        // for another try and no archive byte is taken for a text; a sender that stopped is let go.
        if (m_senderStopped)
            socket.close();
        else if (socket.isOpen() && BytesRemaining > 0) {
            m_draining = &socket;
            m_drainLeft = BytesRemaining;
        }
        m_client.SendText(kDeliveryFailed + std::string(e.what()));
        setPhase(restingPhase());
        if (m_draining)
            QTimer::singleShot(0, m_draining.data(), [this, s = QPointer<kalvo::AcceptedConnection>(&socket)] {
                if (s && s == m_draining)
                    kalvo::guard([this, &s] { drain(*s); });
            });
        throw;
    }
    m_delivering = nullptr;
    setPhase(restingPhase());
}

void TPeerLink::storeAndUnpack(kalvo::AcceptedConnection &socket)
{
    m_view.SetCountVisible(true);
    m_view.Repaint();
    TStoredArchive stored(ArchivePath, StoredReserveBytes);
    // The files are restored as the bytes come, into a stage that nothing sees until the unpacking
    // step; it goes, with whatever it holds, however the delivery ends.
    const TLinkView::TDeliveryTarget target = m_view.DeliveryTarget();
    std::unique_ptr<TDeliveryStage> stage =
        TDeliveryStage::Start(target.folder, target.reserve, stored.handle(), BytesRemaining, stored.name());
    {
        // Other connections wait until the archive is in: nothing they say may act during the passes.
        const TNotificationHold hold(m_server);
        receivePasses(socket, [&stored, &stage](const char *data, size_t length) {
            stored.write(data, length);
            if (stage)
                stage->Arrived(std::int64_t(length));
        });
    }
    stored.close();

    m_view.ShowCount("Descompactando...");
    m_view.Repaint();
    setPhase(TDeliveryPhase::Unpacking);
    if (stage) {
        StageFailure = stage->Finish();
        if (StageFailure.empty())
            StagedDelivery = stage->Folder();
    }
    stored.handOver();
    try {
        m_view.Unpack();
    } catch (...) {
        StagedDelivery.clear();
        StageFailure.clear();
        RemoveOwnedArchive(ArchivePath);
        throw;
    }
    StagedDelivery.clear();
    StageFailure.clear();
    stage.reset(); // what the stage still holds goes before the peer hears of the end
    m_view.SetCountVisible(false);
    m_client.SendText(wire::Finished);
}

void TPeerLink::receivePasses(kalvo::AcceptedConnection &socket, const std::function<void(const char *, size_t)> &store)
{
    const TReceivePace pace = ReceivePace();
    std::vector<char> buffer(size_t(pace.passBytes));
    QElapsedTimer sinceDrawn;
    // The stall rule's first window began when the offer was taken.
    QElapsedTimer window = m_offerTaken;
    if (!window.isValid())
        window.start();
    sinceDrawn.start();
    qint64 windowBytes = 0;
    int pass = 0;
    auto abandon = [this](const std::string &why) {
        // The sender stopped or went: nothing more of this delivery is worth reading.
        m_senderStopped = true;
        throw KalvoError(why + " Faltavam " + std::to_string(BytesRemaining) + " bytes; nada foi gravado.");
    };
    do {
        int n;
        if (!m_glued.empty()) {
            n = int(std::min<size_t>(size_t(pace.passBytes), m_glued.size()));
            std::memcpy(buffer.data(), m_glued.data(), size_t(n));
            m_glued.erase(0, size_t(n));
        } else {
            n = socket.readBuffer(buffer.data(), pace.passBytes);
        }
        if (n > 0) {
            // Counted before storing: what a failed write leaves unread is what is still to come.
            BytesRemaining -= n;
            windowBytes += n;
            store(buffer.data(), size_t(n));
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
        if (BytesRemaining > 0 && kalvo::terminationPending())
            abandon("A estação foi encerrada durante o recebimento do arquivo.");
        if (BytesRemaining > 0 && window.elapsed() >= StallTimeoutMs) {
            // A trickle is a stall too: the window's bytes must add up, not just keep coming.
            if (windowBytes < StallMinBytes)
                abandon("A estação de origem parou de enviar o arquivo.");
            window.restart();
            windowBytes = 0;
        }
        // Nobody else is heard until this delivery ends: a second sender is told so by a close at
        // once, not left waiting for a link that cannot come.
        if (BytesRemaining > 0 && (pass % 5 == 0 || pace.pauseMs > 0))
            m_server.RefusePending();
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

void TPeerLink::deliveryFailedNotice(const std::string &message)
{
    endSending();
    // The archive stays for a new try, and so does the link.
    throw KalvoError(ShownText(message, 300));
}

void TPeerLink::endSending()
{
    m_silence->stop();
    m_gather->stop();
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
                if (m_reports.failing())
                    flushReports();
                if (m_client.Active() || m_confirmed || !sending(DeliveryPhase))
                    return;
                endSending();
                m_peer.clear();
                throw KalvoError("A conexão com a estação de destino foi encerrada antes da confirmação da entrega. "
                                 "Use \"Conectar\" de novo.");
            });
        });
        break;
    case TDeliveryPhase::Linked:
        m_peer.clear();
        setPhase(TDeliveryPhase::Idle);
        break;
    default:
        // Waits and deliveries under way see the link gone when they end.
        break;
    }
}

void TPeerLink::Abort()
{
    if (!sending(DeliveryPhase) && !m_client.Sending())
        return;
    m_client.Abort();
    m_peer.clear();
    m_confirmed = false;
    endSending();
}

void TPeerLink::Enviar()
{
    // A click that was queued before the button went grey.
    if (PhaseBusy(DeliveryPhase))
        return;
    // Nothing could be delivered: say so before packing, and leave the sending face as it is.
    if (!m_client.Active()) {
        if (DeliveryPhase != TDeliveryPhase::Idle)
            setPhase(TDeliveryPhase::Idle);
        throw KalvoError("Não há conexão com a estação de destino: use \"Conectar\" antes de \"Enviar\".");
    }
    if (kalvo::trim(ArchivePath).empty() && !m_view.Pack())
        return;
    if (PhaseBusy(DeliveryPhase))
        return;
    setPhase(TDeliveryPhase::Offering);
    m_confirmed = false;
    m_reports.reset();
    m_lastCount = std::numeric_limits<std::int64_t>::max();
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
        throw KalvoError(kalvo::cannotOpenFileText(ArchivePath, ENOENT));
    }
    setPhase(TDeliveryPhase::Streaming);
    m_silence->start(StallTimeoutMs);
    if (!m_client.SendStream(std::move(file))) {
        endSending();
        throw KalvoError("O arquivo anterior ainda está sendo enviado.");
    }
}
