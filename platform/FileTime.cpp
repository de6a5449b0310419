#include "FileTime.h"

#include <climits>
#include <cstdint>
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

namespace {
// Days from 1970-01-01 to a date of the Gregorian calendar.
int64_t daysFromCivil(int year, int month, int day)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Seconds east of UTC of local time at a moment; localtime_r reads the zone once, where mktime
// looks at /etc/localtime again on every call (a restore sets one time per file).
bool offsetAt(time_t t, long &offset)
{
    struct tm local {};
    if (!localtime_r(&t, &local))
        return false;
    offset = local.tm_gmtoff;
    return true;
}
} // namespace

bool unpackDosDateTime(int32_t packed, time_t &moment)
{
    const uint32_t v = uint32_t(packed);
    const int day = int(v >> 16 & 0x1F), month = int(v >> 21 & 0x0F), year = int(v >> 25) + 1980;
    const int sec = int(v & 0x1F) * 2, min = int(v >> 5 & 0x3F), hour = int(v >> 11 & 0x1F);
    if (day < 1 || month < 1 || month > 12 || hour > 23 || min > 59 || sec > 59)
        return false;
    // 31 February was never packed from a real time.
    if (day > daysInMonth(year, month))
        return false;
    // The local wall-clock time read as UTC, less the local offset. With the same offset a day
    // before and a day after, that offset is the one; near a change of it (summer time) mktime
    // decides, as it always did.
    const int64_t days = daysFromCivil(year, month, day);
    const time_t wall = time_t(days * 86400 + hour * 3600 + min * 60 + sec);
    // The files of one archive mostly share a few days: what was learnt of a day serves for the
    // next time on it. A day is taken as uniform when the offset is the same from the day before it
    // to the end of the day after it, which holds the day before and the day after any of its times.
    // Learnt again whenever the zone was changed (tzset gives it other names or offsets).
    thread_local int64_t knownDay = INT64_MIN;
    thread_local long knownOffset = 0, knownZoneOffset = 0;
    thread_local int knownDaylight = 0;
    thread_local bool knownUniform = false;
    thread_local const char *knownNames[2] = {nullptr, nullptr};
    if (days != knownDay || tzname[0] != knownNames[0] || tzname[1] != knownNames[1] || timezone != knownZoneOffset ||
        daylight != knownDaylight) {
        long first = 0, last = 0;
        knownUniform = offsetAt(time_t((days - 1) * 86400), first) && offsetAt(time_t((days + 2) * 86400 - 1), last) && first == last;
        knownOffset = first;
        knownDay = days;
        knownNames[0] = tzname[0];
        knownNames[1] = tzname[1];
        knownZoneOffset = timezone;
        knownDaylight = daylight;
    }
    if (knownUniform) {
        moment = wall - knownOffset;
        return true;
    }
    long before = 0, after = 0;
    if (offsetAt(wall - 86400, before) && offsetAt(wall + 86400, after) && before == after) {
        moment = wall - before;
        return true;
    }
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
