#pragma once
// Internal to the archive: the buffered reader over an archive volume or the caller's stream.
#include "ArchiveFormat.h"
#include "Errors.h"
#include "Messages.h"
#include "Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace kalvo::archive {

// Buffered reader over the current volume; skips by moving the position. In stream mode the
// caller's stream is left exactly after the last byte the restore consumed.
class Source {
public:
    ~Source() { release(); }
    void openFile(const std::string &name)
    {
        release();
        file_ = std::make_unique<TFileStream>(name, TFileMode::fmOpenRead);
        stream_ = file_.get();
        base_ = 0;
        label_ = name;
    }
    // `label` names the stream in messages (the file behind it, or what the caller calls it).
    void attach(TStream *stream, const std::string &label = ":STREAM")
    {
        release();
        label_ = label;
        stream_ = stream;
        base_ = stream->Position();
        if (base_ < 0)
            base_ = 0;
    }
    void release()
    {
        if (stream_ && !file_) {
            // The caller's stream is left right after what was read, never beyond its end
            // (a skipped block of a cut archive may have moved the position past it).
            const int64_t end = stream_->Seek(0, TSeekOrigin::soEnd);
            stream_->Seek(end >= 0 && position() > end ? end : position(), TSeekOrigin::soBeginning);
        }
        file_.reset();
        stream_ = nullptr;
        pos_ = len_ = 0;
        readErrno_ = 0;
        ++generation_;
    }
    int64_t position() const { return base_ + int64_t(pos_); }
    // Changes whenever another stream or volume is read: positions of one mean nothing in another.
    uint64_t generation() const { return generation_; }
    // The bytes already buffered from the position on, left unconsumed.
    const unsigned char *buffered(size_t &n) const
    {
        n = len_ - pos_;
        return buffer_.get() + pos_;
    }

    void read(void *data, size_t n)
    {
        auto *p = static_cast<unsigned char *>(data);
        while (n > 0) {
            if (pos_ == len_ && !refill())
                throwCut();
            const size_t k = std::min(n, len_ - pos_);
            std::memcpy(p, buffer_.get() + pos_, k);
            pos_ += k;
            p += k;
            n -= k;
        }
    }
    int32_t readInt()
    {
        unsigned char b[4];
        read(b, 4);
        return getInt32(b);
    }
    void skip(int64_t n)
    {
        if (n <= int64_t(len_ - pos_)) {
            pos_ += size_t(n);
            return;
        }
        seekTo(position() + n);
    }
    void seekTo(int64_t target)
    {
        if (target >= base_ && target <= base_ + int64_t(len_)) {
            pos_ = size_t(target - base_);
            return;
        }
        if (target < position()) {
            if (!rewind(target))
                throwCut();
            return;
        }
        if (stream_->Seek(target, TSeekOrigin::soBeginning) == target) {
            base_ = target;
            pos_ = len_ = 0;
            return;
        }
        // A pipe cannot seek: step forward by reading.
        pos_ = len_;
        while (position() < target) {
            if (!refill())
                throwCut();
            pos_ = size_t(std::min<int64_t>(int64_t(len_), target - base_));
        }
    }

    // Goes back to a position already read past: within the buffer, or by seeking. A pipe keeps
    // no bytes behind the buffer; then this answers false, changes nothing, and only the final
    // position of the caller's stream is lost (nothing is read after a stop).
    bool rewind(int64_t target)
    {
        if (target >= base_ && target <= base_ + int64_t(len_)) {
            pos_ = size_t(target - base_);
            return true;
        }
        if (stream_ && stream_->Seek(target, TSeekOrigin::soBeginning) == target) {
            base_ = target;
            pos_ = len_ = 0;
            return true;
        }
        return false;
    }
    // Up to n bytes from the position on, without consuming them (read more when needed); the
    // number available, fewer only at the end of the stream.
    size_t peek(const unsigned char *&data, size_t n)
    {
        if (len_ - pos_ < n && stream_) {
            makeBuffer();
            std::memmove(buffer_.get(), buffer_.get() + pos_, len_ - pos_);
            base_ += int64_t(pos_);
            len_ -= pos_;
            pos_ = 0;
            while (len_ < n) {
                const int64_t got = stream_->Read(buffer_.get() + len_, int64_t(BufferSize - len_));
                if (got <= 0)
                    break;
                len_ += size_t(got);
            }
        }
        data = buffer_.get() + pos_;
        return std::min(n, len_ - pos_);
    }
    // The system's reason for the last failed read, 0 when the stream simply ended.
    int readErrno() const { return readErrno_; }

    // The archive ends (or cannot be read) where more was due: said with the archive's name.
    [[noreturn]] void throwCut() const
    {
        throw KalvoError(cannotReadText(label_, readErrno_ ? systemReason(readErrno_) : std::string(CutArchiveReason)));
    }
    const std::string &label() const { return label_; }

private:
    // Large enough that looking ahead at the next file's blocks seldom has to move what is left
    // to the front; made without filling it, so that a small archive touches only what it reads.
    static constexpr size_t BufferSize = 1024 * 1024;
    void makeBuffer()
    {
        if (!buffer_)
            buffer_.reset(new unsigned char[BufferSize]);
    }
    bool refill()
    {
        if (!stream_)
            return false;
        base_ += int64_t(len_);
        pos_ = len_ = 0;
        makeBuffer();
        errno = 0;
        const int64_t n = stream_->Read(buffer_.get(), int64_t(BufferSize));
        if (n <= 0) {
            readErrno_ = n < 0 ? errno : 0;
            return false;
        }
        len_ = size_t(n);
        return true;
    }

    std::unique_ptr<TFileStream> file_;
    TStream *stream_ = nullptr;
    std::unique_ptr<unsigned char[]> buffer_;
    size_t pos_ = 0, len_ = 0;
    int64_t base_ = 0;
    uint64_t generation_ = 0;
    int readErrno_ = 0;
    std::string label_;
};

} // namespace kalvo::archive
