/*
 * Restores an archive on a worker thread while its bytes are still being written to a file. Start
 * makes the stage folder, wraps a duplicated descriptor in a stream and launches the thread; the
 * receiving side reports progress through Arrived and Ends, which wake a read or seek blocked in
 * waitFor. Finish joins the thread and turns its result into a text. The arrival count and stop
 * flag are shared under one mutex, while the read position belongs to the restoring thread.
 */
#include "DeliveryStage.h"

#include "Errors.h"
#include "Events.h"
#include "Signals.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

TArrivingStream::TArrivingStream(int fd, std::int64_t total, std::string label)
    : m_fd(fd), m_total(total), m_label(std::move(label))
{
}

TArrivingStream::~TArrivingStream()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void TArrivingStream::Arrived(std::int64_t bytes)
{
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_arrived += bytes;
    }
    m_more.notify_all();
}

void TArrivingStream::Ends(std::int64_t total)
{
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        // The total can only shrink: with 1000 announced, Ends(800) gives 800 and Ends(1200)
        // leaves 1000. Once 800 bytes are in, a reader waiting for byte 900 then wakes too.
        m_total = std::min<std::int64_t>(m_total, total);
    }
    m_more.notify_all();
}

void TArrivingStream::Stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_stopped = true;
    }
    m_more.notify_all();
}

std::int64_t TArrivingStream::waitFor(std::int64_t end)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_more.wait(lock, [&] { return m_stopped || m_arrived >= end || m_arrived >= m_total; });
    return m_arrived;
}

bool TArrivingStream::stopped()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_stopped;
}

std::int64_t TArrivingStream::Read(void *buffer, std::int64_t count)
{
    if (count <= 0 || m_position >= m_total)
        return 0;
    // One byte past the position is enough, so a read comes back short instead of waiting for
    // `count`: at position 100 with 150 in, a request for 4096 gets 50.
    const std::int64_t in = waitFor(m_position + 1);
    const std::int64_t n = std::min(count, in - m_position);
    if (n <= 0 || stopped())
        return 0; // stopped: the archive ends here
    for (;;) {
        // pread takes its own offset, so the file offset that the duplicated descriptor shares
        // with the caller's stays untouched.
        const ssize_t got = ::pread(m_fd, buffer, size_t(n), m_position);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        m_position += got;
        return got;
    }
}

std::int64_t TArrivingStream::Seek(std::int64_t offset, kalvo::TSeekOrigin origin)
{
    std::int64_t target = offset;
    if (origin == kalvo::TSeekOrigin::soCurrent)
        target = m_position + offset;
    else if (origin == kalvo::TSeekOrigin::soEnd)
        target = m_total + offset;
    if (target < 0 || target > m_total)
        return -1;
    // Ahead of what is in: only once it has come (a stopped archive refuses, and is read as cut).
    if (target > m_position && (waitFor(target) < target || stopped()))
        return -1;
    m_position = target;
    return target;
}

std::unique_ptr<TDeliveryStage> TDeliveryStage::Start(const std::string &folder, long long reserve, int archiveFd,
                                                      std::int64_t total, const std::string &label)
{
    if (folder.empty() || archiveFd < 0 || total <= 0)
        return nullptr;
    std::unique_ptr<TDeliveryStage> stage(new TDeliveryStage);
    try {
        stage->m_stage = std::make_unique<TRestoreStage>(folder);
    } catch (const std::exception &) {
        return nullptr; // the restore of the whole archive meets the same problem and says it
    }
    const int fd = ::fcntl(archiveFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    stage->m_stream = std::make_unique<TArrivingStream>(fd, total, label);
    TBackupFile &r = stage->m_restore;
    r.RestoreStream = stage->m_stream.get();
    r.SingleVolume = true;
    r.FreeSpaceReserve = reserve;
    r.OnError = [s = stage.get()](TBackupFile *, int32_t, const std::string &text) { s->m_failure = text; };
    // The raw pointer stays valid because the destructor joins this thread before any member goes.
    stage->m_thread = std::thread([s = stage.get()] {
        try {
            s->m_ok = s->m_restore.StageRestore(":STREAM", s->m_stage->Path());
        } catch (const std::exception &e) {
            s->m_ok = false;
            if (s->m_failure.empty())
                s->m_failure = e.what();
        }
        // Set last, whether the restore returned or threw, so the loop in Finish ends either way.
        s->m_done = true;
    });
    return stage;
}

TDeliveryStage::~TDeliveryStage()
{
    // Stop comes before the join, since a thread blocked in waitFor would otherwise never wake.
    // The stream is null when Start gave up early.
    if (m_stream)
        m_stream->Stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string TDeliveryStage::Finish()
{
    // The window is painted and answers pings meanwhile; a signal ends the stage at once.
    while (!m_done) {
        if (kalvo::terminationPending()) {
            m_stream->Stop();
            m_thread.join();
            return "A estação foi encerrada durante a descompactação do arquivo; nada foi gravado.";
        }
        kalvo::waitNonInput(10);
    }
    if (m_thread.joinable())
        m_thread.join();
    // A restore that returned true still counts as failed when OnError left a text.
    if (m_ok && m_failure.empty())
        return std::string();
    if (m_failure.empty())
        m_failure = m_restore.LastErrorMessage();
    if (m_failure.empty())
        m_failure = TBackupFile::ErrorText(m_restore.LastError());
    return m_failure;
}
