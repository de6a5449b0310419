#pragma once
// The archive layout, defined once for the writer, the reader and the tools.
//
//   header : int32 title length, title, int32 total size, int32 file count
//   entry  : int32 name length (> 0), name, int32 MS-DOS date-time, block list
//   blocks : "EC2\0", { int32 length (>0 zlib stream, <0 stored bytes), data }, int32 0
//   volume change : int32 12, "NEXT:DISK" + three digits, in place of the next name length
//   end    : int32 0 in place of the next name length
// Integers are 32-bit little-endian two's complement; nothing is padded.
#include <cstdint>
#include <cstdio>
#include <string>

namespace kalvo::archive {

constexpr int32_t ChunkSize = 16384;
// Room a volume keeps for one more chunk: the chunk, its length and 100 bytes besides.
constexpr int32_t VolumeRoom = ChunkSize + 100;
// The smallest volume size every volume keeps to: below it a fresh volume has no room for a chunk
// and the writer puts one in anyway, so the volumes come out larger than asked.
constexpr int32_t SmallestVolume = VolumeRoom + 5;
constexpr char BlockMarker[4] = {'E', 'C', '2', '\0'};
constexpr const char *VolumeRecordPrefix = "NEXT:DISK"; // followed by three digits

// What a reader says of an archive it cannot read, or of bytes that are no archive.
constexpr const char *CannotReadText = "Não é possível ler arquivo!";
constexpr const char *InvalidArchiveText = "Tipo de arquivo inválido!";
constexpr int32_t VolumeRecordLength = 12;
constexpr int FirstContinuationVolume = 2;
constexpr int LastVolume = 999;
constexpr const char *FileListName = "FILE:LIST";
// Longest title or name a reader accepts; anything longer marks a broken archive.
constexpr int32_t MaxTextLength = 4096;

// zlib level per TCompressionLevel value: clFastest, clNone, clDefault, clMax.
constexpr int ZlibLevels[4] = {1, 0, -1, 9};

inline void putInt32(unsigned char *p, int32_t value)
{
    const uint32_t v = uint32_t(value);
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline int32_t getInt32(const unsigned char *p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// "002" for volume 2: the last three digits, as the volume names use them.
inline std::string volumeDigits(int number)
{
    char text[16];
    std::snprintf(text, sizeof text, "00%d", number);
    const std::string s = text;
    return s.substr(s.size() - 3);
}

inline std::string volumeRecord(int number) { return std::string(VolumeRecordPrefix) + volumeDigits(number); }

// Name of the volume with these digits: the archive name with its extension replaced.
std::string volumeName(const std::string &archiveName, const std::string &digits);
} // namespace kalvo::archive
