#include "Listing.h"

#include "ArchiveFormat.h"
#include "BlockList.h"
#include "Engine.h"
#include "FileSystem.h"
#include "Messages.h"
#include "FileTime.h"
#include "Source.h"

#include <zlib.h>

using namespace kalvo;
using namespace kalvo::archive;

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
[[noreturn]] void invalidArchive() { throwInvalidArchive(); }

// One block inflated by zlib itself, as any reader of the format would: one inflate call into a
// chunk-sized buffer that must end the stream there. What zlib refuses is refused here, whatever
// a faster inflater would let through. False when the block is broken.
bool zlibInflate(Job &job)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    zs.next_in = job.in;
    zs.avail_in = uInt(job.inLen);
    zs.next_out = job.out;
    zs.avail_out = uInt(ChunkSize);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    job.outLen = int32_t(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

class Walker {
public:
    Walker(const TNeedVolume &needVolume, const std::function<void(const TArchiveEntry &)> &onEntry)
        : needVolume_(needVolume), onEntry_(onEntry) {}

    TArchiveInfo run(const std::string &archiveName, TStream *stream)
    {
        const bool streamMode = archiveName == ":STREAM";
        if (streamMode) {
            if (!stream)
                throw KalvoError(CannotReadText);
            const auto *file = dynamic_cast<const TFileStream *>(stream);
            source_.attach(stream, file ? file->FileName() : archiveName);
        } else {
            if (!fileExists(archiveName))
                throw KalvoError(cannotOpenFileText(archiveName, directoryExists(archiveName) ? EISDIR : ENOENT));
            source_.openFile(archiveName);
        }
        volumeName_ = archiveName;
        try {
            const int32_t titleLength = source_.readInt();
            if (titleLength < 0 || titleLength > MaxTextLength)
                invalidArchive();
            info_.Title.resize(size_t(titleLength));
            source_.read(info_.Title.data(), info_.Title.size());
            info_.TotalSize = source_.readInt();
            info_.FileCount = source_.readInt();
            walk(streamMode);
        } catch (const KalvoError &e) {
            // A cut archive is said by the source with its name; bytes that are no archive of
            // ours are said here with the volume they are in.
            if (std::strcmp(e.what(), InvalidArchiveText) == 0)
                throw KalvoError(invalidArchiveText(source_.label()));
            throw;
        }
        source_.release();
        return info_;
    }

private:
    void walk(bool streamMode)
    {
        for (;;) {
            const int32_t length = source_.readInt();
            if (length < 0 || length > MaxTextLength)
                invalidArchive();
            if (length == 0)
                break;
            std::string name(size_t(length), '\0');
            source_.read(name.data(), name.size());
            if (name.compare(0, 9, VolumeRecordPrefix) == 0) {
                nextVolume(name, streamMode);
                continue;
            }
            finishEntry();
            TArchiveEntry e;
            e.Name = name;
            e.DateTime = source_.readInt();
            e.FirstVolume = e.LastVolume = info_.Volumes;
            info_.Entries.push_back(e);
            blocks(&info_.Entries.back());
        }
        finishEntry();
    }

    void finishEntry()
    {
        if (!info_.Entries.empty() && reported_ < info_.Entries.size()) {
            reported_ = info_.Entries.size();
            if (onEntry_)
                onEntry_(info_.Entries.back());
        }
    }

    void nextVolume(const std::string &record, bool streamMode)
    {
        if (record.size() != size_t(VolumeRecordLength) || streamMode)
            invalidArchive();
        const std::string digits = record.substr(9, 3);
        int number = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9')
                invalidArchive();
            number = number * 10 + (ch - '0');
        }
        if (number <= info_.Volumes)
            invalidArchive();
        source_.release();
        volumeName_ = volumeName(volumeName_, digits);
        while (!fileExists(volumeName_)) {
            if (!needVolume_ || !needVolume_(number, volumeName_))
                throw KalvoError("Volume não encontrado: " + volumeName_);
        }
        source_.openFile(volumeName_);
        info_.Volumes = number;
        TArchiveEntry *e = info_.Entries.empty() ? nullptr : &info_.Entries.back();
        if (e)
            e->LastVolume = number;
        blocks(e);
    }

    void blocks(TArchiveEntry *e)
    {
        BlockListParser<Source> parser(source_);
        parser.begin();
        while (parser.nextInto(job_)) {
            if (job_.kind == Job::Inflate && !zlibInflate(job_))
                throw KalvoError("Erro de compressão: " + source_.label() + " (bloco danificado" +
                                 (e ? " em " + e->Name : std::string()) + ")");
            if (e) {
                e->Size += job_.kind == Job::Copy ? job_.inLen : job_.outLen;
                ++e->Blocks;
                e->StoredBlocks += job_.kind == Job::Copy;
            }
        }
    }

    TNeedVolume needVolume_;
    std::function<void(const TArchiveEntry &)> onEntry_;
    Job job_;
    Source source_;
    std::string volumeName_;
    TArchiveInfo info_;
    size_t reported_ = 0;
};
} // namespace

TArchiveInfo ReadArchiveInfo(const std::string &ArchiveName, TStream *stream, const TNeedVolume &needVolume,
                             const std::function<void(const TArchiveEntry &)> &onEntry)
{
    Walker walker(needVolume, onEntry);
    return walker.run(ArchiveName, stream);
}
