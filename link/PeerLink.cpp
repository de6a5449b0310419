#include "PeerLink.h"

#include "Admission.h"
#include "Linking.h"
#include "Platform.h"
#include "Receiving.h"
#include "Sending.h"
#include "Signals.h"
#include "Sockets.h"

#include <QTimer>
#include <cstdio>
#include <cstdlib>

TPeerLink::TPeerLink(TLinkView &view, kalvo::ServerSocket &server, kalvo::ClientSocket &client)
    : m_link{view, server, client, {}, {}}, m_later(new QTimer)
{
    // A new link has no connection yet, whatever an earlier one in this process was doing.
    DeliveryPhase = TDeliveryPhase::Idle;
    ReceivingArchive = false;
    m_link.setPhase = [this](TDeliveryPhase phase) { setPhase(phase); };
    m_admission = std::make_unique<TAdmission>(server);
    m_linking = std::make_unique<TLinking>(m_link, *m_admission);
    m_receiving = std::make_unique<TReceivingRole>(m_link);
    m_sending = std::make_unique<TSendingRole>(m_link);
    m_receiving->Refuses = [this](std::uint32_t from) { return m_admission->Penalized(from); };
    m_receiving->OnStalled = [this](std::uint32_t from) {
        m_admission->Penalize(from);
        m_linking->Drop();
        setPhase(TDeliveryPhase::Idle);
    };
    client.OnDisconnected = [this] {
        kalvo::guard([this] {
            if (DeliveryPhase == TDeliveryPhase::Streaming || DeliveryPhase == TDeliveryPhase::AwaitingCompletion)
                m_sending->Gone();
            else if (DeliveryPhase == TDeliveryPhase::Linked)
                m_linking->Gone();
            // Waits and deliveries under way see the link gone when they end.
        });
    };
    client.OnStreamEnded = [this] { m_sending->StreamEnded(); };
    server.OnClientClosed = [this](kalvo::AcceptedConnection &c) { ClientClosed(c); };
    m_watch = kalvo::watchTermination([this] { kalvo::guard([this] { terminationHeard(); }); });

    const std::string problems = m_admission->LoadListFile();
    if (!problems.empty())
        QTimer::singleShot(0, m_later, [problems] { kalvo::guard([&problems] { throw KalvoError(problems); }); });
}

TPeerLink::~TPeerLink()
{
    kalvo::unwatchTermination(m_watch);
    m_link.client.OnDisconnected = nullptr;
    m_link.client.OnStreamEnded = nullptr;
    m_link.server.OnClientClosed = nullptr;
    delete m_later;
}

void TPeerLink::SetAllowList(const kalvo::AllowList &list)
{
    m_admission->SetAllowList(list);
}

const kalvo::AllowList &TPeerLink::AllowList() const
{
    return m_admission->AllowList();
}

std::string TPeerLink::BuildOfferHeader(const std::string &path)
{
    return TSendingRole::BuildOfferHeader(path);
}

void TPeerLink::setPhase(TDeliveryPhase phase)
{
    const TDeliveryPhase was = DeliveryPhase;
    DeliveryPhase = phase;
    m_link.server.LinkAddresses = m_link.peer;
    m_link.view.PhaseChanged(phase);
    if (!PhaseBusy(phase)) {
        // A delivery that just ended used the link: its hold runs from now.
        if (was != TDeliveryPhase::Connecting && PhaseBusy(was))
            m_linking->Used();
        m_linking->Rested();
    }
}

void TPeerLink::Conectar()
{
    m_linking->Conectar();
}

void TPeerLink::CancelConnect()
{
    if (DeliveryPhase == TDeliveryPhase::Connecting)
        m_linking->CancelConnect();
}

void TPeerLink::Enviar()
{
    m_sending->Enviar();
}

void TPeerLink::Abort()
{
    m_sending->Abort();
}

void TPeerLink::ClientRead(kalvo::AcceptedConnection &socket)
{
    if (m_receiving->Draining(socket)) {
        m_receiving->Drain(socket);
        return;
    }
    if (ReceivingArchive && m_receiving->Delivering(socket)) {
        m_receiving->Receive(socket);
        return;
    }
    if (DeliveryPhase == TDeliveryPhase::Receiving || DeliveryPhase == TDeliveryPhase::Unpacking) {
        // Nothing but the delivery under way is taken meanwhile; an offer here would change the
        // names that delivery works on.
        socket.close();
        return;
    }
    if (!m_link.client.Active()) {
        if (DeliveryPhase == TDeliveryPhase::Connecting) {
            m_linking->WhileConnecting(socket);
            return;
        }
        // A sender whose link closed a moment ago still takes its receiver's last words; otherwise the
        // text is a new station announcing itself.
        if (!PhaseBusy(DeliveryPhase)) {
            m_linking->Unlinked(socket);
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
    if (!m_linking->Speaks(socket, text)) {
        // Nobody but the linked peer, on its own connection, speaks for the link: another station
        // may only announce itself.
        if (kalvo::isIPv4Literal(text))
            m_linking->Announcement(socket, text);
        else
            socket.close();
        return;
    }
    socket.setLinked(true);
    m_linking->Used();
    if (SendingPhase(DeliveryPhase)) {
        m_sending->ReceiverText(text);
        return;
    }
    LastReceivedText = std::move(text);
    if (LastReceivedText == wire::Connected)
        m_linking->ConnectedNotice();
    else if (LastReceivedText.find(wire::OfferKeyword) != std::string::npos)
        m_receiving->Offer(socket, LastReceivedText);
    else if (kalvo::isIPv4Literal(LastReceivedText))
        m_linking->Announcement(socket, LastReceivedText); // the peer announces itself again (restarted)
    else if (LastReceivedText.find(wire::Finished) == std::string::npos)
        progressReport();
    else
        m_sending->CompletionNotice();
    m_link.view.Repaint();
}

void TPeerLink::progressReport()
{
    std::string shown = LastReceivedText;
    const auto hash = shown.find('#');
    if (hash != std::string::npos)
        shown.erase(hash, 99);
    m_link.view.ShowCount(ShownText(shown));
}

void TPeerLink::ClientClosed(kalvo::AcceptedConnection &socket)
{
    m_linking->Closed(socket);
    if (m_link.peer.count(socket.remoteAddress()))
        m_sending->ReceiverClosed();
    m_receiving->Closed(socket);
}

void TPeerLink::terminationHeard()
{
    // An offer taken whose bytes have not begun: the delivery ends now, not when its stall rule says.
    m_receiving->Stop();
    if (SendingPhase(DeliveryPhase))
        Abort();
}
