#include "FileTime.h"

#include <sys/stat.h>

namespace kalvo {

int32_t packDosDateTime(time_t moment)
{
    struct tm local {};
    if (!localtime_r(&moment, &local))
        return -1;
    const int year = local.tm_year + 1900;
    if (year < 1980 || year > 2107)
        return -1;
    const uint32_t date = uint32_t(year - 1980) << 9 | uint32_t(local.tm_mon + 1) << 5 | uint32_t(local.tm_mday);
    const uint32_t time = uint32_t(local.tm_hour) << 11 | uint32_t(local.tm_min) << 5 | uint32_t(local.tm_sec / 2);
    return int32_t(date << 16 | time);
}

bool unpackDosDateTime(int32_t packed, time_t &moment)
{
    const uint32_t v = uint32_t(packed);
    const int day = int(v >> 16 & 0x1F), month = int(v >> 21 & 0x0F), year = int(v >> 25) + 1980;
    const int sec = int(v & 0x1F) * 2, min = int(v >> 5 & 0x3F), hour = int(v >> 11 & 0x1F);
    if (day < 1 || month < 1 || month > 12 || hour > 23 || min > 59 || sec > 59)
        return false;
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = min;
    local.tm_sec = sec;
    local.tm_isdst = -1;
    const time_t t = mktime(&local);
    if (t == time_t(-1))
        return false;
    // mktime rolls 31 February over into March; such a date was never packed from a real time.
    if (local.tm_mday != day || local.tm_mon != month - 1)
        return false;
    moment = t;
    return true;
}

int32_t fileDosDateTime(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return -1;
    return packDosDateTime(st.st_mtim.tv_sec);
}

int32_t pathDosDateTime(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return packDosDateTime(st.st_mtim.tv_sec);
}

bool setFileDosDateTime(int fd, int32_t packed)
{
    time_t moment;
    if (!unpackDosDateTime(packed, moment))
        return false;
    struct timespec times[2];
    times[0].tv_sec = moment;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return futimens(fd, times) == 0;
}
} // namespace kalvo
