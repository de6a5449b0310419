#pragma once
// The yes/no information dialog with two lines of text.
#include "DialogLook.h"

class TInformacaoEspecial : public TKalvoDialog {
    Q_OBJECT
public:
    explicit TInformacaoEspecial(QWidget *parent = nullptr);
    QLabel *Label2;
    QLabel *Label3;
    QLabel *CPLinha1;
    QLabel *CPLinha2;
    QFrame *Bevel6;
    QLabel *Image4;
    TClickLabel *Label6; // "      OK": yes
    QPushButton *BitBtn1; // "&S": yes
    QPushButton *BitBtn2; // "&N": no, Enter and Escape
    void Label6Click();
    void BitBtn1Click();
protected:
    void reject() override;
};
