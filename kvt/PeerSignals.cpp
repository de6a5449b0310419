#include "PeerSignals.h"

#include "Backup.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// The record getdents64 fills; glibc declares no such type.
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

namespace peersignals {
namespace {
constexpr int kSlots = 4;
struct Slot {
    char path[PATH_MAX];
    volatile sig_atomic_t used;
    bool folder;
};
Slot g_slots[kSlots];
int g_maxFd = 1024;
volatile sig_atomic_t g_delivering = 0;

void writeText(const char *text)
{
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

// Empties a folder of this run's own (files only) with system calls a signal handler may make: what a
// pack had only just created, before it was recorded anywhere, goes too.
void emptyFolder(const char *path)
{
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const linux_dirent64 *>(buffer + at);
            const char *name = entry->d_name;
            if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
                ::unlinkat(dir, name, 0);
            at += entry->d_reclen;
        }
    }
    ::close(dir);
}

void removeEverything()
{
    resetEveryConnection();
    // The file a restore is writing under its temporary name, or an archive being packed.
    RemoveRunPartials();
    // Files first, folders after: a registered folder holds registered files.
    for (bool folders : {false, true})
        for (Slot &s : g_slots)
            if (s.used && s.folder == folders) {
                if (folders) {
                    emptyFolder(s.path);
                    ::rmdir(s.path);
                } else {
                    ::unlink(s.path);
                }
            }
}

extern "C" void onSignal(int sig)
{
    removeEverything();
    writeText(g_delivering ? "\nkvt: interrompido; a entrega em curso foi cancelada e nada dela foi mantido\n"
                           : "\nkvt: interrompido\n");
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}
} // namespace

void resetEveryConnection()
{
    // An abortive close: whatever the kernel still holds for the peer is dropped and the peer gets a
    // reset instead of an orderly end. Descriptors that are no TCP sockets refuse the option.
    const linger abort{1, 0};
    for (int fd = 0; fd < g_maxFd; ++fd)
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void endNow(int status)
{
    std::fflush(stderr);
    // What the work still running says of the files taken from under it is no news to the user.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0)
        ::dup2(quiet, STDERR_FILENO);
    removeEverything();
    ::_exit(status);
}

void install()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        g_maxFd = int(limit.rlim_cur < 65536 ? limit.rlim_cur : 65536);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(s, &action, nullptr);
    // A peer that goes away while we write is an error of the write, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
}

void removeOnSignal(const std::string &path, bool folder)
{
    if (path.size() >= PATH_MAX)
        return;
    for (Slot &s : g_slots) {
        if (s.used)
            continue;
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.folder = folder;
        s.used = 1;
        return;
    }
}

void setDelivering(bool delivering) { g_delivering = delivering ? 1 : 0; }

void forget()
{
    for (Slot &s : g_slots)
        s.used = 0;
}
} // namespace peersignals
