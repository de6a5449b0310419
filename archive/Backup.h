#pragma once
// TBackupFile: packs a list of files into an archive (Backup) and restores one (Restore).
// Everything runs on the caller's thread, which dispatches the application's pending events
// after every chunk or block; zlib work may be spread over worker threads (Threads), with the
// same bytes and the same events, in the same order, as one thread gives.
#include "Streams.h"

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
using TProgressEvent = std::function<void(TBackupFile *Sender, const std::string &Filename, TPercentage Percent, bool &Continue)>;
using TNeedDiskEvent = std::function<void(TBackupFile *Sender, uint16_t DiskID, bool &Continue)>;
using TRestoreFileEvent = std::function<void(TBackupFile *Sender, std::string &Filename, int32_t FA, bool &DoRestore)>;
using TFileRestoredEvent = std::function<void(TBackupFile *Sender, std::string &Filename, kalvo::TFileStream *&Stream)>;
using TBackupErrorEvent = std::function<void(TBackupFile *Sender, int32_t Error, const std::string &ErrString)>;
// A path left out on purpose (not a regular file; a stored name with no place here), with why.
using TFileSkippedEvent = std::function<void(TBackupFile *Sender, const std::string &Filename, const std::string &Reason)>;

// Restore writes each file under a name with this prefix in the target's folder and renames it
// over the target only once it is complete; no other name ever starts with it.
constexpr const char *kPartialPrefix = ".kvt-partial-";
// Removes what a killed restore left in Folder (that folder only, not below it): files and links
// whose names start with kPartialPrefix. Returns how many were removed.
int RemovePartialRestores(const std::string &Folder);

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
    TBackupErrorEvent OnError;
    bool RestoreFullPath = false;
    bool SaveFileID = false;
    TFileSkippedEvent OnFileSkipped;

    // Free space Restore leaves on the target's file system, in bytes: a file that would leave
    // less is not written. DefaultReserve: the larger of 64 MiB and 1 % of that file system;
    // 0: no check.
    static constexpr int64_t DefaultReserve = -1;
    int64_t FreeSpaceReserve = DefaultReserve;
    // Restore takes the archive as one volume: a volume-change record is a broken archive
    // (no disk request), for archives that arrive whole, such as a delivery.
    bool SingleVolume = false;

    // Streams for the ":STREAM" archive name; owned by the caller, never closed here.
    kalvo::TStream *BackupStream = nullptr;
    kalvo::TStream *RestoreStream = nullptr;
    // Threads compressing or inflating: 0 = one per core, 1 = everything on the caller's thread.
    int Threads = 0;

    bool Backup(const std::vector<std::string> &Files, const std::string &ArchiveName);
    bool Restore(const std::string &ArchiveName, const std::string &DestFolder);

    // Run-time state of the last (or current) operation.
    int32_t FileCount() const { return fileCount_; }
    int32_t TotalSize() const { return totalSize_; }
    int32_t ProcessedSize() const { return int32_t(processedSize_); }
    const std::string &CurrentFile() const { return currentFile_; }
    bool Continue() const { return continue_; }
    int32_t LastError() const { return lastError_; }
    // What the last operation reported (OnError's ErrString or the dialog's text), or the message
    // of the exception that ended it; empty when it went well.
    const std::string &LastErrorMessage() const { return lastErrorMessage_; }

private:
    friend class BackupWriter;
    friend class BackupReader;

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
    std::string currentFile_;
    bool continue_ = false;
    int32_t lastError_ = 0;
    std::string lastErrorMessage_;
};
