#pragma once
// Internal to the disk writer: where an entry goes below the destination, the folders on the way
// (opened without following links), and the targets this run has written.
#include "FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kalvo::archive {

// Where an entry goes. A target below DestFolder is written through descriptors walked from
// DestFolder without following links, so nothing in the archive can land outside it.
struct Target {
    bool acceptable = true;
    std::string refusal; // why a name that is not acceptable has no place, when worth saying
    bool confined = false;
    std::string path;
    std::vector<std::string> parts; // below DestFolder, the file name last
};

constexpr const char *LeadsOutReason = "nome com \"..\" levaria para fora da pasta";

// How the stored names are placed below DestFolder. Staged: every entry's data goes, under its
// number in the archive, into a stage folder, to be moved into its place by a later restore.
enum class Placing { StoredPath, FileName, FullPath, Relative, Staged };

Target planTarget(const std::string &stored, const std::string &dest, Placing placing,
                  const std::vector<std::string> &common);

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The folders of the last target below the destination, opened from the destination down
// without following links and kept open: the next file in the same folders opens nothing, one
// in a sibling folder opens only what differs. A folder's descriptor is shared: a file still
// being written there keeps it open after the cache has moved on.
class FolderCache {
public:
    // dest/parts[0..n-2] (parts ends with the file name), creating missing folders when asked;
    // -1 (errno set) when a folder is missing or is no folder. The descriptor stays the cache's.
    int open(const std::string &dest, const std::vector<std::string> &parts, bool create)
    {
        failedAt_ = 0;
        if (dest != dest_)
            clear();
        dest_ = dest;
        if (!root_) {
            if (create && !forceDirectories(dest))
                return -1;
            const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return -1;
            root_ = std::make_shared<Fd>(fd);
            rootDevice_ = deviceOf(fd);
        }
        const size_t depth = parts.empty() ? 0 : parts.size() - 1;
        size_t same = 0;
        while (same < names_.size() && same < depth && names_[same] == parts[same])
            ++same;
        truncate(same);
        while (fds_.size() < depth) {
            const int parent = fds_.empty() ? root_->get() : fds_.back()->get();
            const bool parentMade = !made_.empty() && made_.back();
            const char *name = parts[fds_.size()].c_str();
            failedAt_ = fds_.size() + 1;
            // A folder this run made holds only what it put there since: its subfolders are
            // made at once rather than looked for first.
            int fd = create && parentMade ? -1 : ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (create && parentMade)
                errno = ENOENT;
            bool made = false;
            if (fd < 0 && create && errno == ENOENT) {
                made = ::mkdirat(parent, name, 0777) == 0;
                if (!made && errno != EEXIST)
                    return -1;
                fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                // A link where a folder should be is never followed: say it is one.
                struct stat st {};
                if (errno == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    errno = ELOOP;
                return -1;
            }
            // A folder just made lies on its parent's file system (nothing is mounted on it yet).
            const dev_t device = made ? (devices_.empty() ? rootDevice_ : devices_.back()) : deviceOf(fd);
            fds_.push_back(std::make_shared<Fd>(fd));
            names_.push_back(parts[fds_.size() - 1]);
            devices_.push_back(device);
            made_.push_back(made);
        }
        failedAt_ = 0;
        return current()->get();
    }
    // The folder open() answered last, shared.
    std::shared_ptr<Fd> current() const { return fds_.empty() ? root_ : fds_.back(); }
    // After a failed open(): how many parts deep the folder that failed is (0: dest itself).
    size_t failedAt() const { return failedAt_; }
    // The file system of the folder open() answered last; 0 when unknown.
    dev_t device() const { return devices_.empty() ? rootDevice_ : devices_.back(); }
    // True when the folder open() answered last was made by this cache: nothing of an earlier run
    // can be in it.
    bool madeHere() const { return !made_.empty() && made_.back(); }
    void clear()
    {
        truncate(0);
        root_.reset();
    }

private:
    void truncate(size_t n)
    {
        fds_.resize(std::min(n, fds_.size()));
        names_.resize(fds_.size());
        devices_.resize(fds_.size());
        made_.resize(fds_.size());
    }
    static dev_t deviceOf(int fd)
    {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_dev : 0;
    }
    std::string dest_;
    size_t failedAt_ = 0;
    std::shared_ptr<Fd> root_;
    dev_t rootDevice_ = 0;
    std::vector<std::shared_ptr<Fd>> fds_;
    std::vector<std::string> names_;
    std::vector<dev_t> devices_;
    std::vector<bool> made_;
};

std::string folderOf(const std::string &path);


// The targets written in this run, each with the stored name that went there: a second entry
// landing on one of them would silently replace it. Kept small for archives of millions of
// files: a path is its folder part, kept once for a run of entries in one folder, and its last
// part, kept once when the target's and the stored name's are the same; a table of 32-bit hashes
// finds the entries, and a hash met again is compared with the whole target.
class LandedTargets {
public:
    // Takes `target` for `stored`: true. False when an earlier entry took it; its stored name is
    // then in `earlier`.
    bool add(const std::string &target, const std::string &stored, std::string &earlier)
    {
        if ((entries_.size() + 1) * 10 > slots_.size() * 7)
            grow();
        const uint32_t h = hash(target);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            if (slots_[i].entry == 0) {
                if (entries_.size() >= UINT32_MAX - 1)
                    throw std::bad_alloc(); // an entry index no longer fits its slot
                entries_.push_back(append(target, stored));
                slots_[i] = {h, uint32_t(entries_.size())};
                return true;
            }
            if (slots_[i].hash == h && matches(entries_[slots_[i].entry - 1].target, target)) {
                earlier = text(entries_[slots_[i].entry - 1].name);
                return false;
            }
        }
    }

    // True when an earlier entry took `target`; its stored name is then in `earlier`.
    bool find(const std::string &target, std::string &earlier) const
    {
        if (slots_.empty())
            return false;
        const uint32_t h = hash(target);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask; slots_[i].entry != 0; i = (i + 1) & mask)
            if (slots_[i].hash == h && matches(entries_[slots_[i].entry - 1].target, target)) {
                earlier = text(entries_[slots_[i].entry - 1].name);
                return true;
            }
        return false;
    }

private:
    struct Piece {
        uint32_t folder;
        uint32_t leaf; // where the last part's length and bytes begin, over all blocks
    };
    struct Entry {
        Piece target, name;
    };
    struct Slot {
        uint32_t hash = 0;
        uint32_t entry = 0; // 1 + its index; 0: free
    };
    static constexpr size_t BlockSize = 1 << 20;

    static uint32_t hash(const std::string &s)
    {
        const uint64_t h = std::hash<std::string_view>{}(s);
        return uint32_t(h ^ h >> 32);
    }
    static size_t folderLength(const std::string &path)
    {
        const size_t cut = path.find_last_of("/\\");
        return cut == std::string::npos ? 0 : cut + 1;
    }
    void grow()
    {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
        const size_t mask = slots_.size() - 1;
        for (const Slot &slot : old) {
            if (slot.entry == 0)
                continue;
            size_t i = slot.hash & mask;
            while (slots_[i].entry != 0)
                i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }
    uint32_t folder(const std::string &path, size_t length)
    {
        for (const uint32_t last : {lastTarget_, lastName_})
            if (last < folders_.size() && folders_[last].size() == length && path.compare(0, length, folders_[last]) == 0)
                return last;
        if (folders_.size() >= UINT32_MAX)
            throw std::bad_alloc();
        folders_.emplace_back(path, 0, length);
        return uint32_t(folders_.size() - 1);
    }
    uint32_t leaf(const char *p, size_t n)
    {
        if (blocks_.empty() || blocks_.back().size() + 2 + n > BlockSize) {
            if (blocks_.size() >= (uint64_t(1) << 32) / BlockSize)
                throw std::bad_alloc();
            blocks_.emplace_back();
            blocks_.back().reserve(BlockSize);
        }
        std::string &block = blocks_.back();
        const uint32_t at = uint32_t((blocks_.size() - 1) * BlockSize + block.size());
        block.push_back(char(n & 0xFF));
        block.push_back(char(n >> 8));
        block.append(p, n);
        return at;
    }
    std::string_view leafText(uint32_t at) const
    {
        const std::string &block = blocks_[at / BlockSize];
        const size_t i = at % BlockSize;
        const size_t n = size_t(static_cast<unsigned char>(block[i])) | size_t(static_cast<unsigned char>(block[i + 1])) << 8;
        return std::string_view(block).substr(i + 2, n);
    }
    // A last part too long for its two-byte length stays with the folder part.
    Piece piece(const std::string &path, uint32_t &last)
    {
        size_t cut = folderLength(path);
        if (path.size() - cut > 0xFFFF)
            cut = path.size();
        last = folder(path, cut);
        return {last, leaf(path.data() + cut, path.size() - cut)};
    }
    Entry append(const std::string &target, const std::string &stored)
    {
        Entry e;
        e.target = piece(target, lastTarget_);
        const size_t cut = folderLength(stored);
        if (stored.size() - cut <= 0xFFFF && leafText(e.target.leaf) == std::string_view(stored).substr(cut)) {
            lastName_ = folder(stored, cut);
            e.name = {lastName_, e.target.leaf};
        } else {
            e.name = piece(stored, lastName_);
        }
        return e;
    }
    bool matches(const Piece &p, const std::string &path) const
    {
        const std::string &f = folders_[p.folder];
        return path.size() >= f.size() && path.compare(0, f.size(), f) == 0 && std::string_view(path).substr(f.size()) == leafText(p.leaf);
    }
    std::string text(const Piece &p) const { return folders_[p.folder] + std::string(leafText(p.leaf)); }

    std::deque<Entry> entries_;
    std::vector<Slot> slots_;
    std::vector<std::string> folders_;
    std::vector<std::string> blocks_;
    uint32_t lastTarget_ = UINT32_MAX, lastName_ = UINT32_MAX;
};
} // namespace kalvo::archive
