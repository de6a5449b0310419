#include "RunPartials.h"

#include "Backup.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kalvo::archive {
namespace {
// Volumes run to 999; one more for the file being restored, and a few spare.
constexpr int SlotCount = 1024;
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<int> folder{-1};
    char name[NAME_MAX + 1] = {};
};
Slot g_slots[SlotCount];
} // namespace

bool RunPartial::set(int folder, const std::string &name)
{
    clear();
    if (name.size() > NAME_MAX || folder < 0)
        return false;
    for (int i = 0; i < SlotCount; ++i) {
        bool expected = false;
        if (!g_slots[i].used.compare_exchange_strong(expected, true))
            continue;
        const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            g_slots[i].used = false;
            return false;
        }
        std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
        g_slots[i].folder.store(copy); // the name is complete before a handler can see the slot
        slot_ = i;
        return true;
    }
    return false;
}

void RunPartial::clear()
{
    if (slot_ < 0)
        return;
    const int fd = g_slots[slot_].folder.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    g_slots[slot_].used = false;
    slot_ = -1;
}

void holdPartial(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

int removeLeftoverPartials(int folder, const struct stat *keep)
{
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0)
        return 0;
    DIR *d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return 0;
    }
    std::vector<std::string> names;
    const size_t prefixLength = std::strlen(kPartialPrefix);
    while (const dirent *e = ::readdir(d))
        if (std::strncmp(e->d_name, kPartialPrefix, prefixLength) == 0)
            names.push_back(e->d_name);
    ::closedir(d);
    int removed = 0;
    for (const std::string &name : names) {
        struct stat st {};
        // A folder of that name is nobody's leftover of ours: left alone.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (keep && st.st_dev == keep->st_dev && st.st_ino == keep->st_ino)
            continue;
        if (S_ISREG(st.st_mode)) {
            // A run that is still writing it holds its lock.
            const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                continue;
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            if (!free)
                continue;
        }
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}
} // namespace kalvo::archive

void RemoveRunPartials() noexcept
{
    using namespace kalvo::archive;
    for (Slot &s : g_slots) {
        const int fd = s.folder.load();
        if (fd >= 0)
            ::unlinkat(fd, s.name, 0);
    }
}

int RemovePartialRestores(const std::string &Folder)
{
    const int dir = ::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    const int removed = kalvo::archive::removeLeftoverPartials(dir);
    ::close(dir);
    return removed;
}
