#pragma once
// Internal to the disk writer: the free-space guard of the target's file system and the buffer
// that hands a file's bytes to it in large writes.
#include "Backup.h"
#include "Messages.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace kalvo::archive {

// A failure to write the restored file: the system's reason, or the reserve.
struct WriteFailure {
    int err = 0;
    bool reserve = false;
    int64_t inodeReserve = 0; // the inodes that must stay free, when that is what stopped it
    std::string reason() const
    {
        if (inodeReserve > 0)
            return "reserva de " + std::to_string(inodeReserve) + " inodes livres";
        return reserve ? std::string(ReserveReason) : systemReason(err);
    }
};

// Keeps the target's file system from being filled: before a file and before each write the
// room left above the reserve is known, refreshed from the system often enough that other
// writers on the same disk are noticed.
class SpaceGuard {
public:
    // Before a file in `folder`. Within one file system (`device`, 0 when not known) what was
    // learnt serves for the next files until RefreshEvery bytes or RefreshSeconds have passed.
    void start(int folder, dev_t device, int64_t setting)
    {
        folder_ = folder;
        const auto now = std::chrono::steady_clock::now();
        if (setting != setting_ || device == 0 || device != device_ || now - refreshedAt_ > RefreshSeconds ||
            sinceRefresh_ >= RefreshEvery) {
            setting_ = setting;
            reserve_ = setting;
            if (device != device_ || device == 0)
                inodesKnown_ = false;
            device_ = device;
            inodeReserve_ = 0;
            if (reserve_ == 0)
                return;
            refresh();
        }
        if (reserve_ != 0 && headroom_ < 0)
            throw WriteFailure{ENOSPC, true};
        // Each file takes an inode: the file system is asked again near the inode reserve.
        if (inodeReserve_ > 0) {
            if (inodeHeadroom_ < NearInodeReserve)
                refresh();
            if (inodeReserve_ > 0 && inodeHeadroom_ < 1)
                throw WriteFailure{ENOSPC, true, inodeReserve_};
            --inodeHeadroom_;
        }
    }
    void use(size_t n)
    {
        if (reserve_ == 0)
            return;
        // Near the reserve other writers on the same disk (other restores) matter more than
        // what this one counted: the system is asked before every write.
        if (int64_t(n) > headroom_ || sinceRefresh_ >= RefreshEvery || headroom_ < NearReserve)
            refresh();
        if (reserve_ != 0 && int64_t(n) > headroom_)
            throw WriteFailure{ENOSPC, true};
        headroom_ -= int64_t(n);
        sinceRefresh_ += int64_t(n);
    }

private:
    static constexpr int64_t RefreshEvery = 16 << 20;
    static constexpr int64_t NearReserve = int64_t(128) << 20;
    static constexpr std::chrono::milliseconds RefreshSeconds{500};
    void refresh()
    {
        sinceRefresh_ = 0;
        refreshedAt_ = std::chrono::steady_clock::now();
        struct statvfs fs {};
        if (::fstatvfs(folder_, &fs) != 0) {
            reserve_ = 0; // a file system that tells nothing is not guarded
            inodeReserve_ = 0;
            return;
        }
        const int64_t unit = int64_t(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
        const int64_t total = int64_t(fs.f_blocks) * unit;
        const int64_t reserve = reserve_ > 0 ? reserve_ : std::max<int64_t>(int64_t(64) << 20, total / 100);
        if (reserve_ < 0)
            reserve_ = reserve;
        headroom_ = int64_t(fs.f_bavail) * unit - reserve;
        // A file system that counts no inodes (f_files 0) has none to run out of.
        // Files counted but still being made by workers are not in the system's figure yet: within
        // one file system the guard keeps the lower of the two.
        inodeReserve_ = fs.f_files > 0 ? TBackupFile::InodeReserve(int64_t(fs.f_files)) : 0;
        const int64_t inodes = int64_t(fs.f_favail) - inodeReserve_;
        inodeHeadroom_ = inodesKnown_ ? std::min(inodeHeadroom_, inodes) : inodes;
        inodesKnown_ = true;
    }
    int folder_ = -1;
    int64_t setting_ = 0;
    int64_t reserve_ = 0;
    int64_t headroom_ = 0;
    int64_t sinceRefresh_ = 0;
    int64_t inodeReserve_ = 0;
    int64_t inodeHeadroom_ = 0;
    bool inodesKnown_ = false;
    static constexpr int64_t NearInodeReserve = 1024;
    dev_t device_ = 0;
    std::chrono::steady_clock::time_point refreshedAt_;
};

// Collects a written file's bytes and hands them to its descriptor in large writes. The buffer
// is the reader's, kept from file to file.
class OutBuffer {
public:
    OutBuffer(std::vector<unsigned char> &buffer, int fd, SpaceGuard &space) : buffer_(buffer), fd_(fd), space_(space)
    {
        buffer_.clear();
        buffer_.reserve(Capacity);
    }
    void write(const unsigned char *p, size_t n)
    {
        if (buffer_.size() + n > Capacity)
            flush();
        buffer_.insert(buffer_.end(), p, p + n);
    }
    // Throws WriteFailure; what was not written is dropped either way.
    void flush()
    {
        if (buffer_.empty())
            return;
        struct Drop {
            std::vector<unsigned char> &b;
            ~Drop() { b.clear(); }
        } drop{buffer_};
        space_.use(buffer_.size());
        size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw WriteFailure{n < 0 ? errno : ENOSPC, false};
            done += size_t(n);
        }
    }

private:
    static constexpr size_t Capacity = 256 * 1024;
    std::vector<unsigned char> &buffer_;
    int fd_;
    SpaceGuard &space_;
};
} // namespace kalvo::archive
