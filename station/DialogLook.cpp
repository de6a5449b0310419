/*
 * Gives dialogs a common look: fonts, plain-text labels, a blue kept readable on its background,
 * painted icons, and a frameless black and yellow dialog of fixed size. TKalvoDialog's constructor
 * lays Panel1 over the whole client area, and the add functions then place their widgets on it at
 * fixed pixel positions. Call them before the dialog is shown, because Qt keeps a child added to a
 * visible parent hidden until its own show(). Clicks on drawn buttons arrive through TClickLabel's
 * signals.
 */
#include "DialogLook.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cmath>

// The release must fall inside the label, so dragging off it before letting go cancels the click.
// The signal goes out before the base handler runs, so a directly connected slot must not delete
// the label on the spot.
void TClickLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    QLabel::mouseReleaseEvent(event);
}

// Qt sends a release for both presses of a double click, so clicked is emitted before this signal
// and again after it. A label with both signals connected has to allow for that.
void TClickLabel::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        emit doubleClicked();
    QLabel::mouseDoubleClickEvent(event);
}

namespace look {

QFont sansFont(int pixels, bool bold)
{
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    // Pixels, not points, so that text keeps its proportion to the fixed pixel geometry whatever
    // the screen's DPI.
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QFont displayFont(int pixels, bool bold)
{
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Serif"), QStringLiteral("DejaVu Serif")});
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QFont narrowDisplayFont(int pixels, bool bold)
{
    QFont font = displayFont(pixels, bold);
    font.setStretch(QFont::SemiCondensed);
    return font;
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Without this QLabel guesses the format, and a text holding something like "<b>" would be
    // rendered as markup instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

namespace {
// Keeps the width the style works out for a row but replaces its height, so font and icon no
// longer decide it.
class FixedRowDelegate : public QStyledItemDelegate {
public:
    FixedRowDelegate(int height, QObject *parent) : QStyledItemDelegate(parent), m_height(height) {}
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), m_height);
    }
private:
    int m_height;
};
} // namespace

void setListRowHeight(QComboBox *combo, int pixels)
{
    combo->setItemDelegate(new FixedRowDelegate(pixels, combo));
}

// The label must already be inside its dialog: window() on a label without a parent returns the
// label itself, and the dialog's title would stay as it was.
void setTitleCaption(QLabel *title, const QString &caption)
{
    title->setText(caption);
    title->window()->setWindowTitle(caption);
}

namespace {
// Turns an sRGB channel from 0 to 1 into linear light, which luminance needs before it can weigh
// and add the channels; 0.5 becomes about 0.21.
double channel(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor &c)
{
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QColor mix(const QColor &from, const QColor &to, double t)
{
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                            float(from.greenF() + (to.greenF() - from.greenF()) * t),
                            float(from.blueF() + (to.blueF() - from.blueF()) * t));
}

// Repaints its label in the readable blue whenever the palette under it changes.
class ReadableBlueKeeper : public QObject {
public:
    explicit ReadableBlueKeeper(QLabel *label) : QObject(label), m_label(label) { apply(); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::PaletteChange)
            apply();
        // The event is only observed; returning true would keep the label from handling its own
        // palette change.
        return false;
    }
    void apply()
    {
        // The label paints no background: what shows under it is the Window colour it inherits.
        const QColor blue = readableBlue(m_label->palette().color(QPalette::Window));
        if (m_label->palette().color(QPalette::WindowText) == blue)
            return; // setting it again would report a change once more
        // Only the text colour is the label's own; the rest follows its parent and the theme.
        QPalette pal;
        // The mask is cleared before setColor, which then marks WindowText alone as set. Clearing
        // it afterwards would drop the blue too and let the inherited colour through.
        pal.setResolveMask(0);
        pal.setColor(QPalette::WindowText, blue);
        m_label->setPalette(pal);
    }
private:
    QLabel *m_label;
};
} // namespace

// Symmetric in its arguments: 1 for equal colours, up to 21 for black against white (1.05 / 0.05).
double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableBlue(const QColor &background)
{
    // White or black reaches at least about 4.58 on any opaque background, so with 4.5 the search
    // is sure to succeed by step 100. A limit above 4.58 would make the closest miss in best
    // matter.
    constexpr double enough = 4.5;
    const QColor blue(0, 0, 255);
    if (contrastRatio(blue, background) >= enough)
        return blue;
    // Small steps towards white and towards black; the first that reads is the nearest to the blue.
    QColor best = blue;
    // On black, pure blue has only about 2.4. The steps towards black lower that, while those
    // towards white first pass at step 37 with about 4.54, giving roughly (94, 94, 255). On white,
    // blue has about 8.6 and is returned before the loop.
    for (int step = 1; step <= 100; ++step) {
        const double t = step / 100.0;
        for (const QColor &end : {QColor(Qt::white), QColor(Qt::black)}) {
            const QColor shade = mix(blue, end, t);
            if (contrastRatio(shade, background) >= enough)
                return shade;
            if (contrastRatio(shade, background) > contrastRatio(best, background))
                best = shade;
        }
    }
    return best;
}

void keepReadableBlue(QLabel *label)
{
    auto *keeper = new ReadableBlueKeeper(label);
    label->installEventFilter(keeper);
}

QPixmap emblemPixmap(const QSize &size)
{
    QPixmap pixmap(size);
    // A new pixmap's content is undefined, so it is cleared before painting; the area around the
    // drawing then lets the background through.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient gradient(QPointF(size.width() * 0.45, size.height() * 0.4), size.width() * 0.6);
    gradient.setColorAt(0, QColor(255, 255, 200));
    gradient.setColorAt(1, QColor(190, 160, 40));
    p.setBrush(gradient);
    p.setPen(QPen(QColor(120, 90, 0), 1.5));
    // A circle sized by the height: at 79 by 55 it is 51 wide and runs from x 23.7 to 74.7. A much
    // narrower pixmap would cut off its right side.
    const QRectF r(size.width() * 0.3, 2, size.height() - 4, size.height() - 4);
    p.drawEllipse(r);
    return pixmap;
}

QPixmap checkIcon(const QSize &size)
{
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0, 200, 0), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath path;
    // The points scale with the size while the pen stays 3 pixels wide; at 20 by 20 the stroke
    // goes (4, 11), (8.4, 15.6), (16.4, 5).
    path.moveTo(size.width() * 0.2, size.height() * 0.55);
    path.lineTo(size.width() * 0.42, size.height() * 0.78);
    path.lineTo(size.width() * 0.82, size.height() * 0.25);
    p.drawPath(path);
    return pixmap;
}

QPixmap prohibitIcon(const QSize &size)
{
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(220, 0, 0), 2.5));
    const QRectF r(3, 3, size.width() - 6, size.height() - 6);
    p.drawEllipse(r);
    // At 45 degrees a circle meets the diagonal of its square about 14.6% in from the corner, so
    // an inset of 15% ends the bar on the ring.
    p.drawLine(QPointF(r.left() + r.width() * 0.15, r.top() + r.height() * 0.15),
               QPointF(r.right() - r.width() * 0.15, r.bottom() - r.height() * 0.15));
    return pixmap;
}

} // namespace look

TKalvoDialog::TKalvoDialog(const QString &objectName, const QString &title, QSize client, QWidget *parent)
    // Above the station's always-on-top windows; its caller passes the window that raised it.
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(objectName);
    setWindowTitle(title);
    setFixedSize(client);
    setModal(true);
    setFont(look::sansFont(11));
    // Child widgets inherit this palette, which is how Panel1 gets its black and the texts their
    // yellow without setting either.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, Qt::yellow);
    setPalette(pal);
    setAutoFillBackground(true);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(0, 0, client.width(), client.height());
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setAutoFillBackground(true);

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres on the area left free by taskbars. With 1920 by 1040 at the origin, a 400 by 200
        // dialog goes to (759, 419).
        move(area.center() - QPoint(client.width() / 2, client.height() / 2));
    }
}

// Hands the two labels back through the reference arguments. The letter is created after Image1
// and so is stacked above it; it keeps pure blue because it lies over the pale emblem.
void TKalvoDialog::addHeader(const QString &letter, const QString &title, QLabel *&emblemLetter, QLabel *&titleLabel)
{
    Image1 = look::plainLabel(QString(), Panel1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(16, 8, 79, 55);
    Image1->setPixmap(look::emblemPixmap(QSize(79, 55)));
    Image1->setScaledContents(true);

    QPalette blue = palette();
    blue.setColor(QPalette::WindowText, Qt::blue);

    emblemLetter = look::plainLabel(letter, Panel1);
    emblemLetter->setObjectName(QStringLiteral("Label3"));
    emblemLetter->setGeometry(59, 17, 25, 24);
    emblemLetter->setFont(look::sansFont(20, true));
    emblemLetter->setAlignment(Qt::AlignCenter);
    emblemLetter->setPalette(blue);

    titleLabel = look::plainLabel(title, Panel1);
    titleLabel->setObjectName(QStringLiteral("Label2"));
    titleLabel->setFont(look::sansFont(13, true));
    // The title sits on the black panel, where pure blue hardly reads.
    look::keepReadableBlue(titleLabel);
    titleLabel->move(110, 24);
    // Fits the label to its text in the font set above, so the font has to come first.
    titleLabel->adjustSize();
}

// Word wrap is left off, so lines break only where the text itself has line breaks.
QLabel *TKalvoDialog::addText(const QRect &place, const QString &text)
{
    QLabel *label = look::plainLabel(text, Panel1);
    label->setGeometry(place);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setFont(look::sansFont(11));
    return label;
}

// Stacks three siblings in order of creation: bevel, icon, then a label over the full place. Being
// on top, the label receives the clicks for the whole button, and its signals are what a caller
// connects to.
TKalvoDialog::DrawnButton TKalvoDialog::addDrawnButton(const QRect &place, const QRect &iconPlace, const QPixmap &icon,
                                                       const QString &caption)
{
    DrawnButton b;
    b.bevel = new QFrame(Panel1);
    b.bevel->setGeometry(place);
    b.bevel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    b.icon = look::plainLabel(QString(), Panel1);
    b.icon->setGeometry(iconPlace);
    b.icon->setPixmap(icon);
    b.icon->setAlignment(Qt::AlignCenter);
    b.label = new TClickLabel(Panel1);
    b.label->setTextFormat(Qt::PlainText);
    b.label->setText(caption);
    b.label->setGeometry(place);
    b.label->setAlignment(Qt::AlignCenter);
    // Keeps the label from covering the bevel and icon beneath it.
    b.label->setAttribute(Qt::WA_TranslucentBackground);
    b.label->setCursor(Qt::PointingHandCursor);
    return b;
}

QPushButton *TKalvoDialog::addKeyButton(const QRect &place, const QString &caption)
{
    auto *button = new QPushButton(caption, Panel1);
    button->setGeometry(place);
    // Clicking the button leaves keyboard focus where it was. With autoDefault off as well, Enter
    // in the dialog does not pick this button as the default.
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoDefault(false);
    return button;
}
