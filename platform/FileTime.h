#pragma once
// MS-DOS date-time: a local time packed into 32 bits (date in the upper half, time in the lower).
#include <cstdint>
#include <ctime>
#include <string>

namespace kalvo {
// Packs a moment as local time; seconds are rounded down to even. -1 when the local year falls
// outside 1980..2107, which the packed form cannot hold.
int32_t packDosDateTime(time_t moment);
// Unpacks as local time; false when a field is out of range (month 13, day 0, hour 24 ...).
bool unpackDosDateTime(int32_t packed, time_t &moment);
// Last-modification time of an open file / a path, packed; -1 when unavailable.
int32_t fileDosDateTime(int fd);
int32_t pathDosDateTime(const std::string &path);
// Sets the modification (and access) time of an open file; false when the packed value is
// invalid or the system refuses.
bool setFileDosDateTime(int fd, int32_t packed);
} // namespace kalvo
