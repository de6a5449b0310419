#include "Engine.h"

#include <zlib.h>

namespace kalvo::archive {

Codec::~Codec()
{
    if (deflater_) {
        deflateEnd(static_cast<z_stream *>(deflater_));
        delete static_cast<z_stream *>(deflater_);
    }
    if (inflater_) {
        inflateEnd(static_cast<z_stream *>(inflater_));
        delete static_cast<z_stream *>(inflater_);
    }
}

void Codec::run(Job &job)
{
    switch (job.kind) {
    case Job::Compress: compress(job); break;
    case Job::Inflate: inflateBlock(job); break;
    case Job::Copy: job.status = Job::Stored; break;
    }
}

void Codec::compress(Job &job)
{
    auto *zs = static_cast<z_stream *>(deflater_);
    if (!zs) {
        zs = new z_stream{};
        if (deflateInit2(zs, level_, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            delete zs;
            job.status = Job::InitFailed;
            return;
        }
        deflater_ = zs;
    }
    zs->next_in = job.in;
    zs->avail_in = uInt(job.inLen);
    zs->next_out = job.out;
    zs->avail_out = uInt(ChunkSize);
    const int rc = deflate(zs, Z_FINISH);
    if (rc == Z_STREAM_END) {
        job.status = Job::Compressed;
        job.outLen = int32_t(zs->total_out);
    } else if (rc == Z_OK) {
        job.status = Job::Stored; // the whole stream does not fit into one chunk
    } else {
        job.status = Job::CodecFailed;
    }
    if (deflateReset(zs) != Z_OK) {
        deflateEnd(zs);
        delete zs;
        deflater_ = nullptr;
    }
}

void Codec::inflateBlock(Job &job)
{
    auto *zs = static_cast<z_stream *>(inflater_);
    if (!zs) {
        zs = new z_stream{};
        if (inflateInit2(zs, 15) != Z_OK) {
            delete zs;
            job.status = Job::InitFailed;
            return;
        }
        inflater_ = zs;
    }
    zs->next_in = job.in;
    zs->avail_in = uInt(job.inLen);
    zs->next_out = job.out;
    zs->avail_out = uInt(ChunkSize);
    const int rc = inflate(zs, Z_NO_FLUSH);
    // Only a stream that ends within one chunk is a block: more output, a cut stream or a
    // dictionary request all mean a broken archive.
    if (rc == Z_STREAM_END) {
        job.status = Job::Compressed;
        job.outLen = int32_t(zs->total_out);
    } else {
        job.status = Job::CodecFailed;
        job.outLen = 0;
    }
    if (inflateReset(zs) != Z_OK) {
        inflateEnd(zs);
        delete zs;
        inflater_ = nullptr;
    }
}

Engine::Engine(int threads, int level) : inline_(level), level_(level)
{
    const int n = threads > 0 ? threads : int(std::thread::hardware_concurrency());
    if (n <= 1) {
        jobs_.push_back(std::make_unique<Job>());
        return;
    }
    // Enough jobs in flight to keep every thread busy while the caller writes in order. The
    // caller's thread is one of the n: it takes queued jobs itself while it waits.
    for (int i = 0; i < n * 4; ++i)
        jobs_.push_back(std::make_unique<Job>());
    for (int i = 0; i < n - 1; ++i)
        workers_.emplace_back([this] { workerLoop(); });
}

Engine::~Engine()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto &t : workers_)
        t.join();
}

void Engine::submit(Job &job)
{
    if (workers_.empty() || job.kind == Job::Copy) {
        inline_.run(job);
        job.done = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job.done = false;
        queue_.push_back(&job);
    }
    wake_.notify_one();
}

void Engine::wait(Job &job)
{
    if (workers_.empty())
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!job.done) {
        if (!queue_.empty()) {
            Job *next = queue_.front();
            queue_.pop_front();
            lock.unlock();
            inline_.run(*next);
            lock.lock();
            next->done = true;
            continue;
        }
        finished_.wait(lock);
    }
}

void Engine::workerLoop()
{
    Codec codec(level_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopping, and nothing left that a caller could still wait for
        Job *job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        codec.run(*job);
        lock.lock();
        job->done = true;
        finished_.notify_all();
    }
}
} // namespace kalvo::archive
