#pragma once
// Internal to the pack: the walk from the lines given to Backup to a work list of files, each
// left out said with why. It knows nothing of the archive's format.
#include "ArchiveFormat.h"
#include "Errors.h"
#include "Paths.h"
#include "Streams.h"

#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace kalvo::archive {

// Opens a listed file for reading. Null with the system's reason when it cannot be; a FIFO or
// device put in its place since it was listed is not opened for real (opening a FIFO waits for
// a writer) and answers ENXIO, a file gone since the listing ENOENT.
std::unique_ptr<kalvo::TFileStream> openRegular(const std::string &path, int &err, struct stat *info = nullptr);
// The same, by its name in a folder already open (`folder` a descriptor, `path` the whole path for
// messages): the folders on the way are not looked up again for every file.
std::unique_ptr<kalvo::TFileStream> openRegularAt(int folder, const char *name, const std::string &path, int &err,
                                                  struct stat *info = nullptr);
// Why a listed file was not packed after all, from openRegular's answer.
std::string notOpenedReason(int err);

// The work list's paths, each folder's path once: an item is its folder and its name, the names
// kept back to back in blocks that never move, so that the list grows without copying itself. A
// million files take a few tens of bytes each.
class PathList {
public:
    void push_back(const std::string &full)
    {
        const size_t slash = full.rfind('/') + 1; // 0 when there is none
        if (folders_.empty() || folders_.back().size() != slash || full.compare(0, slash, folders_.back()) != 0)
            folders_.push_back(full.substr(0, slash));
        const size_t length = full.size() - slash;
        if (length > 0xFFFF) { // no file system has such a name; kept whole
            long_.emplace(items_.size(), full);
            items_.push_back({uint32_t(folders_.size() - 1), 0});
            return;
        }
        if (blocks_.empty() || blocks_.back().size() + 2 + length > BlockSize) {
            if (blocks_.size() >= (uint64_t(1) << 32) / BlockSize)
                throw KalvoError("Arquivos demais para um pacote: " + std::to_string(items_.size()));
            blocks_.emplace_back();
            blocks_.back().reserve(BlockSize);
        }
        std::string &block = blocks_.back();
        const uint32_t at = uint32_t((blocks_.size() - 1) * BlockSize + block.size());
        block.push_back(char(length & 0xFF));
        block.push_back(char(length >> 8));
        block.append(full, slash, length);
        items_.push_back({uint32_t(folders_.size() - 1), at});
    }
    // An item before all others (the ID list).
    void push_front(const std::string &full) { front_.push_back(full); }
    // Item i's folder (with its final '/'; empty for a name without one) and which folder that is
    // among the list's: items of one folder come one after another and share it.
    const std::string &folder(size_t i, size_t &which) const
    {
        static const std::string none;
        if (i < front_.size() || (!long_.empty() && long_.count(i - front_.size()))) {
            which = SIZE_MAX;
            return none;
        }
        which = items_[i - front_.size()].folder;
        return folders_[which];
    }
    size_t size() const { return front_.size() + items_.size(); }
    std::string operator[](size_t i) const
    {
        if (i < front_.size())
            return front_[i];
        i -= front_.size();
        if (!long_.empty())
            if (const auto it = long_.find(i); it != long_.end())
                return it->second;
        const Item &item = items_[i];
        const std::string &block = blocks_[item.name / BlockSize];
        const size_t at = item.name % BlockSize;
        const size_t length = size_t(static_cast<unsigned char>(block[at])) | size_t(static_cast<unsigned char>(block[at + 1])) << 8;
        return folders_[item.folder] + block.substr(at + 2, length);
    }

private:
    static constexpr size_t BlockSize = 1 << 20;
    struct Item {
        uint32_t folder;
        uint32_t name; // where its length and bytes begin, over all blocks
    };
    std::vector<std::string> front_;
    std::vector<std::string> folders_;
    std::vector<std::string> blocks_;
    std::deque<Item> items_;
    std::map<size_t, std::string> long_;
};

// The sizes the listing found, 32 bits each: -1 when not known, and 2 GiB or more (which the
// format cannot hold, refused before anything is written) kept as such.
class SizeList {
public:
    void push_back(int64_t size) { sizes_.push_back(size < 0 ? -1 : size > INT32_MAX ? TooBig : int32_t(size)); }
    void push_front(int64_t size) { sizes_.push_front(size < 0 ? -1 : size > INT32_MAX ? TooBig : int32_t(size)); }
    int64_t operator[](size_t i) const { return sizes_[i] == TooBig ? int64_t(INT32_MAX) + 1 : sizes_[i]; }

private:
    static constexpr int32_t TooBig = -2;
    std::deque<int32_t> sizes_;
};

// The full paths already listed, to take a file named twice once. One line of Files lists every
// path once (each folder once, links to folders not entered), so only a second line needs it; a
// 64-bit hash per path, and a hit compared with the path itself.
class SeenPaths {
public:
    explicit SeenPaths(const PathList &items) : items_(items) {}
    bool wanted = false;
    bool contains(const std::string &full) const
    {
        if (!wanted || slots_.empty())
            return false;
        const uint64_t h = hash(full);
        for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].index == Empty)
                return false;
            if (slots_[i].hash == h && items_[slots_[i].index] == full)
                return true;
        }
    }
    // `index` is the item's place in the list.
    void insert(const std::string &full, size_t index)
    {
        if (!wanted)
            return;
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        place(hash(full), uint32_t(index));
        ++count_;
    }

private:
    static constexpr uint32_t Empty = UINT32_MAX;
    struct Slot {
        uint64_t hash = 0;
        uint32_t index = Empty;
    };
    static uint64_t hash(const std::string &s)
    {
        uint64_t h = 1469598103934665603ULL;
        for (unsigned char c : s)
            h = (h ^ c) * 1099511628211ULL;
        return h;
    }
    void place(uint64_t h, uint32_t index)
    {
        size_t i = h & (slots_.size() - 1);
        while (slots_[i].index != Empty)
            i = (i + 1) & (slots_.size() - 1);
        slots_[i] = {h, index};
    }
    void grow()
    {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
        for (const Slot &slot : old)
            if (slot.index != Empty)
                place(slot.hash, slot.index);
    }
    const PathList &items_;
    std::vector<Slot> slots_;
    size_t count_ = 0;
};

struct WorkList {
    PathList items;
    SizeList sizes; // as the listing found them; -1 when not known
    SeenPaths seen{items};
    std::unordered_set<std::string> passedOver; // left out; with a second line only
    std::function<void(const std::string &path, const std::string &reason)> skipped;
    std::string archiveFull;
    bool multiVolume = false;
    bool incremental = false;

    void skip(const std::string &path, const std::string &reason)
    {
        if (skipped)
            skipped(path, reason);
    }
    // The archive itself, and with volumes its continuation volumes (name.002 ... name.999).
    bool isOwnArchive(const std::string &full) const
    {
        if (archiveFull.empty())
            return false;
        if (full == archiveFull)
            return true;
        if (!multiVolume)
            return false;
        const std::string stem = changeExtension(archiveFull, ".");
        if (full.size() != stem.size() + 3 || full.compare(0, stem.size(), stem) != 0)
            return false;
        int number = 0;
        for (size_t i = stem.size(); i < full.size(); ++i) {
            if (full[i] < '0' || full[i] > '9')
                return false;
            number = number * 10 + (full[i] - '0');
        }
        return number >= FirstContinuationVolume && number <= LastVolume;
    }
};

// Adds what one line of Files names (a path, or a pattern with "/s" below its folder too).
void addLine(const std::string &line, WorkList &work, int depth);
} // namespace kalvo::archive
