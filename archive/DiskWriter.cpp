#include "DiskWriter.h"

#include "ArchiveReader.h"
#include "Errors.h"
#include "FileSystem.h"
#include "FileTime.h"
#include "Listing.h"
#include "Messages.h"
#include "Names.h"
#include "Pump.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvo::archive {

DiskWriter::DiskWriter(TBackupFile &c, const std::string &dest, bool staging)
    : c_(c), dest_(dest), staging_(staging)
{
    placing_ = staging_               ? Placing::Staged
               : dest_.empty()        ? Placing::StoredPath
               : c_.RestoreRelative   ? Placing::Relative
               : c_.RestoreFullPath   ? Placing::FullPath
                                      : Placing::FileName;
    if (!staging_ && !c_.StagedFolder.empty()) {
        staged_.reset(::open(c_.StagedFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        journaling_ = true;
        stageDest_ = c_.StagedFolder + "/";
        struct stat st {};
        if (staged_.get() >= 0 && ::fstat(staged_.get(), &st) == 0)
            stageDevice_ = st.st_dev;
        stageTree_ = StageTree(staged_.get() < 0 || foldsCase(staged_.get()));
        adopting_ = staged_.get() >= 0 && !(c_.OnFileRestored && c_.RestoredFileStream);
        stagedSizes_ = takeStagedSizes(c_.StagedFolder);
    } else if (staging_) {
        const Fd stage(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        stageTree_ = StageTree(stage.get() < 0 || foldsCase(stage.get()));
    }
}

DiskWriter::~DiskWriter()
{
    closeJournal(false); // a run that did not reach its end changes nothing it placed
    // A run ended by an exception: the files in flight go unnamed, the workers first.
    for (auto &f : inFlight_) {
        if (pool_)
            pool_->withdraw(f.get());
        discardSmallFile(*f);
    }
}

void DiskWriter::prepare(ArchiveReader &reader)
{
    archive_ = reader.identity();
    rewind_ = [&reader](int64_t mark) { reader.rewind(mark); };
    if (placing_ == Placing::Relative) {
        spoolIfOneWay(reader);
        planCommonFolder(reader);
    }
}

void DiskWriter::header(const std::string &, int32_t totalSize, int32_t fileCount)
{
    c_.totalSize_ = totalSize;
    c_.fileCount_ = fileCount;
    c_.processedSize_ = 0;
}

bool DiskWriter::keepGoing() const { return c_.continue_; }

void DiskWriter::finish()
{
    partial_.discard(); // a file whose volumes were not all read is not complete
    settle();
    if (c_.lastError_ == 0 && c_.continue_)
        adoptPlanned();
    closeJournal(c_.lastError_ == 0 && c_.continue_);
    if (staging_)
        keepStagedSizes(dest_, std::move(stagedSizes_));
}

// A stage records what it wrote of each entry, for the placement after it.
void DiskWriter::noteStaged(int64_t number, int64_t size)
{
    if (number < 0)
        return;
    if (size_t(number) >= stagedSizes_.size())
        stagedSizes_.resize(size_t(number) + 1, -1);
    stagedSizes_[size_t(number)] = size;
}

bool DiskWriter::begin(const std::string &name, int32_t stored, int64_t number)
{
    storedTime_ = stored;
    if (placing_ == Placing::Staged) {
        // Every entry but the ID list is written, at its place in the stage's tree or under its
        // number; messages name it by its stored name.
        target_ = Target{};
        target_.confined = true;
        writing_ = name != FileListName;
        if (writing_)
            target_.parts = stageTree_.place(name);
        if (target_.parts.empty())
            target_.parts = {std::to_string(number)};
        target_.path = name;
        c_.currentFile_ = name;
        lookedAt_ = false;
        number_ = number;
        entryBytes_ = 0;
        if (writing_ && target_.parts.size() > 1)
            writing_ = makeFolder();
        return writing_;
    }
    stagedParts_.clear();
    if (staged_.get() >= 0 && name != FileListName)
        stagedParts_ = stageTree_.place(name);
    target_ = planTarget(name, dest_, placing_, common_);
    c_.currentFile_ = target_.path;
    bool doRestore = decide(name, stored);
    if (doRestore)
        doRestore = clearOfEarlierEntries(name);
    if (doRestore) {
        // Two entries on one file: the second would replace the first without a word.
        if (std::string earlier; !landed_.add(target_.path, name, earlier)) {
            doRestore = false;
            skipped(name, "iria para " + target_.path + ", onde já foi restaurado " + earlier);
        }
    }
    std::vector<std::string> adopted;
    if (doRestore && adopting_ && target_.confined) {
        bool failed = false;
        adopted = adopt(number, failed);
        doRestore = !failed;
    }
    if (doRestore && adopted.empty())
        doRestore = makeFolder();
    if (doRestore)
        if (const std::string warning = DateTimeWarning(name, stored); !warning.empty() && c_.OnWarning) {
            settle();
            c_.OnWarning(&c_, target_.path, warning);
        }
    writing_ = doRestore;
    if (doRestore && !adopted.empty()) {
        placeAdopted(adopted, number);
        writing_ = false;
        return false;
    }
    if (doRestore && staged_.get() >= 0 && placeStaged(stagedPath(number))) {
        writing_ = false;
        return false;
    }
    // A file refused, or written here after all: its staged data must not land with a folder
    // taken whole, nor the folders it leaves empty.
    if (!stagedParts_.empty() && ::unlinkat(staged_.get(), stagedPath(number).c_str(), 0) == 0)
        for (size_t n = stagedParts_.size() - 1; n > 2; --n)
            if (::unlinkat(staged_.get(), joinParts(stagedParts_, n).c_str(), AT_REMOVEDIR) != 0)
                break;
    return doRestore;
}

// Archive order decides between a file and a folder of one name, whatever the sizes or the
// files in flight: an entry whose place is a folder an earlier entry's file went into, or whose
// folders hold a file an earlier entry took, is refused and named, before anything is made.
bool DiskWriter::clearOfEarlierEntries(const std::string &name)
{
    const std::string &path = target_.path;
    if (const auto it = folderUsers_.find(path); it != folderUsers_.end()) {
        skipped(name, "iria para " + path + ", que já é a pasta de " + it->second);
        return false;
    }
    const size_t cut = path.rfind('/');
    const size_t first = target_.confined ? dest_.size() : 1; // below the destination, or the root
    if (cut == std::string::npos || cut < first)
        return true;
    if (path.compare(0, cut, lastFolder_) != 0 || lastFolder_.size() != cut) {
        // A folder on the way that an earlier entry's file holds; said once per folder met.
        for (size_t at = path.find('/', first); at != std::string::npos && at <= cut; at = path.find('/', at + 1)) {
            std::string earlier;
            if (landed_.find(path.substr(0, at), earlier)) {
                skipped(name, "a pasta " + path.substr(0, at) + " já é o arquivo restaurado de " + earlier);
                return false;
            }
        }
        lastFolder_.assign(path, 0, cut);
        for (size_t at = path.find('/', first); at != std::string::npos && at <= cut; at = path.find('/', at + 1))
            folderUsers_.emplace(path.substr(0, at), name);
    }
    return true;
}

// A list held whole goes to the workers when the file lands below the destination and nobody
// wants its stream; its name comes in archive order (retireSmallFile).
EntryWriter::Take DiskWriter::takeWhole(const WholeList &list)
{
    // A staged delivery's files land one by one, each set aside first.
    if (c_.OnFileRestored || !target_.confined || journaling_)
        return Take::Declined;
    const int folder = folders_.open(dest_, target_.parts, false);
    if (folder < 0) {
        const int err = errno ? errno : ENOENT;
        settle();
        failWrite({err});
        return Take::Failed;
    }
    size_t most = 0; // what the file can take on the disk at most
    for (const auto &b : list.pieces)
        most += b.compressed ? size_t(ChunkSize) : size_t(b.size);
    try {
        space_.start(folder, folders_.device(), c_.FreeSpaceReserve);
        space_.use(most);
    } catch (const WriteFailure &f) {
        settle();
        failWrite(f);
        return Take::Failed;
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
    f->number = number_;
    f->storedTime = storedTime_;
    f->named = staging_; // the stage is a folder of the restore's own: each file is made under its own name there
    time_t moment;
    f->setTime = storedTime_ != -1 && unpackDosDateTime(storedTime_, moment);
    f->blocks.assign(list.pieces.begin(), list.pieces.end());
    f->data.assign(list.data, list.data + list.length);
    f->start = list.mark;
    inFlightBytes_ += f->data.size();
    if (!pool_)
        pool_ = std::make_unique<SmallFilePool>(c_.Threads);
    pool_->submit(f.get());
    inFlight_.push_back(std::move(f));
    while (inFlight_.size() > SmallFilesInFlight || inFlightBytes_ > SmallBytesInFlight)
        retireSmallFile();
    return Take::Taken;
}


// The restore mode's decision and the application's, for the planned target.
bool DiskWriter::decide(const std::string &name, int32_t stored)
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
        // A folder taken whole from the stage is not here yet: nothing can be at the name.
        c_.targetIsNew_ = adopting_ && target_.confined && target_.parts.size() > 1 &&
                          adoptions_.holding(target_.parts, target_.parts.size() - 1);
        c_.OnRestoreFile(&c_, c_.currentFile_, stored, doRestore);
        c_.targetIsNew_ = false;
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
bool DiskWriter::makeFolder()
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

void DiskWriter::skipped(const std::string &name, const std::string &reason)
{
    settle();
    c_.incomplete_ = true;
    // What the caller shows when it looks only at the result (the station's delivery).
    if (c_.lastError_ == 0)
        c_.lastErrorMessage_ = "Não restaurado: " + name + " (" + reason + ")";
    if (c_.OnFileSkipped)
        c_.OnFileSkipped(&c_, name, reason);
}

void DiskWriter::planCommonFolder(ArchiveReader &reader)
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
    reader.scanNames([&](const std::string &name) {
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
void DiskWriter::cleanLeftovers(int folder)
{
    struct stat st {};
    if (::fstat(folder, &st) != 0 || !cleaned_.insert({st.st_dev, st.st_ino}).second)
        return;
    removeLeftoverPartials(folder, archive_);
}

void DiskWriter::failWrite(const WriteFailure &f)
{
    listFailed_ = true;
    c_.fail(TBackupFile::errReadFile, cannotWriteText(c_.currentFile_, f.reason()));
}

// The temporary file beside the target, after the free space was checked; false when the
// file cannot be written (the failure is recorded).
bool DiskWriter::startPartial()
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

// The oldest small file in flight: named in its place, counted and reported block by block as
// the ordinary way does (which makes the file before it reads a block: a file that cannot be
// made raises no progress); after a failure or a cancel the files read after it are dropped.
void DiskWriter::retireSmallFile()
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
        else if (f->named)
            placed = true;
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
            processPendingEventsNowAndThen();
            c_.progress(c_.currentFile_);
            stoppedAt = blockEnd;
            complete = false;
            break;
        }
        processPendingEventsNowAndThen();
        c_.processedSize_ += f->blocks[i].written;
        c_.progress(c_.currentFile_);
        if (!c_.continue_) {
            stoppedAt = blockEnd;
            complete = false;
        }
    }
    if (complete) {
        // The end of blocks: a cancel here still lets the file land.
        processPendingEventsNowAndThen();
        c_.progress(c_.currentFile_);
        if (staging_) {
            int64_t size = 0;
            for (const auto &b : f->blocks)
                size += b.written;
            noteStaged(f->number, size);
        }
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
        rewind_(stoppedAt);
    }
    c_.currentFile_ = planned;
    recycle(std::move(f));
}

void DiskWriter::recycle(std::unique_ptr<SmallFile> f)
{
    if (spare_.size() >= SmallFilesInFlight + 1)
        return;
    f->reset();
    spare_.push_back(std::move(f));
}

// Before the file's events: gives it its name when nothing has the name yet (taken back if
// the restore is cancelled before the file is complete), and refuses a folder in the way as the
// ordinary way does before it reads a block. Anything else in the way is replaced afterwards.
int DiskWriter::placeSmallFile(SmallFile &f, bool &placed)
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


EntryWriter::Open DiskWriter::open(bool append)
{
    if (!writing_)
        return Open::Skip;
    listFailed_ = false;
    if (!append && !startPartial())
        return Open::Failed;
    int err = 0;
    file_ = partial_.open(append, c_.currentFile_, err);
    if (!file_) {
        failWrite({err});
        partial_.discard();
        return Open::Failed;
    }
    out_ = std::make_unique<OutBuffer>(outBuffer_, file_->Handle(), space_);
    return Open::Write;
}

// One block in order: written (or the compression error recorded), then messages and progress.
bool DiskWriter::block(const unsigned char *data, int32_t size, bool, bool broken)
{
    if (broken) {
        listFailed_ = true;
        c_.fail(TBackupFile::errCompression, compressionErrorText(c_.currentFile_));
    } else {
        try {
            out_->write(data, size_t(size));
            entryBytes_ += size;
        } catch (const WriteFailure &f) {
            failWrite(f);
            return false;
        }
    }
    processPendingEventsNowAndThen();
    c_.processedSize_ += broken ? 0 : size;
    c_.progress(c_.currentFile_);
    return true;
}

void DiskWriter::readFailed(const std::string &message, bool)
{
    listFailed_ = true;
    c_.fail(TBackupFile::errReadFile, message);
}

void DiskWriter::close(End end, bool goesOn)
{
    if (staging_ && end == End::Complete && !goesOn)
        noteStaged(number_, entryBytes_);
    if (end == End::Complete) {
        // The end of blocks counts as one more pass: messages and a progress report.
        processPendingEventsNowAndThen();
        c_.progress(c_.currentFile_);
    }
    try {
        out_->flush();
    } catch (const WriteFailure &f) {
        failWrite(f);
    }
    out_.reset();
    std::unique_ptr<TFileStream> out = std::move(file_);
    TFileStream *stream = out.get();
    if (c_.OnFileRestored) {
        struct stat st {};
        c_.restoredSize_ = ::fstat(out->Handle(), &st) == 0 ? st.st_size : 0;
        if (!c_.RestoredFileStream)
            stream = nullptr;
        c_.OnFileRestored(&c_, c_.currentFile_, stream);
    }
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

    if (listFailed_ || end != End::Complete) {
        partial_.discard();
    } else if (!goesOn) {
        const int folder = partial_.folder() >= 0 ? ::fcntl(partial_.folder(), F_DUPFD_CLOEXEC, 0) : -1;
        Fd kept(folder);
        const std::string leaf = partial_.leaf();
        int err = folder >= 0 ? setAside(folder, leaf) : 0;
        if (!err)
            err = partial_.commit();
        else
            partial_.discard();
        if (err)
            failWrite({err});
        else if (folder >= 0)
            landed(folder, leaf);
    }
}

// Every small file in flight retired, in order.
void DiskWriter::settle()
{
    while (!inFlight_.empty())
        retireSmallFile();
}

void DiskWriter::spoolIfOneWay(ArchiveReader &reader)
{
    if (reader.canGoBack())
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
    auto copy = std::make_unique<TFileStream>(fd, reader.label());
    std::vector<unsigned char> buffer(256 * 1024);
    SpaceGuard space;
    // The guard's failures are said like any other write's: nothing of it may escape unnamed.
    try {
        space.start(fd, 0, c_.FreeSpaceReserve);
        for (;;) {
            const int64_t n = reader.readInput(buffer.data(), int64_t(buffer.size()));
            if (n < 0)
                throw KalvoError(cannotReadText(reader.label(), systemReason(errno)));
            if (n == 0)
                break;
            space.use(size_t(n));
            if (copy->Write(buffer.data(), n) != n)
                throw WriteFailure{errno ? errno : ENOSPC, false};
        }
    } catch (const WriteFailure &f) {
        throw KalvoError(cannotWriteText(dest_, f.reason()));
    }
    reader.useCopy(std::move(copy));
}

} // namespace kalvo::archive
