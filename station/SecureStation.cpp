/*
 * Carries encrypted deliveries in both directions for the window and decides when the legacy link
 * is used instead. Start loads the key, builds the TLS context, the known stations and the store,
 * and opens the receiving port last. Conectar probes the peer's secure port and remembers the
 * target, which Enviar then sends to. The sender reports through callbacks, and its result reaches
 * sent on a later turn of the event loop, where the sender is released. Incoming deliveries run
 * through m_receiveView, whose handlers share the byte counters that drive the display.
 */
#include "SecureStation.h"

#include "Address.h"
#include "Errors.h"
#include "Events.h"
#include "KnownStations.h"
#include "Platform.h"
#include "SecureAdmission.h"
#include "SecureListener.h"
#include "SecureSender.h"
#include "SecureStore.h"
#include "Sockets.h"
#include "StationKey.h"
#include "TlsConnection.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

int TSecureStation::ProbeMs = 2000;

namespace {
// True only for the button that confirms the codes; closing the box in another way counts as a
// refusal.
bool askTheUser(const TPeerIdentity &peer)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Kalvo - Transmissor"),
                    QString::fromStdString("Primeiro contato com a estação " + peer.name + " em " + peer.address
                                           + ".\n\nChave: " + FingerprintText(peer.key) + "\n\nCódigo: " + peer.code
                                           + "\n\nA outra estação mostra o mesmo código? Envie só se os códigos "
                                             "conferirem."),
                    QMessageBox::NoButton, QApplication::activeWindow());
    QPushButton *yes = box.addButton(QStringLiteral("Os códigos conferem"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Não enviar"), QMessageBox::RejectRole);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    return box.clickedButton() == yes;
}
} // namespace

// Returns a reference to one function shared by the whole program, so assigning to it replaces the
// question for later sends.
TSecureStation::TConfirm &TSecureStation::Confirm()
{
    static TConfirm confirm = askTheUser;
    return confirm;
}

TSecureStation::TSecureStation(TSecureWindow window) : m_window(std::move(window)) {}

TSecureStation::~TSecureStation()
{
    // The receivers and the sender go before the store and the keys they use.
    m_receiving.reset();
    m_sender.reset();
}

std::string TSecureStation::ownName() const
{
    const std::string name = LocalStationName();
    return name.empty() ? std::string("estacao") : name;
}

std::string TSecureStation::FingerprintText() const
{
    // The leading :: is needed because the member of the same name hides the free function.
    return m_key ? ::FingerprintText(m_key->Fingerprint()) : std::string();
}

std::string TSecureStation::ShortFingerprint() const
{
    return m_key ? ::ShortFingerprint(m_key->Fingerprint()) : std::string();
}

void TSecureStation::Start(int port, const std::string &portFileSecondLine)
{
    m_key = std::make_unique<TStationKey>(TStationKey::LoadOrCreate());
    try {
        m_tls = std::make_unique<TTlsContext>(*m_key);
        m_known = std::make_unique<TKnownStations>(TStationKey::ConfigFolder());
    } catch (...) {
        // Enabled() tests the key alone, so dropping it here makes Conectar take the legacy link
        // instead of using a half-built secure side.
        m_key.reset();
        throw;
    }
    m_securePort = SecurePortFor(port, portFileSecondLine);

    m_store = std::make_unique<TSecureStore>(m_window.view, m_window.setPhase, m_window.restingPhase);
    // Read once, at start, as the plain wire reads it; what is wrong with it the plain wire says.
    const TSecureAllowFile allowed = ReadSecureAllowList();
    // The list is copied into the handler, so later edits to the file have no effect on this port.
    // A list with a problem answers each peer with that problem before any entry is looked at.
    m_receiveView.admit = [list = allowed.list, problem = allowed.problem](const TPeerIdentity &peer) {
        if (!problem.empty())
            return kalvo::refusedListText(kalvo::kAllowListFile, problem);
        return AdmissionRefusal(list, peer.address, peer.key);
    };
    m_receiveView.shown = [this](const TPeerIdentity &peer) {
        m_window.showProtection("Seguro: de " + peer.name, "Entrega com criptografia de " + PeerShown(peer)
                                                                 + " em " + peer.address + ". Código: " + peer.code);
    };
    m_receiveView.progress = [this](std::uint64_t remaining) {
        m_window.view.ShowCount(remaining >= 100 ? std::to_string(remaining) : std::string("Finalizando..."));
        // The bar moves only when the size is known. With a total of 1000, 250 remaining shows
        // 750; a remainder above the total is cut to it and shows 0, not a negative number.
        if (m_total >= 0)
            m_window.view.Moved(m_total - std::min<std::int64_t>(std::int64_t(remaining), m_total), m_total);
        m_window.view.Repaint();
    };
    m_receiveView.finished = [this](const TPeerIdentity &peer, const TSecureResult &result) {
        m_total = -1;
        if (result.outcome == TSecureOutcome::Delivered && !peer.name.empty() && m_window.arrived)
            m_window.arrived(PeerShown(peer) + " em " + peer.address);
        if (peer.name.empty() || result.outcome == TSecureOutcome::Delivered)
            return;
        // A failed delivery from a station that got as far as its hello is the user's business.
        QTimer::singleShot(0, [text = "Entrega de " + PeerShown(peer) + " falhou: " + result.text] {
            // The text was put together before the timer was set, because peer and result are
            // references that may be gone when it fires.
            kalvo::guard([&text] { throw KalvoError(text); });
        });
    };
    // Has to come before write and begin are copied below: the wrappers call those copies, and an
    // empty function would throw.
    m_store->Fill(m_receiveView);
    auto write = m_receiveView.write;
    m_receiveView.write = [this, write](const char *data, size_t length) {
        // Stored first and counted after, so a block whose write throws is not added to the bytes
        // shown.
        write(data, length);
        m_received += std::int64_t(length);
        // Drawn at most once a frame: a fast link would spend its time painting.
        if (m_total < 0 && (!m_shownAt.isValid() || m_shownAt.elapsed() >= 16)) {
            m_shownAt.start();
            m_window.view.Moved(m_received, -1);
            m_window.view.Repaint();
        }
    };
    // A secure delivery shows the receiving face as a legacy link does.
    auto begin = m_receiveView.begin;
    m_receiveView.begin = [this, begin](const TPeerIdentity &peer, std::uint64_t size) {
        // A sender that packs as it sends tells the size at the end: meanwhile the bytes so far are shown.
        m_total = size == kStreamedSize ? -1 : std::int64_t(size);
        // Both are reset for each delivery, or a second one would go on from the first one's
        // count.
        m_received = 0;
        m_shownAt.invalidate();
        begin(peer, size);
        m_window.showReceivingFace();
    };
    const std::string listening = kalvo::listenAddress();
    const std::uint32_t at = listening.empty() ? 0 : kalvo::parseIPv4(listening).value_or(0);
    // Comes last, once the handlers are complete. If it throws, the key stays: Listening() is
    // false, but Enabled() is true and this station can still send securely.
    m_receiving = std::make_unique<TSecureReceivingPort>(*m_tls, *m_known, at, m_securePort, ownName(), m_receiveView);
}

void TSecureStation::Conectar(const std::string &address, int legacyPort)
{
    // Cleared first, so that an attempt that fails or is cancelled leaves no old target for
    // Enviar.
    m_target.clear();
    if (!m_key) {
        m_window.showProtection("Sem criptografia", "Esta estação não tem chave: a entrega para " + address
                                                        + " vai sem criptografia.");
        m_window.legacyConectar(address);
        return;
    }
    if (!kalvo::parseIPv4(address))
        throw KalvoError("Endereço inválido: " + address);
    // Only a station of this project listens on the secure port: a connection that is taken there is
    // enough to choose it. Its key is checked, and the codes compared, at "Enviar".
    // Both stations keep one port setting, as the legacy wire asks: the peer's secure port is ours.
    const int securePort = m_securePort > 0 ? m_securePort : legacyPort + 1;
    kalvo::ClientSocket probe;
    probe.Address = address;
    probe.Port = securePort;
    probe.Open();
    // Reset before the wait, since the wait dispatches events and CancelConnect can be called from
    // one of them. The wait ends on a connection, an error, a cancel or after ProbeMs.
    m_cancelled = false;
    kalvo::waitDispatchingUntil(ProbeMs, [this, &probe] { return probe.Active() || probe.LastError() != 0 || m_cancelled; });
    // Read before Close, which ends the connection being asked about.
    const bool answered = probe.Active();
    probe.Close();
    // A cancel wins even over an answer: no target is set and the legacy link is not tried.
    if (m_cancelled)
        return;
    if (answered) {
        m_target = address;
        // Kept for Enviar, as the port may have been derived from the legacy one: with no secure
        // port set, legacy 5000 gives 5001.
        m_securePort = securePort;
        m_window.showProtection("Seguro: " + address, "A estação em " + address
                                                         + " recebe com criptografia; sua chave é conferida ao enviar.");
        m_window.setPhase(TDeliveryPhase::Linked);
        m_window.view.SetEnviarEnabled(true);
        return;
    }
    // Never in plain text to a station known by its key, whatever made its secure port silent.
    for (const TKnownStation &known : m_known->Stations())
        if (known.address == address)
            throw KalvoError("A estação " + known.name + " (" + ::ShortFingerprint(known.key) + ") em " + address
                             + " é conhecida pela chave, mas não respondeu na porta segura "
                             + std::to_string(securePort)
                             + ": nada foi enviado sem criptografia. Se ela deixou de ser uma estação segura de "
                               "propósito, remova-a com \"kvt forget "
                             + known.name + "\" e conecte de novo.");
    // Reached only when the probe got no answer and no known station has this address; the user is
    // told before the legacy link starts.
    m_window.showProtection("Sem criptografia", "A estação em " + address
                                                     + " não respondeu na porta segura: a entrega vai sem criptografia.");
    m_window.legacyConectar(address);
}

void TSecureStation::Enviar()
{
    // m_sender stays set until sent runs, so a second call during a delivery does nothing.
    if (m_sender || PhaseBusy(DeliveryPhase))
        return;
    // Packs only when no archive is named, so one kept after a failed send is used again. A
    // cancelled file dialog ends here, before the phase or the display has changed.
    if (kalvo::trim(ArchivePath).empty() && !m_window.view.Pack())
        return;
    TSecureSendOptions options;
    options.address = m_target;
    options.port = m_securePort;
    options.archivePath = ArchivePath;
    options.ownName = ownName();
    TSecureSendView view;
    // With no function set the answer is no, so an unknown key is not accepted by default.
    view.confirmNewStation = [](const TPeerIdentity &peer) { return Confirm() && Confirm()(peer); };
    view.connected = [this](const TPeerIdentity &peer) {
        m_window.showProtection("Seguro: " + peer.name, "Entrega com criptografia para " + PeerShown(peer) + " em "
                                                            + peer.address + ".");
        m_window.setPhase(TDeliveryPhase::Streaming);
    };
    // The archive's size is taken once, here, after packing; progress is worked out against it.
    view.progress = [this, total = QFileInfo(QString::fromStdString(ArchivePath)).size()](std::uint64_t remaining) {
        m_window.view.ShowCount(std::to_string(remaining));
        m_window.view.Moved(total - std::min<std::int64_t>(std::int64_t(remaining), total), total);
        m_window.view.Repaint();
    };
    view.finished = [this](const TSecureResult &result) {
        // The sender may not be destroyed inside its own call.
        QTimer::singleShot(0, [this, result] { kalvo::guard([this, &result] { sent(result); }); });
    };
    m_window.setPhase(TDeliveryPhase::Offering);
    m_window.view.ShowCount("Aguarde...");
    m_window.view.SetCountVisible(true);
    m_sender = std::make_unique<TSecureSender>(*m_tls, *m_known, options, view);
    try {
        m_sender->Start();
    } catch (...) {
        // Undoes the steps above. A sender left in place would make each later Enviar return at
        // once, and the phase would stay at Offering.
        m_sender.reset();
        m_window.view.SetCountVisible(false);
        m_window.setPhase(m_window.restingPhase());
        throw;
    }
}

void TSecureStation::sent(const TSecureResult &result)
{
    // Released before anything below can throw, so that a failed delivery does not block the next
    // one.
    m_sender.reset();
    if (result.outcome == TSecureOutcome::Delivered) {
        // Removed only after a confirmed delivery.
        RemoveOwnedArchive(ArchivePath);
        m_window.view.ShowCount("Finalizando...");
    }
    m_window.view.SetCountVisible(false);
    m_window.setPhase(m_window.restingPhase());
    if (result.outcome == TSecureOutcome::Delivered)
        return;
    // The archive stays for a new try.
    if (result.outcome != TSecureOutcome::Cancelled)
        throw KalvoError(result.text);
}

// Only asks the sender to stop; it is released in sent, so Sending() can still be true when this
// returns. Without a sender it does nothing.
void TSecureStation::Abort()
{
    if (m_sender)
        m_sender->Cancel();
}
