#pragma once
// The event pump and the waits that keep dispatching events while they wait.

namespace kalvo {
// Dispatches the events that are pending now (no-op without an application object).
void processPendingEvents();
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

namespace detail {
bool waitLoop(int ms, bool (*test)(void *), void *ctx);
}

template <typename Pred> bool waitDispatchingUntil(int ms, Pred done)
{
    return detail::waitLoop(ms, [](void *c) { return (*static_cast<Pred *>(c))(); }, &done);
}
} // namespace kalvo
