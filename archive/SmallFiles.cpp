#include "SmallFiles.h"

#include "FileTime.h"
#include "PartialFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvo::archive {

// The worker's part: inflate every block (a broken one leaves no file), then create, write and
// date the file.
void writeSmallFile(SmallFile &f, Codec &codec, std::vector<unsigned char> &out, bool unnamed)
{
    size_t total = 0;
    f.brokenBlock = decodeWholeList(codec, f.data.data(), f.blocks, out, total);
    if (f.brokenBlock >= 0)
        return;
    const int folder = f.folder->get();
    int fd = -1;
    if (f.named) {
        fd = ::openat(folder, f.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            f.err = errno;
            return;
        }
    } else {
        fd = unnamed ? ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
        if (fd < 0 && unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            f.err = errno;
            return;
        }
    }
    if (fd < 0) {
        int lock = -1;
        fd = createTemporary(folder, f.temp, lock, f.run);
        f.lock.reset(lock);
        if (fd < 0) {
            f.err = errno;
            f.temp.clear();
            return;
        }
    }
    f.file.reset(fd);
    for (size_t done = 0; done < total;) {
        const ssize_t n = ::write(fd, out.data() + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            f.err = n < 0 ? errno : ENOSPC;
            return;
        }
        done += size_t(n);
    }
    if (f.setTime && !setFileDosDateTime(fd, f.storedTime))
        f.err = errno ? errno : EINVAL;
}

// Closes a small file that has its name; 0 or the system's reason.
int closeSmallFile(SmallFile &f)
{
    f.run.clear();
    f.lock.reset();
    return ::close(f.file.release()) != 0 ? errno : 0;
}

// Puts a written small file in its target's place, replacing what is there as a finished
// restore does (a folder is refused, a file's permissions are kept); 0 or the system's reason.
// Whatever happens, the file is closed and no temporary name is left.
int commitSmallFile(SmallFile &f)
{
    const int folder = f.folder->get();
    const int fd = f.file.get();
    int err = 0;
    if (f.temp.empty() && linkUnnamed(fd, folder, f.leaf.c_str()) == 0) {
        f.file.reset();
        return 0;
    }
    if (f.temp.empty() && errno != EEXIST)
        err = errno;
    if (!err) {
        // Something has the name: looked at without following a link.
        struct stat st {};
        if (::fstatat(folder, f.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode))
                err = EISDIR;
            else if (S_ISREG(st.st_mode))
                ::fchmod(fd, st.st_mode & 0777); // the new version keeps the permissions of the old
        } else if (errno != ENOENT) {
            err = errno;
        }
    }
    if (!err && f.temp.empty()) {
        // The name is held (locked, and known to a signal handler) before it exists: a cleaner
        // of leftovers running beside this restore, or a signal, never meets it unheld.
        f.lock.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (f.lock.get() >= 0)
            holdPartial(f.lock.get());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = temporaryName();
            f.run.set(folder, name);
            if (linkUnnamed(fd, folder, name.c_str()) == 0) {
                f.temp = name;
                break;
            }
            f.run.clear();
            if (errno != EEXIST) {
                err = errno;
                break;
            }
        }
        if (!err && f.temp.empty())
            err = EEXIST;
    }
    if (!err && ::renameat(folder, f.temp.c_str(), folder, f.leaf.c_str()) == 0)
        f.temp.clear();
    else if (!err)
        err = errno;
    if (!f.temp.empty())
        ::unlinkat(folder, f.temp.c_str(), 0);
    f.temp.clear();
    f.run.clear();
    f.lock.reset();
    if (::close(f.file.release()) != 0 && !err)
        err = errno;
    return err;
}

// Drops a small file that is not to land: it goes with its descriptor, or by its name.
void discardSmallFile(SmallFile &f)
{
    if (f.named && f.file.get() >= 0)
        ::unlinkat(f.folder->get(), f.leaf.c_str(), 0);
    if (!f.temp.empty())
        ::unlinkat(f.folder->get(), f.temp.c_str(), 0);
    f.temp.clear();
    f.run.clear();
    f.lock.reset();
    f.file.reset();
}
} // namespace kalvo::archive
