// TBackupFile's restore: the format reader feeding the disk writer.
#include "Backup.h"

#include "ArchiveReader.h"
#include "DiskWriter.h"
#include "Errors.h"
#include "FileSystem.h"
#include "Messages.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace kalvo;
using namespace kalvo::archive;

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
            ArchiveReader reader(ArchiveName, RestoreStream, {Threads, SingleVolume, [this](int volume, const std::string &) { return diskRequest(volume); }});
            DiskWriter writer(*this, dest, staging);
            writer.prepare(reader);
            reader.run(writer);
        } catch (const WriteFailure &f) {
            // Every write failure is said in its place; one that got this far is still said.
            fail(errReadFile, cannotWriteText(currentFile_.empty() ? dest : currentFile_, f.reason()));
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
