#pragma once
// Internal to the archive: the one parser of a block list ("EC2\0", blocks, end of blocks). It
// reads through any input that offers read(void *, size_t) and skip(int64_t); what running out
// of bytes means is the input's business (a cut archive for a volume, "not buffered yet" for
// bytes looked at ahead).
#include "ArchiveFormat.h"
#include "Engine.h"
#include "Errors.h"

#include <cstring>

namespace kalvo::archive {

[[noreturn]] inline void throwInvalidArchive() { throw KalvoError(InvalidArchiveText); }

struct BlockHead {
    bool compressed = false;
    int32_t size = 0; // bytes of block data that follow
};

template <class Input> class BlockListParser {
public:
    explicit BlockListParser(Input &in) : in_(in) {}

    // The marker that opens every list; anything else is no archive of ours.
    void begin()
    {
        unsigned char marker[4];
        in_.read(marker, 4);
        if (std::memcmp(marker, BlockMarker, 4) != 0)
            throwInvalidArchive();
    }
    // The next block's length; false at the end of blocks. No writer makes a block longer than a
    // chunk, so a longer one is a broken archive, not a reason to allocate.
    bool next(BlockHead &head)
    {
        unsigned char raw[4];
        in_.read(raw, 4);
        const int32_t length = getInt32(raw);
        if (length < -ChunkSize || length > ChunkSize)
            throwInvalidArchive();
        if (length == 0)
            return false;
        head.compressed = length > 0;
        head.size = length > 0 ? length : -length;
        return true;
    }
    void skipData(const BlockHead &head) { in_.skip(head.size); }
    // The next block into a job, ready for the codec; false at the end of blocks.
    bool nextInto(Job &job)
    {
        BlockHead head;
        if (!next(head))
            return false;
        job.kind = head.compressed ? Job::Inflate : Job::Copy;
        job.inLen = head.size;
        in_.read(job.in, size_t(head.size));
        return true;
    }

private:
    Input &in_;
};

// Bytes already in memory, read without consuming anything of the archive. Running out throws
// NotBuffered: the caller simply has not got that far yet.
class BufferedBytes {
public:
    struct NotBuffered {};
    BufferedBytes(const unsigned char *data, size_t size) : data_(data), size_(size) {}
    void read(void *to, size_t n)
    {
        if (size_ - offset_ < n)
            throw NotBuffered{};
        std::memcpy(to, data_ + offset_, n);
        offset_ += n;
    }
    void skip(int64_t n)
    {
        if (n < 0 || int64_t(size_ - offset_) < n)
            throw NotBuffered{};
        offset_ += size_t(n);
    }
    int32_t readInt()
    {
        unsigned char b[4];
        read(b, 4);
        return getInt32(b);
    }
    size_t offset() const { return offset_; }

private:
    const unsigned char *data_;
    size_t size_;
    size_t offset_ = 0;
};

} // namespace kalvo::archive
