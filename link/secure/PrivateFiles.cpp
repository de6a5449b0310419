/*
 * Reads small files whole and writes them through a temporary file in the target's own folder. The
 * temporary file gets its mode and content, is synced and closed, and only then takes the final
 * name; syncing the folder afterwards helps the new name survive a crash. The reader reports an
 * errno, while the writer and the folder maker throw KalvoError.
 */
#include "PrivateFiles.h"

#include "Errors.h"
#include "FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace secure_files {
namespace {
// "x/y" gives "x", "/a" gives "/" and a bare "a" gives ".".
std::string parentOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Best effort: the file is already in place by then, so a folder that cannot be opened or synced
// raises no error.
void syncFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A write may take fewer bytes than asked, so the loop resumes at `done`; one interrupted by a
// signal is repeated.
bool writeAll(int fd, const std::string &content)
{
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}
} // namespace

void MakePrivateFolder(const std::string &folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw KalvoError("Não foi possível criar a pasta " + folder + ": já existe um arquivo com esse nome.");
        // A folder that was already there keeps its mode.
        return;
    }
    const std::string parent = parentOf(folder);
    int err = 0;
    std::string failed;
    if (!kalvo::forceDirectories(parent, &err, &failed))
        throw KalvoError("Não foi possível criar a pasta " + failed + ": " + kalvo::errnoReasonWithCode(err));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw KalvoError("Não foi possível criar a pasta " + folder + ": " + kalvo::errnoReasonWithCode(errno));
    // The umask may have taken bits away, never added any; 0700 exactly either way.
    ::chmod(folder.c_str(), 0700);
}

int ReadSmallFile(const std::string &path, size_t maxBytes, std::string &content, mode_t &mode, uid_t &owner)
{
    content.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOFOLLOW makes a
    // final symbolic link fail with ELOOP, which becomes EINVAL.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ELOOP ? EINVAL : errno;
    struct stat st {};
    // Asked of the open descriptor, so type, mode and owner belong to the very file read below,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    mode = st.st_mode & 07777;
    owner = st.st_uid;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0)
            break;
        // Counts the bytes read rather than st_size, so a file that grows meanwhile is held to the
        // limit too; exactly `maxBytes` still passes.
        if (content.size() + size_t(n) > maxBytes) {
            ::close(fd);
            return EFBIG;
        }
        content.append(buffer, size_t(n));
    }
    ::close(fd);
    return 0;
}

bool WritePrivateFile(const std::string &path, const std::string &content, bool replace)
{
    const std::string folder = parentOf(path);
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    // In the same folder because neither rename nor link can cross file systems.
    std::string temp = folder + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        throw KalvoError(kalvo::cannotCreateFileText(path, errno));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw KalvoError(kalvo::cannotCreateFileText(path, err));
    };
    if (::fchmod(fd, 0600) != 0)
        fail(errno);
    if (!writeAll(fd, content))
        fail(errno ? errno : EIO);
    // The content has to reach the disk before the name points at it, or a crash could leave the
    // name on a partial file.
    if (::fsync(fd) != 0)
        fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw KalvoError(kalvo::cannotCreateFileText(path, err));
    }
    bool placed = true;
    if (replace) {
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp.c_str());
            throw KalvoError(kalvo::cannotCreateFileText(path, err));
        }
    } else {
        // A hard link fails when the name is taken, so of two writers one wins and the other sees it.
        int rc = ::link(temp.c_str(), path.c_str());
        // Where hard links are not supported, a rename that refuses to replace gives the same
        // answer, EEXIST included.
        if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS))
            rc = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        // Saved before the unlink, which may change errno. After a link the unlink drops the spare
        // name; after renameat2 that name is already gone.
        const int err = rc == 0 ? 0 : errno;
        ::unlink(temp.c_str());
        if (err == EEXIST)
            placed = false;
        else if (err != 0)
            throw KalvoError(kalvo::cannotCreateFileText(path, err));
    }
    syncFolder(folder);
    return placed;
}

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}
} // namespace secure_files
