/*
 * Appends a pack's output to a file while a reader takes the bytes already there, and works out
 * from the link's pace how much to store or compress. The writer puts bytes in the file, then
 * raises the written count, then queues a wake-up on the Qt event loop, so a reader that stays
 * below the count meets only finished bytes. Share and level settings pass under a mutex to the
 * running pack's own atomics.
 */
#include "GrowingArchive.h"

#include "Errors.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int NextStoreShare(int share, int linkWaited, int linkHeld, std::uint64_t written, bool sameMachine)
{
    constexpr int kStep = 20;
    // This comes before the same-machine case, so a local receiver also gets compressed chunks
    // once half the limit is passed.
    if (written > TGrowingArchive::kMostBytes / 2)
        return 0;
    if (sameMachine)
        return 100;
    // With share 40, one wait and three holds give 20; equal counts above zero fall to the next
    // case and give 60.
    if (linkHeld > linkWaited)
        return std::max(0, share - kStep);
    if (linkWaited > 0)
        return std::min(100, share + kStep);
    return share;
}

int NextChunkLevel(int level, int share, int linkWaited, int linkHeld, bool sameMachine)
{
    static constexpr int kLevels[] = {0, 3, 6};
    constexpr int kTop = int(std::size(kLevels)) - 1;
    int step = 0;
    // Finds the first listed level not below the given one, or the top: 3 gives step 1, 4 gives
    // step 2.
    while (step < kTop && kLevels[step] < level)
        ++step;
    if (sameMachine)
        return 0;
    if (linkHeld > linkWaited && share == 0)
        return kLevels[std::min(kTop, step + 1)];
    if (linkWaited > 0 && linkWaited >= linkHeld)
        return kLevels[std::max(0, step - 1)];
    return kLevels[step];
}

bool SameMachine(std::uint32_t local, std::uint32_t peer)
{
    return peer != 0 && ((peer >> 24) == 127 || peer == local);
}

std::shared_ptr<TGrowingArchive> TGrowingArchive::Create(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw KalvoError(kalvo::cannotCreateFileText(path, errno));
    // The private constructor is out of reach for make_shared; shared ownership is needed because
    // wake uses weak_from_this.
    return std::shared_ptr<TGrowingArchive>(new TGrowingArchive(path, fd));
}

TGrowingArchive::TGrowingArchive(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}

TGrowingArchive::~TGrowingArchive()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void TGrowingArchive::Finish(const std::string &failure)
{
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_failure = failure;
        if (m_tooBig)
            m_failure = "o pacote passou de " + std::to_string(kMostBytes) +
                        " bytes, o máximo de uma entrega (2 GiB - 1)";
    }
    // Set after the text is stored, so whoever sees Finished() true finds the final Failure().
    m_finished = true;
    wake();
}

void TGrowingArchive::Steer(std::atomic<int> *share, std::atomic<int> *level)
{
    // The setters hold the same lock, so once Steer(nullptr) returns none of them can still write
    // to the pack's atomics, and those may go away.
    const std::lock_guard<std::mutex> lock(m_lock);
    m_steered = share;
    m_steeredLevel = share ? level : nullptr;
    if (m_steered)
        m_steered->store(m_share.load());
    if (m_steeredLevel)
        m_steeredLevel->store(m_level.load());
}

// Under m_lock: the value kept here, and in the pack while one is steered.
void TGrowingArchive::relay(std::atomic<int> &own, std::atomic<int> *pack, int value)
{
    own = value;
    if (pack)
        pack->store(value);
}

void TGrowingArchive::SetChunkLevel(int level)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    // A fixed share freezes the level too.
    if (!m_fixed)
        relay(m_level, m_steeredLevel, level);
}

void TGrowingArchive::SetStoreShare(int percent)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    if (!m_fixed)
        relay(m_share, m_steered, percent);
}

void TGrowingArchive::FixStoreShare(int percent)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_fixed = true;
    relay(m_share, m_steered, percent);
}

std::string TGrowingArchive::Failure() const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_failure;
}

long TGrowingArchive::Read(char *buffer, size_t length, std::uint64_t offset) const
{
    for (;;) {
        // The explicit offset leaves the descriptor's file position alone, so reads and appends
        // can run on two threads.
        const ssize_t n = ::pread(m_fd, buffer, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        return long(n);
    }
}

void TGrowingArchive::wake()
{
    // One call pending at a time: the reader takes everything written when it runs.
    if (m_wakePending.exchange(true))
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self)
                return;
            // Cleared before the callback, so a write that lands while it runs queues another call
            // instead of being missed.
            self->m_wakePending = false;
            if (self->m_wake)
                self->m_wake();
        },
        Qt::QueuedConnection);
}

std::int64_t TGrowingArchive::TWriter::Write(const void *buffer, std::int64_t count)
{
    if (count <= 0)
        return 0;
    TGrowingArchive &o = m_owner;
    const std::uint64_t at = o.m_written.load();
    if (at + std::uint64_t(count) > kMostBytes) {
        o.m_tooBig = true;
        errno = EFBIG;
        return -1;
    }
    const char *p = static_cast<const char *>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(o.m_fd, p + done, size_t(count - done), off_t(at + std::uint64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    if (done > 0) {
        o.m_written = at + std::uint64_t(done);
        o.wake();
    }
    // A partial write reports what got in, and the next call appends right after it; -1 means
    // nothing did.
    return done > 0 ? done : -1;
}

std::int64_t TGrowingArchive::TWriter::Seek(std::int64_t offset, kalvo::TSeekOrigin origin)
{
    const auto at = std::int64_t(m_owner.m_written.load());
    // Only asking for the position, or moving to where the end already is, succeeds.
    if ((origin == kalvo::TSeekOrigin::soCurrent || origin == kalvo::TSeekOrigin::soEnd) && offset == 0)
        return at;
    if (origin == kalvo::TSeekOrigin::soBeginning && offset == at)
        return at;
    return -1;
}

std::string TGrowingArchive::TWriter::Label() const { return m_owner.m_path; }
