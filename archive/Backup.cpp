#include "Backup.h"

#include "ArchiveFormat.h"
#include "Engine.h"
#include "Errors.h"
#include "Events.h"
#include "FileSystem.h"
#include "FileTime.h"
#include "Messages.h"
#include "Paths.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

using namespace kalvo;
using namespace kalvo::archive;

namespace {
InformationHook &informationHook()
{
    static InformationHook hook;
    return hook;
}

// Shows the message the component's way; false when nobody was there to see it but stderr.
bool inform(const std::string &message)
{
    if (informationHook()) {
        informationHook()(message);
        return true;
    }
    std::fprintf(stderr, "%s\n", message.c_str());
    return false;
}
} // namespace

void SetInformationHook(InformationHook hook) { informationHook() = std::move(hook); }

namespace kalvo::archive {
std::string volumeName(const std::string &archiveName, const std::string &digits)
{
    return changeExtension(archiveName, "." + digits);
}

std::string systemReason(int err) { return err == 0 ? std::string(EarlyEndReason) : kalvo::errnoReason(err); }

std::string cannotWriteText(const std::string &path, const std::string &reason)
{
    return "Não é possível gravar arquivo: " + path + " (" + reason + ")";
}

std::string cannotReadText(const std::string &path, const std::string &reason)
{
    return "Não é possível ler arquivo: " + path + " (" + reason + ")";
}

std::string cannotMakeFolderText(const std::string &path, int err)
{
    return "Não é possível criar a pasta: " + path + " (" + systemReason(err) + ")";
}

std::string cannotUseFolderText(const std::string &path, int err)
{
    return "Não é possível restaurar na pasta: " + path + " (" + systemReason(err) + ")";
}

std::string compressionErrorText(const std::string &path) { return "Erro de compressão: " + path + " (bloco danificado)"; }
} // namespace kalvo::archive

const char *const TBackupFile::NeedDiskText = "Favor inserir outro disquete!";

std::string TBackupFile::ErrorText(int32_t code)
{
    switch (code) {
    case errReadFile: return archive::CannotReadText;
    case errOverwrite: return "Não é possível sobrepor arquivo!";
    case errReadHeader: return archive::CannotReadText;
    case errWriteFile: return "Não é possível gravar arquivo!";
    case errFileType: return archive::InvalidArchiveText;
    case errCompression: return "Erro de compressão!";
    case errFileIds: return "Não é possível criar e salvar arquivo IDs!";
    default: return {};
    }
}

TBackupFile::TBackupFile() = default;
TBackupFile::~TBackupFile() = default;

void TBackupFile::SetBackupMode(TBackupMode mode)
{
    if (mode == bmIncremental && backupMode_ != bmIncremental)
        SetArchiveFlag = true;
    backupMode_ = mode;
}

void TBackupFile::fail(int32_t code)
{
    fail(code, ErrorText(code));
}

void TBackupFile::fail(int32_t code, const std::string &message)
{
    lastError_ = code;
    lastErrorMessage_ = message;
    continue_ = false;
}

TPercentage TBackupFile::percent() const
{
    if (totalSize_ == 0)
        return 100; // an archive of empty files only: everything there is has been handled
    double p = double(processedSize_) / double(totalSize_) * 100.0;
    if (p > 1e9)
        p = 1e9;
    if (p < -1e9)
        p = -1e9;
    return TPercentage(std::nearbyint(p)); // ties to even under the default rounding mode
}

void TBackupFile::progress(const std::string &fileName)
{
    if (OnProgress)
        OnProgress(this, fileName, percent(), continue_);
}

bool TBackupFile::diskRequest(int volume)
{
    if (OnNeedDisk) {
        OnNeedDisk(this, uint16_t(volume), continue_);
        return true;
    }
    return inform(NeedDiskText);
}

void TBackupFile::errorReport()
{
    if (lastError_ == 0)
        return;
    const std::string text = lastErrorMessage_.empty() ? ErrorText(lastError_) : lastErrorMessage_;
    if (OnError)
        OnError(this, lastError_, text);
    else
        inform(text);
}

namespace {
// Buffered writer into the current volume (a file of ours or the caller's stream).
class Sink {
public:
    void createFile(const std::string &name)
    {
        abandon();
        file_ = std::make_unique<TFileStream>(name, TFileMode::fmCreate);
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
            throw KalvoError("Stream write error");
        const auto *p = static_cast<const unsigned char *>(data);
        buffer_.insert(buffer_.end(), p, p + n);
        position_ += int64_t(n);
        if (buffer_.size() >= (1u << 20))
            flush();
    }
    void writeInt(int32_t value)
    {
        unsigned char b[4];
        putInt32(b, value);
        write(b, 4);
    }
    void flush()
    {
        if (buffer_.empty())
            return;
        std::vector<unsigned char> pending;
        pending.swap(buffer_);
        buffer_.reserve(pending.capacity());
        stream_->WriteBuffer(pending.data(), int64_t(pending.size()));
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
        buffer_.clear();
        file_.reset();
        stream_ = nullptr;
    }
    int64_t position() const { return position_; }

private:
    std::unique_ptr<TFileStream> file_;
    TStream *stream_ = nullptr;
    std::vector<unsigned char> buffer_;
    int64_t position_ = 0;
};

// Why a path that exists is not packed: only regular files (links to them included) hold data
// that can be read to its end; empty when it is one.
std::string notRegularReason(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return {};
    if (S_ISFIFO(st.st_mode))
        return "pipe nomeado (FIFO), não é um arquivo comum";
    if (S_ISSOCK(st.st_mode))
        return "socket, não é um arquivo comum";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "dispositivo, não é um arquivo comum";
    return "não é um arquivo comum";
}

// Opens a listed file for reading. A FIFO or device put in its place since it was listed is not
// opened for real (opening a FIFO waits for a writer): the answer is then null with `gone` set,
// as for a file that disappeared. Other failures throw "Cannot open file".
std::unique_ptr<TFileStream> openRegular(const std::string &path, bool &gone, struct stat *info = nullptr)
{
    gone = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENXIO) {
            gone = true;
            return nullptr;
        }
        throw KalvoError(cannotOpenFileText(path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        gone = true;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, 0); // reads wait again; nothing else was set
    if (info)
        *info = st;
    return std::make_unique<TFileStream>(fd, path);
}

bool endsWithSubfolderSwitch(const std::string &line)
{
    std::string t = line;
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ')
        t.pop_back();
    return t.size() >= 3 && t[t.size() - 2] == '/' && (t.back() == 's' || t.back() == 'S') &&
           static_cast<unsigned char>(t[t.size() - 3]) <= ' ';
}

struct WorkList {
    std::vector<std::string> items;
    std::vector<int64_t> sizes; // as the listing found them; -1 when not known
    std::unordered_set<std::string> seen;
    std::function<void(const std::string &path, const std::string &reason)> skipped;
};

void addLine(const std::string &line, const std::string &archiveFull, bool incremental, WorkList &work, int depth)
{
    std::string text = line;
    const bool subfolders = endsWithSubfolderSwitch(text);
    if (subfolders) {
        while (static_cast<unsigned char>(text.back()) <= ' ')
            text.pop_back();
        text.resize(text.size() - 2);
    }
    const std::string pattern = trim(text);
    if (pattern.empty())
        return;
    const auto slash = pattern.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
    const std::string namePart = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    const std::string listFolder = folder.empty() ? std::string(".") : folder;

    // The folder is listed once, for its subfolders and its matches alike.
    std::vector<DirEntry> listing;
    bool listed = false;
    auto entries = [&]() -> const std::vector<DirEntry> & {
        if (!listed)
            listing = listDirectory(listFolder);
        listed = true;
        return listing;
    };
    // Subfolders first, the deepest first. Linked folders are not entered: a link back up the
    // tree would never end.
    if (subfolders && depth < 256) {
        for (const DirEntry &e : entries()) {
            if (!e.isDirectory || e.isSymlink || e.name[0] == '.')
                continue;
            addLine(expandFileName(folder + e.name + "/" + namePart) + " /s", archiveFull, incremental, work, depth + 1);
        }
    }

    struct Match {
        std::string path;
        bool regular; // known from the listing to be a regular file (or a link to one)
        int64_t size;
    };
    std::vector<Match> matches;
    if (hasWildcards(namePart)) {
        for (const DirEntry &e : entries())
            if (!e.isDirectory && wildcardMatch(namePart, e.name))
                matches.push_back({folder + e.name, e.isRegular, e.size});
    } else if (!namePart.empty() && fileExists(pattern)) {
        matches.push_back({pattern, false, -1});
    }
    for (const Match &m : matches) {
        const std::string full = expandFileName(m.path);
        if (full == archiveFull || work.seen.count(full))
            continue;
        if (const std::string why = m.regular ? std::string() : notRegularReason(full); !why.empty()) {
            work.seen.insert(full);
            if (work.skipped)
                work.skipped(full, why);
            continue;
        }
        if (incremental && !archiveAttribute(full))
            continue;
        work.seen.insert(full);
        work.items.push_back(full);
        work.sizes.push_back(m.regular ? m.size : -1);
    }
}
} // namespace

// A work-list item as the read-ahead found it when its turn to be opened came.
struct Pending {
    bool present = false;                 // the file existed
    std::unique_ptr<TFileStream> source;  // null when it could not be opened
    int32_t time = -1;
    int chunks = 0;                       // chunks read and handed to the engine so far
    bool readDone = false;
    bool readFailed = false;
};

class BackupWriter {
public:
    BackupWriter(TBackupFile &c, bool streamMode, const std::string &archiveName)
        : c_(c), streamMode_(streamMode), volumeName_(archiveName),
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
    void storeBlocks(Pending &item);
    bool volumeFull() const;
    void changeVolume();
    void drain();

    TBackupFile &c_;
    bool streamMode_;
    std::string volumeName_;
    int volume_ = 1;
    int chunksInVolume_ = 0;
    Sink sink_;
    Engine engine_;
    std::string tempPath_;

    // Chunks are read and compressed ahead of the writing, across file boundaries, so that the
    // workers stay busy with small files too; files are opened at most a few items ahead.
    const std::vector<std::string> *items_ = nullptr;
    size_t nextItem_ = 0;
    std::deque<Pending> pending_;
    int64_t toRead_ = 0;
    int head_ = 0, inFlight_ = 0;
};

bool BackupWriter::run(const std::vector<std::string> &files)
{
    // The reader refuses longer texts: nothing it would refuse is written.
    if (c_.BackupTitle.size() > size_t(MaxTextLength))
        throw KalvoError("Título longo demais: " + std::to_string(c_.BackupTitle.size()) + " bytes (no máximo " +
                         std::to_string(MaxTextLength) + ")");
    WorkList work;
    work.skipped = [this](const std::string &path, const std::string &reason) {
        if (c_.OnFileSkipped)
            c_.OnFileSkipped(&c_, path, reason);
    };
    const std::string archiveFull = streamMode_ ? std::string() : expandFileName(trim(volumeName_));
    for (const std::string &line : files)
        addLine(line, archiveFull, c_.BackupMode() == bmIncremental, work, 0);
    for (const std::string &path : work.items)
        if (path.size() > size_t(MaxTextLength))
            throw KalvoError("Nome longo demais: " + std::to_string(path.size()) + " bytes (no máximo " +
                             std::to_string(MaxTextLength) + "): " + path.substr(0, 200) + "...");

    c_.lastError_ = 0;
    c_.continue_ = true;
    if (c_.OnProgress)
        c_.OnProgress(&c_, std::string(), 0, c_.continue_);

    // Measuring. Sizes are 32-bit in the format, so 2 GiB and more is refused before anything
    // is written.
    int64_t total = 0;
    std::string idList;
    for (size_t i = 0; i < work.items.size(); ++i) {
        const std::string &path = work.items[i];
        if (!c_.SaveFileID && work.sizes[i] >= 0) {
            // The listing's size: the file is opened once, when it is packed.
            if (work.sizes[i] > INT32_MAX)
                throw KalvoError("Arquivo grande demais (2 GiB ou mais): " + path);
            total += work.sizes[i];
            continue;
        }
        if (!fileExists(path))
            continue;
        bool gone = false;
        const std::unique_ptr<TFileStream> opened = openRegular(path, gone);
        if (!opened)
            continue;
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
            if (tempPath_.empty())
                throw KalvoError("FID");
            TFileStream t(tempPath_, TFileMode::fmOpenWrite);
            t.WriteBuffer(idList.data(), int64_t(idList.size()));
            work.items.insert(work.items.begin(), tempPath_);
            work.sizes.insert(work.sizes.begin(), -1);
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
                throw KalvoError("Stream write error");
            sink_.attach(c_.BackupStream);
        } else {
            sink_.createFile(volumeName_);
        }
        sink_.writeInt(int32_t(c_.BackupTitle.size()));
        sink_.write(c_.BackupTitle.data(), c_.BackupTitle.size());
        sink_.writeInt(c_.totalSize_);
        sink_.writeInt(c_.fileCount_);
    } catch (const std::exception &) {
        c_.fail(TBackupFile::errWriteFile);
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
        if (!item.present) {
            pending_.pop_front(); // gone since the list was made: no entry, no message
            continue;
        }
        // Listed paths are full paths of files that exist: a blank at the end belongs to the
        // name on Linux and is kept.
        const std::string &listed = work.items[index];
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
        } catch (const std::exception &) {
            c_.fail(TBackupFile::errWriteFile);
        }
        if (!item.source && c_.continue_)
            c_.fail(TBackupFile::errReadFile);
        if (c_.continue_)
            storeBlocks(item);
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
            result = true;
        } catch (const std::exception &) {
            c_.fail(TBackupFile::errWriteFile);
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

bool BackupWriter::volumeFull() const
{
    if (streamMode_ || c_.MaxSize == 0)
        return false;
    // Limits that leave no room for a chunk still take one per volume, so that nothing loops.
    if (c_.MaxSize <= VolumeRoom + 4 && chunksInVolume_ == 0)
        return false;
    return sink_.position() >= int64_t(c_.MaxSize) - VolumeRoom;
}

void BackupWriter::changeVolume()
{
    if (volume_ >= LastVolume)
        throw KalvoError("volume"); // names past .999 would come round to volumes already written
    ++volume_;
    const std::string digits = volumeDigits(volume_);
    sink_.writeInt(VolumeRecordLength);
    sink_.write((std::string(VolumeRecordPrefix) + digits).data(), size_t(VolumeRecordLength));
    sink_.close();
    c_.diskRequest(volume_);
    volumeName_ = volumeName(volumeName_, digits);
    sink_.createFile(volumeName_);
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
            const std::string &path = (*items_)[nextItem_++];
            pending_.emplace_back();
            Pending &p = pending_.back();
            p.readDone = true;
            // One open per file: its size and date-time come from that descriptor.
            struct stat st {};
            try {
                bool gone = false;
                p.present = true;
                p.source = openRegular(path, gone, &st);
                p.present = !gone;
            } catch (const std::exception &) {
                continue;
            }
            if (!p.source)
                continue;
            p.time = packDosDateTime(st.st_mtim.tv_sec);
            toRead_ = st.st_size;
            if (toRead_ < 0 || toRead_ > INT32_MAX) {
                p.source.reset();
                continue;
            }
            p.readDone = toRead_ == 0;
            continue;
        }
        Pending &p = pending_.back();
        Job &job = engine_.job((head_ + inFlight_) % window);
        const int64_t n = p.source->Read(job.in, std::min<int64_t>(ChunkSize, toRead_));
        if (n <= 0) {
            // A file that got shorter ends its data here; an unreadable one is an error.
            p.readFailed = n < 0;
            p.readDone = true;
            continue;
        }
        toRead_ -= n;
        p.readDone = toRead_ == 0;
        job.kind = Job::Compress;
        job.inLen = int32_t(n);
        engine_.submit(job);
        ++inFlight_;
        ++p.chunks;
    }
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
    } catch (const std::exception &) {
        c_.fail(TBackupFile::errWriteFile);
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
                c_.fail(TBackupFile::errCompression);
            } else if (job.status == Job::Compressed) {
                sink_.writeInt(job.outLen);
                sink_.write(job.out, size_t(job.outLen));
            } else {
                sink_.writeInt(-job.inLen);
                sink_.write(job.in, size_t(job.inLen));
            }
            ++chunksInVolume_;
        } catch (const std::exception &) {
            c_.fail(TBackupFile::errWriteFile);
            listOpen = false;
            break;
        }
        // Keep the workers fed before the handlers run (one thread reads after them, in turn).
        if (window > 1)
            readAhead();
        processPendingEvents();
        c_.progress(c_.currentFile_);
        if (!c_.continue_)
            break;
    }

    if (item.readFailed && c_.continue_)
        c_.fail(TBackupFile::errReadFile);
    if (listOpen) {
        try {
            sink_.writeInt(0);
        } catch (const std::exception &) {
            c_.fail(TBackupFile::errWriteFile);
        }
    }
}

bool TBackupFile::Backup(const std::vector<std::string> &Files, const std::string &ArchiveName)
{
    const bool streamMode = ArchiveName == ":STREAM";
    bool result;
    lastErrorMessage_.clear();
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
