#pragma once
// TBackupFile: packs a list of files into an archive (Backup) and restores one (Restore).
// Everything runs on the caller's thread, which dispatches the application's pending events
// after every chunk or block; zlib work may be spread over worker threads (Threads), with the
// same bytes and the same events, in the same order, as one thread gives.
#include "Streams.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum TBackupMode : uint8_t { bmAll, bmIncremental };
enum TRestoreMode : uint8_t { rmAll, rmNoOverwrite, rmNewer, rmExisting, rmExistingNewer };
enum TCompressionLevel : uint8_t { clFastest, clNone, clDefault, clMax };
using TPercentage = int;

class TBackupFile;
namespace kalvo::archive {
class DiskWriter;
}
using TProgressEvent = std::function<void(TBackupFile *Sender, const std::string &Filename, TPercentage Percent, bool &Continue)>;
using TNeedDiskEvent = std::function<void(TBackupFile *Sender, uint16_t DiskID, bool &Continue)>;
using TRestoreFileEvent = std::function<void(TBackupFile *Sender, std::string &Filename, int32_t FA, bool &DoRestore)>;
using TFileRestoredEvent = std::function<void(TBackupFile *Sender, std::string &Filename, kalvo::TFileStream *&Stream)>;
using TBackupErrorEvent = std::function<void(TBackupFile *Sender, int32_t Error, const std::string &ErrString)>;
// A path left out (not a regular file, unreadable, a dangling link, a name too long or too deep;
// a stored name with no place here, a second entry landing on a file already restored), with why.
using TFileSkippedEvent = std::function<void(TBackupFile *Sender, const std::string &Filename, const std::string &Reason)>;
// Something the user must read that does not leave the file out: a file that changed while it was
// packed (stored as far as it was read), a stored date-time that names no real moment (restored
// whole, keeping the time of the restore). Text is the whole Portuguese line, the file named in it.
using TFileWarningEvent = std::function<void(TBackupFile *Sender, const std::string &Filename, const std::string &Text)>;

// A line given to Backup that names nothing here, and why ("arquivo ou pasta inexistente", ...).
struct TSourceProblem {
    std::string Line;
    std::string Reason;
};

// Restore writes each file under a name with this prefix in the target's folder and renames it
// over the target only once it is complete; Backup writes the volumes of an archive file under
// such names in the archive's folder and renames them once the archive is whole. No other name
// ever starts with it: a stored name with it in any folder part is refused.
constexpr const char *kPartialPrefix = ".kvt-partial-";
// Removes what a killed run left in Folder (that folder only, not below it): files and links
// whose names start with kPartialPrefix and that no running Backup or Restore holds (each holds a
// lock on its own), and stage folders no TRestoreStage holds. Returns how many were removed.
// Restore calls it itself for every folder it writes into; a caller that keeps files of its own under such names (kvt receive, the station)
// may call it at start, and must hold flock(LOCK_EX) on each such file while it is in use, or a
// restore into that folder takes it for a leftover (the archive a Restore reads is always spared).
int RemovePartialRestores(const std::string &Folder);
// Removes the files the running Backup or Restore of this process holds under temporary names
// (volumes not renamed yet, the file being restored) and its TRestoreStage folders. It only
// calls unlinkat on names kept ready beforehand, so a signal handler may call it; the handler should then end the process (_exit)
// rather than return into the operation. Also fine from the main thread after a signal flag.
void RemoveRunPartials() noexcept;

// The folder a StageRestore writes into: made inside Folder (so on the file system the files
// will land on) under a kPartialPrefix name, locked while it lives, removed with everything in it
// when it goes, by RemoveRunPartials on a signal, or as a killed run's leftover by the next
// RemovePartialRestores of Folder. Throws KalvoError naming Folder when it cannot be made.
class TRestoreStage {
public:
    explicit TRestoreStage(const std::string &Folder);
    ~TRestoreStage();
    TRestoreStage(const TRestoreStage &) = delete;
    TRestoreStage &operator=(const TRestoreStage &) = delete;
    const std::string &Path() const { return path_; }

private:
    std::string path_;
    int parent_ = -1;
    int folder_ = -1;
    int slot_ = -1;
};

// The component's message box when no OnError / OnNeedDisk handler is assigned. The application
// installs one (the station shows its information dialog); without one the text goes to stderr.
using InformationHook = std::function<void(const std::string &message)>;
void SetInformationHook(InformationHook hook);

class TBackupFile {
public:
    // Archive error codes (LastError) and their texts.
    enum : int32_t {
        errReadFile = 1,
        errOverwrite = 2,
        errReadHeader = 3,
        errWriteFile = 4,
        errFileType = 5,
        errCompression = 6,
        errFileIds = 7,
    };
    static std::string ErrorText(int32_t code);
    static const char *const NeedDiskText; // "Favor inserir outro disquete!"

    TBackupFile();
    ~TBackupFile();
    TBackupFile(const TBackupFile &) = delete;
    TBackupFile &operator=(const TBackupFile &) = delete;

    // Published properties.
    std::string Version() const { return "5.10"; }
    void SetVersion(const std::string &) {} // has no effect, by design
    std::string BackupTitle;
    TBackupMode BackupMode() const { return backupMode_; }
    void SetBackupMode(TBackupMode mode); // switching to bmIncremental also sets SetArchiveFlag
    TCompressionLevel CompressionLevel = clFastest;
    TRestoreMode RestoreMode = rmAll;
    int32_t MaxSize = 0; // bytes per volume, 0 = one file; below 16489 each volume still takes one chunk
    bool SetArchiveFlag = false;
    TProgressEvent OnProgress;
    TNeedDiskEvent OnNeedDisk;
    TRestoreFileEvent OnRestoreFile;
    TFileRestoredEvent OnFileRestored;
    // Whether OnFileRestored's Stream is the restored file, open; false hands it null, which spares
    // opening each file a staged restore puts in place. RestoredSize() tells its size either way.
    bool RestoredFileStream = true;
    TBackupErrorEvent OnError;
    bool RestoreFullPath = false;
    bool SaveFileID = false;
    TFileSkippedEvent OnFileSkipped;
    TFileWarningEvent OnWarning;
    // Restore: every file lands under DestFolder at its path relative to the deepest folder that
    // all stored names share (names all in one folder: exactly the file-name rule; the common
    // folder "/": the whole tree below it). Wins over RestoreFullPath; needs DestFolder. Every
    // folder part is checked (no "..", no kPartialPrefix) and opened without following links.
    // With it, OnRestoreFile's Filename may hold folders below DestFolder: a hook that protects
    // names must look at every component of the path, not only the last.
    bool RestoreRelative = false;

    // Free space Restore leaves on the target's file system, in bytes: a file that would leave
    // less is not written. DefaultReserve: the larger of 64 MiB and 1 % of that file system;
    // 0: no check.
    static constexpr int64_t DefaultReserve = -1;
    int64_t FreeSpaceReserve = DefaultReserve;
    // Free inodes Restore leaves on the target's file system whenever it keeps a reserve (any
    // FreeSpaceReserve but 0): the larger of InodeReserveFloor and 1 % of the file system's
    // inodes. A file that would leave fewer is not written ("reserva de N inodes livres").
    static constexpr int64_t InodeReserveFloor = 1000;
    static int64_t InodeReserve(int64_t totalInodes) { return totalInodes / 100 > InodeReserveFloor ? totalInodes / 100 : InodeReserveFloor; }
    // Restore takes the archive as one volume: a volume-change record is a broken archive
    // (no disk request), for archives that arrive whole, such as a delivery.
    bool SingleVolume = false;

    // Restore: the files an earlier StageRestore of this same archive left in this folder are
    // moved into their places instead of being inflated and written again; every decision,
    // refusal and event is the ordinary restore's (a staged file raises its progress once, whole).
    // An entry with no staged file, or whose place is on another file system, is written as usual.
    std::string StagedFolder;

    // Streams for the ":STREAM" archive name; owned by the caller, never closed here.
    kalvo::TStream *BackupStream = nullptr;
    kalvo::TStream *RestoreStream = nullptr;
    // Threads compressing or inflating: 0 = one per core, 1 = everything on the caller's thread.
    int Threads = 0;
    // The share of chunks, in percent, that Backup stores as they are instead of compressing
    // them: 0 (every chunk compressed at CompressionLevel) to 100 (every chunk stored). Any thread
    // may change it while Backup runs, as a sender does that finds the link faster than the
    // compression; it is read once per chunk, when the chunk is read, so a change applies after
    // the chunks already read ahead (at most a megabyte). The stored chunks are spread evenly
    // among the others. Stored and compressed blocks are both the format's: any reader takes them.
    std::atomic<int> StorePercent{0};
    // The level the chunks compressed from now on are compressed at instead of CompressionLevel's:
    // 0 keeps CompressionLevel's, 1 to 12 are libdeflate's levels (more work, smaller blocks). Any
    // thread may change it while Backup runs, as a sender does whose link is slower than the
    // compression; it applies as StorePercent does. Every reader takes blocks of any level.
    std::atomic<int> ChunkLevel{0};

    // Backup passes over lines that name nothing (as the station's design wants); a caller that
    // must refuse them asks CheckSources first, before anything is written. An archive file is
    // written under temporary names in its folder and put in place only when whole: after a
    // failure or a cancel no volume of the run is left and an earlier archive of that name is as
    // it was (a name that is there and is no plain file, such as a device, is written in place).
    // True says the archive is whole and sound; Incomplete() says whether everything went in.
    bool Backup(const std::vector<std::string> &Files, const std::string &ArchiveName);
    // A DestFolder that exists and is no folder, cannot be made or cannot be written is a failure
    // (LastError 1, the folder and the reason in LastErrorMessage, reported) before the archive
    // is read; so is a folder that cannot be made for one entry (the restore stops there).
    // With RestoreRelative the archive is read twice: a stream that cannot go back is first
    // copied into an unnamed file in DestFolder.
    bool Restore(const std::string &ArchiveName, const std::string &DestFolder);
    // The first half of a restore that may run while the archive still arrives, on a thread of
    // its own: reads the whole archive once, checking every block, and writes the data of each
    // entry into StageFolder (a TRestoreStage's) under the entry's number in the archive, dated.
    // Nothing is placed, no name is judged and no event but OnError is raised; messages name the
    // entries by their stored names. True when the archive was whole and every file was written.
    bool StageRestore(const std::string &ArchiveName, const std::string &StageFolder);

    // The lines of Files that name nothing: a path that does not exist, a pattern that matches
    // no file (below its folder too, with "/s") or whose folder does not exist. "F/* /s" of an
    // existing folder F names F itself, even empty. Empty when every line names something.
    std::vector<TSourceProblem> CheckSources(const std::vector<std::string> &Files) const;

    // Run-time state of the last (or current) operation.
    int32_t FileCount() const { return fileCount_; }
    int32_t TotalSize() const { return totalSize_; }
    int32_t ProcessedSize() const { return int32_t(processedSize_); }
    const std::string &CurrentFile() const { return currentFile_; }
    // The size of the file OnFileRestored is told of.
    int64_t RestoredSize() const { return restoredSize_; }
    // During OnRestoreFile: true when the restore knows that nothing is at the file's name, as
    // the folder it goes to is one the restore is making; false when it does not know.
    bool TargetIsNew() const { return targetIsNew_; }
    bool Continue() const { return continue_; }
    int32_t LastError() const { return lastError_; }
    // What the last operation reported (OnError's ErrString or the dialog's text), or the message
    // of the exception that ended it; empty when it went well.
    const std::string &LastErrorMessage() const { return lastErrorMessage_; }
    // True when the last Backup left out a file it listed or stored one that changed meanwhile,
    // or the last Restore refused an entry; each was named through OnFileSkipped / OnWarning.
    // The archive or the files left are sound, but the work was not all done: a caller that
    // must tell the truth (kvt) ends non-zero. Restore's result stays that of its error code (a
    // station's delivery with a refused entry still completes); without an error code
    // LastErrorMessage then says the last refusal ("Não restaurado: NAME (motivo)").
    bool Incomplete() const { return incomplete_; }
    // What the last Backup really stored (the ID list not counted): for the summary. The header
    // holds the same figures whenever the archive could be gone back to (not a pipe).
    int32_t StoredFiles() const { return storedFiles_; }
    int64_t StoredBytes() const { return storedBytes_; }

private:
    friend class BackupWriter;
    friend class kalvo::archive::DiskWriter;

    bool restoreInto(const std::string &ArchiveName, const std::string &DestFolder, bool staging);
    void fail(int32_t code);
    void fail(int32_t code, const std::string &message);
    TPercentage percent() const;
    void progress(const std::string &fileName);
    // True when someone was there to answer (a handler or the application's hook).
    bool diskRequest(int volume);
    void errorReport();

    TBackupMode backupMode_ = bmAll;
    int32_t fileCount_ = 0;
    int32_t totalSize_ = 0;
    int64_t processedSize_ = 0;
    int64_t restoredSize_ = 0;
    bool targetIsNew_ = false;
    std::string currentFile_;
    bool continue_ = false;
    int32_t lastError_ = 0;
    std::string lastErrorMessage_;
    bool incomplete_ = false;
    int32_t storedFiles_ = 0;
    int64_t storedBytes_ = 0;
};
