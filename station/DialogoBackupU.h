#pragma once
// The information dialogs: one line and "OK" (TInformacaoBackup), and the yes/no variant with two
// lines (TInformacaoEspecial).
#include "DialogLook.h"

class TInformacaoBackup : public TKalvoDialog {
    Q_OBJECT
public:
    explicit TInformacaoBackup(QWidget *parent = nullptr);
    QLabel *Label1; // the message
    QLabel *Label2;
    QLabel *Label3;
    QFrame *Bevel6;
    QLabel *Image4;
    TClickLabel *Label6; // "      OK"
    QPushButton *BitBtn1; // Enter and Escape
    void Label6Click();
    void BitBtn1Click();
protected:
    void reject() override;
};

// Shows one message in the information dialog, modally.
void ShowInformation(const std::string &message, QWidget *parent = nullptr);
