/*
 * Turns a failed handler or a plain message into something the user sees and a line in the log.
 * Each message is logged raw first, then passed through the optional filter, and the result goes
 * to the installed reporter, else to the modal box if the program has one, else to Qt's warning
 * output. The reporter and the filter are process-wide state, replaced through their setters.
 */
#include "ErrorBox.h"

#include <QtGlobal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace kalvo {
// The modal box lives with the widgets (ErrorBoxWindow.cpp): a program built without them, such as
// kvt, has none, and its messages go to standard error.
[[gnu::weak]] void showErrorBox(const QString &message);

namespace {
constexpr int kErrorBoxLineLimit = 20;

ErrorReporter &currentReporter()
{
    // A function-local static is built on first use, so a reporter can be set during static
    // initialisation of another unit.
    static ErrorReporter reporter;
    return reporter;
}

QString hex(uint code, int digits) { return QString::number(code, 16).rightJustified(digits, QLatin1Char('0')); }

// Besides ASCII controls this takes the C1 range and the Unicode line and paragraph separators,
// which could also break a line.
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

void appendToLog(const QString &message)
{
    // Failures here are silent: an unset variable or a file that won't open must not hinder
    // showing the message.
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

} // namespace

QString errorBoxText(const QString &message)
{
    QString out;
    int lines = 1;
    bool cut = false;
    for (const QChar ch : message) {
        // Checked before each character, so a text of exactly the limit stays whole, while an
        // escape added just under it may run a few characters over.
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
        // Doubling the backslash keeps a literal backslash followed by n distinct from an escaped
        // line break.
        if (c == '\\')
            out += QStringLiteral("\\\\");
        else if (isControl(c))
            out += escaped(c);
        else
            out += ch;
    }
    return out;
}

namespace {
ShownTextFilter &currentFilter()
{
    static ShownTextFilter filter;
    return filter;
}
} // namespace

void setShownTextFilter(ShownTextFilter filter) { currentFilter() = std::move(filter); }

void logMessage(const QString &message) { appendToLog(message); }

void reportError(const QString &raw)
{
    appendToLog(raw);
    const QString message = currentFilter() ? currentFilter()(raw) : raw;
    // When the filter changed the text, the shown message no longer tells the original, so that
    // goes to standard error too.
    if (message != raw)
        std::fprintf(stderr, "%s\n", errorLogLine(raw).toUtf8().constData());
    // A weak function that no linked unit defines has a null address, which is what the second
    // test checks.
    if (currentReporter())
        currentReporter()(message);
    else if (showErrorBox)
        showErrorBox(message);
    else
        qWarning("%s", qPrintable(message));
}

ErrorReporter setErrorReporter(ErrorReporter reporter)
{
    // The old reporter is handed back so a caller can restore it; an empty one brings back the box
    // or the warning.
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
        // Something thrown that is not a std::exception carries no text to read, hence the fixed
        // message.
        reportError(QStringLiteral("Erro desconhecido."));
    }
    return false;
}
} // namespace kalvo
