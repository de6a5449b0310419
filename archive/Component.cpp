// TBackupFile's face: its messages, error codes and reports, shared by Backup and Restore.
#include "Backup.h"

#include "ArchiveFormat.h"
#include "Engine.h"
#include "Errors.h"
#include "Pump.h"
#include "FileSystem.h"
#include "FileTime.h"
#include "Messages.h"
#include "Paths.h"
#include "RunPartials.h"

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
// Turns error codes and errno values into Portuguese messages and carries them, with progress and
// disk requests, to the application. A failure is recorded first, by fail(), which also clears
// continue_ so that the running work stops; errorReport() delivers it later, to OnError when set.
// Without that handler the text goes to a single process-wide hook, and without a hook to stderr.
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

// An empty hook is accepted and sends later messages back to stderr.
void SetInformationHook(InformationHook hook) { informationHook() = std::move(hook); }

namespace kalvo::archive {
std::string volumeName(const std::string &archiveName, const std::string &digits)
{
    return changeExtension(archiveName, "." + digits);
}

// An err of 0 means the system reported no error, so the text speaks of an early end instead.
std::string systemReason(int err) { return err == 0 ? std::string(EarlyEndReason) : kalvo::errnoReason(err); }

// Takes the reason as text because a write can also stop at the free-space reserve, which
// WriteFailure::reason() words without an errno.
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

std::string invalidArchiveText(const std::string &archive) { return "Tipo de arquivo inválido: " + archive; }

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
    // Only the change into incremental mode turns the flag on: setting the mode again keeps a flag
    // cleared since, and leaving the mode does not clear it.
    if (mode == bmIncremental && backupMode_ != bmIncremental)
        SetArchiveFlag = true;
    backupMode_ = mode;
}

void TBackupFile::fail(int32_t code)
{
    fail(code, ErrorText(code));
}

// Throws nothing, so the caller must return by itself. A later failure replaces the recorded one.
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
    // Converting a double outside an integer type's range is undefined, hence the bounds. Values
    // over 100 still pass: 300 of 200 gives 150, while 1 of 8 gives 12.5, rounded to 12.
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

// True means only that someone was asked, not that the disk is in.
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
    // The code decides, not the text: DiskWriter::skipped() leaves a message with code 0, which is
    // not reported here.
    if (lastError_ == 0)
        return;
    const std::string text = lastErrorMessage_.empty() ? ErrorText(lastError_) : lastErrorMessage_;
    if (OnError)
        OnError(this, lastError_, text);
    else
        inform(text);
}
