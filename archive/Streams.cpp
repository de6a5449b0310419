/*
 * Moves bytes between a caller's buffer and either a file descriptor or a growing block of memory.
 * The base class builds its size query and its all-or-nothing transfers on the virtual Read, Write
 * and Seek, so both kinds of stream share them. A short count from Read or Write becomes a
 * KalvoError only in those all-or-nothing calls.
 */
#include "Streams.h"

#include "Errors.h"
#include "Messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kalvo {

int64_t TStream::Size()
{
    // Measured by seeking to the end and back, so the stream must be able to seek.
    const int64_t here = Position();
    const int64_t end = Seek(0, TSeekOrigin::soEnd);
    Seek(here, TSeekOrigin::soBeginning);
    return end;
}

void TStream::ReadBuffer(void *buffer, int64_t count)
{
    // Cleared first, so that a plain end of data is not reported with the reason of an earlier
    // failure.
    errno = 0;
    if (count > 0 && Read(buffer, count) != count)
        throw KalvoError(archive::cannotReadText(Label(), archive::systemReason(errno)));
}

void TStream::WriteBuffer(const void *buffer, int64_t count)
{
    errno = 0;
    // A short write that left no reason in errno is reported as a full disk.
    if (count > 0 && Write(buffer, count) != count)
        throw KalvoError(archive::cannotWriteText(Label(), errno ? archive::systemReason(errno) : errnoReason(ENOSPC)));
}

TFileStream::TFileStream(const std::string &fileName, TFileMode mode) : name_(fileName)
{
    int flags = O_CLOEXEC;
    switch (mode) {
    case TFileMode::fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case TFileMode::fmOpenRead: flags |= O_RDONLY; break;
    case TFileMode::fmOpenWrite: flags |= O_WRONLY; break;
    case TFileMode::fmOpenReadWrite: flags |= O_RDWR; break;
    }
    fd_ = ::open(fileName.c_str(), flags, 0666);
    if (fd_ < 0)
        throw KalvoError(mode == TFileMode::fmCreate ? cannotCreateFileText(fileName, errno) : cannotOpenFileText(fileName, errno));
}

TFileStream::TFileStream(int fd, const std::string &fileName) : fd_(fd), name_(fileName) {}

TFileStream::~TFileStream()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int TFileStream::Close()
{
    if (fd_ < 0)
        return 0;
    const int rc = ::close(fd_);
    // The destructor and a second Close must not close this number again: it may already belong to
    // another file.
    fd_ = -1;
    // Linux has released the descriptor even on EINTR, so close is not retried.
    return rc == 0 || errno == EINTR ? 0 : errno;
}

int64_t TFileStream::Read(void *buffer, int64_t count)
{
    auto *p = static_cast<char *>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd_, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && done == 0)
            return -1;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void *buffer, int64_t count)
{
    const auto *p = static_cast<const char *>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
    return ::lseek(fd_, off_t(offset), whence);
}

int64_t TMemoryStream::Read(void *buffer, int64_t count)
{
    if (count <= 0 || position_ >= int64_t(data_.size()))
        return 0;
    const int64_t n = std::min<int64_t>(count, int64_t(data_.size()) - position_);
    std::memcpy(buffer, data_.data() + position_, size_t(n));
    position_ += n;
    return n;
}

int64_t TMemoryStream::Write(const void *buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    // Bytes are overwritten in place and the block grows only past its end: with 10 held and the
    // position at 8, writing 5 leaves 13. A gap left by seeking past the end fills with zeros.
    if (position_ + count > int64_t(data_.size()))
        data_.resize(size_t(position_ + count));
    std::memcpy(data_.data() + position_, buffer, size_t(count));
    position_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? position_ : int64_t(data_.size());
    // A refused seek leaves the position as it was; one past the end is accepted, and reads there
    // give 0.
    if (base + offset < 0)
        return -1;
    position_ = base + offset;
    return position_;
}
} // namespace kalvo
