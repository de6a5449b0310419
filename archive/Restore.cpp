#include "Backup.h"

#include "ArchiveFormat.h"
#include "Engine.h"
#include "Source.h"
#include "Errors.h"
#include "Events.h"
#include "FileSystem.h"
#include "FileTime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kalvo;
using namespace kalvo::archive;

namespace {
[[noreturn]] void invalidArchive() { throw KalvoError(InvalidArchiveText); }

// Where an entry goes. A target below DestFolder is written through descriptors walked from
// DestFolder without following links, so nothing in the archive can land outside it.
struct Target {
    bool acceptable = true;
    bool confined = false;
    std::string path;
    std::vector<std::string> parts; // below DestFolder, the file name last
};

bool isSeparator(char ch) { return ch == '/' || ch == '\\'; }

std::string fileNamePart(const std::string &name)
{
    const auto cut = name.find_last_of("/\\:");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::vector<std::string> splitParts(const std::string &text)
{
    std::vector<std::string> parts;
    std::string part;
    for (char ch : text) {
        if (isSeparator(ch)) {
            parts.push_back(part);
            part.clear();
        } else {
            part += ch;
        }
    }
    parts.push_back(part);
    return parts;
}

Target planTarget(const std::string &stored, const std::string &dest, bool fullPath)
{
    Target t;
    const std::string fileName = fileNamePart(stored);
    if (fileName.empty() || fileName == "." || fileName == "..")
        t.acceptable = false;
    // The system stops reading a name at a zero byte: "..\0x" would be ".." to it.
    if (stored.find('\0') != std::string::npos)
        t.acceptable = false;
    if (dest.empty()) {
        t.path = stored;
        for (const auto &p : splitParts(stored))
            if (p == "..")
                t.acceptable = false;
        return t;
    }
    t.confined = true;
    if (!fullPath) {
        t.parts = {fileName};
        t.path = dest + fileName;
        return t;
    }
    // The stored root goes: a drive and its colon, then any leading separators.
    std::string rest = stored;
    if (rest.size() >= 2 && rest[1] == ':' && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')))
        rest.erase(0, 2);
    for (const auto &p : splitParts(rest)) {
        if (p == "..")
            t.acceptable = false;
        else if (!p.empty() && p != ".")
            t.parts.push_back(p);
    }
    if (t.parts.empty())
        t.acceptable = false;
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

// Opens (creating when asked) the folders of t.parts below dest without following links.
bool openFolder(const std::string &dest, const Target &t, bool create, Fd &folder)
{
    if (create && !forceDirectories(dest))
        return false;
    folder.reset(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return false;
    for (size_t i = 0; i + 1 < t.parts.size(); ++i) {
        int fd = ::openat(folder.get(), t.parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && create && errno == ENOENT) {
            if (::mkdirat(folder.get(), t.parts[i].c_str(), 0777) != 0 && errno != EEXIST)
                return false;
            fd = ::openat(folder.get(), t.parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
            return false;
        folder.reset(fd);
    }
    return true;
}

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Collects a written file's bytes and hands them to its stream in large writes.
class OutBuffer {
public:
    explicit OutBuffer(TFileStream &out) : out_(out) { buffer_.reserve(Capacity); }
    void write(const unsigned char *p, size_t n)
    {
        if (buffer_.size() + n > Capacity)
            flush();
        buffer_.insert(buffer_.end(), p, p + n);
    }
    void flush()
    {
        if (buffer_.empty())
            return;
        const size_t n = buffer_.size();
        try {
            out_.WriteBuffer(buffer_.data(), int64_t(n));
        } catch (...) {
            buffer_.clear();
            throw;
        }
        buffer_.clear();
    }

private:
    static constexpr size_t Capacity = 256 * 1024;
    TFileStream &out_;
    std::vector<unsigned char> buffer_;
};
} // namespace

class BackupReader {
public:
    BackupReader(TBackupFile &c, const std::string &dest, int level)
        : c_(c), dest_(dest), engine_(c.Threads, level) {}
    void run(const std::string &archiveName, bool streamMode);

private:
    void entry(const std::string &name);
    void changeVolume(const std::string &record);
    void writeBlockList(bool append);
    void skipBlockList();
    void readMarker();
    // Reads the blocks of a written file into out; false when reading the archive failed.
    bool readBlocksInto(OutBuffer &out, bool &writeFailed);
    std::unique_ptr<TFileStream> openTarget(bool append);

    TBackupFile &c_;
    std::string dest_;
    Engine engine_;
    Source source_;
    std::string volumeName_;
    bool streamMode_ = false;
    int volume_ = 1;
    // What carries over a volume change: the last entry's decision, date-time and target.
    bool writing_ = false;
    int32_t storedTime_ = -1;
    Target target_;
    Fd folder_; // the entry's folder, opened when it was planned, until its file is opened
    // The job ring: head_ is where the next block list starts.
    int head_ = 0;
    // The next entry's block list, handed to the workers while this file was being finished.
    // Its jobs follow head_; the reader takes them when it reaches that list, else drops them.
    struct Prefetch {
        int count = 0;
        uint64_t generation = 0;
        int64_t blocksAt = 0; // position right after the list's marker
        int64_t endPos = 0;   // position after its end of blocks
    } prefetch_;
    void prefetchNextList();
    bool takePrefetched();
};

void BackupReader::run(const std::string &archiveName, bool streamMode)
{
    streamMode_ = streamMode;
    volumeName_ = archiveName;
    if (streamMode)
        source_.attach(c_.RestoreStream);
    else
        source_.openFile(archiveName);

    int32_t total, count;
    try {
        const int32_t titleLength = source_.readInt();
        if (titleLength < 0 || titleLength > MaxTextLength)
            invalidArchive();
        source_.skip(titleLength);
        total = source_.readInt();
        count = source_.readInt();
    } catch (const KalvoError &e) {
        if (std::strcmp(e.what(), InvalidArchiveText) == 0)
            throw;
        throw KalvoError(CannotReadText);
    }
    c_.totalSize_ = total;
    c_.fileCount_ = count;
    c_.processedSize_ = 0;

    int32_t length;
    do {
        length = source_.readInt();
        if (length < 0 || length > MaxTextLength)
            invalidArchive();
        if (length > 0) {
            std::string name(size_t(length), '\0');
            source_.read(name.data(), name.size());
            if (name.compare(0, 9, VolumeRecordPrefix) == 0)
                changeVolume(name);
            else
                entry(name);
        }
    } while (length != 0 && c_.continue_);
    source_.release();
}

void BackupReader::entry(const std::string &name)
{
    const int32_t stored = source_.readInt();
    target_ = planTarget(name, dest_, c_.RestoreFullPath);
    c_.currentFile_ = target_.path;

    struct stat st {};
    const bool exists = ::stat(c_.currentFile_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    const int32_t targetTime = exists ? packDosDateTime(st.st_mtim.tv_sec) : -1;
    bool doRestore = false;
    switch (c_.RestoreMode) {
    case rmAll: doRestore = true; break;
    case rmNoOverwrite: doRestore = !exists; break;
    case rmNewer: doRestore = !exists || targetTime < stored; break;
    case rmExisting: doRestore = exists; break;
    case rmExistingNewer: doRestore = exists && targetTime < stored; break;
    }

    if (name == FileListName || !target_.acceptable) {
        doRestore = false;
    } else if (c_.OnRestoreFile) {
        c_.OnRestoreFile(&c_, c_.currentFile_, stored, doRestore);
        if (c_.currentFile_ != target_.path) {
            // The application chose the place itself.
            target_.confined = false;
            target_.path = c_.currentFile_;
        }
    }

    if (doRestore)
        doRestore = target_.confined ? openFolder(dest_, target_, true, folder_) : forceDirectories(folderOf(target_.path));
    writing_ = doRestore;
    storedTime_ = stored;
    if (doRestore)
        writeBlockList(false);
    else
        skipBlockList();
    folder_.reset();
}

std::unique_ptr<TFileStream> BackupReader::openTarget(bool append)
{
    const int flags = O_WRONLY | O_CLOEXEC | (append ? 0 : O_CREAT | O_TRUNC);
    Fd fd;
    if (target_.confined) {
        // The folder the entry just opened serves again; a later volume walks it anew.
        Fd folder(folder_.release());
        if (folder.get() < 0 && !openFolder(dest_, target_, false, folder))
            throw KalvoError(cannotCreateFileText(target_.path));
        const char *leaf = target_.parts.back().c_str();
        fd.reset(::openat(folder.get(), leaf, flags | O_NOFOLLOW, 0666));
        if (fd.get() < 0 && errno == ELOOP && !append) {
            // A link in the target's place is replaced by the file, never written through.
            if (::unlinkat(folder.get(), leaf, 0) == 0)
                fd.reset(::openat(folder.get(), leaf, flags | O_NOFOLLOW, 0666));
        }
    } else {
        fd.reset(::open(target_.path.c_str(), flags, 0666));
    }
    if (fd.get() < 0)
        throw KalvoError(cannotCreateFileText(target_.path));
    if (append && ::lseek(fd.get(), 0, SEEK_END) < 0)
        throw KalvoError(cannotOpenFileText(target_.path));
    return std::make_unique<TFileStream>(fd.release(), target_.path);
}

void BackupReader::readMarker()
{
    unsigned char marker[4];
    source_.read(marker, 4);
    if (std::memcmp(marker, BlockMarker, 4) != 0)
        invalidArchive();
}

void BackupReader::skipBlockList()
{
    readMarker();
    for (;;) {
        const int32_t length = source_.readInt();
        if (length < -ChunkSize || length > ChunkSize)
            invalidArchive();
        if (length != 0)
            source_.skip(length < 0 ? -int64_t(length) : length);
        processPendingEvents();
        if (length == 0 || !c_.continue_)
            break;
    }
}

void BackupReader::writeBlockList(bool append)
{
    std::unique_ptr<TFileStream> out;
    try {
        out = openTarget(append);
    } catch (const std::exception &) {
        c_.fail(TBackupFile::errReadFile);
        return;
    }
    {
        OutBuffer buffer(*out);
        bool writeFailed = false;
        const bool readOk = readBlocksInto(buffer, writeFailed);
        if (!readOk && !writeFailed)
            c_.fail(TBackupFile::errReadFile);
        try {
            buffer.flush();
        } catch (const std::exception &) {
            c_.fail(TBackupFile::errReadFile);
        }
    }
    TFileStream *stream = out.get();
    if (c_.OnFileRestored)
        c_.OnFileRestored(&c_, c_.currentFile_, stream);
    if (stream && stream != out.get()) {
        setFileDosDateTime(stream->Handle(), storedTime_);
        delete stream; // the handler handed us its own stream: it is closed like ours
    }
    if (storedTime_ != -1)
        setFileDosDateTime(out->Handle(), storedTime_);
}

// Blocks are read ahead and inflated on the workers, then written, counted and reported in
// order: the same bytes and events as one block after the other.
bool BackupReader::readBlocksInto(OutBuffer &out, bool &writeFailed)
{
    try {
        readMarker();
    } catch (const std::exception &) {
        return false;
    }
    const int window = engine_.window();
    int head = head_, inFlight = 0;
    bool endSeen = false, readFailed = false, stopped = false;
    int64_t consumedPos = source_.position();

    bool firstFill = true;
    if (takePrefetched()) {
        inFlight = prefetch_.count;
        endSeen = true;
        firstFill = false;
        source_.seekTo(prefetch_.endPos);
    }
    prefetch_.count = 0;
    for (;;) {
        int fresh = inFlight; // read, not yet handed over
        while (inFlight < window && !endSeen && !readFailed) {
            Job &job = engine_.job((head + inFlight) % window);
            try {
                const int32_t length = source_.readInt();
                if (length < -ChunkSize || length > ChunkSize)
                    invalidArchive();
                if (length == 0) {
                    endSeen = true;
                    break;
                }
                job.kind = length > 0 ? Job::Inflate : Job::Copy;
                job.inLen = length > 0 ? length : -length;
                source_.read(job.in, size_t(job.inLen));
                job.endPos = source_.position();
            } catch (const std::exception &) {
                readFailed = true;
                break;
            }
            ++inFlight;
            if (!firstFill || inFlight > Engine::InflateBatch) {
                for (; fresh < inFlight; ++fresh)
                    engine_.submit(engine_.job((head + fresh) % window));
            }
        }
        // A list read whole in one go that fits one worker's batch is inflated here: one
        // worker would take it all anyway, and handing it over and back costs about as much.
        const bool here = firstFill && inFlight <= Engine::InflateBatch;
        firstFill = false;
        for (int i = fresh; i < inFlight; ++i) {
            Job &job = engine_.job((head + i) % window);
            if (here)
                engine_.runHere(job);
            else
                engine_.submit(job);
        }
        if (inFlight == 0)
            break;

        Job &job = engine_.job(head);
        engine_.wait(job);
        head = (head + 1) % window;
        --inFlight;
        consumedPos = job.endPos;

        int32_t written = 0;
        if (job.status == Job::InitFailed || job.status == Job::CodecFailed) {
            c_.fail(TBackupFile::errCompression);
        } else {
            const unsigned char *data = job.kind == Job::Copy ? job.in : job.out;
            written = job.kind == Job::Copy ? job.inLen : job.outLen;
            try {
                out.write(data, size_t(written));
            } catch (const std::exception &) {
                c_.fail(TBackupFile::errReadFile);
                writeFailed = true;
                stopped = true;
                break;
            }
        }
        processPendingEvents();
        c_.processedSize_ += written;
        c_.progress(c_.currentFile_);
        if (!c_.continue_) {
            stopped = true;
            break;
        }
    }

    head_ = head;
    if (stopped) {
        for (int i = 0; i < inFlight; ++i)
            engine_.wait(engine_.job((head + i) % window));
        source_.seekTo(consumedPos); // blocks read ahead were never taken
        return !writeFailed;
    }
    if (readFailed)
        return false;
    prefetchNextList();
    // The end of blocks counts as one more pass: messages and a progress report.
    processPendingEvents();
    c_.progress(c_.currentFile_);
    return true;
}

// The time between two files (closing one, planning and opening the next) is spent on the
// caller's thread; meanwhile the workers inflate the next list when it is short enough to lie
// whole in the read buffer. Nothing is consumed and no event raised: if that entry is skipped
// or anything differs, the jobs are only waited for and dropped.
void BackupReader::prefetchNextList()
{
    if (!engine_.parallel())
        return;
    size_t n = 0;
    const unsigned char *p = source_.buffered(n);
    size_t off = 0;
    auto int32At = [&](int32_t &v) {
        if (n - off < 4)
            return false;
        v = getInt32(p + off);
        off += 4;
        return true;
    };
    int32_t nameLength = 0, stamp = 0;
    if (!int32At(nameLength) || nameLength <= 0 || nameLength > MaxTextLength || n - off < size_t(nameLength) + 8)
        return;
    const std::string name(reinterpret_cast<const char *>(p + off), size_t(nameLength));
    if (name.compare(0, 9, VolumeRecordPrefix) == 0 || name == FileListName)
        return;
    off += size_t(nameLength);
    int32At(stamp);
    if (std::memcmp(p + off, BlockMarker, 4) != 0)
        return;
    off += 4;
    const size_t blocksAt = off;
    const int window = engine_.window();
    int count = 0;
    for (;;) {
        int32_t length = 0;
        if (!int32At(length) || length < -ChunkSize || length > ChunkSize)
            return;
        if (length == 0)
            break;
        const size_t size = size_t(length < 0 ? -int64_t(length) : length);
        if (count == window || n - off < size)
            return;
        Job &job = engine_.job((head_ + count) % window);
        job.kind = length > 0 ? Job::Inflate : Job::Copy;
        job.inLen = int32_t(size);
        std::memcpy(job.in, p + off, size);
        off += size;
        job.endPos = source_.position() + int64_t(off);
        ++count;
    }
    for (int i = 0; i < count; ++i)
        engine_.submit(engine_.job((head_ + i) % window));
    engine_.flush();
    prefetch_.count = count;
    prefetch_.generation = source_.generation();
    prefetch_.blocksAt = source_.position() + int64_t(blocksAt);
    prefetch_.endPos = source_.position() + int64_t(off);
}

// True when the list about to be read is the one prefetched; otherwise its jobs are let finish.
bool BackupReader::takePrefetched()
{
    if (prefetch_.count == 0)
        return false;
    if (prefetch_.generation == source_.generation() && prefetch_.blocksAt == source_.position())
        return true;
    for (int i = 0; i < prefetch_.count; ++i)
        engine_.wait(engine_.job((head_ + i) % engine_.window()));
    prefetch_.count = 0;
    return false;
}

void BackupReader::changeVolume(const std::string &record)
{
    // Only NEXT:DISK and three digits, each volume after the one before: a chain that pointed
    // back would be read without end.
    if (record.size() != size_t(VolumeRecordLength))
        invalidArchive();
    const std::string digits = record.substr(9, 3);
    int number = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            invalidArchive();
        number = number * 10 + (ch - '0');
    }
    if (number <= volume_ || streamMode_)
        invalidArchive();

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
    if (!c_.continue_)
        return;
    source_.openFile(volumeName_);
    volume_ = number;
    if (writing_)
        writeBlockList(true);
    else
        skipBlockList();
}

bool TBackupFile::Restore(const std::string &ArchiveName, const std::string &DestFolder)
{
    std::string dest = DestFolder;
    if (!dest.empty() && dest.back() != '/')
        dest += '/';
    lastError_ = 0;
    continue_ = true;
    const bool streamMode = ArchiveName == ":STREAM";
    if (streamMode) {
        if (!RestoreStream)
            throw KalvoError(CannotReadText);
    } else if (!fileExists(ArchiveName)) {
        return false;
    }
    {
        BackupReader reader(*this, dest, ZlibLevels[clFastest]);
        reader.run(ArchiveName, streamMode);
    }
    const bool result = lastError_ == 0 && continue_;
    if (OnProgress)
        OnProgress(this, std::string(), 100, continue_);
    errorReport();
    return result;
}
