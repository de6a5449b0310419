/*
 * Walks a whole archive for ReadArchiveInfo and gathers title, entries, sizes and volumes into a
 * TArchiveInfo. The reader drives the writer: begin() adds an entry, open() notes its volume,
 * block() adds to its totals. A failure is first kept as text and thrown only from close(), so a
 * caller gets either complete information or an exception. An entry reaches the callback one step
 * late, at the next begin() or at finish(), when its totals no longer change.
 */
#include "Listing.h"

#include "ArchiveFormat.h"
#include "BlockList.h"
#include "Engine.h"
#include "FileSystem.h"
#include "Messages.h"
#include "FileTime.h"
#include "ArchiveReader.h"
#include "Errors.h"


using namespace kalvo;
using namespace kalvo::archive;

// The test for -1 comes first, so a name stored without a time gives no warning. The cast to
// unsigned keeps eight digits for negative values too: -2 shows as FFFFFFFE.
std::string DateTimeWarning(const std::string &Name, int32_t DateTime)
{
    time_t moment;
    if (DateTime == -1 || kalvo::unpackDosDateTime(DateTime, moment))
        return {};
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", unsigned(uint32_t(DateTime)));
    return "Aviso: " + Name + ": data e hora inválidas no pacote (" + hex + "); o arquivo fica com a hora da restauração";
}

namespace {
// The check of an archive: the format reader into a writer that writes nothing. Every block is
// decoded by the reader's own codec, so what the check refuses a restore refuses too.
class CheckingWriter : public EntryWriter {
public:
    CheckingWriter(ArchiveReader &reader, TArchiveInfo &info, const std::function<void(const TArchiveEntry &)> &onEntry)
        : reader_(reader), info_(info), onEntry_(onEntry) {}

    void header(const std::string &title, int32_t totalSize, int32_t fileCount) override
    {
        info_.Title = title;
        info_.TotalSize = totalSize;
        info_.FileCount = fileCount;
    }
    bool begin(const std::string &name, int32_t storedTime, int64_t) override
    {
        // Must precede push_back: report() hands out the last entry, which is still the previous
        // one here.
        report();
        TArchiveEntry e;
        e.Name = name;
        e.DateTime = storedTime;
        e.FirstVolume = e.LastVolume = reader_.volume();
        info_.Entries.push_back(e);
        return true;
    }
    // Runs again when an entry goes on in a further volume, so only LastVolume moves: begun in 1
    // and continued in 2, it ends as 1 and 2.
    Open open(bool) override
    {
        info_.Volumes = reader_.volume();
        if (!info_.Entries.empty())
            info_.Entries.back().LastVolume = reader_.volume();
        return Open::Write;
    }
    // takeWhole() keeps its default, Declined, so short lists are counted here as well.
    bool block(const unsigned char *, int32_t size, bool stored, bool broken) override
    {
        if (broken) {
            const std::string in = info_.Entries.empty() ? std::string() : " em " + info_.Entries.back().Name;
            failure_ = "Erro de compressão: " + reader_.label() + " (bloco danificado" + in + ")";
            return false;
        }
        if (!info_.Entries.empty()) {
            TArchiveEntry &e = info_.Entries.back();
            e.Size += size;
            ++e.Blocks;
            e.StoredBlocks += stored;
        }
        return true;
    }
    void readFailed(const std::string &message, bool notAnArchive) override
    {
        failure_ = notAnArchive ? std::string(InvalidArchiveText) : message;
    }
    // Said here, once the reader has let go of the blocks it read ahead.
    void close(End, bool) override
    {
        if (!failure_.empty())
            throw KalvoError(failure_);
    }
    void settle() override {}
    // No flag is needed to stop the run, because a failure leaves through the exception in
    // close().
    bool keepGoing() const override { return true; }
    void finish() override { report(); }

private:
    // The last entry, once its data has been read to its end.
    void report()
    {
        // reported_ is the entry count at the last report, so the first begin() reports nothing
        // and no entry is reported twice.
        if (!info_.Entries.empty() && reported_ < info_.Entries.size()) {
            reported_ = info_.Entries.size();
            if (onEntry_)
                onEntry_(info_.Entries.back());
        }
    }
    ArchiveReader &reader_;
    TArchiveInfo &info_;
    std::function<void(const TArchiveEntry &)> onEntry_;
    std::string failure_;
    size_t reported_ = 0;
};
} // namespace

TArchiveInfo ReadArchiveInfo(const std::string &ArchiveName, TStream *stream, const TNeedVolume &needVolume,
                             const std::function<void(const TArchiveEntry &)> &onEntry)
{
    if (ArchiveName == ":STREAM") {
        if (!stream)
            throw KalvoError(CannotReadText);
    } else if (!fileExists(ArchiveName)) {
        // Checked before the reader exists, so that a folder and a missing file each get their own
        // reason.
        throw KalvoError(cannotOpenFileText(ArchiveName, directoryExists(ArchiveName) ? EISDIR : ENOENT));
    }
    ArchiveReader::Settings settings;
    settings.askVolume = needVolume;
    settings.askOnlyWhenMissing = true;
    ArchiveReader reader(ArchiveName, stream, settings);
    TArchiveInfo info;
    CheckingWriter writer(reader, info, onEntry);
    reader.run(writer);
    return info;
}
