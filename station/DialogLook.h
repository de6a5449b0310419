#pragma once
// The look shared by the station's dialogs: frameless black window, emblem with a letter, blue title,
// yellow texts, drawn buttons (bevel + icon + transparent clickable label), and real buttons placed
// below the visible area that only carry Enter and Escape.
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

// A label whose click and double-click are events of their own.
class TClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();
    void doubleClicked();
protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};

namespace look {
// The user-interface face at a pixel size ("MS Sans Serif"): Liberation Sans, else DejaVu Sans.
QFont sansFont(int pixels, bool bold = false);
// The serif display face at a pixel size ("ClearlyRoman"): Liberation Serif, else DejaVu Serif.
QFont displayFont(int pixels, bool bold = false);
// The display face drawn semi-condensed: the longest dial-up state texts fit the address label only so.
QFont narrowDisplayFont(int pixels, bool bold = false);
// A label that shows its text as given, never as rich text.
QLabel *plainLabel(const QString &text, QWidget *parent);
// Makes every row of a combo box's drop-down list `pixels` high.
void setListRowHeight(QComboBox *combo, int pixels);
// Sets the main window's title strip and its title bar (which task bars show) together.
void setTitleCaption(QLabel *title, const QString &caption);
// The station's blue for text on `background`: pure blue where it reads well (4.5:1 or better), else the
// blue nearest to it, lighter or darker, that does; the most legible shade where no blue does.
QColor readableBlue(const QColor &background);
// Contrast ratio of two colours as WCAG defines it (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);
// Keeps `label` in the readable blue for the background its parent paints, through theme changes too.
void keepReadableBlue(QLabel *label);
QPixmap emblemPixmap(const QSize &size);
QPixmap checkIcon(const QSize &size);
QPixmap prohibitIcon(const QSize &size);
} // namespace look

class TKalvoDialog : public QDialog {
    Q_OBJECT
public:
    TKalvoDialog(const QString &objectName, const QString &title, QSize client, QWidget *parent);
    QFrame *Panel1;
protected:
    // Emblem with its letter and the title beside it.
    void addHeader(const QString &letter, const QString &title, QLabel *&emblemLetter, QLabel *&titleLabel);
    QLabel *addText(const QRect &place, const QString &text);
    struct DrawnButton {
        QFrame *bevel;
        QLabel *icon;
        TClickLabel *label;
    };
    DrawnButton addDrawnButton(const QRect &place, const QRect &iconPlace, const QPixmap &icon, const QString &caption);
    // A real button below the visible area: no tab stop, only there for Enter/Escape.
    QPushButton *addKeyButton(const QRect &place, const QString &caption);
    QLabel *Image1;
};
