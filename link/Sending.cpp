/*
 * Drives one outgoing delivery from the offer to the receiver's verdict. Enviar sets the phase to
 * Offering, then to Streaming once the pause is over; StreamEnded moves it on to
 * AwaitingCompletion. Meanwhile ReceiverText feeds what the receiver says to m_reports, and
 * reportEvents turns the events into progress, completion or failure. Once the offer has begun, a
 * failure goes through end(), which stops both timers and restores the resting phase, before a
 * KalvoError is thrown. Much of this runs while waits dispatch events, so the phase is looked at
 * again after each wait.
 */
#include "Sending.h"

#include "Platform.h"
#include "Sockets.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

TSendingRole::TSendingRole(TLinkContext &context) : m_link(context), m_silence(new QTimer), m_gather(new QTimer)
{
    for (QTimer *t : {m_silence, m_gather})
        t->setSingleShot(true);
    // Both callbacks report failure by throwing, and an exception must not pass through Qt's event
    // loop, so each runs inside kalvo::guard.
    QObject::connect(m_silence, &QTimer::timeout, [this] { kalvo::guard([this] { silent(); }); });
    QObject::connect(m_gather, &QTimer::timeout, [this] { kalvo::guard([this] { flushReports(); }); });
}

TSendingRole::~TSendingRole()
{
    // The timers have no parent. Deleting them also cancels the single shots that Gone() and
    // ReceiverClosed() tie to them, which would otherwise run with a dead `this`.
    delete m_silence;
    delete m_gather;
}

std::string TSendingRole::BuildOfferHeader(const std::string &path)
{
    // Opened only to learn the size and that it can be read: 1234 bytes give "0000001234", then
    // the keyword and the path.
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw KalvoError(kalvo::cannotOpenFileText(path, ENOENT));
    const long long size = file.size();
    file.close();
    char digits[32];
    std::snprintf(digits, sizeof digits, "%010lld", size);
    return digits + std::string(wire::OfferKeyword) + path;
}

void TSendingRole::ReceiverText(const std::string &text)
{
    LastReceivedText = text;
    // feed() yields no Failed event itself, it only starts gathering; each further text restarts
    // m_gather, and flushReports() then brings the message out.
    reportEvents(m_reports.feed(text));
    // A failure's message runs to the end of what comes: it is read once the peer has been quiet a
    // moment (or has closed). A text still unfinished is shown as it stands.
    if (m_reports.failing())
        m_gather->start(TLinkTimes::FailureGatherMs);
    else if (m_reports.holding())
        m_link.view.ShowCount(ShownText(m_reports.heldText()));
    m_link.view.Repaint();
}

void TSendingRole::reportEvents(const std::vector<wire::TReportEvent> &events)
{
    using wire::TReportEvent;
    for (const TReportEvent &e : events) {
        // Handling one event can end the delivery; the rest of the batch then belongs to nothing
        // and is dropped.
        if (!SendingPhase(DeliveryPhase))
            return;
        switch (e.kind) {
        case TReportEvent::Report:
            m_link.view.ShowCount(std::to_string(e.count));
            // The count is what is still to come: of 1000 bytes, a report of 250 shows 750 moved.
            // The clamp keeps a negative or oversized count inside the bar, and m_size is -1 until
            // the file is opened for streaming.
            if (m_size >= 0)
                m_link.view.Moved(m_size - std::clamp<std::int64_t>(e.count, 0, m_size), m_size);
            // Only a count that moves says the delivery is alive.
            if (e.count < m_lastCount) {
                // Counts fall, and Enviar starts this at the largest value, so the first report
                // passes. A repeated or rising count leaves the silence timer running.
                m_lastCount = e.count;
                m_silence->start(TLinkTimes::StallTimeoutMs);
            }
            break;
        case TReportEvent::Finished:
            m_gather->stop();
            if (!m_inPart.empty() && (DeliveryPhase == TDeliveryPhase::Streaming
                                      || DeliveryPhase == TDeliveryPhase::AwaitingCompletion))
                m_link.view.DeliveredInPart(ShownText(m_inPart, 2400));
            CompletionNotice();
            return;
        case TReportEvent::Failed:
            m_gather->stop();
            // The report stream cut the prefix off, so it is put back. failed() throws.
            failed(kDeliveryFailed + e.text);
            return;
        case TReportEvent::Text:
            if (e.text.rfind(wire::Refused, 0) == 0)
                m_inPart = e.text;
            m_link.view.ShowCount(ShownText(e.text));
            break;
        case TReportEvent::Connected:
            break;
        }
    }
}

void TSendingRole::flushReports()
{
    reportEvents(m_reports.flush());
}

void TSendingRole::ReceiverClosed()
{
    // With the connection closed there is no use in waiting out m_gather; the zero delay still
    // leaves the flush to the next turn of the event loop.
    if (m_reports.failing())
        QTimer::singleShot(0, m_gather, [this] { kalvo::guard([this] { flushReports(); }); });
}

void TSendingRole::CompletionNotice()
{
    // Only the completion of a delivery this station is sending counts; any other is a stray text.
    if (DeliveryPhase != TDeliveryPhase::Streaming && DeliveryPhase != TDeliveryPhase::AwaitingCompletion)
        return;
    // A second notice may arrive while the pause below runs; the first call finishes the work.
    if (m_completionPause.running)
        return;
    m_silence->stop();
    // Set before the pause: if the receiver hangs up during it, Gone() sees a confirmed delivery
    // and reports no error.
    m_confirmed = true;
    m_link.setPhase(TDeliveryPhase::AwaitingCompletion);
    RemoveOwnedArchive(ArchivePath);
    m_link.view.ShowCount("Finalizando...");
    m_completionPause.run(TLinkTimes::PauseMs);
    if (DeliveryPhase != TDeliveryPhase::AwaitingCompletion)
        return; // the link went meanwhile and that ended the delivery
    m_link.view.SetCountVisible(false);
    m_link.setPhase(m_link.restingPhase());
}

void TSendingRole::failed(const std::string &message)
{
    end();
    // The archive stays for a new try, and so does the link.
    throw KalvoError(ShownText(message, 300));
}

void TSendingRole::end()
{
    m_silence->stop();
    m_gather->stop();
    m_link.view.SetCountVisible(false);
    m_link.setPhase(m_link.restingPhase());
}

void TSendingRole::StreamEnded()
{
    // The completion notice or a cancel may have come first; a late end of stream must not bring
    // the delivery back.
    if (DeliveryPhase == TDeliveryPhase::Streaming)
        m_link.setPhase(TDeliveryPhase::AwaitingCompletion);
}

void TSendingRole::silent()
{
    if (DeliveryPhase != TDeliveryPhase::Streaming && DeliveryPhase != TDeliveryPhase::AwaitingCompletion)
        return;
    end();
    throw KalvoError("A estação de destino não respondeu em " + std::to_string(TLinkTimes::StallTimeoutMs / 1000)
                     + " segundos: a entrega não foi confirmada. O arquivo foi mantido; tente \"Enviar\" de novo.");
}

void TSendingRole::Gone()
{
    // A receiver that quits right after its last words: they may still be on their way on the other
    // connection, so the verdict waits a moment.
    QTimer::singleShot(TLinkTimes::LinkGoneGraceMs, m_silence, [this] {
        kalvo::guard([this] {
            // If the receiver had begun to say why it failed, flushReports() throws that message
            // while the delivery is under way, and the general one below is not reached.
            if (m_reports.failing())
                flushReports();
            if (m_link.client.Active() || m_confirmed || !SendingPhase(DeliveryPhase))
                return;
            end();
            m_link.peer.clear();
            throw KalvoError("A conexão com a estação de destino foi encerrada antes da confirmação da entrega. "
                             "Use \"Conectar\" de novo.");
        });
    });
}

void TSendingRole::Abort()
{
    // A failure told in mid-stream resets the phase but does not stop the client, so bytes may
    // still be going out in a resting phase; the cancel has to reach those too.
    if (!SendingPhase(DeliveryPhase) && !m_link.client.Sending())
        return;
    m_link.client.Abort();
    m_link.peer.clear();
    m_confirmed = false;
    end();
}

void TSendingRole::Enviar()
{
    // A click that was queued before the button went grey.
    if (PhaseBusy(DeliveryPhase))
        return;
    kalvo::ClientSocket &client = m_link.client;
    // Nothing could be delivered: say so before packing, and leave the sending face as it is.
    if (!client.Active()) {
        if (DeliveryPhase != TDeliveryPhase::Idle)
            m_link.setPhase(TDeliveryPhase::Idle);
        throw KalvoError("Não há conexão com a estação de destino: use \"Conectar\" antes de \"Enviar\".");
    }
    if (kalvo::trim(ArchivePath).empty() && !m_link.view.Pack())
        return;
    // The phase may have changed while Pack() ran.
    if (PhaseBusy(DeliveryPhase))
        return;
    m_link.setPhase(TDeliveryPhase::Offering);
    m_confirmed = false;
    m_inPart.clear();
    m_reports.reset();
    m_lastCount = std::numeric_limits<std::int64_t>::max();
    m_size = -1;
    m_link.view.ShowCount("Aguarde...");
    m_link.view.SetCountVisible(true);
    QElapsedTimer t0;
    t0.start();
    try {
        client.SendText(BuildOfferHeader(ArchivePath));
    } catch (...) {
        end();
        throw;
    }
    // The time spent on the offer counts towards the pause: if 300 ms of a 1000 ms pause are gone,
    // 700 are left, and never less than 0. Events are dispatched meanwhile, so a cancel or a lost
    // link can end the delivery here, hence the two checks that follow.
    kalvo::waitDispatching(int(std::max<qint64>(0, TLinkTimes::PauseMs - t0.elapsed())));
    if (DeliveryPhase != TDeliveryPhase::Offering)
        return;
    if (!client.Active()) {
        end();
        throw KalvoError("A conexão com a estação de destino foi encerrada. Use \"Conectar\" de novo.");
    }
    auto file = std::make_unique<QFile>(QString::fromStdString(ArchivePath));
    if (!file->open(QIODevice::ReadOnly)) {
        end();
        throw KalvoError(kalvo::cannotOpenFileText(ArchivePath, ENOENT));
    }
    m_size = file->size();
    m_link.setPhase(TDeliveryPhase::Streaming);
    // Phase and timer are set before the stream starts, so whatever it sets off finds a delivery
    // under way; a refused stream undoes both through end().
    m_silence->start(TLinkTimes::StallTimeoutMs);
    if (!client.SendStream(std::move(file))) {
        end();
        throw KalvoError("O arquivo anterior ainda está sendo enviado.");
    }
}
