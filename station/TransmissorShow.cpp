// What the window tells its user while the link works: the buttons that wait, the progress beside the
// count panel, what arrived and from where, and a link that ended.
#include "TransmissorU.h"

#include "DeliveryProgress.h"
#include "DialUp.h"
#include "SecureStation.h"
#include "Sockets.h"
#include "StatusNote.h"

#include <QApplication>

void TFTransmissor::CancelConnect()
{
    if (!m_connecting)
        return;
    m_secure->CancelConnect();
    Link->CancelConnect();
}

void TFTransmissor::followBusy(TDeliveryPhase phase)
{
    // What returns at once while something is under way is shown disabled meanwhile; "Fechar" waits for a
    // delivery being received.
    const bool free = !PhaseBusy(phase);
    CPIP->setEnabled(free);
    CPVelocidade->setEnabled(free);
    ComboBox1->setEnabled(free);
    CPDiscar->setEnabled(free && !(DialUp && DialUp->DialInProgress()));
    BitBtn2->setEnabled(phase != TDeliveryPhase::Receiving && phase != TDeliveryPhase::Unpacking);
    if (phase == TDeliveryPhase::Offering || phase == TDeliveryPhase::Receiving)
        Note->Clear();
}

void TFTransmissor::Moved(std::int64_t done, std::int64_t total)
{
    Progress->Moved(done, total);
    if (DeliveryPhase == TDeliveryPhase::Receiving)
        Progress->repaint(); // the receive passes paint only what they are told to
}

void TFTransmissor::Delivered() { Arrived(ClientSocket1->Address); }

void TFTransmissor::Arrived(const std::string &from)
{
    const std::string text = notetext::arrivedText(from, m_arrived);
    std::string all;
    for (const std::string &name : m_arrived)
        all += "\n" + name;
    Note->Show(QString::fromStdString(text), 0);
    Note->setToolTip(QString::fromStdString(text.substr(0, text.find(':') + 1) + all));
    // The window manager marks the station (task bar, urgency hint) until the user looks at it.
    QApplication::alert(this);
}

void TFTransmissor::LinkLost(const std::string &address)
{
    // Another station took the peer's link, or the peer's program ended: either way nothing goes there now.
    std::string text = "A estação " + address + " encerrou a conexão";
    if (CPServidor->isVisible())
        text += " (foi fechada ou outra estação se conectou a ela). Use \"Conectar\" para enviar de novo.";
    else
        text += ".";
    Note->Show(QString::fromStdString(text), 0);
}
