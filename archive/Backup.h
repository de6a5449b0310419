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

private:
    friend class BackupWriter;
    friend class BackupReader;

    void fail(int32_t code);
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
};
