#pragma once
// zlib work for the archive: one chunk or block per job, done on worker threads (or inline),
// handed back in the order the caller asks for it.
#include "ArchiveFormat.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kalvo::archive {

struct Job {
    // Store: a chunk the caller wants kept as it is (a stored block), not compressed.
    enum Kind { Compress, Inflate, Copy, Store };
    enum Status { Compressed, Stored, InitFailed, CodecFailed };
    Kind kind = Copy;
    // Compress: 0 compresses at the engine's level; 1-12, with libdeflate at that level.
    int level = 0;
    int32_t inLen = 0;
    int32_t outLen = 0;
    Status status = Stored;
    int64_t endPos = 0; // reader: archive position after this block
    bool done = false;
    unsigned char in[ChunkSize];
    unsigned char out[ChunkSize];
};

// The libdeflate level used in place of zlib's for this zlib level, or -1 where zlib compresses.
// Either way each chunk is one whole zlib stream of its own.
int libdeflateLevelFor(int zlibLevel);

// Codec state one thread keeps: a zlib compressor reset between chunks (deflateReset gives the
// same bytes as a fresh deflateInit_), or libdeflate's for the levels it does better; blocks are
// inflated whole, refused exactly where zlib refuses them (a block is at most one chunk in and out).
class Codec {
public:
    explicit Codec(int level) : level_(level) {}
    ~Codec();
    Codec(const Codec &) = delete;
    Codec &operator=(const Codec &) = delete;
    void run(Job &job);
    // One block inflated straight into `out` (room for a chunk); false for a broken block.
    bool inflateInto(const unsigned char *in, int32_t inLen, unsigned char *out, int32_t &outLen);

private:
    void compress(Job &job);
    void inflateBlock(Job &job);
    int level_;
    void *deflater_ = nullptr;
    void *fastDeflater_ = nullptr;
    int fastDeflaterLevel_ = 0;
    void *fastInflater_ = nullptr;
    void *inflater_ = nullptr;
};

class Engine {
public:
    // threads 0: one per core; 1 (or a one-core machine): every job runs inline in submit().
    // Otherwise that many workers; the caller's thread waits for them in order.
    Engine(int threads, int level);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Blocks to inflate go to a worker this many at a time.
    static constexpr int InflateBatch = 8;

    // Jobs the caller may keep in flight; it owns them and reuses them once waited for.
    int window() const { return int(jobs_.size()); }
    Job &job(int i) { return *jobs_[size_t(i)]; }
    void submit(Job &job);
    // Runs the job on the caller's thread now, whatever the workers are doing.
    void runHere(Job &job);
    void wait(Job &job);
    // Hands what was submitted to the workers now rather than when a batch is full.
    void flush();
    bool parallel() const { return threads_ > 1; }

private:
    void workerLoop();
    Codec inline_;
    std::vector<std::unique_ptr<Job>> jobs_;
    std::vector<std::thread> workers_;
    // Jobs go to the workers in small batches: one wake-up per batch instead of per block.
    std::vector<Job *> batch_;
    size_t batchBytes_ = 0; // input bytes of the batch being gathered
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<std::vector<Job *>> queue_;
    Job *waitingFor_ = nullptr;
    bool stopping_ = false;
    int threads_ = 1;
    int level_;
};
} // namespace kalvo::archive
