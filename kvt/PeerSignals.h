#pragma once
// Ctrl-C, SIGTERM and SIGHUP for kvt send and kvt receive: the handler resets every connection of
// the process (the peer learns at once that nothing more will come and keeps nothing), removes the
// files registered here and what the running restore holds under temporary names, says so on
// standard error and ends the process by that signal. It never returns into the link, so a
// delivery can never be completed after the user cancelled it.
#include <string>

namespace peersignals {
// Installs the handler; safe to call again.
void install();
// A file (or, with `folder`, a folder of this run's own, emptied first) the handler removes; at most
// a few, set before they can exist. Paths longer than PATH_MAX are not taken.
void removeOnSignal(const std::string &path, bool folder = false);
// Whether a delivery is under way, for what the handler says.
void setDelivering(bool delivering);
// Forgets every registered name (they were removed or handed on).
void forget();
// Resets every connection of the process (an abortive close on its end).
void resetEveryConnection();
// Ends the process with `status` at once, after what the handler removes: for a run that must not
// wait for work still going on in another thread.
[[noreturn]] void endNow(int status);
} // namespace peersignals
