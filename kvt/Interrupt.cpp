#include "Interrupt.h"

#include "Backup.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace kvt {
namespace {
constexpr int Signals[3] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t MaxPath = 4096 + 16;

// Filled before `g_registered` is set and never changed while it is: the handler only reads them.
volatile sig_atomic_t g_registered = 0;
volatile sig_atomic_t g_volumes = 1;
char g_first[MaxPath];
char g_stem[MaxPath];

void removeRegistered()
{
    if (!g_registered)
        return;
    ::unlink(g_first);
    const size_t n = std::strlen(g_stem);
    char name[MaxPath + 8];
    std::memcpy(name, g_stem, n);
    for (int v = 2; v <= g_volumes && v <= 999; ++v) {
        name[n] = '.';
        name[n + 1] = char('0' + v / 100);
        name[n + 2] = char('0' + v / 10 % 10);
        name[n + 3] = char('0' + v % 10);
        name[n + 4] = '\0';
        ::unlink(name);
    }
}

void onInterrupt(int sig)
{
    removeRegistered();
    RemoveRunPartials();
    InterruptGuard::dieBy(sig);
}
} // namespace

InterruptGuard::InterruptGuard()
{
    g_registered = 0;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    for (int s : Signals)
        sigaddset(&sa.sa_mask, s);
    sa.sa_flags = 0;
    for (int i = 0; i < 3; ++i)
        ::sigaction(Signals[i], &sa, &old_[i]);
}

InterruptGuard::~InterruptGuard()
{
    g_registered = 0;
    for (int i = 0; i < 3; ++i)
        ::sigaction(Signals[i], &old_[i], nullptr);
}

void InterruptGuard::registerVolumes(const std::string &first, const std::string &stem)
{
    g_registered = 0;
    if (first.size() >= MaxPath || stem.size() >= MaxPath)
        return;
    std::memcpy(g_first, first.c_str(), first.size() + 1);
    std::memcpy(g_stem, stem.c_str(), stem.size() + 1);
    g_volumes = 1;
    g_registered = 1;
}

void InterruptGuard::setVolumeCount(int volumes) { g_volumes = volumes; }

void InterruptGuard::unregister() { g_registered = 0; }

void InterruptGuard::dieBy(int sig)
{
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

InterruptGuard::Hold::Hold()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : Signals)
        sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

InterruptGuard::Hold::~Hold() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

} // namespace kvt
