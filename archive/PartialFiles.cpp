#include "PartialFiles.h"

#include "Backup.h"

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

// A new file of a temporary name in `folder` (never through a link: made with O_EXCL); its
// descriptor, or -1 with errno set.
int createTemporary(int folder, std::string &name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporaryName();
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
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
