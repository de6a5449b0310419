// The pack writer: a work list to blocks, to volumes written under temporary names and put in
// place only when the archive is whole.
#include "Backup.h"
#include "PackWalk.h"

#include "ArchiveFormat.h"
#include "Engine.h"
#include "Errors.h"
#include "Pump.h"
#include "FileSystem.h"
#include "FileTime.h"
#include "Messages.h"
#include "Paths.h"
#include "RunPartials.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <unordered_set>

using namespace kalvo;
using namespace kalvo::archive;
namespace {
// Buffered writer into the current volume (a file of ours or the caller's stream).
class Sink {
public:
    void own(std::unique_ptr<TFileStream> file)
    {
        abandon();
        file_ = std::move(file);
        stream_ = file_.get();
        position_ = 0;
    }
    void attach(TStream *stream)
    {
        abandon();
        stream_ = stream;
        position_ = 0;
    }
    void write(const void *data, size_t n)
    {
        if (!stream_)
            throw KalvoError(cannotWriteText(":STREAM", "nenhum fluxo dado"));
        const auto *p = static_cast<const unsigned char *>(data);
        position_ += int64_t(n);
        if (used_ + n > Capacity) {
            flush();
            if (n >= Capacity) {
                stream_->WriteBuffer(p, int64_t(n));
                return;
            }
        }
        // One buffer for the whole run, never filled ahead: a small archive touches only the
        // pages it writes, and no flush hands fresh pages to the allocator.
        if (!buffer_)
            buffer_.reset(new unsigned char[Capacity]);
        std::memcpy(buffer_.get() + used_, p, n);
        used_ += n;
    }
    void writeInt(int32_t value)
    {
        unsigned char b[4];
        putInt32(b, value);
        write(b, 4);
    }
    // What is buffered is gone from the buffer even when the write fails.
    void flush()
    {
        if (used_ == 0)
            return;
        const size_t n = used_;
        used_ = 0;
        stream_->WriteBuffer(buffer_.get(), int64_t(n));
    }
    // Everything buffered reaches the volume, or this throws; the volume is released either way.
    void close()
    {
        try {
            if (stream_)
                flush();
        } catch (...) {
            abandon();
            throw;
        }
        abandon();
    }
    void abandon()
    {
        used_ = 0;
        file_.reset();
        stream_ = nullptr;
    }
    int64_t position() const { return position_; }

private:
    std::unique_ptr<TFileStream> file_;
    TStream *stream_ = nullptr;
    static constexpr size_t Capacity = size_t(1) << 20;
    std::unique_ptr<unsigned char[]> buffer_;
    size_t used_ = 0;
    int64_t position_ = 0;
};

// The volumes of an archive file, each written under a temporary name in the archive's folder
// and renamed to its own name only once the whole archive is written: a run that fails or is
// stopped leaves an earlier archive of that name as it was, and nothing of its own.
class TempVolumes {
public:
    ~TempVolumes() { discard(); }
    // A new volume that will be `finalName`; throws "Não foi possível criar o arquivo ...".
    std::unique_ptr<TFileStream> create(const std::string &finalName)
    {
        // A name that is there and is no plain file (a device such as /dev/full, a FIFO, a link)
        // is written as it is: renaming over it would replace the thing itself.
        struct stat st {};
        if (::lstat(finalName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            auto file = std::make_unique<TFileStream>(finalName, TFileMode::fmCreate);
            volumes_.push_back(std::make_unique<Volume>());
            volumes_.back()->finalName = finalName;
            return file;
        }
        auto v = std::make_unique<Volume>();
        v->finalName = finalName;
        const auto slash = finalName.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : finalName.substr(0, slash + 1);
        v->leaf = slash == std::string::npos ? finalName : finalName.substr(slash + 1);
        v->folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (v->folder < 0)
            throw KalvoError(cannotCreateFileText(finalName, errno));
        int fd = -1;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            v->temp = kPartialPrefix + randomSuffix();
            fd = ::openat(v->folder, v->temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            const int err = errno;
            ::close(v->folder);
            throw KalvoError(cannotCreateFileText(finalName, err));
        }
        v->lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (v->lock >= 0)
            holdPartial(v->lock);
        v->run.set(v->folder, v->temp);
        volumes_.push_back(std::move(v));
        return std::make_unique<TFileStream>(fd, finalName);
    }
    // Writes `bytes` at `offset` of the first volume (the header, known only at the end).
    bool patchFirst(int64_t offset, const unsigned char *bytes, size_t n)
    {
        if (volumes_.empty())
            return false;
        const Volume &first = *volumes_.front();
        const int fd = first.temp.empty() ? ::open(first.finalName.c_str(), O_WRONLY | O_CLOEXEC)
                                          : ::openat(first.folder, first.temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = ::pwrite(fd, bytes, n, off_t(offset)) == ssize_t(n);
        return ::close(fd) == 0 && ok;
    }
    // Every volume under its own name, the first one last: an archive whose first volume is
    // there has all the others. Throws with the system's reason.
    void commit()
    {
        for (size_t i = volumes_.size(); i-- > 0;) {
            Volume &v = *volumes_[i];
            if (v.temp.empty())
                continue; // written in place
            if (::renameat(v.folder, v.temp.c_str(), v.folder, v.leaf.c_str()) != 0)
                throw KalvoError(cannotCreateFileText(v.finalName, errno));
            v.temp.clear();
        }
        discard();
    }
    void discard()
    {
        for (auto &v : volumes_) {
            if (!v->temp.empty())
                ::unlinkat(v->folder, v->temp.c_str(), 0);
            v->run.clear();
            if (v->lock >= 0)
                ::close(v->lock);
            if (v->folder >= 0)
                ::close(v->folder);
        }
        volumes_.clear();
    }

private:
    struct Volume {
        std::string finalName, leaf, temp;
        int folder = -1;
        int lock = -1;
        RunPartial run;
    };
    static std::string randomSuffix()
    {
        static unsigned counter = 0;
        uint64_t v = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(::getpid()) << 32) ^
                     (uint64_t(++counter) * 0x9E3779B97F4A7C15ULL);
        v = v * 0xD1342543DE82EF95ULL + 1;
        static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string text;
        for (int i = 0; i < 8; ++i, v /= 36)
            text += digits[v % 36];
        return text;
    }
    std::vector<std::unique_ptr<Volume>> volumes_;
};

} // namespace

// A work-list item as the read-ahead found it when its turn to be opened came.
struct Pending {
    int openErr = 0;                      // why it could not be opened (openRegular), 0 when it was
    std::unique_ptr<TFileStream> source;  // null when it could not be opened
    int32_t time = -1;
    int chunks = 0;                       // chunks read and handed to the engine so far
    bool readDone = false;
    struct stat opened {};                // as it was when it was opened
    int64_t got = 0;                      // bytes read
    std::string change;                   // how it changed while it was read; empty when it did not
};

class BackupWriter {
public:
    BackupWriter(TBackupFile &c, bool streamMode, const std::string &archiveName)
        : c_(c), streamMode_(streamMode), archiveName_(archiveName), volumeName_(archiveName),
          engine_(c.Threads, ZlibLevels[c.CompressionLevel <= clMax ? c.CompressionLevel : clFastest])
    {
    }
    ~BackupWriter()
    {
        drain();
        if (!tempPath_.empty())
            std::remove(tempPath_.c_str());
    }

    bool run(const std::vector<std::string> &files);

private:
    void readAhead();
    bool storeThisChunk();
    void storeBlocks(Pending &item);
    bool volumeFull() const;
    void changeVolume();
    void drain();
    void skipped(const std::string &path, const std::string &reason);
    void patchHeader();

    TBackupFile &c_;
    bool streamMode_;
    std::string archiveName_;
    std::string volumeName_;
    int volume_ = 1;
    int chunksInVolume_ = 0;
    Sink sink_;
    TempVolumes volumes_;
    int64_t headerAt_ = 0; // where the header begins in the first volume or the caller's stream
    Engine engine_;
    std::string tempPath_;
    RunPartial tempRun_; // the ID list's file, removable from a signal handler too

    // Chunks are read and compressed ahead of the writing, across file boundaries, so that the
    // workers stay busy with small files too; files are opened at most a few items ahead.
    const PathList *items_ = nullptr;
    size_t nextItem_ = 0;
    std::deque<Pending> pending_;
    int64_t toRead_ = 0;
    int head_ = 0, inFlight_ = 0;
    int storeCredit_ = 0; // StorePercent gathered towards the next stored chunk
    // The folder of the files being opened, open itself, and which of the list's folders it is.
    struct FolderFd {
        int fd = -1;
        ~FolderFd() { reset(); }
        void reset(int to = -1)
        {
            if (fd >= 0)
                ::close(fd);
            fd = to;
        }
        int get() const { return fd; }
    } folderFd_;
    size_t folderIndex_ = SIZE_MAX;
};

bool BackupWriter::run(const std::vector<std::string> &files)
{
    // The reader refuses longer texts: nothing it would refuse is written.
    if (c_.BackupTitle.size() > size_t(MaxTextLength))
        throw KalvoError("Título longo demais: " + std::to_string(c_.BackupTitle.size()) + " bytes (no máximo " +
                         std::to_string(MaxTextLength) + ")");
    WorkList work;
    work.skipped = [this](const std::string &path, const std::string &reason) { skipped(path, reason); };
    work.archiveFull = streamMode_ ? std::string() : expandFileName(trim(volumeName_));
    work.multiVolume = c_.MaxSize != 0;
    work.incremental = c_.BackupMode() == bmIncremental;
    work.seen.wanted = files.size() > 1;
    for (const std::string &line : files)
        addLine(line, work, 0);

    c_.lastError_ = 0;
    c_.continue_ = true;
    if (c_.OnProgress)
        c_.OnProgress(&c_, std::string(), 0, c_.continue_);

    // Measuring. Sizes are 32-bit in the format, so 2 GiB and more is refused before anything
    // is written.
    int64_t total = 0;
    std::string idList;
    for (size_t i = 0; i < work.items.size(); ++i) {
        const std::string path = work.items[i];
        if (!c_.SaveFileID && work.sizes[i] >= 0) {
            // The listing's size: the file is opened once, when it is packed.
            if (work.sizes[i] > INT32_MAX)
                throw KalvoError("Arquivo grande demais (2 GiB ou mais): " + path);
            total += work.sizes[i];
            continue;
        }
        if (!fileExists(path))
            continue;
        int err = 0;
        const std::unique_ptr<TFileStream> opened = openRegular(path, err);
        if (!opened)
            continue; // said when its turn to be stored comes
        TFileStream &f = *opened;
        const int64_t size = f.Size();
        if (size > INT32_MAX)
            throw KalvoError("Arquivo grande demais (2 GiB ou mais): " + path);
        total += size;
        if (c_.SaveFileID)
            idList += path + "\t" + std::to_string(fileDosDateTime(f.Handle())) + "=" + std::to_string(size) + "\r\n";
    }
    if (total + int64_t(idList.size()) > INT32_MAX)
        throw KalvoError("Arquivos grandes demais para um pacote (2 GiB ou mais)");

    bool withIdList = false;
    if (c_.SaveFileID) {
        try {
            tempPath_ = createTempFile("FID");
            if (!tempPath_.empty()) {
                const auto slash = tempPath_.rfind('/');
                const int folder = ::open(tempPath_.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                tempRun_.set(folder, tempPath_.substr(slash + 1));
                if (folder >= 0)
                    ::close(folder);
            }
            if (tempPath_.empty())
                throw KalvoError("FID");
            TFileStream t(tempPath_, TFileMode::fmOpenWrite);
            t.WriteBuffer(idList.data(), int64_t(idList.size()));
            work.items.push_front(tempPath_);
            work.sizes.push_front(-1);
            total += int64_t(idList.size());
            withIdList = true;
        } catch (const std::exception &) {
            c_.fail(TBackupFile::errFileIds);
        }
    }
    c_.totalSize_ = int32_t(total);

    // Header.
    c_.fileCount_ = int32_t(work.items.size()) - (withIdList ? 1 : 0);
    try {
        if (streamMode_) {
            if (!c_.BackupStream)
                throw KalvoError(cannotWriteText(":STREAM", "nenhum fluxo dado"));
            headerAt_ = c_.BackupStream->Position();
            sink_.attach(c_.BackupStream);
        } else {
            sink_.own(volumes_.create(volumeName_));
        }
        sink_.writeInt(int32_t(c_.BackupTitle.size()));
        sink_.write(c_.BackupTitle.data(), c_.BackupTitle.size());
        sink_.writeInt(c_.totalSize_);
        sink_.writeInt(c_.fileCount_);
    } catch (const std::exception &e) {
        c_.fail(TBackupFile::errWriteFile, e.what());
    }
    c_.processedSize_ = 0;
    if (c_.lastError_ == TBackupFile::errFileIds)
        c_.fileCount_ = 0; // the header is all there is: no file was stored

    // Storing.
    items_ = &work.items;
    while (c_.continue_) {
        if (pending_.empty())
            readAhead();
        if (pending_.empty())
            break;
        Pending &item = pending_.front();
        const size_t index = nextItem_ - pending_.size();
        if (!item.source) {
            // Gone or unreadable since the list was made: no entry, said, and the pack goes on.
            skipped(work.items[index], notOpenedReason(item.openErr));
            pending_.pop_front();
            continue;
        }
        // Listed paths are full paths of files that exist: a blank at the end belongs to the
        // name on Linux and is kept.
        const std::string listed = work.items[index];
        const bool isIdList = withIdList && index == 0;
        const std::string name = isIdList ? std::string(FileListName) : listed;
        c_.currentFile_ = listed;
        try {
            sink_.writeInt(int32_t(name.size()));
            sink_.write(name.data(), name.size());
            // The date-time goes into the archive like any other field: a failure here is the
            // archive's, whatever the buffering makes it surface on.
            if (item.source)
                sink_.writeInt(item.time);
        } catch (const std::exception &e) {
            c_.fail(TBackupFile::errWriteFile, e.what());
        }
        if (c_.continue_)
            storeBlocks(item);
        if (c_.continue_ && !isIdList) {
            ++c_.storedFiles_;
            c_.storedBytes_ += item.got;
            // A file without blocks raised no progress of its own: whoever lists files would miss it.
            if (item.got == 0)
                c_.progress(listed);
            if (!item.change.empty()) {
                c_.incomplete_ = true;
                if (c_.OnWarning)
                    c_.OnWarning(&c_, listed,
                                 "Aviso: " + listed + ": " + item.change + "; guardados " + std::to_string(item.got) + " de " +
                                     std::to_string(item.opened.st_size) + " bytes");
            }
        }
        if (item.source) {
            item.source.reset();
            if (c_.SetArchiveFlag && !isIdList)
                clearArchiveAttribute(listed);
        }
        pending_.pop_front();
    }
    drain();

    bool result = false;
    if (c_.continue_) {
        try {
            sink_.writeInt(0);
            sink_.close();
            patchHeader();
            if (!streamMode_)
                volumes_.commit();
            result = true;
        } catch (const std::exception &e) {
            c_.fail(TBackupFile::errWriteFile, e.what());
        }
    } else {
        // What was written stays on disk as far as it got; a failure here changes nothing.
        try {
            sink_.close();
        } catch (const std::exception &) {
        }
    }
    return result;
}

void BackupWriter::skipped(const std::string &path, const std::string &reason)
{
    c_.incomplete_ = true;
    if (c_.OnFileSkipped)
        c_.OnFileSkipped(&c_, path, reason);
}

// The header was written before the files were read: when what was stored differs from what was
// listed (a file gone, cut or unreadable), its totals are set to what the archive holds, so that
// a reader that checks them finds them true. A pipe cannot be gone back to; it keeps the listing's.
void BackupWriter::patchHeader()
{
    const int32_t stored = int32_t(c_.processedSize_);
    if (stored == c_.totalSize_ && c_.storedFiles_ == c_.fileCount_)
        return;
    unsigned char fields[8];
    putInt32(fields, stored);
    putInt32(fields + 4, c_.storedFiles_);
    const int64_t at = headerAt_ + 4 + int64_t(c_.BackupTitle.size());
    bool patched = false;
    if (!streamMode_) {
        patched = volumes_.patchFirst(at, fields, sizeof fields);
        if (!patched)
            throw KalvoError(cannotWriteText(archiveName_, systemReason(errno)));
    } else if (headerAt_ >= 0) {
        TStream *out = c_.BackupStream;
        const int64_t end = out->Position();
        if (end >= 0 && out->Seek(at, TSeekOrigin::soBeginning) == at) {
            out->WriteBuffer(fields, sizeof fields);
            patched = out->Seek(end, TSeekOrigin::soBeginning) == end;
        }
    }
    if (patched) {
        c_.totalSize_ = stored;
        c_.fileCount_ = c_.storedFiles_;
    }
}

bool BackupWriter::volumeFull() const
{
    if (streamMode_ || c_.MaxSize == 0)
        return false;
    // Limits that leave no room for a chunk still take one per volume, so that nothing loops.
    if (c_.MaxSize < SmallestVolume && chunksInVolume_ == 0)
        return false;
    return sink_.position() >= int64_t(c_.MaxSize) - VolumeRoom;
}

void BackupWriter::changeVolume()
{
    if (volume_ >= LastVolume)
        // Names past .999 would come round to volumes already written.
        throw KalvoError(cannotWriteText(archiveName_, "mais de " + std::to_string(LastVolume) + " volumes"));
    ++volume_;
    const std::string digits = volumeDigits(volume_);
    sink_.writeInt(VolumeRecordLength);
    sink_.write((std::string(VolumeRecordPrefix) + digits).data(), size_t(VolumeRecordLength));
    sink_.close();
    c_.diskRequest(volume_);
    volumeName_ = volumeName(volumeName_, digits);
    sink_.own(volumes_.create(volumeName_));
    chunksInVolume_ = 0;
}

void BackupWriter::readAhead()
{
    const int window = engine_.window();
    while (inFlight_ < window) {
        if (pending_.empty() || pending_.back().readDone) {
            // One thread works strictly item after item; workers may run a few items ahead.
            if (nextItem_ >= items_->size() || pending_.size() > size_t(window) || (window == 1 && !pending_.empty()))
                return;
            const size_t index = nextItem_++;
            const std::string path = (*items_)[index];
            pending_.emplace_back();
            Pending &p = pending_.back();
            p.readDone = true;
            // One open per file: its size and date-time come from that descriptor. The file is
            // opened by its name in its folder, which is opened once for the files it holds.
            struct stat &st = p.opened;
            size_t which = SIZE_MAX;
            const std::string &folder = items_->folder(index, which);
            if (which != folderIndex_ && which != SIZE_MAX && !folder.empty()) {
                folderFd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                folderIndex_ = folderFd_.get() >= 0 ? which : SIZE_MAX;
            }
            if (which != SIZE_MAX && which == folderIndex_)
                p.source = openRegularAt(folderFd_.get(), path.c_str() + folder.size(), path, p.openErr, &st);
            else
                p.source = openRegular(path, p.openErr, &st);
            if (!p.source)
                continue;
            p.time = packDosDateTime(st.st_mtim.tv_sec);
            toRead_ = st.st_size;
            if (toRead_ < 0 || toRead_ > INT32_MAX) {
                p.source.reset();
                p.openErr = EFBIG;
                continue;
            }
            p.readDone = toRead_ == 0;
            continue;
        }
        Pending &p = pending_.back();
        Job &job = engine_.job((head_ + inFlight_) % window);
        errno = 0;
        const int64_t n = p.source->Read(job.in, std::min<int64_t>(ChunkSize, toRead_));
        if (n <= 0) {
            // A file that got shorter (or cannot be read on) ends its data here; the archive
            // stays sound and the change is said when the entry is done.
            p.change = n < 0 ? "erro de leitura (" + systemReason(errno) + ")" : std::string("ficou menor durante a compactação");
            p.readDone = true;
            continue;
        }
        toRead_ -= n;
        p.got += n;
        p.readDone = toRead_ == 0;
        if (p.readDone) {
            // Read to the size it had when opened: a file that grew or was rewritten meanwhile
            // holds something else now.
            struct stat now {};
            if (::fstat(p.source->Handle(), &now) == 0) {
                if (now.st_size > p.opened.st_size)
                    p.change = "cresceu durante a compactação";
                else if (now.st_size < p.opened.st_size)
                    p.change = "ficou menor durante a compactação";
                else if (now.st_mtim.tv_sec != p.opened.st_mtim.tv_sec || now.st_mtim.tv_nsec != p.opened.st_mtim.tv_nsec)
                    p.change = "mudou durante a compactação";
            }
        }
        job.kind = storeThisChunk() ? Job::Store : Job::Compress;
        job.level = std::clamp(c_.ChunkLevel.load(std::memory_order_relaxed), 0, 12);
        job.inLen = int32_t(n);
        engine_.submit(job);
        ++inFlight_;
        ++p.chunks;
    }
}

// StorePercent chunks in a hundred, spread evenly: each chunk adds the share asked for now,
// and a chunk is stored whenever a whole hundred has gathered.
bool BackupWriter::storeThisChunk()
{
    const int percent = std::clamp(c_.StorePercent.load(std::memory_order_relaxed), 0, 100);
    if (percent == 0) {
        storeCredit_ = 0;
        return false;
    }
    storeCredit_ += percent;
    if (storeCredit_ < 100)
        return false;
    storeCredit_ -= 100;
    return true;
}

void BackupWriter::drain()
{
    // Chunks read ahead of a stop are dropped, but the workers must be done with their buffers.
    const int window = engine_.window();
    for (; inFlight_ > 0; --inFlight_) {
        engine_.wait(engine_.job(head_));
        head_ = (head_ + 1) % window;
    }
}

// Writes the item's block lists. The chunks come back from the engine strictly in order, so the
// bytes and the events are those of a writer doing one chunk after the other.
void BackupWriter::storeBlocks(Pending &item)
{
    const int window = engine_.window();
    int consumed = 0;
    bool listOpen = false; // a block list is open in the current volume and needs its end

    try {
        sink_.write(BlockMarker, 4);
        listOpen = true;
    } catch (const std::exception &e) {
        c_.fail(TBackupFile::errWriteFile, e.what());
        return;
    }

    for (;;) {
        if (consumed == item.chunks && !item.readDone)
            readAhead();
        if (consumed == item.chunks)
            break;

        Job &job = engine_.job(head_);
        engine_.wait(job);
        head_ = (head_ + 1) % window;
        --inFlight_;
        ++consumed;

        try {
            if (volumeFull()) {
                sink_.writeInt(0);
                listOpen = false;
                changeVolume();
                if (!c_.continue_)
                    break; // the new volume stays empty
                sink_.write(BlockMarker, 4);
                listOpen = true;
            }
            c_.processedSize_ += job.inLen;
            if (job.status == Job::InitFailed || job.status == Job::CodecFailed) {
                c_.fail(TBackupFile::errCompression, "Erro de compressão: " + c_.currentFile_);
            } else if (job.status == Job::Compressed) {
                sink_.writeInt(job.outLen);
                sink_.write(job.out, size_t(job.outLen));
            } else {
                sink_.writeInt(-job.inLen);
                sink_.write(job.in, size_t(job.inLen));
            }
            ++chunksInVolume_;
        } catch (const std::exception &e) {
            c_.fail(TBackupFile::errWriteFile, e.what());
            listOpen = false;
            break;
        }
        // Keep the workers fed before the handlers run (one thread reads after them, in turn).
        if (window > 1)
            readAhead();
        processPendingEventsNowAndThen();
        c_.progress(c_.currentFile_);
        if (!c_.continue_)
            break;
    }

    if (listOpen) {
        try {
            sink_.writeInt(0);
        } catch (const std::exception &e) {
            c_.fail(TBackupFile::errWriteFile, e.what());
        }
    }
}

bool TBackupFile::Backup(const std::vector<std::string> &Files, const std::string &ArchiveName)
{
    const bool streamMode = ArchiveName == ":STREAM";
    bool result;
    lastErrorMessage_.clear();
    incomplete_ = false;
    storedFiles_ = 0;
    storedBytes_ = 0;
    try {
        BackupWriter writer(*this, streamMode, ArchiveName);
        result = writer.run(Files);
    } catch (const std::exception &e) {
        lastErrorMessage_ = e.what();
        throw;
    }
    if (OnProgress)
        OnProgress(this, std::string(), 100, continue_);
    errorReport();
    return result;
}
