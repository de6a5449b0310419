#pragma once
// Reading an archive without restoring it: every volume is followed and every block inflated,
// nothing is written. For the people and scripts that receive archives (kvt list / kvt test).
#include "Streams.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TArchiveEntry {
    std::string Name;
    int32_t DateTime = -1; // MS-DOS date-time as stored
    int64_t Size = 0;      // bytes after inflating
    int32_t Blocks = 0;
    int32_t StoredBlocks = 0; // of Blocks, those kept uncompressed
    int FirstVolume = 1, LastVolume = 1;
};

struct TArchiveInfo {
    std::string Title;
    int32_t TotalSize = 0;
    int32_t FileCount = 0;
    int Volumes = 1;
    std::vector<TArchiveEntry> Entries;
};

// Asked before each further volume is opened with its number and path; answering false stops.
using TNeedVolume = std::function<bool(int number, const std::string &path)>;

// The warning for an entry whose stored date-time names no real moment (0, 30 February, hour
// 24): Restore writes the file whole, leaves it the time of the restore and says this through
// OnWarning; kvt test says the same. Empty for a sound date-time and for -1 (none stored).
std::string DateTimeWarning(const std::string &Name, int32_t DateTime);

// Reads the archive ArchiveName, or `stream` from its position when ArchiveName is ":STREAM".
// Throws KalvoError when the archive is not sound, naming it: "Não foi possível abrir o arquivo
// A: ..." (missing), "Não é possível ler arquivo: A (arquivo cortado)" (cut short, wherever the
// cut falls) or with the system's reason, "Tipo de arquivo inválido!" (bad marker, length or
// volume record), "Erro de compressão: A (bloco danificado em NAME)", "Volume não encontrado: V".
// Blocks are inflated with zlib itself, so what zlib refuses is refused here.
TArchiveInfo ReadArchiveInfo(const std::string &ArchiveName, kalvo::TStream *stream = nullptr,
                             const TNeedVolume &needVolume = nullptr,
                             const std::function<void(const TArchiveEntry &)> &onEntry = nullptr);
