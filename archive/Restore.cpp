#include "Backup.h"

#include "ArchiveFormat.h"
#include "BlockList.h"
#include "Engine.h"
#include "Errors.h"
#include "Pump.h"
#include "FileSystem.h"
#include "FileTime.h"
#include "Listing.h"
#include "Messages.h"
#include "Names.h"
#include "RunPartials.h"
#include "Source.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <set>
#include <unistd.h>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string_view>

using namespace kalvo;
using namespace kalvo::archive;

namespace {

// Where an entry goes. A target below DestFolder is written through descriptors walked from
// DestFolder without following links, so nothing in the archive can land outside it.
struct Target {
    bool acceptable = true;
    std::string refusal; // why a name that is not acceptable has no place, when worth saying
    bool confined = false;
    std::string path;
    std::vector<std::string> parts; // below DestFolder, the file name last
};

constexpr const char *LeadsOutReason = "nome com \"..\" levaria para fora da pasta";

// How the stored names are placed below DestFolder. Staged: every entry's data goes, under its
// number in the archive, into a stage folder, to be moved into its place by a later restore.
enum class Placing { StoredPath, FileName, FullPath, Relative, Staged };

Target planTarget(const std::string &stored, const std::string &dest, Placing placing,
                  const std::vector<std::string> &common)
{
    Target t;
    const StoredName sn = splitStoredName(stored);
    const std::string fileName = storedFileName(stored);
    if (fileName.empty() || fileName == "." || fileName == "..") {
        t.acceptable = false;
        t.refusal = "nome de arquivo vazio ou inválido";
    }
    // Names of this form belong to files being restored, and go when a station starts.
    if (holdsPartialName(sn.parts) || holdsPartialName({fileName})) {
        t.acceptable = false;
        t.refusal = "nome reservado aos arquivos temporários da restauração";
    }
    // The system stops reading a name at a zero byte: "..\0x" would be ".." to it.
    if (stored.find('\0') != std::string::npos) {
        t.acceptable = false;
        t.refusal = "nome com um byte zero";
    }
    std::vector<std::string> place;
    const bool placed = placeParts(sn, place);
    if (placing == Placing::StoredPath) {
        // The stored full path; a drive names the folder it is mounted on here (/mnt/c for c:),
        // and a drive with no such folder has no place.
        std::string root;
        if (sn.root == StoredName::Drive) {
            root = std::string("/mnt/") + char(std::tolower(static_cast<unsigned char>(sn.drive[0]))) + "/";
            if (!directoryExists(root)) {
                t.acceptable = false;
                t.refusal = "a unidade " + sn.drive + " não existe aqui (" + root + ")";
            }
        } else if (sn.root == StoredName::Network) {
            t.acceptable = false; // \\server\share: another computer
            t.refusal = "caminho de rede";
        } else if (sn.root == StoredName::Linux) {
            root = "/";
        }
        if (!placed) {
            t.acceptable = false;
            if (t.refusal.empty())
                t.refusal = LeadsOutReason;
        }
        // On a Windows name a colon past the drive names a stream, never a file of ours.
        for (const auto &p : place)
            if (!sn.linux() && p.find(':') != std::string::npos) {
                t.acceptable = false;
                t.refusal = "\":\" no meio de um nome do Windows";
            }
        t.path = root;
        for (size_t i = 0; i < place.size(); ++i)
            t.path += (i ? "/" : "") + place[i];
        return t;
    }
    t.confined = true;
    if (placing == Placing::FileName) {
        t.parts = {fileName};
    } else {
        if (!placed) {
            t.acceptable = false;
            if (t.refusal.empty())
                t.refusal = LeadsOutReason;
        }
        t.parts = placing == Placing::Relative && placed ? relativeParts(folderKey(sn, place), place, common) : place;
    }
    t.path = dest;
    for (size_t i = 0; i < t.parts.size(); ++i)
        t.path += (i ? "/" : "") + t.parts[i];
    return t;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The folders of the last target below the destination, opened from the destination down
// without following links and kept open: the next file in the same folders opens nothing, one
// in a sibling folder opens only what differs. A folder's descriptor is shared: a file still
// being written there keeps it open after the cache has moved on.
class FolderCache {
public:
    // dest/parts[0..n-2] (parts ends with the file name), creating missing folders when asked;
    // -1 (errno set) when a folder is missing or is no folder. The descriptor stays the cache's.
    int open(const std::string &dest, const std::vector<std::string> &parts, bool create)
    {
        failedAt_ = 0;
        if (dest != dest_)
            clear();
        dest_ = dest;
        if (!root_) {
            if (create && !forceDirectories(dest))
                return -1;
            const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return -1;
            root_ = std::make_shared<Fd>(fd);
            rootDevice_ = deviceOf(fd);
        }
        const size_t depth = parts.empty() ? 0 : parts.size() - 1;
        size_t same = 0;
        while (same < names_.size() && same < depth && names_[same] == parts[same])
            ++same;
        truncate(same);
        while (fds_.size() < depth) {
            const int parent = fds_.empty() ? root_->get() : fds_.back()->get();
            const bool parentMade = !made_.empty() && made_.back();
            const char *name = parts[fds_.size()].c_str();
            failedAt_ = fds_.size() + 1;
            // A folder this run made holds only what it put there since: its subfolders are
            // made at once rather than looked for first.
            int fd = create && parentMade ? -1 : ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (create && parentMade)
                errno = ENOENT;
            bool made = false;
            if (fd < 0 && create && errno == ENOENT) {
                made = ::mkdirat(parent, name, 0777) == 0;
                if (!made && errno != EEXIST)
                    return -1;
                fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                // A link where a folder should be is never followed: say it is one.
                struct stat st {};
                if (errno == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    errno = ELOOP;
                return -1;
            }
            // A folder just made lies on its parent's file system (nothing is mounted on it yet).
            const dev_t device = made ? (devices_.empty() ? rootDevice_ : devices_.back()) : deviceOf(fd);
            fds_.push_back(std::make_shared<Fd>(fd));
            names_.push_back(parts[fds_.size() - 1]);
            devices_.push_back(device);
            made_.push_back(made);
        }
        failedAt_ = 0;
        return current()->get();
    }
    // The folder open() answered last, shared.
    std::shared_ptr<Fd> current() const { return fds_.empty() ? root_ : fds_.back(); }
    // After a failed open(): how many parts deep the folder that failed is (0: dest itself).
    size_t failedAt() const { return failedAt_; }
    // The file system of the folder open() answered last; 0 when unknown.
    dev_t device() const { return devices_.empty() ? rootDevice_ : devices_.back(); }
    // True when the folder open() answered last was made by this cache: nothing of an earlier run
    // can be in it.
    bool madeHere() const { return !made_.empty() && made_.back(); }
    void clear()
    {
        truncate(0);
        root_.reset();
    }

private:
    void truncate(size_t n)
    {
        fds_.resize(std::min(n, fds_.size()));
        names_.resize(fds_.size());
        devices_.resize(fds_.size());
        made_.resize(fds_.size());
    }
    static dev_t deviceOf(int fd)
    {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_dev : 0;
    }
    std::string dest_;
    size_t failedAt_ = 0;
    std::shared_ptr<Fd> root_;
    dev_t rootDevice_ = 0;
    std::vector<std::shared_ptr<Fd>> fds_;
    std::vector<std::string> names_;
    std::vector<dev_t> devices_;
    std::vector<bool> made_;
};

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}


// A failure to write the restored file: the system's reason, or the reserve.
struct WriteFailure {
    int err = 0;
    bool reserve = false;
    std::string reason() const { return reserve ? std::string(ReserveReason) : systemReason(err); }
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
            device_ = device;
            if (reserve_ == 0)
                return;
            refresh();
        }
        if (reserve_ != 0 && headroom_ < 0)
            throw WriteFailure{ENOSPC, true};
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
            return;
        }
        const int64_t unit = int64_t(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
        const int64_t total = int64_t(fs.f_blocks) * unit;
        const int64_t reserve = reserve_ > 0 ? reserve_ : std::max<int64_t>(int64_t(64) << 20, total / 100);
        if (reserve_ < 0)
            reserve_ = reserve;
        headroom_ = int64_t(fs.f_bavail) * unit - reserve;
    }
    int folder_ = -1;
    int64_t setting_ = 0;
    int64_t reserve_ = 0;
    int64_t headroom_ = 0;
    int64_t sinceRefresh_ = 0;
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

// A random temporary name, kept by no one.
std::string temporaryName()
{
    static std::atomic<unsigned> counter{0};
    static const uint64_t pid = uint64_t(::getpid());
    const uint64_t seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (pid << 32) ^
                          (uint64_t(counter++) * 0x9E3779B97F4A7C15ULL);
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = kPartialPrefix;
    uint64_t v = seed * 0xD1342543DE82EF95ULL + 1;
    for (int i = 0; i < 8; ++i, v /= 36)
        name += digits[v % 36];
    return name;
}

// A new file of a temporary name in `folder` (never through a link: made with O_EXCL); its
// descriptor, or -1 with errno set.
int createTemporary(int folder, std::string &name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporaryName();
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The file being restored, under a temporary name beside its target until it is complete; then
// renamed over the target. On any other outcome it is removed and the earlier file stays.
class Partial {
public:
    ~Partial() { discard(); }
    bool live() const { return !temp_.empty(); }
    int folder() const { return folder_; }

    // Creates the temporary file in `folder` for the target `leaf` (never through a link: the
    // name is new and made with O_EXCL). `found` is what the target's name holds now (lstat),
    // `foundErr` 0 or why that is not known (ENOENT: nothing). The folder is closed with the
    // partial file when `owned`. 0 or the system's reason.
    int create(int folder, bool owned, const std::string &leaf, const struct stat &found, int foundErr)
    {
        discard();
        folder_ = folder;
        ownsFolder_ = owned;
        leaf_ = leaf;
        if (leaf.empty() || leaf == "." || leaf == "..")
            return EISDIR;
        mode_t mode = 0;
        if (foundErr == 0) {
            if (S_ISDIR(found.st_mode))
                return EISDIR;
            if (S_ISREG(found.st_mode))
                mode = found.st_mode & 0777; // the new version keeps the permissions of the old
        } else if (foundErr != ENOENT) {
            return foundErr;
        }
        std::string name;
        const int fd = createTemporary(folder, name);
        if (fd < 0)
            return errno;
        temp_ = name;
        if (mode)
            ::fchmod(fd, mode);
        created_ = fd; // written through from its start
        // Held until the file is renamed or removed, across volume changes: a cleaner
        // of leftovers tells it from a killed run's by this lock.
        lock_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (lock_ >= 0)
            holdPartial(lock_);
        run_.set(folder, name);
        return 0;
    }
    // The temporary file for writing, from its start or at its end; null with the reason.
    std::unique_ptr<TFileStream> open(bool append, const std::string &path, int &err)
    {
        int fd = -1;
        if (!append && created_ >= 0) {
            fd = created_;
            created_ = -1;
            return std::make_unique<TFileStream>(fd, path);
        }
        fd = ::openat(folder_, temp_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || (append && ::lseek(fd, 0, SEEK_END) < 0)) {
            err = errno;
            if (fd >= 0)
                ::close(fd);
            return nullptr;
        }
        return std::make_unique<TFileStream>(fd, path);
    }
    // Puts the complete file in the target's place; 0 or the system's reason.
    int commit()
    {
        if (::renameat(folder_, temp_.c_str(), folder_, leaf_.c_str()) != 0) {
            const int err = errno;
            discard();
            return err;
        }
        temp_.clear();
        release();
        return 0;
    }
    void discard()
    {
        if (!temp_.empty())
            ::unlinkat(folder_, temp_.c_str(), 0);
        temp_.clear();
        release();
    }

private:
    void release()
    {
        run_.clear();
        if (created_ >= 0)
            ::close(created_);
        created_ = -1;
        if (lock_ >= 0)
            ::close(lock_);
        lock_ = -1;
        if (ownsFolder_ && folder_ >= 0)
            ::close(folder_);
        folder_ = -1;
        ownsFolder_ = false;
    }
    int folder_ = -1;
    bool ownsFolder_ = false;
    int created_ = -1;
    int lock_ = -1;
    RunPartial run_;
    std::string leaf_, temp_;
};

// A small file restored off the caller's thread. Its whole block list was read in one go; a
// worker inflates it, writes it into a new file that has no name yet (O_TMPFILE, or a temporary
// name where the file system cannot make such files) and sets its time; the caller then gives it
// its name, in archive order, so that files land, fail and are reported as one after another.
// A file that never gets its name leaves nothing behind, not even after a kill.
struct SmallFile {
    struct Block {
        size_t at = 0; // in data
        int32_t size = 0;
        bool compressed = false;
        int32_t written = 0;
    };
    std::shared_ptr<Fd> folder;
    std::string leaf, path;
    int64_t start = 0; // where its block list begins in the volume
    int32_t storedTime = -1;
    bool setTime = false;
    std::vector<Block> blocks;
    std::vector<unsigned char> data;
    // The worker's part.
    Fd file;
    std::string temp; // the temporary name, when the file has one
    RunPartial run;
    Fd lock;
    int err = 0;           // why the file could not be made or written
    int brokenBlock = -1;  // the block that did not inflate
    bool done = false;
    static constexpr size_t KeptRoom = 16 * 1024;
    ~SmallFile() { reset(); }
    // Ready for another file; its buffers keep their room, so that a run of small files does not
    // allocate and free them for each one.
    void reset()
    {
        if (!temp.empty() && folder)
            ::unlinkat(folder->get(), temp.c_str(), 0);
        temp.clear();
        run.clear();
        lock.reset();
        file.reset();
        folder.reset();
        blocks.clear();
        data.clear();
        if (data.capacity() > KeptRoom)
            std::vector<unsigned char>().swap(data); // a rare long list is not held on to
        err = 0;
        brokenBlock = -1;
        done = false;
    }
};

// Gives the unnamed file its name; -1 with errno set. Linking a descriptor needs either the
// right to look up any file (AT_EMPTY_PATH) or /proc; whichever works is remembered.
int linkUnnamed(int fd, int folder, const char *name)
{
    static std::atomic<int> way{0}; // 0 not known yet, 1 AT_EMPTY_PATH, 2 /proc
    if (way.load() != 2) {
        if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) {
            way = 1;
            return 0;
        }
        if (errno != ENOENT || way.load() == 1)
            return -1;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW) != 0)
        return -1;
    way = 2;
    return 0;
}

// The worker's part: inflate every block (a broken one leaves no file), then create, write and
// date the file.
void writeSmallFile(SmallFile &f, Codec &codec, std::vector<unsigned char> &out, bool unnamed)
{
    if (out.size() < f.blocks.size() * size_t(ChunkSize))
        out.resize(f.blocks.size() * size_t(ChunkSize)); // grown only: resizing fills the new room
    size_t total = 0;
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        SmallFile::Block &b = f.blocks[i];
        if (b.compressed) {
            if (!codec.inflateInto(f.data.data() + b.at, b.size, out.data() + total, b.written)) {
                f.brokenBlock = int(i);
                return;
            }
        } else {
            std::memcpy(out.data() + total, f.data.data() + b.at, size_t(b.size));
            b.written = b.size;
        }
        total += size_t(b.written);
    }
    const int folder = f.folder->get();
    int fd = unnamed ? ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
    if (fd < 0 && unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        f.err = errno;
        return;
    }
    if (fd < 0) {
        fd = createTemporary(folder, f.temp);
        if (fd < 0) {
            f.err = errno;
            f.temp.clear();
            return;
        }
        f.lock.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (f.lock.get() >= 0)
            holdPartial(f.lock.get());
        f.run.set(folder, f.temp);
    }
    f.file.reset(fd);
    for (size_t done = 0; done < total;) {
        const ssize_t n = ::write(fd, out.data() + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            f.err = n < 0 ? errno : ENOSPC;
            return;
        }
        done += size_t(n);
    }
    if (f.setTime && !setFileDosDateTime(fd, f.storedTime))
        f.err = errno ? errno : EINVAL;
}

// Closes a small file that has its name; 0 or the system's reason.
int closeSmallFile(SmallFile &f)
{
    f.run.clear();
    f.lock.reset();
    return ::close(f.file.release()) != 0 ? errno : 0;
}

// Puts a written small file in its target's place, replacing what is there as a finished
// restore does (a folder is refused, a file's permissions are kept); 0 or the system's reason.
// Whatever happens, the file is closed and no temporary name is left.
int commitSmallFile(SmallFile &f)
{
    const int folder = f.folder->get();
    const int fd = f.file.get();
    int err = 0;
    if (f.temp.empty() && linkUnnamed(fd, folder, f.leaf.c_str()) == 0) {
        f.file.reset();
        return 0;
    }
    if (f.temp.empty() && errno != EEXIST)
        err = errno;
    if (!err) {
        // Something has the name: looked at without following a link.
        struct stat st {};
        if (::fstatat(folder, f.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode))
                err = EISDIR;
            else if (S_ISREG(st.st_mode))
                ::fchmod(fd, st.st_mode & 0777); // the new version keeps the permissions of the old
        } else if (errno != ENOENT) {
            err = errno;
        }
    }
    if (!err && f.temp.empty()) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = temporaryName();
            if (linkUnnamed(fd, folder, name.c_str()) == 0) {
                f.temp = name;
                break;
            }
            if (errno != EEXIST) {
                err = errno;
                break;
            }
        }
        if (!err && f.temp.empty())
            err = EEXIST;
    }
    if (!err && ::renameat(folder, f.temp.c_str(), folder, f.leaf.c_str()) == 0)
        f.temp.clear();
    else if (!err)
        err = errno;
    if (!f.temp.empty())
        ::unlinkat(folder, f.temp.c_str(), 0);
    f.temp.clear();
    f.run.clear();
    f.lock.reset();
    if (::close(f.file.release()) != 0 && !err)
        err = errno;
    return err;
}

// Drops a small file that is not to land: it goes with its descriptor, or by its name.
void discardSmallFile(SmallFile &f)
{
    if (!f.temp.empty())
        ::unlinkat(f.folder->get(), f.temp.c_str(), 0);
    f.temp.clear();
    f.run.clear();
    f.lock.reset();
    f.file.reset();
}

// Workers for the small files, started once a few wait, taking them one at a time in order.
// The caller waits for them in order too; while the file it waits for is still being written it
// writes the next ones no worker has taken yet instead of sleeping, so every core stays busy
// whichever side is slower. The caller has work of its own (reading, naming), so it keeps one
// core: one worker fewer than the threads asked for. A worker with nothing to do is woken only
// once a few files wait: waking one for each file costs about as much as writing it.
class SmallFilePool {
public:
    explicit SmallFilePool(int threads)
        : workers_(std::max(0, (threads > 0 ? threads : int(std::thread::hardware_concurrency())) - 1)),
          unnamed_(::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0)
    {
    }
    ~SmallFilePool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            queue_.clear(); // not taken: nobody waits for them any more
        }
        wake_.notify_all();
        for (auto &t : threads_)
            t.join();
    }
    SmallFilePool(const SmallFilePool &) = delete;
    SmallFilePool &operator=(const SmallFilePool &) = delete;

    void submit(SmallFile *f)
    {
        if (workers_ == 0) {
            writeSmallFile(*f, codec_, out_, unnamed_);
            f->done = true;
            return;
        }
        bool wake = false, start = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(f);
            wake = idle_ > 0 && queue_.size() >= WakeAt;
            // Started once a few files wait: a handful of files is written here, threads and all.
            start = threads_.empty() && queue_.size() >= WakeAt;
        }
        if (start)
            for (int i = 0; i < workers_; ++i)
                threads_.emplace_back([this] { loop(); });
        if (wake)
            wake_.notify_one();
    }
    // Until `f` is written; meanwhile files no worker has taken are written here.
    void wait(SmallFile *f)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!f->done) {
            if (!queue_.empty()) {
                SmallFile *next = queue_.front();
                queue_.pop_front();
                lock.unlock();
                writeSmallFile(*next, codec_, out_, unnamed_);
                lock.lock();
                next->done = true;
                continue;
            }
            waitingFor_ = f;
            finished_.wait(lock);
        }
        waitingFor_ = nullptr;
    }
    // A file that will not land: taken back when no worker has it yet, else waited for.
    void withdraw(SmallFile *f)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (const auto it = std::find(queue_.begin(), queue_.end(), f); it != queue_.end()) {
                queue_.erase(it);
                return;
            }
        }
        wait(f);
    }

private:
    static constexpr size_t WakeAt = 4;
    void loop()
    {
        Codec codec(ZlibLevels[clFastest]);
        std::vector<unsigned char> out;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (queue_.empty() && !stopping_) {
                ++idle_;
                wake_.wait(lock);
                --idle_;
            }
            if (queue_.empty())
                return;
            SmallFile *f = queue_.front();
            queue_.pop_front();
            lock.unlock();
            writeSmallFile(*f, codec, out, unnamed_);
            lock.lock();
            f->done = true;
            if (f == waitingFor_)
                finished_.notify_one();
        }
    }

    const int workers_;
    const bool unnamed_;
    Codec codec_{ZlibLevels[clFastest]};
    std::vector<unsigned char> out_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<SmallFile *> queue_; // submitted, not taken yet, in order
    SmallFile *waitingFor_ = nullptr;
    int idle_ = 0;
    bool stopping_ = false;
};

// The targets written in this run, each with the stored name that went there: a second entry
// landing on one of them would silently replace it. Kept small for archives of millions of
// files: a path is its folder part, kept once for a run of entries in one folder, and its last
// part, kept once when the target's and the stored name's are the same; a table of 32-bit hashes
// finds the entries, and a hash met again is compared with the whole target.
class LandedTargets {
public:
    // Takes `target` for `stored`: true. False when an earlier entry took it; its stored name is
    // then in `earlier`.
    bool add(const std::string &target, const std::string &stored, std::string &earlier)
    {
        if ((entries_.size() + 1) * 10 > slots_.size() * 7)
            grow();
        const uint32_t h = hash(target);
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            if (slots_[i].entry == 0) {
                if (entries_.size() >= UINT32_MAX - 1)
                    throw std::bad_alloc(); // an entry index no longer fits its slot
                entries_.push_back(append(target, stored));
                slots_[i] = {h, uint32_t(entries_.size())};
                return true;
            }
            if (slots_[i].hash == h && matches(entries_[slots_[i].entry - 1].target, target)) {
                earlier = text(entries_[slots_[i].entry - 1].name);
                return false;
            }
        }
    }

private:
    struct Piece {
        uint32_t folder;
        uint32_t leaf; // where the last part's length and bytes begin, over all blocks
    };
    struct Entry {
        Piece target, name;
    };
    struct Slot {
        uint32_t hash = 0;
        uint32_t entry = 0; // 1 + its index; 0: free
    };
    static constexpr size_t BlockSize = 1 << 20;

    static uint32_t hash(const std::string &s)
    {
        const uint64_t h = std::hash<std::string_view>{}(s);
        return uint32_t(h ^ h >> 32);
    }
    static size_t folderLength(const std::string &path)
    {
        const size_t cut = path.find_last_of("/\\");
        return cut == std::string::npos ? 0 : cut + 1;
    }
    void grow()
    {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
        const size_t mask = slots_.size() - 1;
        for (const Slot &slot : old) {
            if (slot.entry == 0)
                continue;
            size_t i = slot.hash & mask;
            while (slots_[i].entry != 0)
                i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }
    uint32_t folder(const std::string &path, size_t length)
    {
        for (const uint32_t last : {lastTarget_, lastName_})
            if (last < folders_.size() && folders_[last].size() == length && path.compare(0, length, folders_[last]) == 0)
                return last;
        if (folders_.size() >= UINT32_MAX)
            throw std::bad_alloc();
        folders_.emplace_back(path, 0, length);
        return uint32_t(folders_.size() - 1);
    }
    uint32_t leaf(const char *p, size_t n)
    {
        if (blocks_.empty() || blocks_.back().size() + 2 + n > BlockSize) {
            if (blocks_.size() >= (uint64_t(1) << 32) / BlockSize)
                throw std::bad_alloc();
            blocks_.emplace_back();
            blocks_.back().reserve(BlockSize);
        }
        std::string &block = blocks_.back();
        const uint32_t at = uint32_t((blocks_.size() - 1) * BlockSize + block.size());
        block.push_back(char(n & 0xFF));
        block.push_back(char(n >> 8));
        block.append(p, n);
        return at;
    }
    std::string_view leafText(uint32_t at) const
    {
        const std::string &block = blocks_[at / BlockSize];
        const size_t i = at % BlockSize;
        const size_t n = size_t(static_cast<unsigned char>(block[i])) | size_t(static_cast<unsigned char>(block[i + 1])) << 8;
        return std::string_view(block).substr(i + 2, n);
    }
    // A last part too long for its two-byte length stays with the folder part.
    Piece piece(const std::string &path, uint32_t &last)
    {
        size_t cut = folderLength(path);
        if (path.size() - cut > 0xFFFF)
            cut = path.size();
        last = folder(path, cut);
        return {last, leaf(path.data() + cut, path.size() - cut)};
    }
    Entry append(const std::string &target, const std::string &stored)
    {
        Entry e;
        e.target = piece(target, lastTarget_);
        const size_t cut = folderLength(stored);
        if (stored.size() - cut <= 0xFFFF && leafText(e.target.leaf) == std::string_view(stored).substr(cut)) {
            lastName_ = folder(stored, cut);
            e.name = {lastName_, e.target.leaf};
        } else {
            e.name = piece(stored, lastName_);
        }
        return e;
    }
    bool matches(const Piece &p, const std::string &path) const
    {
        const std::string &f = folders_[p.folder];
        return path.size() >= f.size() && path.compare(0, f.size(), f) == 0 && std::string_view(path).substr(f.size()) == leafText(p.leaf);
    }
    std::string text(const Piece &p) const { return folders_[p.folder] + std::string(leafText(p.leaf)); }

    std::deque<Entry> entries_;
    std::vector<Slot> slots_;
    std::vector<std::string> folders_;
    std::vector<std::string> blocks_;
    uint32_t lastTarget_ = UINT32_MAX, lastName_ = UINT32_MAX;
};
} // namespace

class BackupReader {
public:
    // Blocks a list must have before workers inflate it (256 KiB and more): below that the
    // hand-offs cost more than the inflating they spare the caller's thread.
    static constexpr int WorthHandingOver = 16;
    // Small files: the bytes of a block list looked at first, the most looked at for one (within
    // the reader's buffer), and how many files and bytes may be in flight.
    static constexpr size_t SmallListBytes = 64 * 1024;
    static constexpr size_t LongListBytes = 192 * 1024;
    static constexpr size_t SmallFilesInFlight = 64;
    static constexpr size_t SmallBytesInFlight = 8 << 20;
    BackupReader(TBackupFile &c, const std::string &dest, int level, bool staging)
        : c_(c), dest_(dest), engine_(c.Threads, level), staging_(staging) {}
    ~BackupReader();
    void run(const std::string &archiveName, bool streamMode);

private:
    void entry(const std::string &name);
    void stageEntry(const std::string &name, int32_t stored, int64_t number);
    bool placeStaged(int64_t number);
    bool decide(const std::string &name, int32_t stored);
    bool makeFolder();
    void skipped(const std::string &name, const std::string &reason);
    void scanNames(const std::function<void(const std::string &)> &each);
    void spoolIfOneWay();
    [[noreturn]] void namedInvalid(const KalvoError &e);
    void planCommonFolder();
    void cleanLeftovers(int folder);
    void changeVolume(const std::string &record);
    // Small files, written by workers and named here in order (see SmallFile).
    bool queueSmallFile();
    void retireSmallFile();
    void recycle(std::unique_ptr<SmallFile> f);
    int placeSmallFile(SmallFile &f, bool &placed);
    void settle();
    void writeBlockList(bool append);
    void skipBlockList();
    bool startPartial();
    bool volumeRecordFollows();
    void failWrite(const WriteFailure &f);
    void failRead(const std::exception &e);
    std::string archiveLabel() const;

    // One written block list, piece by piece (see readBlocksInto).
    enum class ListEnd { Complete, Stopped, ReadFailed };
    ListEnd readBlocksInto(OutBuffer &out);
    bool fillWindow(int head, int &inFlight, int &fresh, bool &endSeen, bool firstFill);
    void handOver(int head, int from, int to, bool here);
    bool writeBlock(Job &job, OutBuffer &out);
    void dropReadAhead(int head, int inFlight, int64_t consumedPos);

    TBackupFile &c_;
    std::string dest_;
    Engine engine_;
    bool staging_ = false;
    int64_t entryNumber_ = 0; // entries met so far, the ID list counted: a staged file's name
    Fd staged_;               // the folder an earlier stage of this archive wrote into
    Source source_;
    std::string archiveName_;
    std::string volumeName_;
    bool streamMode_ = false;
    int volume_ = 1;
    // What carries over a volume change: the last entry's decision, date-time and target.
    bool writing_ = false;
    int32_t storedTime_ = -1;
    Target target_;
    FolderCache folders_;
    // What the entry's target name held when it was planned (lstat), or why that is unknown.
    struct stat found_ {};
    int foundErr_ = ENOENT;
    bool lookedAt_ = false; // found_ and foundErr_ hold what the entry found
    std::vector<unsigned char> outBuffer_;
    Partial partial_;
    SpaceGuard space_;
    bool listFailed_ = false; // the list being written met a failure of its own
    std::exception_ptr readError_;
    // The job ring: head_ is where the next block list starts.
    int head_ = 0;
    Placing placing_ = Placing::FileName;
    std::vector<std::string> common_; // the relative restore's common folder (folderKey form)
    // Targets written in this run, with the stored name that went there: a second entry landing
    // on one of them would silently replace it.
    LandedTargets landed_;
    // Folders already rid of a killed run's leftovers, and the archive itself, never one of them.
    std::set<std::pair<dev_t, ino_t>> cleaned_;
    struct stat archiveStat_ {};
    bool archiveKnown_ = false;
    // What the archive is read from in stream mode: the caller's stream, or its copy.
    TStream *input_ = nullptr;
    std::unique_ptr<TFileStream> spool_;
    std::deque<std::unique_ptr<SmallFile>> inFlight_;
    size_t inFlightBytes_ = 0;
    std::shared_ptr<Fd> lastCleaned_; // the folder the last small file went to, rid of leftovers
    std::vector<SmallFile::Block> listBlocks_; // the list being looked at
    std::vector<std::unique_ptr<SmallFile>> spare_;
    std::unique_ptr<SmallFilePool> pool_; // goes first: its workers are done before the files go
};

void BackupReader::run(const std::string &archiveName, bool streamMode)
{
    streamMode_ = streamMode;
    archiveName_ = volumeName_ = archiveName;
    placing_ = staging_               ? Placing::Staged
               : dest_.empty()        ? Placing::StoredPath
               : c_.RestoreRelative   ? Placing::Relative
               : c_.RestoreFullPath   ? Placing::FullPath
                                      : Placing::FileName;
    input_ = c_.RestoreStream;
    if (!staging_ && !c_.StagedFolder.empty())
        staged_.reset(::open(c_.StagedFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (placing_ == Placing::Relative) {
        if (streamMode)
            spoolIfOneWay();
        planCommonFolder();
    }
    if (streamMode)
        source_.attach(input_, archiveLabel());
    else
        source_.openFile(archiveName);
    if (!streamMode)
        archiveKnown_ = ::stat(archiveName.c_str(), &archiveStat_) == 0;
    else if (const auto *file = dynamic_cast<const TFileStream *>(input_))
        archiveKnown_ = ::fstat(file->Handle(), &archiveStat_) == 0;

    int32_t total, count;
    try {
        const int32_t titleLength = source_.readInt();
        if (titleLength < 0 || titleLength > MaxTextLength)
            throwInvalidArchive();
        source_.skip(titleLength);
        total = source_.readInt();
        count = source_.readInt();
    } catch (const KalvoError &e) {
        namedInvalid(e); // a cut header is said by the source, with the archive's name
    }
    c_.totalSize_ = total;
    c_.fileCount_ = count;
    c_.processedSize_ = 0;

    int32_t length;
    try {
        do {
            length = source_.readInt();
            if (length < 0 || length > MaxTextLength)
                throwInvalidArchive();
            if (length > 0) {
                std::string name(size_t(length), '\0');
                source_.read(name.data(), name.size());
                if (name.compare(0, 9, VolumeRecordPrefix) == 0)
                    changeVolume(name);
                else
                    entry(name);
            }
        } while (length != 0 && c_.continue_);
    } catch (const KalvoError &e) {
        settle(); // the files before the fault land, as they would have one by one
        namedInvalid(e);
    } catch (...) {
        settle();
        throw;
    }
    settle();
    partial_.discard(); // a file whose volumes were not all read is not complete
    source_.release();
}

void BackupReader::entry(const std::string &name)
{
    const int32_t stored = source_.readInt();
    const int64_t number = entryNumber_++;
    if (placing_ == Placing::Staged) {
        stageEntry(name, stored, number);
        return;
    }
    target_ = planTarget(name, dest_, placing_, common_);
    c_.currentFile_ = target_.path;
    bool doRestore = decide(name, stored);
    if (doRestore) {
        // Two entries on one file: the second would replace the first without a word.
        if (std::string earlier; !landed_.add(target_.path, name, earlier)) {
            doRestore = false;
            skipped(name, "iria para " + target_.path + ", onde já foi restaurado " + earlier);
        }
    }
    if (doRestore)
        doRestore = makeFolder();
    if (doRestore)
        if (const std::string warning = DateTimeWarning(name, stored); !warning.empty() && c_.OnWarning) {
            settle();
            c_.OnWarning(&c_, target_.path, warning);
        }
    writing_ = doRestore;
    storedTime_ = stored;
    if (doRestore && staged_.get() >= 0 && placeStaged(number))
        return;
    if (doRestore && queueSmallFile())
        return;
    if (doRestore) {
        settle();
        if (c_.continue_)
            writeBlockList(false);
    } else {
        skipBlockList();
    }
}

// Every entry but the ID list is written, under its number; messages name it by its stored name.
void BackupReader::stageEntry(const std::string &name, int32_t stored, int64_t number)
{
    target_ = Target{};
    target_.confined = true;
    target_.parts = {std::to_string(number)};
    target_.path = name;
    c_.currentFile_ = name;
    lookedAt_ = false;
    writing_ = name != FileListName;
    storedTime_ = stored;
    if (!writing_) {
        skipBlockList();
        return;
    }
    if (queueSmallFile())
        return;
    settle();
    if (c_.continue_)
        writeBlockList(false);
}

// The entry's staged file moved into the place the ordinary way would write: a folder there is
// refused, a file's permissions are kept, anything else is replaced. False, with nothing read,
// when there is no staged file or the place is on another file system: then it is written.
bool BackupReader::placeStaged(int64_t number)
{
    const std::string staged = std::to_string(number);
    struct stat st {};
    if (::fstatat(staged_.get(), staged.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    settle();
    if (!c_.continue_)
        return false;
    Fd own;
    int folder = -1;
    std::string leaf;
    int err = 0;
    if (target_.confined) {
        folder = folders_.open(dest_, target_.parts, false);
        leaf = target_.parts.back();
    } else {
        const std::string dir = folderOf(target_.path);
        leaf = target_.path.substr(dir.size());
        own.reset(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folder = own.get();
    }
    if (folder < 0) {
        err = errno ? errno : ENOENT;
    } else {
        cleanLeftovers(folder);
        struct stat found {};
        if (leaf.empty() || leaf == "." || leaf == "..")
            err = EISDIR;
        else if (::fstatat(folder, leaf.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(found.st_mode))
                err = EISDIR;
            else if (S_ISREG(found.st_mode))
                ::fchmodat(staged_.get(), staged.c_str(), found.st_mode & 0777, 0); // the new keeps the old's
        } else if (errno != ENOENT) {
            err = errno;
        }
        if (!err && ::renameat(staged_.get(), staged.c_str(), folder, leaf.c_str()) != 0)
            err = errno;
    }
    if (err == EXDEV)
        return false;
    skipBlockList();
    if (err) {
        failWrite({err});
        return true;
    }
    c_.processedSize_ += st.st_size;
    c_.progress(c_.currentFile_);
    if (c_.OnFileRestored) {
        const int fd = ::openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            TFileStream placed(fd, c_.currentFile_);
            TFileStream *stream = &placed;
            c_.OnFileRestored(&c_, c_.currentFile_, stream);
            if (stream && stream != &placed) {
                setFileDosDateTime(stream->Handle(), storedTime_);
                delete stream; // the handler handed us its own stream: it is closed like ours
            }
        }
    }
    return true;
}

// The restore mode's decision and the application's, for the planned target.
bool BackupReader::decide(const std::string &name, int32_t stored)
{
    // The target's folder serves to look at the name now and to create the file later; the
    // name is looked at without following a link, and only a link is followed to its file.
    struct stat st {};
    bool exists = false;
    foundErr_ = ENOENT;
    lookedAt_ = c_.RestoreMode != rmAll;
    if (!lookedAt_) {
        // Every entry is written: what the name holds is looked at only when the file lands.
    } else if (target_.confined) {
        const int folder = target_.acceptable ? folders_.open(dest_, target_.parts, false) : -1;
        if (folder >= 0) {
            foundErr_ = ::fstatat(folder, target_.parts.back().c_str(), &found_, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
            st = found_;
            if (foundErr_ == 0 && S_ISLNK(found_.st_mode) && ::fstatat(folder, target_.parts.back().c_str(), &st, 0) != 0)
                st.st_mode = 0; // a dangling link: nothing to keep or compare
            exists = foundErr_ == 0 && !S_ISDIR(st.st_mode) && st.st_mode != 0;
        }
    } else {
        exists = ::stat(c_.currentFile_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    }
    const int32_t targetTime = exists ? packDosDateTime(st.st_mtim.tv_sec) : -1;
    bool doRestore = false;
    switch (c_.RestoreMode) {
    case rmAll: doRestore = true; break;
    case rmNoOverwrite: doRestore = !exists; break;
    case rmNewer: doRestore = !exists || targetTime < stored; break;
    case rmExisting: doRestore = exists; break;
    case rmExistingNewer: doRestore = exists && targetTime < stored; break;
    }

    if (name == FileListName)
        return false;
    if (!target_.acceptable) {
        skipped(name, target_.refusal);
        return false;
    }
    if (c_.OnRestoreFile) {
        settle();
        c_.OnRestoreFile(&c_, c_.currentFile_, stored, doRestore);
        if (c_.currentFile_ != target_.path) {
            // The application chose the place itself.
            target_.confined = false;
            target_.path = c_.currentFile_;
        }
    }
    return doRestore;
}

// The target's folder, made with every missing folder above it. A folder that cannot be made
// is a failure that names it and stops the restore: the files below it cannot be written.
bool BackupReader::makeFolder()
{
    int err = 0;
    std::string failed;
    if (target_.confined) {
        if (folders_.open(dest_, target_.parts, true) >= 0)
            return true;
        err = errno;
        failed = dest_;
        for (size_t i = 0; i < folders_.failedAt(); ++i)
            failed += (i ? "/" : "") + target_.parts[i];
    } else {
        if (forceDirectories(folderOf(target_.path), &err, &failed))
            return true;
    }
    settle();
    c_.fail(TBackupFile::errReadFile, cannotMakeFolderText(failed, err));
    return false;
}

void BackupReader::skipped(const std::string &name, const std::string &reason)
{
    settle();
    c_.incomplete_ = true;
    // What the caller shows when it looks only at the result (the station's delivery).
    if (c_.lastError_ == 0)
        c_.lastErrorMessage_ = "Não restaurado: " + name + " (" + reason + ")";
    if (c_.OnFileSkipped)
        c_.OnFileSkipped(&c_, name, reason);
}

// The stored names, read ahead without writing anything: blocks are stepped over, and the
// volumes that are there are followed. A fault ends the look quietly; the restore itself meets
// it and says so.
void BackupReader::scanNames(const std::function<void(const std::string &)> &each)
{
    Source scan;
    int64_t start = 0;
    TStream *stream = input_;
    if (streamMode_) {
        start = stream->Position();
        scan.attach(stream, archiveLabel());
    } else {
        scan.openFile(archiveName_);
    }
    std::string volume = archiveName_;
    int number = 1;
    try {
        const int32_t titleLength = scan.readInt();
        if (titleLength < 0 || titleLength > MaxTextLength)
            throwInvalidArchive();
        scan.skip(titleLength);
        scan.readInt();
        scan.readInt();
        std::string name;
        for (;;) {
            const int32_t length = scan.readInt();
            if (length <= 0 || length > MaxTextLength)
                break;
            name.resize(size_t(length));
            scan.read(name.data(), name.size());
            if (name.compare(0, 9, VolumeRecordPrefix) == 0) {
                const std::string digits = name.substr(9);
                const int next = std::atoi(digits.c_str());
                if (streamMode_ || name.size() != size_t(VolumeRecordLength) || next <= number)
                    break;
                volume = volumeName(volume, digits);
                if (!fileExists(volume))
                    break;
                number = next;
                scan.openFile(volume);
            } else {
                each(name);
                scan.readInt();
            }
            BlockListParser<Source> parser(scan);
            parser.begin();
            BlockHead head;
            while (parser.next(head))
                parser.skipData(head);
        }
    } catch (const std::exception &) {
    }
    scan.release();
    if (streamMode_)
        stream->Seek(start, TSeekOrigin::soBeginning);
}

// The relative restore reads the archive twice: a stream that cannot go back (a pipe) is first
// copied whole into an unnamed file in the destination, which nothing can leave behind.
void BackupReader::spoolIfOneWay()
{
    const int64_t start = input_->Position();
    if (start >= 0 && input_->Seek(start, TSeekOrigin::soBeginning) == start)
        return;
    int fd = ::open(dest_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = dest_ + kPartialPrefix + "XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    if (fd < 0)
        throw KalvoError(cannotWriteText(dest_, systemReason(errno)));
    spool_ = std::make_unique<TFileStream>(fd, archiveLabel());
    std::vector<unsigned char> buffer(256 * 1024);
    SpaceGuard space;
    space.start(fd, 0, c_.FreeSpaceReserve);
    for (;;) {
        errno = 0;
        const int64_t n = input_->Read(buffer.data(), int64_t(buffer.size()));
        if (n < 0)
            throw KalvoError(cannotReadText(archiveLabel(), systemReason(errno)));
        if (n == 0)
            break;
        try {
            space.use(size_t(n));
        } catch (const WriteFailure &f) {
            throw KalvoError(cannotWriteText(dest_, f.reason()));
        }
        if (spool_->Write(buffer.data(), n) != n)
            throw KalvoError(cannotWriteText(dest_, systemReason(errno ? errno : ENOSPC)));
    }
    spool_->Seek(0, TSeekOrigin::soBeginning);
    input_ = spool_.get();
}

void BackupReader::planCommonFolder()
{
    // Folded name by name: nothing kept per file. Names of one folder come one after another:
    // a Linux name with an ordinary leaf whose folder text is that of the last one folded in
    // cannot narrow the common folder any further, and is passed over without being split.
    bool first = true;
    common_.clear();
    std::string lastFolder;
    auto ordinaryLeaf = [](const std::string &name, size_t slash) {
        const size_t n = name.size() - slash - 1;
        return n > 2 || (n == 1 && name[slash + 1] != '.') || (n == 2 && name.compare(slash + 1, 2, "..") != 0);
    };
    scanNames([&](const std::string &name) {
        if (name == FileListName)
            return;
        const size_t slash = name[0] == '/' ? name.rfind('/') : std::string::npos;
        if (!lastFolder.empty() && slash + 1 == lastFolder.size() && name.compare(0, slash + 1, lastFolder) == 0 &&
            ordinaryLeaf(name, slash))
            return;
        const StoredName sn = splitStoredName(name);
        std::vector<std::string> place;
        if (placeParts(sn, place) && !holdsPartialName(place)) {
            narrowCommonFolder(common_, folderKey(sn, place), first);
            first = false;
            if (slash != std::string::npos && ordinaryLeaf(name, slash))
                lastFolder.assign(name, 0, slash + 1);
        }
    });
}

// A killed run's temporary files in a folder this restore writes into go before the first
// file there; the archive being read is never one of them.
void BackupReader::cleanLeftovers(int folder)
{
    struct stat st {};
    if (::fstat(folder, &st) != 0 || !cleaned_.insert({st.st_dev, st.st_ino}).second)
        return;
    removeLeftoverPartials(folder, archiveKnown_ ? &archiveStat_ : nullptr);
}

std::string BackupReader::archiveLabel() const
{
    if (!streamMode_)
        return volumeName_;
    if (const auto *file = dynamic_cast<const TFileStream *>(c_.RestoreStream))
        return file->FileName();
    // A stream that knows what it holds (a delivery's stored archive) says so.
    if (c_.RestoreStream && c_.RestoreStream->Label() != "fluxo")
        return c_.RestoreStream->Label();
    return archiveName_;
}

// Bytes that are no archive of ours are said with the volume they are in.
void BackupReader::namedInvalid(const KalvoError &e)
{
    if (std::strcmp(e.what(), InvalidArchiveText) == 0)
        throw KalvoError(invalidArchiveText(archiveLabel()));
    throw;
}

BackupReader::~BackupReader()
{
    // The caller's stream is consumed to its end when it had to be copied; its reader is done.
    source_.release();
}

void BackupReader::failWrite(const WriteFailure &f)
{
    listFailed_ = true;
    c_.fail(TBackupFile::errReadFile, cannotWriteText(c_.currentFile_, f.reason()));
}

void BackupReader::failRead(const std::exception &e)
{
    listFailed_ = true;
    const std::string reason = std::strcmp(e.what(), InvalidArchiveText) == 0 ? std::string("tipo de arquivo inválido")
                                                                                : source_.readErrno() ? systemReason(source_.readErrno())
                                                                                                        : std::string(CutArchiveReason);
    c_.fail(TBackupFile::errReadFile, cannotReadText(archiveLabel(), reason));
}

// The temporary file beside the target, after the free space was checked; false when the
// file cannot be written (the failure is recorded).
bool BackupReader::startPartial()
{
    int folder = -1;
    bool owned = false;
    std::string leaf;
    dev_t device = 0;
    if (target_.confined) {
        // The folders the entry just opened serve; nothing on the way is a link.
        folder = folders_.open(dest_, target_.parts, false);
        if (folder < 0) {
            failWrite({errno ? errno : ENOENT});
            return false;
        }
        leaf = target_.parts.back();
        device = folders_.device();
        if (!lookedAt_)
            foundErr_ = ::fstatat(folder, leaf.c_str(), &found_, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    } else {
        const std::string dir = folderOf(target_.path);
        leaf = target_.path.substr(dir.size());
        folder = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            failWrite({errno});
            return false;
        }
        owned = true;
        foundErr_ = ::fstatat(folder, leaf.c_str(), &found_, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    try {
        space_.start(folder, device, c_.FreeSpaceReserve);
    } catch (const WriteFailure &f) {
        if (owned)
            ::close(folder);
        failWrite(f);
        return false;
    }
    cleanLeftovers(folder);
    if (const int err = partial_.create(folder, owned, leaf, found_, foundErr_)) {
        failWrite({err});
        return false;
    }
    return true;
}

// True when the volume goes on with the data of the file just written. A volume that ends
// before the next record can tell is taken as going on: the file is then not complete.
bool BackupReader::volumeRecordFollows()
{
    const unsigned char *p = nullptr;
    const size_t n = source_.peek(p, 4 + size_t(VolumeRecordLength));
    if (n < 4)
        return true;
    if (getInt32(p) != VolumeRecordLength)
        return false;
    return n < 4 + size_t(VolumeRecordLength) || std::memcmp(p + 4, VolumeRecordPrefix, 9) == 0;
}

// A file whose block list is already buffered whole, small and within this volume goes to the
// workers; false when it takes the ordinary way (a big file, a volume change after it, a list
// cut or broken: the ordinary way says so, in order).
bool BackupReader::queueSmallFile()
{
    if (c_.OnFileRestored || !target_.confined)
        return false;
    const unsigned char *p = nullptr;
    std::vector<SmallFile::Block> &blocks = listBlocks_;
    size_t length = 0;
    // Most lists end within the first look; a longer one is looked at once more, further.
    for (const size_t look : {SmallListBytes, LongListBytes}) {
        const size_t avail = source_.peek(p, look);
        blocks.clear();
        try {
            BufferedBytes bytes(p, avail);
            BlockListParser<BufferedBytes> parser(bytes);
            parser.begin();
            BlockHead head;
            while (parser.next(head)) {
                if (int(blocks.size()) >= WorthHandingOver)
                    return false;
                blocks.push_back({bytes.offset(), head.size, head.compressed, 0});
                parser.skipData(head);
            }
            length = bytes.offset();
            break;
        } catch (const BufferedBytes::NotBuffered &) {
            if (avail < look)
                return false; // the archive ends first: the ordinary way says so
        } catch (const std::exception &) {
            return false;
        }
    }
    if (length == 0)
        return false;
    // What follows: a volume-change record means the file goes on in the next volume.
    size_t avail = source_.peek(p, length + 4 + size_t(VolumeRecordLength));
    if (avail < length + 4)
        return false;
    if (getInt32(p + length) == VolumeRecordLength &&
        (avail < length + 4 + size_t(VolumeRecordLength) || std::memcmp(p + length + 4, VolumeRecordPrefix, 9) == 0))
        return false;

    const int folder = folders_.open(dest_, target_.parts, false);
    if (folder < 0) {
        const int err = errno ? errno : ENOENT;
        settle();
        failWrite({err});
        return true;
    }
    size_t most = 0; // what the file can take on the disk at most
    for (const auto &b : blocks)
        most += b.compressed ? size_t(ChunkSize) : size_t(b.size);
    try {
        space_.start(folder, folders_.device(), c_.FreeSpaceReserve);
        space_.use(most);
    } catch (const WriteFailure &f) {
        settle();
        failWrite(f);
        return true;
    }
    if (folders_.current() != lastCleaned_) {
        if (!folders_.madeHere())
            cleanLeftovers(folder);
        lastCleaned_ = folders_.current();
    }

    std::unique_ptr<SmallFile> f;
    if (spare_.empty()) {
        f = std::make_unique<SmallFile>();
    } else {
        f = std::move(spare_.back());
        spare_.pop_back();
    }
    f->folder = folders_.current();
    f->leaf = target_.parts.back();
    f->path = target_.path;
    f->storedTime = storedTime_;
    time_t moment;
    f->setTime = storedTime_ != -1 && unpackDosDateTime(storedTime_, moment);
    f->blocks.assign(blocks.begin(), blocks.end());
    f->data.assign(p, p + length);
    f->start = source_.position();
    source_.skip(int64_t(length));
    inFlightBytes_ += f->data.size();
    if (!pool_)
        pool_ = std::make_unique<SmallFilePool>(c_.Threads);
    pool_->submit(f.get());
    inFlight_.push_back(std::move(f));
    while (inFlight_.size() > SmallFilesInFlight || inFlightBytes_ > SmallBytesInFlight)
        retireSmallFile();
    return true;
}

// The oldest small file in flight: named in its place, counted and reported block by block as
// the ordinary way does (which makes the file before it reads a block: a file that cannot be
// made raises no progress); after a failure or a cancel the files read after it are dropped.
void BackupReader::retireSmallFile()
{
    std::unique_ptr<SmallFile> f = std::move(inFlight_.front());
    inFlight_.pop_front();
    inFlightBytes_ -= f->data.size();
    pool_->wait(f.get());
    if (!c_.continue_) {
        discardSmallFile(*f);
        recycle(std::move(f));
        return;
    }
    const std::string planned = c_.currentFile_;
    c_.currentFile_ = f->path;
    // Where the ordinary way would have stopped reading: before the list when the file could not
    // be made, after the block it stopped at, or after the list.
    int64_t stoppedAt = f->start + int64_t(f->data.size());
    int err = 0;
    bool placed = false; // the name was free and the file has it already
    if (f->brokenBlock < 0) {
        if (f->file.get() < 0)
            err = f->err;
        else if (!f->err)
            err = placeSmallFile(*f, placed);
        if (err)
            stoppedAt = f->start;
    }
    bool complete = !err;
    for (size_t i = 0; complete && i < f->blocks.size(); ++i) {
        const int64_t blockEnd = f->start + int64_t(f->blocks[i].at) + f->blocks[i].size;
        if (int(i) == f->brokenBlock) {
            c_.fail(TBackupFile::errCompression, compressionErrorText(c_.currentFile_));
            processPendingEvents();
            c_.progress(c_.currentFile_);
            stoppedAt = blockEnd;
            complete = false;
            break;
        }
        processPendingEvents();
        c_.processedSize_ += f->blocks[i].written;
        c_.progress(c_.currentFile_);
        if (!c_.continue_) {
            stoppedAt = blockEnd;
            complete = false;
        }
    }
    if (complete) {
        // The end of blocks: a cancel here still lets the file land.
        processPendingEvents();
        c_.progress(c_.currentFile_);
    }
    if (err) {
        discardSmallFile(*f);
        failWrite({err});
    } else if (!complete) {
        if (placed)
            ::unlinkat(f->folder->get(), f->leaf.c_str(), 0); // the name was free before
        discardSmallFile(*f);
    } else if (f->err) {
        discardSmallFile(*f);
        failWrite({f->err});
    } else if (const int commitErr = placed ? closeSmallFile(*f) : commitSmallFile(*f)) {
        failWrite({commitErr});
    }
    if (!c_.continue_) {
        // The files read after this one are dropped, and the archive goes back to where this
        // one stopped (a pipe cannot: only the caller's stream position is lost then).
        for (auto &later : inFlight_) {
            pool_->withdraw(later.get());
            discardSmallFile(*later);
            recycle(std::move(later));
        }
        inFlight_.clear();
        inFlightBytes_ = 0;
        source_.rewind(stoppedAt);
    }
    c_.currentFile_ = planned;
    recycle(std::move(f));
}

void BackupReader::recycle(std::unique_ptr<SmallFile> f)
{
    if (spare_.size() >= SmallFilesInFlight + 1)
        return;
    f->reset();
    spare_.push_back(std::move(f));
}

// Before the file's events: gives it its name when nothing has the name yet (taken back if
// the restore is cancelled before the file is complete), and refuses a folder in the way as the
// ordinary way does before it reads a block. Anything else in the way is replaced afterwards.
int BackupReader::placeSmallFile(SmallFile &f, bool &placed)
{
    const int folder = f.folder->get();
    if (f.temp.empty()) {
        if (linkUnnamed(f.file.get(), folder, f.leaf.c_str()) == 0) {
            placed = true;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    struct stat st {};
    if (::fstatat(folder, f.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return EISDIR;
    return 0;
}

// Every small file in flight retired, in order.
void BackupReader::settle()
{
    while (!inFlight_.empty())
        retireSmallFile();
}

void BackupReader::skipBlockList()
{
    BlockListParser<Source> parser(source_);
    parser.begin();
    for (;;) {
        BlockHead head;
        const bool more = parser.next(head);
        if (more)
            parser.skipData(head);
        processPendingEvents();
        if (!more || !c_.continue_)
            break;
    }
}

void BackupReader::writeBlockList(bool append)
{
    listFailed_ = false;
    if (!append && !startPartial())
        return;
    int err = 0;
    std::unique_ptr<TFileStream> out = partial_.open(append, c_.currentFile_, err);
    if (!out) {
        failWrite({err});
        partial_.discard();
        return;
    }
    ListEnd end;
    {
        OutBuffer buffer(outBuffer_, out->Handle(), space_);
        end = readBlocksInto(buffer);
        try {
            buffer.flush();
        } catch (const WriteFailure &f) {
            failWrite(f);
        }
    }
    TFileStream *stream = out.get();
    if (c_.OnFileRestored)
        c_.OnFileRestored(&c_, c_.currentFile_, stream);
    if (stream && stream != out.get()) {
        setFileDosDateTime(stream->Handle(), storedTime_);
        delete stream; // the handler handed us its own stream: it is closed like ours
    }
    // A stored date-time that names no real moment was said at the entry: the file keeps the
    // time of the restore.
    time_t moment;
    if (storedTime_ != -1 && unpackDosDateTime(storedTime_, moment) && !setFileDosDateTime(out->Handle(), storedTime_) &&
        !listFailed_)
        failWrite({errno ? errno : EINVAL});
    if (const int closeErr = out->Close(); closeErr && !listFailed_)
        failWrite({closeErr});

    if (listFailed_ || end != ListEnd::Complete) {
        partial_.discard();
    } else if (!volumeRecordFollows()) {
        if (const int renameErr = partial_.commit())
            failWrite({renameErr});
    }
}

// A written block list: blocks are read ahead and inflated on the workers, then written,
// counted and reported in order, so that the bytes and events are those of one block after
// the other. The pieces: fillWindow (reading ahead), handOver (to the workers or the caller's
// thread), writeBlock (one block in order) and dropReadAhead (after a stop).
BackupReader::ListEnd BackupReader::readBlocksInto(OutBuffer &out)
{
    bool endSeen = false;
    int inFlight = 0;
    try {
        BlockListParser<Source>(source_).begin();
    } catch (const std::exception &e) {
        failRead(e);
        return ListEnd::ReadFailed;
    }
    const int window = engine_.window();
    int head = head_;
    int64_t consumedPos = source_.position();
    bool firstFill = true;

    bool readFailed = false;
    for (;;) {
        int fresh = inFlight; // read, not yet handed over
        if (!readFailed)
            readFailed = !fillWindow(head, inFlight, fresh, endSeen, firstFill);
        // A list read whole in one go that is not worth handing over (a small file) is
        // inflated here: workers only take files big enough to pay for the hand-offs.
        handOver(head, fresh, inFlight, firstFill && inFlight <= WorthHandingOver);
        firstFill = false;
        if (inFlight == 0) {
            head_ = head;
            if (readFailed) {
                try {
                    std::rethrow_exception(readError_);
                } catch (const std::exception &e) {
                    failRead(e);
                }
                return ListEnd::ReadFailed;
            }
            break;
        }
        Job &job = engine_.job(head);
        engine_.wait(job);
        head = (head + 1) % window;
        --inFlight;
        consumedPos = job.endPos;
        if (!writeBlock(job, out) || !c_.continue_) {
            head_ = head;
            dropReadAhead(head, inFlight, consumedPos);
            return ListEnd::Stopped;
        }
    }
    // The end of blocks counts as one more pass: messages and a progress report.
    processPendingEvents();
    c_.progress(c_.currentFile_);
    return ListEnd::Complete;
}

// Reads blocks into the free jobs after head until the window is full or the list ends; false
// when reading failed (readError_ tells why). Jobs read are handed over as they come, except in
// the first fill, which waits until more than one batch was read; `fresh` is the first job not
// handed over yet.
bool BackupReader::fillWindow(int head, int &inFlight, int &fresh, bool &endSeen, bool firstFill)
{
    const int window = engine_.window();
    BlockListParser<Source> parser(source_);
    while (inFlight < window && !endSeen) {
        Job &job = engine_.job((head + inFlight) % window);
        try {
            if (!parser.nextInto(job)) {
                endSeen = true;
                break;
            }
            job.endPos = source_.position();
        } catch (const std::exception &) {
            readError_ = std::current_exception();
            return false;
        }
        ++inFlight;
        if (!firstFill || inFlight > WorthHandingOver) {
            handOver(head, fresh, inFlight, false);
            fresh = inFlight;
        }
    }
    return true;
}

// Jobs from..to after head go to the workers, or are run on the caller's thread now.
void BackupReader::handOver(int head, int from, int to, bool here)
{
    const int window = engine_.window();
    for (int i = from; i < to; ++i) {
        Job &job = engine_.job((head + i) % window);
        if (here)
            engine_.runHere(job);
        else
            engine_.submit(job);
    }
}
// One block in order: written (or the compression error recorded), then messages and progress.
// False when writing failed.
bool BackupReader::writeBlock(Job &job, OutBuffer &out)
{
    int32_t written = 0;
    if (job.status == Job::InitFailed || job.status == Job::CodecFailed) {
        listFailed_ = true;
        c_.fail(TBackupFile::errCompression, compressionErrorText(c_.currentFile_));
    } else {
        const unsigned char *data = job.kind == Job::Copy ? job.in : job.out;
        written = job.kind == Job::Copy ? job.inLen : job.outLen;
        try {
            out.write(data, size_t(written));
        } catch (const WriteFailure &f) {
            failWrite(f);
            return false;
        }
    }
    processPendingEvents();
    c_.processedSize_ += written;
    c_.progress(c_.currentFile_);
    return true;
}

// After a stop: the workers finish with the jobs read ahead, which are dropped, and the archive
// goes back to just after the last block taken. A pipe cannot go back; nothing is read after a
// stop, so only the caller's stream position is lost then.
void BackupReader::dropReadAhead(int head, int inFlight, int64_t consumedPos)
{
    for (int i = 0; i < inFlight; ++i)
        engine_.wait(engine_.job((head + i) % engine_.window()));
    source_.rewind(consumedPos);
}

void BackupReader::changeVolume(const std::string &record)
{
    settle();
    // Only NEXT:DISK and three digits, each volume after the one before: a chain that pointed
    // back would be read without end. An archive taken as one volume has no other.
    if (record.size() != size_t(VolumeRecordLength) || c_.SingleVolume)
        throwInvalidArchive();
    const std::string digits = record.substr(9, 3);
    int number = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            throwInvalidArchive();
        number = number * 10 + (ch - '0');
    }
    if (number <= volume_ || streamMode_)
        throwInvalidArchive();

    source_.release();
    bool someoneAsked = true;
    for (;;) {
        someoneAsked = c_.diskRequest(number);
        volumeName_ = volumeName(volumeName_, digits);
        if (fileExists(volumeName_) || !c_.continue_ || !someoneAsked)
            break;
    }
    if (!fileExists(volumeName_))
        throw KalvoError("Volume não encontrado: " + volumeName_);
    // Told not to go on while the volume is there: it is still opened and its first block read,
    // after which the cleared flag ends the restore.
    source_.openFile(volumeName_);
    volume_ = number;
    if (writing_)
        writeBlockList(true);
    else
        skipBlockList();
}

namespace {
// 0 when files can be restored into the folder (made when missing), else the system's reason,
// with the folder that failed.
int prepareDestination(const std::string &dest, std::string &failed, bool &there)
{
    there = false;
    std::string folder = dest;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    failed = folder;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        there = true;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    }
    if (errno != ENOENT && errno != ENOTDIR)
        return errno;
    int err = 0;
    if (!forceDirectories(folder, &err, &failed))
        return err;
    return 0;
}
} // namespace

bool TBackupFile::Restore(const std::string &ArchiveName, const std::string &DestFolder)
{
    return restoreInto(ArchiveName, DestFolder, false);
}

bool TBackupFile::StageRestore(const std::string &ArchiveName, const std::string &StageFolder)
{
    // Only failures are said: the stage decides and shows nothing.
    struct Quiet {
        TBackupFile &c;
        TProgressEvent progress = std::move(c.OnProgress);
        TRestoreFileEvent restoreFile = std::move(c.OnRestoreFile);
        TFileRestoredEvent fileRestored = std::move(c.OnFileRestored);
        TFileSkippedEvent fileSkipped = std::move(c.OnFileSkipped);
        TFileWarningEvent warning = std::move(c.OnWarning);
        ~Quiet()
        {
            c.OnProgress = std::move(progress);
            c.OnRestoreFile = std::move(restoreFile);
            c.OnFileRestored = std::move(fileRestored);
            c.OnFileSkipped = std::move(fileSkipped);
            c.OnWarning = std::move(warning);
        }
    } quiet{*this};
    if (StageFolder.empty())
        throw KalvoError(cannotWriteText(StageFolder, systemReason(ENOENT)));
    return restoreInto(ArchiveName, StageFolder, true);
}

bool TBackupFile::restoreInto(const std::string &ArchiveName, const std::string &DestFolder, bool staging)
{
    std::string dest = DestFolder;
    if (!dest.empty() && dest.back() != '/')
        dest += '/';
    lastError_ = 0;
    lastErrorMessage_.clear();
    incomplete_ = false;
    continue_ = true;
    const bool streamMode = ArchiveName == ":STREAM";
    if (streamMode) {
        if (!RestoreStream)
            throw KalvoError(CannotReadText);
    } else if (!fileExists(ArchiveName)) {
        return false;
    }
    // A place that cannot take the files is said before anything is read: one that is there and
    // cannot be used, or the folder on the way to it that cannot be made.
    std::string failed;
    bool there = false;
    if (const int err = dest.empty() ? 0 : prepareDestination(dest, failed, there)) {
        fail(errReadFile, there ? cannotUseFolderText(failed, err) : cannotMakeFolderText(failed, err));
    } else {
        try {
            BackupReader reader(*this, dest, ZlibLevels[clFastest], staging);
            reader.run(ArchiveName, streamMode);
        } catch (const std::exception &e) {
            lastErrorMessage_ = e.what();
            throw;
        }
    }
    // Entries refused (a name with no place, a second entry on one file) leave the result as it
    // is: the rest was restored; Incomplete() tells the caller that must say so.
    const bool result = lastError_ == 0 && continue_;
    if (OnProgress)
        OnProgress(this, std::string(), 100, continue_);
    errorReport();
    return result;
}
