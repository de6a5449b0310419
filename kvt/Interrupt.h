#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP during kvt pack and kvt restore. While a guard lives, a
// signal removes what the archive component holds under temporary names (the volumes not yet
// renamed, the file being restored) and ends the process by that same signal at once, so that
// neither a wait on a slow pipe or disk nor the rest of the work keeps the leftovers alive.
#include <csignal>

namespace kvt {

class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard(); // the earlier handlers come back
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

    // Ends the process by `sig` with its default action (the shell sees the real cause).
    [[noreturn]] static void dieBy(int sig);

private:
    struct sigaction old_[3];
};

} // namespace kvt
