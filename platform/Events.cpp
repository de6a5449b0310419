#include "Events.h"

#include "Signals.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

namespace kalvo {

namespace {
void dispatchPending()
{
    // Work on another thread (a delivery restored while it arrives) has no events of its own.
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}
// Every program that links the toolkit's waits pumps the toolkit's events in the archive's loops.
[[maybe_unused]] const bool g_pumpInstalled = (installEventPump(dispatchPending), true);
} // namespace

namespace {
int g_depth = 0;
int g_deepest = 0;
struct DepthScope {
    DepthScope() { g_deepest = std::max(g_deepest, ++g_depth); }
    ~DepthScope() { --g_depth; }
};
} // namespace

int waitDepth() { return g_depth; }
int deepestWait(bool reset)
{
    const int deepest = g_deepest;
    if (reset)
        g_deepest = g_depth;
    return deepest;
}

namespace detail {
bool waitLoop(int ms, bool (*test)(void *), void *ctx)
{
    const DepthScope depth;
    QElapsedTimer clock;
    clock.start();
    // Wakes the blocking dispatch now and then, so the clock and the condition are looked at
    // even when no event comes; between events the thread sleeps.
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(std::min(ms > 0 ? ms : 1, 20));
    for (;;) {
        if (test && test(ctx))
            return true;
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return test ? test(ctx) : true;
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        else
            QThread::msleep(std::min<qint64>(left, 20));
    }
}
} // namespace detail

void waitDispatching(int ms) { detail::waitLoop(ms, nullptr, nullptr); }

namespace {
constexpr QEventLoop::ProcessEventsFlags kNonInput =
    QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers;
}

void chooseEventDispatcher() { qputenv("QT_NO_GLIB", "1"); }

void dispatchNonInput()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(kNonInput);
}

void waitNonInput(int ms)
{
    // Short sleeps between dispatches: a repaint or a ping waits at most a slice, and input that is held
    // back cannot make the loop spin.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        dispatchNonInput();
        const qint64 left = ms - clock.elapsed();
        // Told to stop: the step that waits learns it at once and ends the orderly way.
        if (left <= 0 || terminationPending())
            return;
        QThread::msleep(std::min<qint64>(left, 10));
    }
}

void sleepMs(int ms)
{
    if (ms > 0)
        QThread::msleep(ms);
}

} // namespace kalvo
