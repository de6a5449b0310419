#pragma once
// Internal to the disk writer: files under temporary names beside their targets, held (locked
// and known to a signal handler) from the moment they exist until they are renamed or removed.
#include "Streams.h"
#include "RunPartials.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <string>
#include <sys/stat.h>

namespace kalvo::archive {

// A random temporary name, kept by no one.
std::string temporaryName();
// A new file of a temporary name in `folder`, never through a link, held from the moment its
// name exists: `lock` (a descriptor the caller closes when the file is renamed or removed) marks
// it live for a cleaner of leftovers, and `run` names it to a signal handler. Its descriptor, or
// -1 with errno set.
int createTemporary(int folder, std::string &name, int &lock, RunPartial &run);
// Gives the unnamed file its name; -1 with errno set.
int linkUnnamed(int fd, int folder, const char *name);

// The file being restored, under a temporary name beside its target until it is complete; then
// renamed over the target. On any other outcome it is removed and the earlier file stays.
class Partial {
public:
    ~Partial() { discard(); }
    bool live() const { return !temp_.empty(); }
    int folder() const { return folder_; }
    const std::string &leaf() const { return leaf_; }

    // Creates the temporary file in `folder` for the target `leaf` (never through a link: the
    // name is new and made with O_EXCL). `found` is what the target's name holds now (lstat),
    // `foundErr` 0 or why that is not known (ENOENT: nothing). The folder is closed with the
    // partial file when `owned`. 0 or the system's reason.
    int create(int folder, bool owned, const std::string &leaf, const struct stat &found, int foundErr)
    {
        discard();
        folder_ = folder;
        ownsFolder_ = owned;
        leaf_ = leaf;
        if (leaf.empty() || leaf == "." || leaf == "..")
            return EISDIR;
        mode_t mode = 0;
        if (foundErr == 0) {
            if (S_ISDIR(found.st_mode))
                return EISDIR;
            if (S_ISREG(found.st_mode))
                mode = found.st_mode & 0777; // the new version keeps the permissions of the old
        } else if (foundErr != ENOENT) {
            return foundErr;
        }
        std::string name;
        // Held until the file is renamed or removed, across volume changes: a cleaner
        // of leftovers tells it from a killed run's by this lock.
        const int fd = createTemporary(folder, name, lock_, run_);
        if (fd < 0)
            return errno;
        temp_ = name;
        if (mode)
            ::fchmod(fd, mode);
        created_ = fd; // written through from its start
        return 0;
    }
    // The temporary file for writing, from its start or at its end; null with the reason.
    std::unique_ptr<TFileStream> open(bool append, const std::string &path, int &err)
    {
        int fd = -1;
        if (!append && created_ >= 0) {
            fd = created_;
            created_ = -1;
            return std::make_unique<TFileStream>(fd, path);
        }
        fd = ::openat(folder_, temp_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || (append && ::lseek(fd, 0, SEEK_END) < 0)) {
            err = errno;
            if (fd >= 0)
                ::close(fd);
            return nullptr;
        }
        return std::make_unique<TFileStream>(fd, path);
    }
    // Puts the complete file in the target's place; 0 or the system's reason.
    int commit()
    {
        if (::renameat(folder_, temp_.c_str(), folder_, leaf_.c_str()) != 0) {
            const int err = errno;
            discard();
            return err;
        }
        temp_.clear();
        release();
        return 0;
    }
    void discard()
    {
        if (!temp_.empty())
            ::unlinkat(folder_, temp_.c_str(), 0);
        temp_.clear();
        release();
    }

private:
    void release()
    {
        run_.clear();
        if (created_ >= 0)
            ::close(created_);
        created_ = -1;
        if (lock_ >= 0)
            ::close(lock_);
        lock_ = -1;
        if (ownsFolder_ && folder_ >= 0)
            ::close(folder_);
        folder_ = -1;
        ownsFolder_ = false;
    }
    int folder_ = -1;
    bool ownsFolder_ = false;
    int created_ = -1;
    int lock_ = -1;
    RunPartial run_;
    std::string leaf_, temp_;
};
} // namespace kalvo::archive
