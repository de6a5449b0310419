/*
 * Builds the question box with two texts. Yes comes from the drawn OK label or the S button, no
 * from the N button, which Enter and Escape press as well. Each answer ends in done with a code
 * from the enum, so exec returns 6 or 7.
 */
#include "DialogoEspecialU.h"

#include "ErrorBox.h"

namespace {
// No is 7, not 0, so a caller must compare the result of exec with 6 instead of testing it as a
// truth value.
enum { mrYes = 6, mrNo = 7 };
}

TInformacaoEspecial::TInformacaoEspecial(QWidget *parent)
    : TKalvoDialog(QStringLiteral("InformacaoEspecial"), QStringLiteral("Informação"), QSize(292, 213), parent)
{
    addHeader(QStringLiteral("i"), QStringLiteral("Informação"), Label3, Label2);
    CPLinha1 = addText(QRect(21, 75, 250, 13), QStringLiteral("Atenção! Uso dos administradores!"));
    CPLinha1->setObjectName(QStringLiteral("CPLinha1"));
    CPLinha2 = addText(QRect(21, 95, 250, 58), QStringLiteral("Atenção! Uso dos administradores!"));
    CPLinha2->setObjectName(QStringLiteral("CPLinha2"));
    CPLinha2->setWordWrap(true);

    auto ok = addDrawnButton(QRect(109, 161, 75, 25), QRect(124, 163, 25, 22), look::checkIcon(QSize(25, 22)),
                             QStringLiteral("      OK"));
    Bevel6 = ok.bevel;
    Image4 = ok.icon;
    Label6 = ok.label;
    Label6->setObjectName(QStringLiteral("Label6"));

    BitBtn1 = addKeyButton(QRect(81, 300, 75, 25), QStringLiteral("&S"));
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn2 = addKeyButton(QRect(185, 300, 75, 25), QStringLiteral("&N"));
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setDefault(true);

    connect(Label6, &TClickLabel::clicked, this, [this] { kalvo::guard([this] { Label6Click(); }); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { kalvo::guard([this] { BitBtn1Click(); }); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { done(mrNo); });
}

// "OK" and "S" both answer yes; Enter, Escape and "N" answer no.
void TInformacaoEspecial::Label6Click() { done(mrYes); }
void TInformacaoEspecial::BitBtn1Click() { done(mrYes); }
// Clicking the button makes Escape return 7; QDialog's own reject would return 0.
void TInformacaoEspecial::reject() { BitBtn2->click(); }
