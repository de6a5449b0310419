#include "Receiving.h"

#include "DeliveryStage.h"
#include "Errors.h"
#include "Messages.h"
#include "Platform.h"
#include "Signals.h"
#include "Sockets.h"
#include "StoredArchive.h"
#include "WireText.h"

#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {
constexpr int kFrameMs = 16;

// Other connections wait while the archive comes in: nothing they say may act during the passes.
class TNotificationHold {
public:
    explicit TNotificationHold(kalvo::ServerSocket &server) : m_server(server) { m_server.SetNotificationsPaused(true); }
    ~TNotificationHold() { m_server.SetNotificationsPaused(false); }
private:
    kalvo::ServerSocket &m_server;
};
} // namespace

TReceivingRole::TReceivingRole(TLinkContext &context) : m_link(context), m_offerStall(new QTimer)
{
    m_offerStall->setSingleShot(true);
    QObject::connect(m_offerStall, &QTimer::timeout, [this] { kalvo::guard([this] { stalled(); }); });
}

TReceivingRole::~TReceivingRole()
{
    delete m_offerStall;
}

void TReceivingRole::Offer(kalvo::AcceptedConnection &socket, const std::string &text)
{
    if (PhaseBusy(DeliveryPhase)) {
        socket.close();
        return;
    }
    if (Refuses && Refuses(socket.remoteAddress())) {
        m_link.client.SendText(kDeliveryFailed + std::string("uma entrega de ") + socket.remoteText()
                               + " parou há menos de um minuto; a estação não aceita outra antes disso.");
        socket.close();
        return;
    }
    const auto size = wire::offerSize(text);
    if (!size) {
        // Anything but ten digits and the keyword is no offer.
        socket.close();
        return;
    }
    if (*size > INT32_MAX) {
        m_link.client.SendText(kDeliveryFailed + std::string("o arquivo anunciado (") + std::to_string(*size)
                               + " bytes) passa do limite de 2147483647 bytes de uma entrega.");
        return;
    }
    // Whatever name the offer gives, the delivery is stored under the station's own name.
    ArchivePath = TLinkTimes::StoredArchive;
    try {
        CheckRoomFor(ArchivePath, *size, TLinkTimes::StoredReserveBytes);
        // A folder the files cannot land in is said now, not after the whole paced delivery.
        const std::string folder = m_link.view.DeliveryTarget().folder;
        if (!folder.empty())
            if (const std::string why = UnwritableFolder(folder); !why.empty())
                throw KalvoError(why);
    } catch (const std::exception &e) {
        // Refused at once, before a byte is sent: the link stays for a smaller delivery.
        m_link.client.SendText(kDeliveryFailed + std::string(e.what()));
        throw;
    }
    ReceivingArchive = true;
    BytesRemaining = std::int32_t(*size);
    m_offered = std::int64_t(*size);
    m_delivering = &socket;
    m_offerTaken.start();
    // The stall rule runs from here: an offer whose bytes never come ends like a stopped delivery. An
    // honest sender pauses before its first byte, so the pause is not counted as silence.
    m_offerStall->start(TLinkTimes::PauseMs + stallWindowMs());
    // A sender that glued (part of) a small archive to its offer: those bytes came with the text and
    // no read notification may follow them, so the receive starts from here. Nothing past the
    // announced size is taken.
    m_glued = text.substr(wire::offerPathEnd(text));
    if (m_glued.size() > size_t(*size))
        m_glued.resize(size_t(*size));
    m_link.setPhase(TDeliveryPhase::Receiving);
    if (!m_glued.empty())
        QTimer::singleShot(0, m_offerStall, [this] {
            kalvo::guard([this] {
                if (ReceivingArchive && m_delivering && !m_glued.empty()) {
                    m_offerStall->stop();
                    Receive(*m_delivering);
                }
            });
        });
}

int TReceivingRole::OfferStallMs = 20000;

int TReceivingRole::stallWindowMs() const
{
    return std::min(TLinkTimes::StallTimeoutMs, OfferStallMs);
}

void TReceivingRole::stalled()
{
    if (!ReceivingArchive || !m_delivering)
        return;
    const std::uint32_t from = m_delivering->remoteAddress();
    const std::string message = fail("A estação de origem anunciou um arquivo e não o enviou em "
                                     + std::to_string(stallWindowMs() / 1000) + " segundos.");
    if (OnStalled)
        OnStalled(from);
    throw KalvoError(message);
}

std::string TReceivingRole::fail(const std::string &why)
{
    m_glued.clear();
    const std::string message = why + " Faltavam " + std::to_string(BytesRemaining) + " bytes; nada foi gravado.";
    ReceivingArchive = false;
    m_offerStall->stop();
    QPointer<kalvo::AcceptedConnection> connection = m_delivering;
    m_delivering = nullptr;
    if (connection)
        connection->close();
    m_link.view.SetCountVisible(false);
    m_link.client.SendText(kDeliveryFailed + message);
    m_link.setPhase(m_link.restingPhase());
    return message;
}

void TReceivingRole::Stop()
{
    // The station is closing: the peer is told, the user is not shown a box on the way out.
    if (ReceivingArchive && m_delivering)
        fail("A estação foi encerrada antes do recebimento do arquivo.");
}

void TReceivingRole::Closed(kalvo::AcceptedConnection &socket)
{
    if (&socket != m_delivering)
        return;
    m_delivering = nullptr;
    // An offer whose archive never came: later texts are texts again.
    if (ReceivingArchive) {
        ReceivingArchive = false;
        m_glued.clear();
        m_offerStall->stop();
        m_link.setPhase(m_link.restingPhase());
    }
}

void TReceivingRole::Drain(kalvo::AcceptedConnection &socket)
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

void TReceivingRole::Receive(kalvo::AcceptedConnection &socket)
{
    m_offerStall->stop();
    ReceivingArchive = false;
    m_senderStopped = false;
    m_stalled = 0;
    try {
        storeAndUnpack(socket);
    } catch (const std::exception &e) {
        m_glued.clear();
        m_link.view.SetCountVisible(false);
        m_delivering = nullptr;
        // The rest of what the sender still streams is read and dropped, so that the link stays up
        // for another try and no archive byte is taken for a text; a sender that stopped is let go.
        if (m_senderStopped)
            socket.close();
        else if (socket.isOpen() && BytesRemaining > 0) {
            m_draining = &socket;
            m_drainLeft = BytesRemaining;
        }
        m_link.client.SendText(kDeliveryFailed + std::string(e.what()));
        m_link.setPhase(m_link.restingPhase());
        if (m_draining)
            QTimer::singleShot(0, m_draining.data(), [this, s = QPointer<kalvo::AcceptedConnection>(&socket)] {
                if (s && s == m_draining)
                    kalvo::guard([this, &s] { Drain(*s); });
            });
        if (m_stalled && OnStalled)
            OnStalled(std::exchange(m_stalled, 0));
        throw;
    }
    m_delivering = nullptr;
    m_link.setPhase(m_link.restingPhase());
}

void TReceivingRole::storeAndUnpack(kalvo::AcceptedConnection &socket)
{
    TLinkView &view = m_link.view;
    view.SetCountVisible(true);
    view.Repaint();
    TStoredArchive stored(ArchivePath, TLinkTimes::StoredReserveBytes);
    // The files are restored as the bytes come, into a stage that nothing sees until the unpacking
    // step; it goes, with whatever it holds, however the delivery ends.
    const TLinkView::TDeliveryTarget target = view.DeliveryTarget();
    std::unique_ptr<TDeliveryStage> stage =
        TDeliveryStage::Start(target.folder, target.reserve, stored.handle(), BytesRemaining, stored.name());
    {
        const TNotificationHold hold(m_link.server);
        passes(socket, [&stored, &stage](const char *data, size_t length) {
            stored.write(data, length);
            if (stage)
                stage->Arrived(std::int64_t(length));
        });
    }
    stored.close();
    // A sender that reset its connection cancelled the delivery, even when every byte was in already.
    if (socket.resetSeen())
        throw KalvoError("A estação de origem cancelou a entrega. Nada foi gravado.");

    view.ShowCount("Descompactando...");
    view.Repaint();
    m_link.setPhase(TDeliveryPhase::Unpacking);
    if (stage) {
        StageFailure = stage->Finish();
        if (StageFailure.empty())
            StagedDelivery = stage->Folder();
    }
    stored.handOver();
    TLinkView::TUnpacked outcome;
    try {
        view.Unpack();
        outcome = view.Unpacked();
        // A delivery of which nothing landed failed, whatever the restore itself thought of it.
        if (outcome.landed == 0 && !outcome.refused.empty())
            throw KalvoError("nenhum arquivo da entrega foi gravado. "
                             + wire::refusedText(0, outcome.refused).substr(std::string(wire::Refused).size()));
    } catch (...) {
        StagedDelivery.clear();
        StageFailure.clear();
        RemoveOwnedArchive(ArchivePath);
        throw;
    }
    StagedDelivery.clear();
    StageFailure.clear();
    stage.reset(); // what the stage still holds goes before the peer hears of the end
    view.SetCountVisible(false);
    // What was left out is told before the notice, so the sender knows the delivery landed in part.
    if (!outcome.refused.empty())
        m_link.client.SendText(wire::refusedText(outcome.landed, outcome.refused));
    m_link.client.SendText(wire::Finished);
    view.Delivered();
}

void TReceivingRole::passes(kalvo::AcceptedConnection &socket, const std::function<void(const char *, size_t)> &store)
{
    TLinkView &view = m_link.view;
    const TReceivePace pace = ReceivePace();
    std::vector<char> buffer(size_t(pace.passBytes));
    QElapsedTimer sinceDrawn;
    // The stall rule's first window began when the offer was taken.
    QElapsedTimer window = m_offerTaken;
    if (!window.isValid())
        window.start();
    sinceDrawn.start();
    qint64 windowBytes = 0;
    const int windowMs = stallWindowMs();
    // A quarter of the designed pace over the window, whatever pace this station runs at.
    const qint64 windowMinimum = std::max<qint64>(TLinkTimes::StallMinBytes, qint64(windowMs) * 1024 / 200 / 4);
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
            // The offered size is the most a delivery may bring: nothing past it is read.
            n = socket.readBuffer(buffer.data(), int(std::min<std::int64_t>(pace.passBytes, BytesRemaining)));
        }
        if (n > 0) {
            // Counted before storing: what a failed write leaves unread is what is still to come.
            BytesRemaining -= n;
            windowBytes += n;
            store(buffer.data(), size_t(n));
        }
        // Unpaced passes would spend their time painting: the count is drawn at most once a frame.
        const bool draw = pace.pauseMs >= kFrameMs || BytesRemaining <= 0 || sinceDrawn.elapsed() >= kFrameMs;
        if (draw) {
            view.ShowCount(BytesRemaining >= 100 ? std::to_string(BytesRemaining) : std::string("Finalizando..."));
            view.Moved(m_offered - std::max<std::int64_t>(BytesRemaining, 0), m_offered);
        }
        if (pass % 5 == 0)
            m_link.client.SendText(std::to_string(BytesRemaining) + "#");
        if (draw) {
            view.Repaint();
            sinceDrawn.restart();
        }
        ++pass;
        if (BytesRemaining > 0 && socket.resetSeen())
            abandon("A estação de origem cancelou a entrega.");
        if (BytesRemaining > 0 && n == 0)
            abandon("A estação de origem fechou a conexão antes do fim do arquivo.");
        if (BytesRemaining > 0 && kalvo::terminationPending())
            abandon("A estação foi encerrada durante o recebimento do arquivo.");
        if (BytesRemaining > 0 && window.elapsed() >= windowMs) {
            // A trickle is a stall too: the window's bytes must add up, not just keep coming.
            if (windowBytes < windowMinimum) {
                m_stalled = socket.remoteAddress();
                abandon("A estação de origem parou de enviar o arquivo ou o envia devagar demais.");
            }
            window.restart();
            windowBytes = 0;
        }
        // Nobody else is heard until this delivery ends: a second sender is told so by a close at
        // once, not left waiting for a link that cannot come.
        if (BytesRemaining > 0 && (pass % 5 == 0 || pace.pauseMs > 0))
            m_link.server.RefusePending();
        if (pace.pauseMs > 0)
            kalvo::waitNonInput(pace.pauseMs); // paint, timers, pings; no input, no sockets
        else if (n < 0)
            socket.waitReadable(50); // unpaced: sleep until bytes come instead of spinning
    } while (BytesRemaining > 0);
}
