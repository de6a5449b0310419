// The modal error box of the station: one open at a time, later messages counted and queued.
#include "ErrorBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <deque>

namespace kalvo {
namespace {
struct Waiting {
    QString text;
    int times = 1;
};

// The one open box and what came while it was open.
struct BoxState {
    QMessageBox *box = nullptr;
    QString text;        // the open box's message, as shown
    int repeats = 0;     // reports of that same message since it opened
    std::deque<Waiting> queue;
    int overflow = 0;    // reports that found the queue full
    bool closing = false; // the program is ending: no box opens any more
};

BoxState &boxState()
{
    static BoxState state;
    return state;
}

QPointer<QWidget> &defaultOwner()
{
    static QPointer<QWidget> owner;
    return owner;
}

int pendingCount(const BoxState &s)
{
    int n = s.repeats + s.overflow;
    for (const Waiting &w : s.queue)
        n += w.times;
    return n;
}

QString shownText(const BoxState &s)
{
    const int n = pendingCount(s);
    if (n == 0)
        return s.text;
    return s.text + (n == 1 ? QStringLiteral("\n\n(+1 outro erro)") : QStringLiteral("\n\n(+%1 outros erros)").arg(n));
}

// The box goes above the window that raised it: the active one, else the station's main window,
// else any visible window that stays on top.
QWidget *boxOwner()
{
    if (QWidget *w = QApplication::activeModalWidget())
        return w;
    if (QWidget *w = QApplication::activeWindow())
        return w;
    if (QWidget *w = defaultOwner(); w && w->isVisible())
        return w;
    QWidget *any = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowType() == Qt::ToolTip || w->windowType() == Qt::Popup)
            continue;
        if (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
            return w;
        if (!any)
            any = w;
    }
    return any;
}

// One name: the program's main window's title (a receiver's says "Kalvo - Receptor"), else the title of the
// window the box belongs to, else the program's name.
QString boxTitle(QWidget *owner)
{
    if (QWidget *main = defaultOwner(); main && !main->windowTitle().isEmpty())
        return main->windowTitle();
    if (owner && !owner->window()->windowTitle().isEmpty())
        return owner->window()->windowTitle();
    return QCoreApplication::applicationName();
}

void queueWhileOpen(BoxState &s, const QString &text)
{
    if (text == s.text) {
        ++s.repeats;
    } else {
        bool known = false;
        for (Waiting &w : s.queue)
            if (w.text == text) {
                ++w.times;
                known = true;
                break;
            }
        if (!known) {
            if (int(s.queue.size()) < kErrorQueueLimit)
                s.queue.push_back({text, 1});
            else
                ++s.overflow;
        }
    }
    s.box->setText(shownText(s));
}

void showBoxes(const QString &first)
{
    BoxState &s = boxState();
    s.text = first;
    s.repeats = 0;
    for (;;) {
        QWidget *owner = boxOwner();
        QMessageBox box(QMessageBox::Critical, boxTitle(owner), QString(), QMessageBox::Ok, owner);
        box.setTextFormat(Qt::PlainText);
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        box.setText(shownText(s));
        s.box = &box;
        box.exec();
        s.box = nullptr;
        // What was counted on this box has been seen; the waiting messages come next, one box each.
        s.overflow = 0;
        if (s.queue.empty() || s.closing)
            break;
        s.text = s.queue.front().text;
        s.repeats = s.queue.front().times - 1;
        s.queue.pop_front();
    }
    s.text.clear();
    s.repeats = 0;
}

void showBox(const QString &message)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qWarning("%s", qPrintable(message));
        return;
    }
    const QString text = errorBoxText(message);
    BoxState &s = boxState();
    if (s.closing) {
        qWarning("%s", qPrintable(text));
        return;
    }
    if (s.box)
        queueWhileOpen(s, text);
    else
        showBoxes(text);
}
} // namespace

// What reportError shows when no reporter was set.
void showErrorBox(const QString &message);
void showErrorBox(const QString &message) { showBox(message); }

void closeErrorBoxes()
{
    BoxState &s = boxState();
    s.closing = true;
    s.queue.clear();
    if (s.box)
        s.box->done(QMessageBox::Ok);
}

int openErrorBoxes() { return boxState().box ? 1 : 0; }

void setErrorBoxOwner(QWidget *window) { defaultOwner() = window; }

} // namespace kalvo
