#pragma once
// The event pump as work without a toolkit of its own (the archive) sees it: a program with an
// application object dispatches its pending events here, any other program does nothing.
namespace kalvo {
// Dispatches the events that are pending now (no-op without an application object, and on any
// thread but the application's).
void processPendingEvents();

// What processPendingEvents runs; the toolkit's event layer installs its own when it is linked in.
using EventPump = void (*)();
void installEventPump(EventPump pump);
} // namespace kalvo
