/*
 * Makes a stop signal delete the run's temporary files and then end the process by that same
 * signal, for as long as a guard lives.
 */
#include "Interrupt.h"

#include "Backup.h"

#include <pthread.h>
#include <unistd.h>

namespace kvt {
namespace {
constexpr int Signals[3] = {SIGINT, SIGTERM, SIGHUP};

void onInterrupt(int sig)
{
    RemoveRunPartials();
    InterruptGuard::dieBy(sig);
}
} // namespace

InterruptGuard::InterruptGuard()
{
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // Blocks the other two as well while the handler runs, so none interrupts the removal.
    for (int s : Signals)
        sigaddset(&sa.sa_mask, s);
    for (int i = 0; i < 3; ++i)
        ::sigaction(Signals[i], &sa, &old_[i]);
}

InterruptGuard::~InterruptGuard()
{
    for (int i = 0; i < 3; ++i)
        ::sigaction(Signals[i], &old_[i], nullptr);
}

void InterruptGuard::dieBy(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    // Inside its own handler the signal is blocked; raise() would leave it pending until
    // unblocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

} // namespace kvt
