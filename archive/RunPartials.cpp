/*
 * Removes what an unfinished restore leaves behind, by two routes. Temporary files and stage
 * folders of the running process are entered in fixed tables, which RemoveRunPartials walks for a
 * signal handler; those of earlier runs are found by name in a folder, and a regular file or stage
 * goes only when its flock proves free. A table entry is filled first and published last by
 * storing a descriptor, and it is withdrawn by storing -1 before that descriptor is closed. Both
 * routes empty stage folders through emptyFolder, as the stage's own destructor does.
 */
#include "RunPartials.h"

#include "Backup.h"
#include "Errors.h"
#include "Messages.h"
#include "StageTree.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace kalvo::archive {
namespace {
// Volumes run to 999; one more for the file being restored, and a few spare.
constexpr int SlotCount = 1024;
// `used` claims the slot for one writer; a `folder` of 0 or more publishes it.
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<int> folder{-1};
    char name[NAME_MAX + 1] = {};
};
Slot g_slots[SlotCount];

// Stage folders of this run, for a signal handler to empty and remove.
constexpr int StageSlotCount = 8;
// Here `parent` publishes the entry. Both descriptors are borrowed from the TRestoreStage, not
// duplicated, so the slot has to be withdrawn before they are closed.
struct StageSlot {
    std::atomic<bool> used{false};
    std::atomic<int> parent{-1};
    int folder = -1;
    char name[NAME_MAX + 1] = {};
};
StageSlot g_stages[StageSlotCount];

// A sweep picks names by kPartialPrefix before it tests this one, so a stage is found only if this
// prefix begins with that one.
constexpr const char *StagePrefix = ".kvt-partial-stage-";

// The folder's tree removed, without allocating: a signal handler may call it. Folders are
// entered by descriptor without following links and left by "..": a stage is nobody else's.
// Anything that will not go is left, and the folders above it.
void emptyFolder(int top) noexcept
{
    // The record getdents64 fills in: the name starts at byte 19 (8 + 8 + 2 + 1), and `reclen`
    // leads to the next record.
    struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buffer[4096];
    // A duplicate, since the walk closes `current` as it moves while `top` stays the caller's. The
    // two share one read position, hence the seek to the start in each round.
    int current = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
    int depth = 0;
    // Each round reads one buffer of the current folder and removes what it can. For a top holding
    // a, which holds an empty b: round 1 enters a, round 2 removes b, round 3 finds a empty and
    // goes up, round 4 removes a, round 5 finds the top empty and ends.
    for (int round = 0; current >= 0 && round < 1000000; ++round) {
        ::lseek(current, 0, SEEK_SET);
        const long n = ::syscall(SYS_getdents64, current, buffer, sizeof buffer);
        if (n < 0)
            break;
        bool removed = false, any = false;
        int below = -1;
        for (long at = 0; at < n;) {
            const auto *e = reinterpret_cast<const Entry *>(buffer + at);
            const char *name = buffer + at + offsetof(Entry, name);
            at += e->reclen;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            any = true;
            // Linux answers EISDIR for a folder, which is then tried as an empty one; ENOTEMPTY
            // after that means it has to be entered.
            if (::unlinkat(current, name, 0) == 0 || (errno == EISDIR && ::unlinkat(current, name, AT_REMOVEDIR) == 0)) {
                removed = true;
            } else if ((errno == ENOTEMPTY || errno == EEXIST) && below < 0 && depth < 4096) {
                // One folder is entered at a time; others are met again when the walk returns and
                // reads this level from the start.
                below = ::openat(current, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        if (below >= 0) {
            ::close(current);
            current = below;
            ++depth;
        } else if (any && !removed) {
            break; // something here will not go
        } else if (!any) {
            if (depth == 0)
                break;
            // The emptied folder is still there: the next round, one level up, removes it. `depth`
            // keeps the walk from climbing above `top`.
            const int up = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(current);
            current = up;
            --depth;
        }
    }
    if (current >= 0)
        ::close(current);
}

// Besides the root's name, `u` followed by digits only: "u12" passes, "u" and "u1a" do not.
bool stageFolderName(const char *name)
{
    if (std::strcmp(name, StageTree::Root) == 0)
        return true;
    if (name[0] != 'u' || !name[1])
        return false;
    for (const char *c = name + 1; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// A killed run's stage folder: nobody holds its lock and it holds plain files and the stage's own
// folders only (its tree, and folders a failed placement gave back).
bool removeLeftoverStage(int parent, const char *name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ours = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ours) {
        // closedir closes this duplicate, while `fd` keeps the lock until the folder has been
        // emptied.
        const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR *d = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!d) {
            if (listing >= 0)
                ::close(listing);
            ours = false;
        } else {
            while (const dirent *e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                struct stat st {};
                // One foreign entry, such as a symbolic link, or one that cannot be examined
                // spares the whole stage.
                if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !(S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && stageFolderName(e->d_name))))
                    ours = false;
            }
            ::closedir(d);
        }
    }
    if (ours)
        emptyFolder(fd);
    ::close(fd);
    // Fails when emptyFolder left something, so such a stage is not counted as removed.
    return ours && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}
} // namespace

// Makes the file known to RemoveRunPartials in place of what this object named before. False means
// no slot is held, so a handler will not remove the file.
bool RunPartial::set(int folder, const std::string &name)
{
    clear();
    if (name.size() > NAME_MAX || folder < 0)
        return false;
    for (int i = 0; i < SlotCount; ++i) {
        bool expected = false;
        if (!g_slots[i].used.compare_exchange_strong(expected, true))
            continue;
        // The slot's own descriptor, so the handler's unlinkat does not depend on how long the
        // caller keeps `folder` open.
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
    // Withdrawn before the close, or a handler could use a number that by then stands for another
    // folder. `used` goes last, so nobody refills the slot meanwhile.
    const int fd = g_slots[slot_].folder.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    g_slots[slot_].used = false;
    slot_ = -1;
}

// flock belongs to the open file description: a lock taken through one duplicate lasts until the
// last of them is closed.
void holdPartial(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

// Names are collected before anything is removed, so the listing does not change while it is read.
// `keep`, when not null, is a file to spare, known by device and inode whatever its name. 0 is
// also the answer when the folder cannot be listed.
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
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Of folders, only a stage's own is a leftover of ours.
        if (S_ISDIR(st.st_mode)) {
            if (name.rfind(StagePrefix, 0) == 0 && removeLeftoverStage(folder, name.c_str()))
                ++removed;
            continue;
        }
        if (keep && st.st_dev == keep->st_dev && st.st_ino == keep->st_ino)
            continue;
        if (S_ISREG(st.st_mode)) {
            // A run that is still writing it holds its lock.
            const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            // Without a descriptor the lock cannot be tested, so the file stays.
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

// Uses only atomics and system calls, with no allocation. A slot being filled or withdrawn shows
// -1 and is passed over.
void RemoveRunPartials() noexcept
{
    using namespace kalvo::archive;
    for (Slot &s : g_slots) {
        const int fd = s.folder.load();
        if (fd >= 0)
            ::unlinkat(fd, s.name, 0);
    }
    for (StageSlot &s : g_stages) {
        const int parent = s.parent.load();
        if (parent < 0)
            continue;
        emptyFolder(s.folder);
        ::unlinkat(parent, s.name, AT_REMOVEDIR);
    }
}

// Makes the folder, opens it, locks it and enters it in the table, in that order. If it cannot be
// opened, it is removed again before the throw.
TRestoreStage::TRestoreStage(const std::string &Folder)
{
    using namespace kalvo::archive;
    std::string folder = Folder.empty() ? std::string("./") : Folder;
    if (folder.back() != '/')
        folder += '/';
    std::string path = folder + StagePrefix + "XXXXXX";
    if (!::mkdtemp(path.data()))
        throw KalvoError(cannotWriteText(Folder, systemReason(errno)));
    path_ = path;
    // For Folder "/a", `path` is "/a/.kvt-partial-stage-" and six characters, and `name` is what
    // follows "/a/".
    const std::string name = path.substr(folder.size());
    parent_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder_ = parent_ < 0 ? -1 : ::openat(parent_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_ < 0) {
        // Saved before rmdir and close can change errno.
        const int err = errno;
        ::rmdir(path.c_str());
        if (parent_ >= 0)
            ::close(parent_);
        throw KalvoError(cannotWriteText(Folder, systemReason(err)));
    }
    // Held while the stage lives: a sweep of leftovers tells it from a killed run's by this.
    ::flock(folder_, LOCK_EX | LOCK_NB);
    // When all eight slots are taken the constructor still succeeds, but a handler does not know
    // this stage.
    for (int i = 0; i < StageSlotCount && name.size() <= NAME_MAX; ++i) {
        bool expected = false;
        if (!g_stages[i].used.compare_exchange_strong(expected, true))
            continue;
        g_stages[i].folder = folder_;
        std::memcpy(g_stages[i].name, name.c_str(), name.size() + 1);
        g_stages[i].parent.store(parent_); // the slot is complete before a handler can see it
        slot_ = i;
        break;
    }
}

TRestoreStage::~TRestoreStage()
{
    using namespace kalvo::archive;
    if (slot_ >= 0) {
        // Withdrawn first, so that a handler coming later does not pick up descriptors about to be
        // closed.
        g_stages[slot_].parent.store(-1);
        g_stages[slot_].used = false;
    }
    forgetStagedSizes(path_);
    emptyFolder(folder_);
    const std::string name = path_.substr(path_.rfind('/') + 1);
    ::unlinkat(parent_, name.c_str(), AT_REMOVEDIR);
    ::close(folder_);
    ::close(parent_);
}

// An empty `Folder` means the current one. A folder that cannot be opened gives 0, the same as
// nothing to remove.
int RemovePartialRestores(const std::string &Folder)
{
    const int dir = ::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    const int removed = kalvo::archive::removeLeftoverPartials(dir);
    ::close(dir);
    return removed;
}
