#include "ErrorBox.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

namespace kalvo {
namespace {
ErrorReporter &currentReporter()
{
    static ErrorReporter reporter;
    return reporter;
}

void showBox(const QString &message)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qWarning("%s", qPrintable(message));
        return;
    }
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message, QMessageBox::Ok);
    box.exec();
}
} // namespace

void reportError(const QString &message)
{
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
