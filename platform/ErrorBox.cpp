#include "ErrorBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace kalvo {
namespace {
constexpr int kErrorBoxLineLimit = 20;

ErrorReporter &currentReporter()
{
    static ErrorReporter reporter;
    return reporter;
}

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

QString hex(uint code, int digits) { return QString::number(code, 16).rightJustified(digits, QLatin1Char('0')); }

bool isControl(char16_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029; }

QString escaped(char16_t c)
{
    switch (c) {
    case '\n': return QStringLiteral("\\n");
    case '\r': return QStringLiteral("\\r");
    case '\t': return QStringLiteral("\\t");
    default: break;
    }
    return c < 0x100 ? QStringLiteral("\\x") + hex(c, 2) : QStringLiteral("\\u") + hex(c, 4);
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

void appendToLog(const QString &message)
{
    const QByteArray path = qgetenv("KALVO_ERROR_LOG");
    if (path.isEmpty())
        return;
    const QByteArray line = errorLogLine(message).toUtf8() + '\n';
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write per line, so lines of several processes sharing the log do not mix.
    [[maybe_unused]] const ssize_t written = ::write(fd, line.constData(), size_t(line.size()));
    ::close(fd);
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

void closeErrorBoxes()
{
    BoxState &s = boxState();
    s.closing = true;
    s.queue.clear();
    if (s.box)
        s.box->done(QMessageBox::Ok);
}

QString errorBoxText(const QString &message)
{
    QString out;
    int lines = 1;
    bool cut = false;
    for (const QChar ch : message) {
        if (out.size() >= kErrorBoxTextLimit) {
            cut = true;
            break;
        }
        const char16_t c = ch.unicode();
        if (c == '\n') {
            if (++lines > kErrorBoxLineLimit) {
                cut = true;
                break;
            }
            out += ch;
        } else if (isControl(c)) {
            out += escaped(c);
        } else {
            out += ch;
        }
    }
    if (cut)
        out += QStringLiteral("...");
    return out;
}

QString errorLogLine(const QString &message)
{
    QString out;
    out.reserve(message.size());
    for (const QChar ch : message) {
        const char16_t c = ch.unicode();
        if (c == '\\')
            out += QStringLiteral("\\\\");
        else if (isControl(c))
            out += escaped(c);
        else
            out += ch;
    }
    return out;
}

int openErrorBoxes() { return boxState().box ? 1 : 0; }

void setErrorBoxOwner(QWidget *window) { defaultOwner() = window; }

void reportError(const QString &message)
{
    appendToLog(message);
    if (currentReporter())
        currentReporter()(message);
    else
        showBox(message);
}

ErrorReporter setErrorReporter(ErrorReporter reporter)
{
    ErrorReporter old = std::move(currentReporter());
    currentReporter() = std::move(reporter);
    return old;
}

bool guard(const std::function<void()> &handler)
{
    try {
        handler();
        return true;
    } catch (const std::exception &e) {
        reportError(QString::fromUtf8(e.what()));
    } catch (...) {
        reportError(QStringLiteral("Erro desconhecido."));
    }
    return false;
}
} // namespace kalvo
