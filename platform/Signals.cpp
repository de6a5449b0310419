/*
 * Carries a signal into the event loop by writing one byte to a socket pair whose other end a
 * QSocketNotifier watches, since very little may be done inside a signal handler. g_signalled is
 * set by the first signal or by requestTermination and is not cleared again.
 */
#include "Signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

namespace kalvo {
namespace {
int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signalled = 0;
std::function<void()> g_handler;
std::map<int, std::function<void()>> g_watchers;
int g_nextWatcher = 1;
QSocketNotifier *g_notifier = nullptr;

extern "C" void kalvoTerminationSignalCaught(int signal)
{
    // The signal is blocked while its own handler runs, so the raised one takes its default action
    // on return.
    if (g_signalled) {
        std::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    g_signalled = 1;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}

void tellEveryone()
{
    if (g_handler)
        g_handler();
    // A watcher may remove itself (or another) while being told.
    const auto watchers = g_watchers;
    for (const auto &[id, watcher] : watchers)
        if (g_watchers.count(id))
            watcher();
}
} // namespace

void onTerminationSignal(std::function<void()> handler)
{
    if (g_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        return;
    g_handler = std::move(handler);
    if (!g_notifier) {
        g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(g_notifier, &QSocketNotifier::activated, g_notifier, [] {
            char byte;
            // The sockets do not block, so this empties the pair and ends; several bytes lead to
            // one round of calls.
            while (::read(g_pipe[0], &byte, 1) > 0) {
            }
            tellEveryone();
        });
        // The application object owns the notifier; clearing the pointer lets a later call create
        // a new one.
        QObject::connect(g_notifier, &QObject::destroyed, [] { g_notifier = nullptr; });
    }
    struct sigaction action {};
    action.sa_handler = kalvoTerminationSignalCaught;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(s, &action, nullptr);
}

int watchTermination(std::function<void()> watcher)
{
    const int id = g_nextWatcher++;
    g_watchers[id] = std::move(watcher);
    return id;
}

void unwatchTermination(int id) { g_watchers.erase(id); }

bool terminationPending() { return g_signalled != 0; }

void requestTermination()
{
    if (g_signalled)
        return;
    g_signalled = 1;
    // Before onTerminationSignal has made the pair, the round is queued on the application object
    // instead.
    if (g_pipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    } else {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { tellEveryone(); }, Qt::QueuedConnection);
    }
}
} // namespace kalvo
