/*
 * Stores an arriving delivery in a file while keeping a reserve free on its file system.
 * CheckRoomFor asks before anything is written; TStoredArchive then creates and claims the file,
 * repeats the check as bytes come in, and deletes the file on destruction unless handOver() was
 * called. Failures are thrown as KalvoError with the file's bare name.
 */
#include "StoredArchive.h"

#include "Platform.h"
#include "StationState.h"
#include "Backup.h"
#include "Messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {
// What must stay free on a file system: the set reserve, or the larger of 64 MiB and 1 % of it.
int64_t reserveOf(const struct statvfs &fs, long long reserve)
{
    if (reserve >= 0)
        return reserve;
    // On 2 GiB, 1 % is about 20 MiB, so 64 MiB applies; on 10 GiB it is about 102 MiB and wins.
    const int64_t size = int64_t(fs.f_blocks) * int64_t(fs.f_frsize);
    return std::max<int64_t>(64LL * 1024 * 1024, size / 100);
}

std::string megabytes(int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    // The slash is kept so that "/a.kvt" gives "/" and not an empty path.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The file's own name, without the restore's temporary prefix kvt stores under.
std::string shownName(const std::string &path)
{
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.rfind(kPartialPrefix, 0) == 0)
        name.erase(0, std::string(kPartialPrefix).size());
    return name;
}

void checkRoom(const struct statvfs &fs, const std::string &name, int64_t more, long long reserveSetting)
{
    // The files of a delivery take inodes too: the archive's own must leave the reserve free.
    if (reserveSetting != 0 && fs.f_files > 0) {
        const int64_t inodes = TBackupFile::InodeReserve(int64_t(fs.f_files));
        if (int64_t(fs.f_favail) - 1 < inodes)
            throw KalvoError("inodes insuficientes para receber " + name + ": há " + std::to_string(fs.f_favail) +
                             " livres e " + std::to_string(inodes) + " devem ficar livres para o sistema e os programas.");
    }
    // f_bavail leaves out the blocks set aside for the superuser.
    const int64_t free = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
    const int64_t reserve = reserveOf(fs, reserveSetting);
    // With 500 MB free and 100 MB reserved, 400 MB pass and one byte more throws. Below the
    // reserve the difference is negative, so even 0 bytes are refused.
    if (more <= free - reserve)
        return;
    throw KalvoError("espaço insuficiente para receber " + name + " (" + std::to_string(more) + " bytes): há "
                     + megabytes(free) + " livres e " + megabytes(reserve)
                     + " devem ficar livres para o sistema e os programas.");
}
} // namespace

void CheckRoomFor(const std::string &path, std::int64_t bytes, long long reserve)
{
    struct statvfs fs {};
    if (::statvfs(folderOf(path).c_str(), &fs) == 0) // nothing known: the writes say it
        checkRoom(fs, shownName(path), bytes, reserve);
}

TStoredArchive::TStoredArchive(const std::string &path, long long reserve)
    : m_path(path), m_name(shownName(path)), m_reserve(reserve)
{
    ::unlink(m_path.c_str());
    // With O_EXCL, a name that is still there or has come back after the unlink makes the open
    // fail instead of being written into. Read access is for users of handle().
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_fd < 0)
        throw KalvoError(kalvo::cannotCreateFileText(m_name, errno));
    ClaimArchive(m_path);
}

TStoredArchive::~TStoredArchive()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_kept)
        RemoveOwnedArchive(m_path);
}

void TStoredArchive::write(const char *data, size_t length)
{
    // The counter starts full, so the very first write is checked, then one after each further
    // MiB.
    m_sinceCheck += length;
    if (m_sinceCheck >= kCheckEvery) {
        m_sinceCheck = 0;
        struct statvfs fs {};
        if (::fstatvfs(m_fd, &fs) == 0)
            checkRoom(fs, m_name, int64_t(length), m_reserve);
    }
    while (length > 0) {
        const ssize_t w = ::write(m_fd, data, length);
        if (w < 0 && errno == EINTR)
            continue;
        // A short write only moves the position on: 3000 of 5000 bytes taken leave 2000 for the
        // next turn. A result of 0 counts as a full disk, or the loop would never end.
        if (w <= 0)
            fail(w < 0 ? errno : ENOSPC);
        data += w;
        length -= size_t(w);
    }
}

void TStoredArchive::close()
{
    const int fd = m_fd;
    // Cleared first, so that the destructor does not close the descriptor again when fail()
    // throws. close() can report a write error that was held back until now.
    m_fd = -1;
    if (::close(fd) != 0)
        fail(errno);
}

void TStoredArchive::fail(int code)
{
    throw KalvoError(kalvo::cannotCreateFileText(m_name, code));
}

// An unnamed file is made and dropped.
std::string UnwritableFolder(const std::string &folder)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // These codes can mean that O_TMPFILE is not supported here rather than that the folder is
    // unwritable, so a named file is tried and unlinked at once.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + ".kvt-probe-XXXXXX";
        fd = ::mkstemp(name.data());
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0) {
        // Saved before the string work, which may change errno.
        const int err = errno;
        std::string shown = folder;
        while (shown.size() > 1 && shown.back() == '/')
            shown.pop_back();
        return kalvo::archive::cannotUseFolderText(shown, err);
    }
    ::close(fd);
    return {};
}
