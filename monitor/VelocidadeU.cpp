#include "VelocidadeU.h"

#include "DialUpStatistics.h"
#include "ErrorBox.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cmath>
#include <utility>

namespace {
constexpr int SecondInterval = 1000;
constexpr int MinuteInterval = 60000;
// The unit words; the per-minute one reads the same before and after the first minute.
constexpr const char *Bytes = "bytes";
constexpr const char *PerSecond = "bytes/segundos";
constexpr const char *PerMinute = "bytes/minuto";

// Counts are 32-bit and wrap around instead of overflowing.
std::int32_t wrapAdd(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t wrapSub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

QIcon alarmClockGlyph()
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 40, 40), 1.2));
    p.setBrush(QColor(200, 30, 30));
    p.drawEllipse(QRectF(0.8, 0.8, 5, 5));  // bells
    p.drawEllipse(QRectF(10.2, 0.8, 5, 5));
    p.drawLine(QPointF(4, 14), QPointF(2.5, 15.5)); // feet
    p.drawLine(QPointF(12, 14), QPointF(13.5, 15.5));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(2.5, 3, 11, 11));
    p.drawLine(QPointF(8, 8.5), QPointF(8, 5)); // hands
    p.drawLine(QPointF(8, 8.5), QPointF(10.5, 9.5));
    return QIcon(pm);
}

QIcon calculatorGlyph()
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(QColor(40, 40, 40));
    p.setBrush(QColor(170, 170, 180));
    p.drawRect(2, 0, 11, 15);
    p.setBrush(QColor(150, 200, 150));
    p.drawRect(4, 2, 7, 3); // display
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 40, 40));
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            p.drawRect(4 + 3 * col, 7 + 3 * row, 2, 2);
    return QIcon(pm);
}
} // namespace

TFVelocidade::TFVelocidade(TDialUpStatistics *DialUp, QWidget *parent)
    : QWidget(parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      DialUp(DialUp)
{
    setObjectName("FVelocidade");
    // A title bar at this width shows about seventeen letters of a window manager's bold title font.
    setWindowTitle(QString::fromUtf8("Taxa de conexão"));
    setFixedSize(236, 295);
    // The monitor goes with the main window; it must not keep the program running on its own.
    setAttribute(Qt::WA_QuitOnClose, false);
    // "MS Sans Serif" at 11 pixels: Liberation Sans, else DejaVu Sans.
    QFont f;
    f.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11);
    setFont(f);

    // The window's font is set on each label: the group boxes' style sheet would otherwise hand them
    // the application's.
    auto makeLabel = [f](QWidget *parent, const char *name, int left, int top, const char *text, bool bold) {
        auto *l = new QLabel(parent);
        l->setTextFormat(Qt::PlainText);
        l->setText(QString::fromUtf8(text));
        l->setObjectName(name);
        l->move(left, top);
        QFont b = f;
        b.setBold(bold);
        l->setFont(b);
        l->adjustSize();
        return l;
    };

    GroupBox2 = new QGroupBox(QStringLiteral(" Enviados "), this);
    GroupBox2->setObjectName("GroupBox2");
    GroupBox2->setGeometry(10, 5, 217, 120);
    E_Total = makeLabel(GroupBox2, "E_Total", 15, 20, "0 bytes", false);
    E_Segundos = makeLabel(GroupBox2, "E_Segundos", 15, 45, "0 bytes/segundos", false);
    E_Minutos = makeLabel(GroupBox2, "E_Minutos", 15, 70, "0 bytes/minuto", false);
    E_Parcial = makeLabel(GroupBox2, "E_Parcial", 15, 95, "0 bytes", true);
    for (auto [label, word] : {std::pair{E_Total, Bytes}, {E_Segundos, PerSecond}, {E_Minutos, PerMinute}, {E_Parcial, Bytes}})
        Show(label, 0, word);

    GroupBox1 = new QGroupBox(QStringLiteral(" Recebidos "), this);
    GroupBox1->setObjectName("GroupBox1");
    GroupBox1->setGeometry(10, 132, 217, 120);
    // The caption sits on the frame's top line, which runs through its middle, as the layout was drawn;
    // the labels keep their places from the box's top.
    const int captionMiddle = QFontMetrics(f).height() / 2;
    const QString frameStyle = QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 0px; margin-top: %1px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0px; }")
        .arg(captionMiddle);
    GroupBox2->setStyleSheet(frameStyle);
    GroupBox1->setStyleSheet(frameStyle);
    R_Total = makeLabel(GroupBox1, "R_Total", 15, 20, "0 bytes", false);
    R_Segundos = makeLabel(GroupBox1, "R_Segundos", 15, 45, "0 bytes/segundos", false);
    R_Minutos = makeLabel(GroupBox1, "R_Minutos", 15, 70, "0 bytes/minuto", false);
    R_Parcial = makeLabel(GroupBox1, "R_Parcial", 15, 95, "0 bytes", true);
    for (auto [label, word] : {std::pair{R_Total, Bytes}, {R_Segundos, PerSecond}, {R_Minutos, PerMinute}, {R_Parcial, Bytes}})
        Show(label, 0, word);

    BitBtn1 = new QPushButton(alarmClockGlyph(), QStringLiteral("Analizar"), this);
    BitBtn1->setObjectName("BitBtn1");
    BitBtn1->setGeometry(10, 261, 103, 25);
    BitBtn2 = new QPushButton(calculatorGlyph(), QStringLiteral("Bytes"), this);
    BitBtn2->setObjectName("BitBtn2");
    BitBtn2->setGeometry(124, 261, 103, 25);
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    connect(BitBtn2, &QPushButton::clicked, this, [this] { BitBtn2Click(); });

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(SecondInterval);
    connect(Timer1, &QTimer::timeout, this, &TFVelocidade::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setObjectName("Timer2");
    Timer2->setInterval(MinuteInterval);
    connect(Timer2, &QTimer::timeout, this, &TFVelocidade::Timer2Timer);

    FormCreate();
    Timer1->start();
    Timer2->start();
}

void TFVelocidade::FormCreate()
{
    kalvo::guard([this] {
        Unidade = QStringLiteral(" ");
        Divisor = 1;
        // Only the later reads' results matter to this window.
        if (DialUp)
            DialUp->SetStatistics(true, true);
    });
}

QString TFVelocidade::ThousandsSeparator()
{
    const QString s = QLocale().groupSeparator();
    return s.isEmpty() ? QStringLiteral(".") : s;
}

QString TFVelocidade::FormatCount(std::int32_t count, std::int32_t divisor, const QString &separator)
{
    if (divisor == 0)
        divisor = 1;
    // std::round takes halves away from zero; a 32-bit count over 1 or 1024 is exact in a double.
    const double value = std::round(static_cast<double>(count) / static_cast<double>(divisor));
    const auto whole = static_cast<long long>(value);
    // A quiet link reads "0 bytes", never a bare unit.
    if (whole == 0)
        return QStringLiteral("0");
    const QString digits = QString::number(whole < 0 ? -whole : whole);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += separator;
        out += digits[i];
    }
    return whole < 0 ? QStringLiteral("-") + out : out;
}

namespace {
// Each count label keeps the count and the unit word it shows, so that a change of unit rewrites it at once.
const char CountProperty[] = "kalvoCount";
const char WordProperty[] = "kalvoWord";
} // namespace

void TFVelocidade::Show(QLabel *label, std::int32_t count, const char *word) const
{
    label->setProperty(CountProperty, count);
    label->setProperty(WordProperty, QString::fromLatin1(word));
    label->setText(FormatCount(count, Divisor, ThousandsSeparator()) + Unidade + QString::fromLatin1(word));
    label->adjustSize();
}

void TFVelocidade::ShowAgain()
{
    for (QLabel *label : {E_Total, E_Segundos, E_Minutos, E_Parcial, R_Total, R_Segundos, R_Minutos, R_Parcial}) {
        const QByteArray word = label->property(WordProperty).toString().toLatin1();
        Show(label, label->property(CountProperty).toInt(), word.constData());
    }
}

void TFVelocidade::Timer1Timer()
{
    kalvo::guard([this] {
        if (!DialUp || !DialUp->ReadStatistics())
            return;
        // The labels show the state from before this reading.
        Show(E_Total, E_Anterior, Bytes);
        Show(R_Total, R_Anterior, Bytes);
        Show(E_Segundos, wrapSub(E_Atual, E_Anterior), PerSecond);
        Show(R_Segundos, wrapSub(R_Atual, R_Anterior), PerSecond);
        Show(E_Parcial, E_Acumulado, Bytes);
        Show(R_Parcial, R_Acumulado, Bytes);

        E_Anterior = E_Atual;
        R_Anterior = R_Atual;
        E_Atual = static_cast<std::int32_t>(DialUp->BytesXmit());
        R_Atual = static_cast<std::int32_t>(DialUp->BytesRecv());

        E_Acumulado = wrapSub(wrapAdd(E_Acumulado, E_Atual), E_Anterior);
        R_Acumulado = wrapSub(wrapAdd(R_Acumulado, R_Atual), R_Anterior);
    });
}

void TFVelocidade::Timer2Timer()
{
    kalvo::guard([this] {
        Show(E_Minutos, wrapSub(E_Atual, E_MarcaMinuto), PerMinute);
        Show(R_Minutos, wrapSub(R_Atual, R_MarcaMinuto), PerMinute);
        E_MarcaMinuto = E_Atual;
        R_MarcaMinuto = R_Atual;
    });
}

void TFVelocidade::BitBtn1Click()
{
    kalvo::guard([this] {
        E_Acumulado = 0;
        R_Acumulado = 0;
    });
}

void TFVelocidade::BitBtn2Click()
{
    kalvo::guard([this] {
        if (BitBtn2->text() != QStringLiteral("KBytes")) {
            Unidade = QStringLiteral(" K");
            Divisor = 1024;
            BitBtn2->setText(QStringLiteral("KBytes"));
        } else {
            Unidade = QStringLiteral(" ");
            Divisor = 1;
            BitBtn2->setText(QStringLiteral("Bytes"));
        }
        // The numbers on show take the new unit now, not at their next tick.
        ShowAgain();
    });
}
