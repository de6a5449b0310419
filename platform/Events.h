#pragma once
// The event pump and the waits that keep dispatching events while they wait.
#include "Pump.h"

#include <QPointer>

class QCloseEvent;
class QWidget;

namespace kalvo {
// Keeps dispatching events until `ms` milliseconds have passed on a monotonic clock,
// sleeping in the event loop between events.
void waitDispatching(int ms);
// Like waitDispatching, but ends early once `done` answers true; returns what `done` said last.
template <typename Pred> bool waitDispatchingUntil(int ms, Pred done);
// Sleeps without dispatching (only the receive passes do this).
void sleepMs(int ms);

// How deep the dispatching waits are nested now, and the deepest since the last reset; a peer's
// messages must never be able to drive this up without bound.
int waitDepth();
int deepestWait(bool reset = false);

// Makes Qt use its own Unix event dispatcher instead of the GLib one, which ignores the exclusion of
// socket notifiers that dispatchNonInput relies on. Called before the application object is built.
void chooseEventDispatcher();

// For a step that must not be interrupted by the user or by the network (the archive receive): dispatches
// the pending events that are neither user input nor socket notifications, so windows repaint, timers run
// and the window manager's pings are answered. Those held back are handled by the next ordinary dispatch.
void dispatchNonInput();
// The same for `ms` milliseconds, sleeping in the event loop between events: the pause between receive passes.
// A termination signal ends it early (terminationPending() then says so).
void waitNonInput(int ms);

// Holds back a window's close request while a step that must finish runs (the window manager's close
// request is user input and already waits; this covers close() called from a timer or a socket handler).
// In the window's closeEvent:
// `if (gate.holdBack(this, event)) return;`; the step runs inside `CloseGate::Hold hold(gate);`, and when
// the last hold ends a close that waited is carried out from the event loop.
class CloseGate {
public:
    class Hold {
    public:
        explicit Hold(CloseGate &gate) : m_gate(gate) { m_gate.hold(); }
        ~Hold() { m_gate.release(); }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
    private:
        CloseGate &m_gate;
    };
    void hold() { ++m_holds; }
    void release();
    bool held() const { return m_holds > 0; }
    // Ignores and remembers the close event while held; returns whether it did.
    bool holdBack(QWidget *window, QCloseEvent *event);
    bool closeWaiting() const { return !m_window.isNull(); }

private:
    int m_holds = 0;
    QPointer<QWidget> m_window;
};

namespace detail {
bool waitLoop(int ms, bool (*test)(void *), void *ctx);
}

template <typename Pred> bool waitDispatchingUntil(int ms, Pred done)
{
    return detail::waitLoop(ms, [](void *c) { return (*static_cast<Pred *>(c))(); }, &done);
}
} // namespace kalvo
