/*
 * Builds the one-line information box and shows it. The drawn OK label and the hidden button,
 * which Enter and Escape both press, end the dialog through done with a code of their own.
 * ShowInformation runs the box modally and ignores that code.
 */
#include "DialogoBackupU.h"

#include "ErrorBox.h"

#include <QKeyEvent>

TInformacaoBackup::TInformacaoBackup(QWidget *parent)
    : TKalvoDialog(QStringLiteral("InformacaoBackup"), QStringLiteral("Informação"), QSize(242, 139), parent)
{
    addHeader(QStringLiteral("i"), QStringLiteral("Informação"), Label3, Label2);
    Label1 = addText(QRect(16, 75, 211, 13), QStringLiteral("Atenção! Uso dos administradores!"));
    Label1->setObjectName(QStringLiteral("Label1"));

    auto ok = addDrawnButton(QRect(84, 100, 75, 25), QRect(99, 102, 25, 22), look::checkIcon(QSize(25, 22)),
                             QStringLiteral("      OK"));
    Bevel6 = ok.bevel;
    Image4 = ok.icon;
    Label6 = ok.label;
    Label6->setObjectName(QStringLiteral("Label6"));

    // The window is 139 pixels high, so a button at 186 lies below its edge.
    BitBtn1 = addKeyButton(QRect(32, 186, 75, 25), QStringLiteral("&S"));
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setDefault(true);

    connect(Label6, &TClickLabel::clicked, this, [this] { kalvo::guard([this] { Label6Click(); }); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { kalvo::guard([this] { BitBtn1Click(); }); });
}

void TInformacaoBackup::Label6Click() { done(2); }
void TInformacaoBackup::BitBtn1Click() { done(6); }
// Escape reaches the same button as Enter.
void TInformacaoBackup::reject() { BitBtn1->click(); }

// The text set by the constructor is only a placeholder, replaced here before exec shows the box.
void ShowInformation(const std::string &message, QWidget *parent)
{
    TInformacaoBackup dialog(parent);
    dialog.Label1->setText(QString::fromStdString(message));
    dialog.exec();
}
