#pragma once
// Internal to the archive: the disk writer. It gives each entry its place below the destination
// (or its stored path), decides by the restore mode and the application, refuses names that have
// no place, writes through temporary names that are held from the moment they exist, lands the
// small files in archive order from workers, guards the disk, and moves an earlier stage's files
// into place. It knows nothing of the archive's byte layout.
#include "Backup.h"
#include "DiskGuard.h"
#include "DiskTargets.h"
#include "EntryWriter.h"
#include "PartialFiles.h"
#include "SmallFiles.h"
#include "StageAdoption.h"
#include "StageTree.h"

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <sys/stat.h>
#include <vector>

namespace kalvo::archive {

class ArchiveReader;

class DiskWriter : public EntryWriter {
public:
    // Small files: how many files and bytes may be in flight.
    static constexpr size_t SmallFilesInFlight = 64;
    static constexpr size_t SmallBytesInFlight = 8 << 20;

    // `dest` ends with '/' or is empty (every entry to its stored path). Staging: every entry's
    // data goes under its number into `dest`, a stage folder.
    DiskWriter(TBackupFile &c, const std::string &dest, bool staging);
    ~DiskWriter() override;

    // Before the run, with the reader that will feed it: the relative restore's common folder
    // (and the copy of a stream that cannot be read twice), and what the cleaner must spare.
    void prepare(ArchiveReader &reader);

    void header(const std::string &title, int32_t totalSize, int32_t fileCount) override;
    bool begin(const std::string &name, int32_t storedTime, int64_t number) override;
    Take takeWhole(const WholeList &list) override;
    Open open(bool append) override;
    bool block(const unsigned char *data, int32_t size, bool stored, bool broken) override;
    void close(End end, bool goesOn) override;
    void readFailed(const std::string &message, bool notAnArchive) override;
    void settle() override;
    bool keepGoing() const override;
    void finish() override;

private:
    bool decide(const std::string &name, int32_t stored);
    bool clearOfEarlierEntries(const std::string &name);
    bool makeFolder();
    bool placeStaged(const std::string &staged);
    // Where an entry bound below a new folder waits in that folder's twin; empty when it is
    // placed by itself, or when the placement failed (recorded).
    std::vector<std::string> adopt(int64_t number, bool &failed);
    bool placeAdopted(const std::vector<std::string> &staged, int64_t number);
    void noteStaged(int64_t number, int64_t size);
    void restored(const struct stat &st, Fd &file);
    void adoptPlanned();
    std::string stagedPath(int64_t number) const;
    void skipped(const std::string &name, const std::string &reason);
    void spoolIfOneWay(ArchiveReader &reader);
    void planCommonFolder(ArchiveReader &reader);
    void cleanLeftovers(int folder);
    bool startPartial();
    void retireSmallFile();
    void recycle(std::unique_ptr<SmallFile> f);
    int placeSmallFile(SmallFile &f, bool &placed);
    void failWrite(const WriteFailure &f);
    int setAside(int folder, const std::string &leaf);
    void landed(int folder, const std::string &leaf);
    void closeJournal(bool keep);

    TBackupFile &c_;
    std::string dest_;
    bool staging_ = false;
    Placing placing_ = Placing::FileName;
    std::vector<std::string> common_; // the relative restore's common folder (folderKey form)
    Fd staged_;                       // the folder an earlier stage of this archive wrote into
    std::string stageDest_;           // its path, for the folders of its tree
    dev_t stageDevice_ = 0;
    StageTree stageTree_;             // where each entry's data waits in a stage
    std::vector<std::string> stagedParts_; // the entry's, below the stage; empty: under its number
    // New folders taken whole from the stage; only when no handler wants each file as a stream.
    bool adopting_ = false;
    StageAdoptions adoptions_;
    FolderCache stageFolders_;
    // The size of each file a stage wrote, by entry number (-1: none); kept by a staging run for
    // the placement after it.
    std::vector<int64_t> stagedSizes_;
    int64_t number_ = -1;     // the entry being staged
    int64_t entryBytes_ = 0;  // what it has written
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
    std::unique_ptr<OutBuffer> out_;
    std::unique_ptr<TFileStream> file_;
    Partial partial_;
    SpaceGuard space_;
    bool listFailed_ = false; // the list being written met a failure of its own
    // Targets written in this run, with the stored name that went there.
    LandedTargets landed_;
    // The folders on the way to this run's targets, each with the first stored name that needed
    // it, and the folder of the last target looked at.
    std::unordered_map<std::string, std::string> folderUsers_;
    std::string lastFolder_;
    // Folders already rid of a killed run's leftovers, and the archive itself, never one of them.
    std::set<std::pair<dev_t, ino_t>> cleaned_;
    const struct stat *archive_ = nullptr;
    std::function<void(int64_t)> rewind_; // the reader back to a mark
    std::deque<std::unique_ptr<SmallFile>> inFlight_;
    size_t inFlightBytes_ = 0;
    std::shared_ptr<Fd> lastCleaned_; // the folder the last small file went to, rid of leftovers
    std::vector<std::unique_ptr<SmallFile>> spare_;
    // A staged delivery is placed all or nothing: each file it replaces waits aside under a
    // temporary name (held) until the whole placement has succeeded, and is put back on any
    // failure; a file it adds is then removed.
    struct Replaced {
        int folder = -1;                          // a place outside the destination: the journal's own descriptor
        std::shared_ptr<const std::string> below; // else its folder below the destination ("a/b", "" for itself)
        std::string leaf;
        std::string aside; // empty: nothing was there
        bool wholeFolder = false; // a folder taken whole from the stage: it goes back there
        int lock = -1;
    };
    Replaced journalEntry(int folder, const std::string &leaf);
    std::shared_ptr<const std::string> journalFolder_; // the folder text the last entry used
    bool journaling_ = false;
    std::string aside_;  // the name set aside for the file about to land
    Fd asideLock_;
    std::vector<Replaced> journal_;
    std::unique_ptr<SmallFilePool> pool_; // goes first: its workers are done before the files go
};

} // namespace kalvo::archive
