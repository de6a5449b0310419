#pragma once
// The throughput monitor window: what the link sent and received in total, in the last second, in the
// last minute, and since the user last asked for a partial count.
#include <QString>
#include <QWidget>
#include <cstdint>

class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;
class TDialUpStatistics;

class TFVelocidade : public QWidget {
    Q_OBJECT
public:
    // Reads the counters of `DialUp` (not owned) and starts its statistics at once. Closing the window
    // only hides it: the timers and the counts go on.
    explicit TFVelocidade(TDialUpStatistics *DialUp, QWidget *parent = nullptr);

    void FormCreate();
    void Timer1Timer();
    void Timer2Timer();
    void BitBtn1Click();
    void BitBtn2Click();

    // The text of count / divisor: halves away from zero, groups of three joined by `separator`, "0" for
    // whatever rounds to nothing.
    static QString FormatCount(std::int32_t count, std::int32_t divisor, const QString &separator);
    // The user's locale thousands separator, "." where the locale gives none.
    static QString ThousandsSeparator();

    QGroupBox *GroupBox2;
    QLabel *E_Total;
    QLabel *E_Segundos;
    QLabel *E_Minutos;
    QLabel *E_Parcial;
    QGroupBox *GroupBox1;
    QLabel *R_Total;
    QLabel *R_Segundos;
    QLabel *R_Minutos;
    QLabel *R_Parcial;
    QPushButton *BitBtn1;
    QPushButton *BitBtn2;
    QTimer *Timer1;
    QTimer *Timer2;

    // Monitor state; every count is 32-bit signed and wraps around.
    QString Unidade = QStringLiteral(" ");
    std::int32_t Divisor = 1;
    std::int32_t E_Atual = 0, R_Atual = 0;
    std::int32_t E_Anterior = 0, R_Anterior = 0;
    std::int32_t E_MarcaMinuto = 0, R_MarcaMinuto = 0;
    std::int32_t E_Acumulado = 0, R_Acumulado = 0;

private:
    // Writes `count` with the unit in force and `word` into `label`, and remembers both for ShowAgain.
    void Show(QLabel *label, std::int32_t count, const char *word) const;
    // Every count label again, in the unit now in force.
    void ShowAgain();

    TDialUpStatistics *DialUp;
};
