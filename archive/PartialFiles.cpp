#include "PartialFiles.h"

#include "Backup.h"
#include "RunPartials.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kalvo::archive {

// A random temporary name, kept by no one.
std::string temporaryName()
{
    static std::atomic<unsigned> counter{0};
    static const uint64_t pid = uint64_t(::getpid());
    const uint64_t seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (pid << 32) ^
                          (uint64_t(counter++) * 0x9E3779B97F4A7C15ULL);
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = kPartialPrefix;
    uint64_t v = seed * 0xD1342543DE82EF95ULL + 1;
    for (int i = 0; i < 8; ++i, v /= 36)
        name += digits[v % 36];
    return name;
}

int createTemporary(int folder, std::string &name, int &lock, RunPartial &run)
{
    lock = -1;
    auto hold = [&lock](int fd) {
        lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (lock >= 0)
            holdPartial(lock);
    };
    // Made without a name, locked, then named: there is no moment when the name is there unheld.
    int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        hold(fd);
        for (int attempt = 0; attempt < 100; ++attempt) {
            name = temporaryName();
            run.set(folder, name);
            if (linkUnnamed(fd, folder, name.c_str()) == 0)
                return fd;
            run.clear();
            if (errno != EEXIST)
                break;
        }
        ::close(fd);
        if (lock >= 0)
            ::close(lock);
        lock = -1;
    }
    // A file system without unnamed files: made with O_EXCL (never through a link), held at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporaryName();
        run.set(folder, name);
        fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            hold(fd);
            return fd;
        }
        run.clear();
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Gives the unnamed file its name; -1 with errno set. Linking a descriptor needs either the
// right to look up any file (AT_EMPTY_PATH) or /proc; whichever works is remembered.
int linkUnnamed(int fd, int folder, const char *name)
{
    static std::atomic<int> way{0}; // 0 not known yet, 1 AT_EMPTY_PATH, 2 /proc
    if (way.load() != 2) {
        if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) {
            way = 1;
            return 0;
        }
        if (errno != ENOENT || way.load() == 1)
            return -1;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW) != 0)
        return -1;
    way = 2;
    return 0;
}
} // namespace kalvo::archive
