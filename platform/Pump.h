#pragma once
// The event pump as work without a toolkit of its own (the archive) sees it: a program with an
// application object dispatches its pending events here, any other program does nothing.
namespace kalvo {
// Dispatches the events that are pending now (no-op without an application object, and on any
// thread but the application's).
void processPendingEvents();
// The same at most once every couple of milliseconds on each thread, for loops that ask after
// every block or file: each look is a system call, and looking more often shows nobody anything.
void processPendingEventsNowAndThen();

// What processPendingEvents runs; the toolkit's event layer installs its own when it is linked in.
using EventPump = void (*)();
void installEventPump(EventPump pump);
} // namespace kalvo
