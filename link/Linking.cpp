#include "Linking.h"

#include "Admission.h"
#include "Platform.h"
#include "Sockets.h"

#include <QTimer>
#include <algorithm>

TLinking::TLinking(TLinkContext &context, TAdmission &admission)
    : m_link(context), m_admission(admission), m_hold(new QTimer)
{
    m_hold->setSingleShot(true);
    m_hold->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_hold, &QTimer::timeout, [this] { kalvo::guard([this] { takeWaiting(); }); });
}

TLinking::~TLinking()
{
    delete m_hold;
}

bool TLinking::waitForConnection()
{
    kalvo::ClientSocket &client = m_link.client;
    const bool connected = kalvo::waitDispatchingUntil(TLinkTimes::ConnectTimeoutMs, [this, &client] {
        return client.Active() || client.LastError() != 0 || m_cancelled;
    });
    if (connected && client.Active() && !m_cancelled)
        return true;
    const int error = client.LastError();
    client.Close();
    if (m_cancelled)
        return false;
    if (error != 0)
        throw KalvoError(kalvo::socketErrorText(error, "connect", client.Address));
    throw KalvoError("Tempo esgotado: a estação " + client.Address + " não respondeu em "
                     + std::to_string(TLinkTimes::ConnectTimeoutMs / 1000) + " segundos.");
}

void TLinking::Conectar()
{
    // A click that was queued before the button went grey.
    if (PhaseBusy(DeliveryPhase))
        return;
    m_link.server.Open();
    const std::string answer = m_link.view.AskPeerAddress();
    if (kalvo::trim(answer).empty() || PhaseBusy(DeliveryPhase))
        return;
    if (m_link.client.Active()) {
        // Linked already (by an announcement that came meanwhile): the user's newest choice wins.
        Drop();
    }
    if (!m_admission.Allows(answer))
        throw KalvoError("O endereço " + answer + " não está na lista de endereços permitidos (" + kalvo::kAllowListFile + ").");
    m_link.client.Address = answer;
    m_cancelled = false;
    m_link.setPhase(TDeliveryPhase::Connecting);
    try {
        m_link.client.Open();
        if (!waitForConnection()) {
            m_link.setPhase(m_link.restingPhase());
            return;
        }
    } catch (...) {
        m_link.setPhase(m_link.restingPhase());
        throw;
    }
    m_link.peer = {kalvo::parseIPv4(m_link.client.Address).value_or(0)};
    m_held = false;
    m_outbound = true;
    m_forward = nullptr;
    m_backward = nullptr;
    m_link.client.SendText(m_link.view.AnnouncedAddress());
    m_link.setPhase(m_link.restingPhase());
}

void TLinking::Unlinked(kalvo::AcceptedConnection &socket)
{
    const std::string address = socket.readAllText(64);
    // The peer's text is only ever used as an address literal; anything else is no announcement.
    if (!kalvo::isIPv4Literal(address)) {
        socket.close();
        return;
    }
    Announcement(socket, address);
}

void TLinking::WhileConnecting(kalvo::AcceptedConnection &socket)
{
    // While a connection back is waited for, a newer announcement replaces it; while the user's own
    // connection is, nothing else is taken.
    const std::string text = m_probing ? socket.readAllText(64) : std::string();
    if (m_probing && kalvo::isIPv4Literal(text))
        Announcement(socket, text);
    else
        socket.close();
}

bool TLinking::held() const
{
    return m_held && m_link.client.Active() && m_linkedSince.isValid()
           && m_linkedSince.elapsed() < TLinkTimes::LinkHoldMs;
}

void TLinking::Announcement(kalvo::AcceptedConnection &socket, const std::string &address)
{
    const auto named = kalvo::parseIPv4(address);
    if (!named || !m_admission.MayLinkTo(*named) || m_admission.Penalized(socket.remoteAddress())) {
        socket.close();
        return;
    }
    // A station that sends, or that its user linked, takes no other peer until that link ends.
    if (SendingPhase(DeliveryPhase) || (m_outbound && m_link.client.Active())) {
        socket.close();
        return;
    }
    // The linked peer's address on another connection while the peer's own is up is not the peer.
    if (m_link.client.Active() && m_forward && !m_forward->peerGone() && &socket != m_forward
        && m_link.client.Address == address) {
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
    if (PhaseBusy(DeliveryPhase) || (held() && !m_link.peer.count(socket.remoteAddress()))) {
        // It waits its turn; only the newest waits.
        if (m_waiting && m_waiting != &socket)
            m_waiting->close();
        m_waiting = &socket;
        m_waitingAddress = address;
        if (!PhaseBusy(DeliveryPhase))
            m_hold->start(int(std::max<qint64>(1, TLinkTimes::LinkHoldMs - m_linkedSince.elapsed())));
        return;
    }
    m_announcer = &socket;
    linkTo(address, socket.remoteAddress());
}

void TLinking::Rested()
{
    if (!m_waiting)
        return;
    QTimer::singleShot(0, m_hold, [this] { kalvo::guard([this] { takeWaiting(); }); });
}

void TLinking::takeWaiting()
{
    if (!m_waiting || !m_waiting->isOpen() || PhaseBusy(DeliveryPhase))
        return;
    if (held()) {
        m_hold->start(int(std::max<qint64>(1, TLinkTimes::LinkHoldMs - m_linkedSince.elapsed())));
        return;
    }
    const std::string address = m_waitingAddress;
    const std::uint32_t from = m_waiting->remoteAddress();
    m_announcer = m_waiting;
    m_waiting = nullptr;
    m_waitingAddress.clear();
    linkTo(address, from);
}

void TLinking::Closed(kalvo::AcceptedConnection &socket)
{
    if (&socket == m_waiting) {
        m_waiting = nullptr;
        m_waitingAddress.clear();
    }
}

void TLinking::linkTo(std::string address, std::uint32_t from)
{
    const bool wasLinked = m_link.client.Active();
    if (!wasLinked)
        m_link.setPhase(TDeliveryPhase::Connecting);
    m_probing = true;
    // The new peer is tried on a socket of its own: the link it would replace stays until it answers.
    kalvo::ClientSocket candidate;
    candidate.Port = m_link.client.Port;
    for (;;) {
        m_superseding.clear();
        candidate.Address = address;
        candidate.Open();
        kalvo::waitDispatchingUntil(TLinkTimes::ConnectBackTimeoutMs, [&] {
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
            m_link.setPhase(m_link.restingPhase());
        return;
    }
    const std::set<std::uint32_t> former = m_link.peer;
    const QPointer<kalvo::AcceptedConnection> formerForward = m_forward;
    m_link.client.Adopt(candidate);
    m_outbound = false;
    m_backward = nullptr;
    m_forward = m_announcer;
    if (m_announcer)
        m_announcer->setLinked(true);
    m_link.peer = {kalvo::parseIPv4(address).value_or(0), from};
    // The former peer's connections go: its next "Enviar" finds the link gone.
    if (formerForward && formerForward != m_forward)
        formerForward->close();
    for (std::uint32_t a : former)
        if (!m_link.peer.count(a))
            m_link.server.CloseConnectionsFrom(a);
    if (wasLinked && former.count(from)) {
        // The peer linking again on a link of its own renews nothing: its hold runs on as it was.
    } else {
        // Taking a link its peer used costs the hold for a while; the peer that held it last takes it
        // back with its hold, and a link nobody used is no loss to whoever sat on it.
        const bool tookAway = wasLinked && m_used && from != m_holder;
        m_held = m_admission.NoteTake(from, tookAway);
        if (m_held)
            m_holder = from;
        m_linkedSince.start();
    }
    m_used = false;
    if (m_held && m_waiting)
        m_hold->start(TLinkTimes::LinkHoldMs);
    m_link.client.SendText(wire::Connected);
    m_link.view.ShowReceivingFace();
    m_link.setPhase(m_link.restingPhase());
    if (m_connectBackPause.running)
        return;
    m_link.view.ShowCount(wire::Connected);
    m_link.view.SetCountVisible(true);
    m_connectBackPause.run(TLinkTimes::PauseMs);
    if (!PhaseBusy(DeliveryPhase))
        m_link.view.SetCountVisible(false);
}

void TLinking::ConnectedNotice()
{
    // Only a linked station waiting for nothing takes it; during a delivery it would re-enable
    // "Enviar" under the archive going out.
    if (PhaseBusy(DeliveryPhase) || m_connectedPause.running)
        return;
    m_link.view.ShowCount(wire::Connected);
    m_link.view.SetCountVisible(true);
    m_connectedPause.run(TLinkTimes::PauseMs);
    if (PhaseBusy(DeliveryPhase))
        return;
    m_link.view.SetCountVisible(false);
    m_link.view.SetEnviarEnabled(true);
}

void TLinking::Gone()
{
    m_link.peer.clear();
    m_outbound = false;
    m_link.setPhase(TDeliveryPhase::Idle);
    m_link.view.LinkLost(m_link.client.Address);
}

bool TLinking::Speaks(kalvo::AcceptedConnection &socket, const std::string &text)
{
    if (!m_link.peer.count(socket.remoteAddress()))
        return false;
    if (m_outbound) {
        if (m_backward)
            return &socket == m_backward;
        // The receiver's first words on its connection back: from then on only that connection speaks.
        if (text != wire::Connected)
            return false;
        m_backward = &socket;
        return true;
    }
    return m_forward && &socket == m_forward;
}

void TLinking::Used()
{
    m_used = true;
    if (m_linkedSince.isValid())
        m_linkedSince.restart();
}

void TLinking::Drop()
{
    m_link.client.Close();
    if (m_forward)
        m_forward->close();
    if (m_backward)
        m_backward->close();
    m_forward = nullptr;
    m_backward = nullptr;
    m_outbound = false;
    m_link.peer.clear();
}
