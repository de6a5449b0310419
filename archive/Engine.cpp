#include "Engine.h"

#include "Incompressible.h"
#include "StrictShape.h"

#include <algorithm>
#include <libdeflate.h>
#include <zlib.h>

namespace kalvo::archive {

int libdeflateLevelFor(int zlibLevel)
{
    // Measured (bench/archive_bench): at level 1 libdeflate is about 1.6 times as fast as zlib
    // and smaller on real files and on text alike. At 6 and 9 it is faster and smaller on real
    // files but larger on some text, so zlib keeps those; level 0 (stored) stays zlib's too.
    return zlibLevel == 1 ? 1 : -1;
}

Codec::~Codec()
{
    libdeflate_free_compressor(static_cast<libdeflate_compressor *>(fastDeflater_));
    libdeflate_free_decompressor(static_cast<libdeflate_decompressor *>(fastInflater_));
    if (inflater_) {
        inflateEnd(static_cast<z_stream *>(inflater_));
        delete static_cast<z_stream *>(inflater_);
    }
    if (deflater_) {
        deflateEnd(static_cast<z_stream *>(deflater_));
        delete static_cast<z_stream *>(deflater_);
    }
}

void Codec::run(Job &job)
{
    switch (job.kind) {
    case Job::Compress: compress(job); break;
    case Job::Inflate: inflateBlock(job); break;
    case Job::Copy: job.status = Job::Stored; break;
    case Job::Store: job.status = Job::Stored; break;
    }
}

namespace {
// The fast compressor asks for a few bytes of room past the stream it writes: its streams of
// stored blocks fit a chunk up to this length, and longer data is stored by the format.
constexpr int32_t LongestWrapped = ChunkSize - int32_t(StoredStreamOverhead) - 9;
} // namespace

void Codec::compress(Job &job)
{
    // Data that cannot shrink (already compressed, random) is not compressed in vain. A full
    // chunk's zlib stream would not fit into a chunk, so it is stored as the compressor's answer
    // would have it; at the fastest level a shorter one is wrapped in a zlib stream of stored
    // deflate blocks, as the compressor makes of such data. zlib's levels wrap short ones themselves.
    const int level = job.level > 0 ? job.level : level_;
    const int fastLevel = job.level > 0 ? job.level : libdeflateLevelFor(level_);
    if (level > 0 && cannotShrink(job.in, size_t(job.inLen))) {
        if (fastLevel >= 0) {
            job.outLen = job.inLen <= LongestWrapped ? int32_t(storedZlibStream(job.in, size_t(job.inLen), job.out, size_t(ChunkSize))) : 0;
            job.status = job.outLen > 0 ? Job::Compressed : Job::Stored;
            return;
        }
        if (job.inLen + int32_t(StoredStreamOverhead) > ChunkSize) {
            job.status = Job::Stored;
            return;
        }
    }
    if (fastLevel >= 0) {
        auto *c = static_cast<libdeflate_compressor *>(fastDeflater_);
        if (c && fastDeflaterLevel_ != fastLevel) {
            libdeflate_free_compressor(c); // the level was changed while the pack runs: seldom
            fastDeflater_ = c = nullptr;
        }
        if (!c) {
            fastDeflater_ = c = libdeflate_alloc_compressor(fastLevel);
            fastDeflaterLevel_ = fastLevel;
        }
        if (!c) {
            job.status = Job::InitFailed;
            return;
        }
        // 0: the stream does not fit into one chunk, which is then stored.
        const size_t n = libdeflate_zlib_compress(c, job.in, size_t(job.inLen), job.out, size_t(ChunkSize));
        job.status = n > 0 ? Job::Compressed : Job::Stored;
        job.outLen = int32_t(n);
        return;
    }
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
    job.status = inflateInto(job.in, job.inLen, job.out, job.outLen) ? Job::Compressed : Job::CodecFailed;
}

// A block is one whole zlib stream that ends within one chunk: more output, a cut stream, a
// wrong checksum or a dictionary request all mean a broken block. It is refused exactly where
// zlib itself refuses it, as any reader of the format would and as the check of an archive
// does: libdeflate inflates the streams on which the two agree (nearly all), zlib the rest.
// Bytes after the stream's end are ignored, as zlib's inflate does.
bool Codec::inflateInto(const unsigned char *in, int32_t inLen, unsigned char *out, int32_t &outLen)
{
    outLen = 0;
    if (inLen <= 0)
        return false;
    if (fastInflaterAgreesWithZlib(in, size_t(inLen))) {
        auto *d = static_cast<libdeflate_decompressor *>(fastInflater_);
        if (!d)
            fastInflater_ = d = libdeflate_alloc_decompressor();
        size_t n = 0;
        if (!d || libdeflate_zlib_decompress(d, in, size_t(inLen), out, size_t(ChunkSize), &n) != LIBDEFLATE_SUCCESS)
            return false;
        outLen = int32_t(n);
        return true;
    }
    // A fresh stream each time: inflateReset is inflateInit_ without its allocations.
    auto *zs = static_cast<z_stream *>(inflater_);
    if (!zs) {
        zs = new z_stream{};
        if (inflateInit(zs) != Z_OK) {
            delete zs;
            return false;
        }
        inflater_ = zs;
    } else if (inflateReset(zs) != Z_OK) {
        return false;
    }
    zs->next_in = const_cast<unsigned char *>(in);
    zs->avail_in = uInt(inLen);
    zs->next_out = out;
    zs->avail_out = uInt(ChunkSize);
    if (inflate(zs, Z_NO_FLUSH) != Z_STREAM_END)
        return false;
    outLen = int32_t(zs->total_out);
    return true;
}

namespace {
// Blocks per batch: chunks to compress up to about four whole chunks of input (many when they are
// the short chunks of small files: a hand-off costs a wake-up, about as much as compressing a small
// file), more blocks to inflate (lighter work).
constexpr size_t CompressBatchBytes = 4 * size_t(ChunkSize);
constexpr size_t CompressBatchJobs = 16;
bool batchFull(const std::vector<Job *> &batch, size_t bytes)
{
    if (batch.front()->kind != Job::Compress)
        return batch.size() >= size_t(Engine::InflateBatch);
    return batch.size() >= CompressBatchJobs || bytes >= CompressBatchBytes;
}
} // namespace

Engine::Engine(int threads, int level) : inline_(level), level_(level)
{
    const int n = threads > 0 ? threads : int(std::thread::hardware_concurrency());
    // `new Job` leaves the buffers as they are: zeroing a megabyte of jobs that a small run never
    // fills costs more than the run.
    if (n <= 1) {
        jobs_.push_back(std::unique_ptr<Job>(new Job));
        return;
    }
    // Enough jobs in flight to keep every worker busy while the caller writes in order. The
    // caller's thread only reads, writes and reports: when it also compressed, it took whole
    // runs of queued work while the workers sat idle.
    for (int i = 0; i < n * 32; ++i)
        jobs_.push_back(std::unique_ptr<Job>(new Job));
    threads_ = n; // started with the first job they get: a run of small files may never need them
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
    // Blocks copied or kept as they are need no codec: no worker is started or woken for them.
    const bool plain = job.kind == Job::Copy || job.kind == Job::Store;
    if (workers_.empty() && threads_ > 1 && !plain)
        for (int i = 0; i < threads_; ++i)
            workers_.emplace_back([this] { workerLoop(); });
    if (workers_.empty() || plain) {
        inline_.run(job);
        job.done = true;
        return;
    }
    job.done = false;
    batch_.push_back(&job);
    batchBytes_ += size_t(job.inLen);
    if (batchFull(batch_, batchBytes_))
        flush();
}

void Engine::runHere(Job &job)
{
    inline_.run(job);
    job.done = true;
}

void Engine::flush()
{
    if (batch_.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(batch_));
    }
    batch_.clear();
    batchBytes_ = 0;
    wake_.notify_one();
}

void Engine::wait(Job &job)
{
    if (workers_.empty())
        return;
    // Only a job still in the batch being gathered needs the batch sent now; otherwise the
    // batch keeps growing while the workers are busy with what they have.
    if (std::find(batch_.begin(), batch_.end(), &job) != batch_.end())
        flush();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!job.done) {
        waitingFor_ = &job;
        finished_.wait(lock);
    }
    waitingFor_ = nullptr;
}

void Engine::workerLoop()
{
    Codec codec(level_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopping, and nothing left that a caller could still wait for
        std::vector<Job *> batch = std::move(queue_.front());
        queue_.pop_front();
        // The whole batch is done before the caller hears of it: one lock and at most one
        // wake-up per batch instead of per block, which for small files costs more than the work.
        lock.unlock();
        for (Job *job : batch)
            codec.run(*job);
        lock.lock();
        bool wanted = false;
        for (Job *job : batch) {
            job->done = true;
            wanted = wanted || waitingFor_ == job;
        }
        if (wanted)
            finished_.notify_one();
    }
}
} // namespace kalvo::archive
