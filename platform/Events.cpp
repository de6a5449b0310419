#include "Events.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace kalvo {

void processPendingEvents()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace detail {
bool waitLoop(int ms, bool (*test)(void *), void *ctx)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (test && test(ctx))
            return true;
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return test ? test(ctx) : true;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, int(std::min<qint64>(left, 50)));
        else
            QThread::msleep(std::min<qint64>(left, 50));
    }
}
} // namespace detail

void waitDispatching(int ms) { detail::waitLoop(ms, nullptr, nullptr); }

void sleepMs(int ms)
{
    if (ms > 0)
        QThread::msleep(ms);
}

} // namespace kalvo
