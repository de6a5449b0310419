// The main window's dial-up strip: the entry list, the dial button and the progress shown in Label2.
#include "TransmissorU.h"

#include <cstring>

#include "DialUp.h"
#include "ErrorBox.h"
#include "Events.h"

void TFTransmissor::CreateDialUp()
{
    DialUp = new TDialUp(this);
    DialUp->setObjectName(QStringLiteral("DialUp"));
    DialUp->setDialMode(dmAsync);
    DialUp->setLanguage(Portuguese);
    DialUp->OnEntryGet = [this](TDialUp *Sender, const char (&EntryName)[ras::RAS_MaxEntryName + 1]) {
        kalvo::guard([&] { DialUpEntryGet(Sender, EntryName); });
    };
    DialUp->OnDialing = [this](TDialUp *Sender) { kalvo::guard([&] { DialUpDialing(Sender); }); };
    DialUp->OnAsyncEvent = [this](TDialUp *Sender, int State, int Error, const QString &MessageText) {
        kalvo::guard([&] { DialUpAsyncEvent(Sender, State, Error, MessageText); });
    };
}

void TFTransmissor::ListDialUpEntries()
{
    // A missing dial-up module fails here; the window works on without dial-up.
    DialUp->GetEntries();
}

void TFTransmissor::DialUpEntryGet(TDialUp *, const char (&EntryName)[257])
{
    ComboBox1->addItem(QString::fromUtf8(EntryName, int(::strnlen(EntryName, sizeof EntryName))));
    ComboBox1->setCurrentIndex(0);
}

void TFTransmissor::CPDiscarClick()
{
    if (DeliveryUnderWay())
        return;
    // One dial at a time: Dial first waits for the last link to end, dispatching events meanwhile.
    if (DialUp->DialInProgress())
        return;
    CPDiscar->setEnabled(false);
    struct EnableAgain {
        QPushButton *button;
        ~EnableAgain() { button->setEnabled(!DeliveryUnderWay()); }
    } enableAgain{CPDiscar};
    DialUp->setEntry(ComboBox1->currentIndex() >= 0 ? ComboBox1->currentText() : QString());
    DialUp->Dial();
}

void TFTransmissor::DialUpDialing(TDialUp *)
{
    // Repaint before dialing begins.
    kalvo::processPendingEvents();
}

void TFTransmissor::DialUpAsyncEvent(TDialUp *, int, int Error, const QString &MessageText)
{
    Label2->setText(MessageText);
    if (Label2->text() == QLatin1String("Conectado")) {
        // The link brings a new address. The manual mode asks for it in a prompt, which must not open
        // inside a delivery: then it is asked once the delivery has ended.
        if (DeliveryUnderWay() && IsManualAddressMode())
            m_addressPending = true;
        else
            ShowDialUpAddress();
    }
    if (Error != 0)
        Label2->setText(QStringLiteral("Erro! Sem sinal de linha."));
}

void TFTransmissor::ShowDialUpAddress()
{
    const std::string address = GetLocalIP();
    Label2->setText(QStringLiteral("IP: ") + QString::fromStdString(address));
    StatusPanel1->setText(QStringLiteral("Meu ") + Label2->text());
}
