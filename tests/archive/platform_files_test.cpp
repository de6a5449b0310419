// The file, time and folder helpers the archive stands on.
#include "TestUtil.h"

#include "FileSystem.h"
#include "FileTime.h"

#include <cstdlib>
#include <sys/xattr.h>
#include <unistd.h>

TEST(FileTime, PackAndUnpackLocalTime)
{
    // The packed form carries no zone, so unpacking and localtime_r both use the zone of the
    // running process, and the fields below hold wherever the test runs. The ASSERT ends the test
    // before an unset t could be read.
    time_t t;
    ASSERT_TRUE(kalvo::unpackDosDateTime(May14_2002_1030, t));
    struct tm local {};
    localtime_r(&t, &local);
    EXPECT_EQ(local.tm_year + 1900, 2002);
    EXPECT_EQ(local.tm_mon + 1, 5);
    EXPECT_EQ(local.tm_mday, 14);
    EXPECT_EQ(local.tm_hour, 10);
    EXPECT_EQ(local.tm_min, 30);
    EXPECT_EQ(local.tm_sec, 0);
    EXPECT_EQ(kalvo::packDosDateTime(t), May14_2002_1030);
    EXPECT_EQ(kalvo::packDosDateTime(t + 1), May14_2002_1030); // odd seconds round down
    // Seconds are stored in units of two, so two seconds more raise the lowest field by one.
    EXPECT_EQ(kalvo::packDosDateTime(t + 2), May14_2002_1030 + 1);
    EXPECT_EQ(kalvo::packDosDateTime(0), -1); // 1970 has no packed form
}

TEST(FileTime, InvalidPackedValuesAreRefused)
{
    time_t t;
    // -1 sets every bit, which gives month 15; 0 gives month 0 and day 0; the third value is a
    // good date with hour 24, one past the last.
    for (int32_t bad : {-1, 0, int32_t(0x2CAE0000 | (24 << 11)), int32_t(0x2C5E53C0) /* 30 February */, int32_t(0x2DAE53C0) /* month 13 */})
        EXPECT_FALSE(kalvo::unpackDosDateTime(bad, t)) << std::hex << bad;
}

// What mktime gives for a packed value, the way unpacking was first written.
bool unpackWithMktime(int32_t packed, time_t &moment)
{
    // Unsigned, because years from 2044 on set the top bit and a signed shift would drag it down
    // into the year.
    const uint32_t v = uint32_t(packed);
    struct tm local {};
    // tm_year counts from 1900 and the packed year from 1980: a stored 22 becomes 102, which is
    // 2002.
    local.tm_year = int(v >> 25) + 80;
    local.tm_mon = int(v >> 21 & 0x0F) - 1;
    local.tm_mday = int(v >> 16 & 0x1F);
    local.tm_hour = int(v >> 11 & 0x1F);
    local.tm_min = int(v >> 5 & 0x3F);
    local.tm_sec = int(v & 0x1F) * 2;
    // -1 leaves it to mktime to decide whether summer time applies at that moment.
    local.tm_isdst = -1;
    // mktime rewrites the struct in place, so the requested day and month are kept for the
    // comparison. 30 February 2002 comes back as 2 March and is refused.
    const int day = local.tm_mday, month = local.tm_mon;
    moment = mktime(&local);
    return moment != time_t(-1) && local.tm_mday == day && local.tm_mon == month;
}

// Unpacking agrees with mktime in zones with and without summer time, on the days the offset
// changes (every half hour of them) and on days far from a change.
TEST(FileTime, UnpackAgreesWithMktimeInEveryZone)
{
    const char *old = std::getenv("TZ");
    // Copied, since setenv may invalidate the text getenv points to. Afterwards old only tells
    // whether TZ was set at all.
    const std::string saved = old ? old : "";
    for (const char *zone : {"UTC", "Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe", "Asia/Kolkata"}) {
        // An unknown zone name would quietly act as UTC, and the sweep would then pass without
        // testing the zone.
        ASSERT_EQ(::access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK), 0) << zone << " (tzdata) is missing";
        ::setenv("TZ", zone, 1);
        ::tzset();
        int checked = 0;
        for (int year : {1980, 1999, 2002, 2016, 2018, 2024, 2038, 2107})
            for (int month = 1; month <= 12; ++month)
                for (int day = 1; day <= 31; day += (month == 3 || month == 10 || month == 11 || month == 2 || month == 4) ? 1 : 9)
                    for (int minutes = 0; minutes < 24 * 60; minutes += 30) {
                        // Year 2107 is 127 here, the most seven bits hold. The 7 is 14 seconds.
                        // Days run to 31 in every month, so dates such as 31 April also check that
                        // both sides refuse alike.
                        const int32_t packed = int32_t(uint32_t(year - 1980) << 25 | uint32_t(month) << 21 | uint32_t(day) << 16 |
                                                       uint32_t(minutes / 60) << 11 | uint32_t(minutes % 60) << 5 | 7u);
                        time_t ours = 0, theirs = 0;
                        const bool a = kalvo::unpackDosDateTime(packed, ours), b = unpackWithMktime(packed, theirs);
                        // Both must first agree on whether the value is valid; the moments are
                        // compared only when it is.
                        ASSERT_EQ(a, b) << zone << " " << year << "-" << month << "-" << day << " " << minutes;
                        if (a) {
                            ASSERT_EQ(ours, theirs) << zone << " " << year << "-" << month << "-" << day << " " << minutes;
                        }
                        checked += a;
                    }
        // Two functions that refused everything would agree too. The sweep holds about 68,000 real
        // dates and times, so this floor proves that most were compared by value.
        EXPECT_GT(checked, 30000) << zone;
    }
    // An unset TZ means the system's zone while an empty one means UTC, so the two are restored
    // differently.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// One time unpacked in one zone and then, after the zone changed, in another: each answer is
// that zone's, not one learnt before the change.
TEST(FileTime, UnpackFollowsAChangeOfZone)
{
    const char *old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    const int32_t packed = May14_2002_1030;
    // Berlin and UTC come up twice with other zones between, so going back to an earlier zone is
    // tested as well.
    const char *zones[] = {"UTC", "Asia/Kolkata", "Europe/Berlin", "America/Sao_Paulo", "Europe/Berlin", "UTC"};
    time_t first = 0;
    for (size_t i = 0; i < std::size(zones); ++i) {
        ::setenv("TZ", zones[i], 1);
        ::tzset();
        time_t ours = 0, theirs = 0;
        ASSERT_TRUE(kalvo::unpackDosDateTime(packed, ours)) << zones[i];
        ASSERT_TRUE(unpackWithMktime(packed, theirs)) << zones[i];
        EXPECT_EQ(ours, theirs) << zones[i];
        // The first pass sets the UTC moment to compare with. In Kolkata, 10:30 is 05:00 UTC, in
        // Berlin in May 08:30. The closing UTC pass is left out because it must equal the first.
        if (i == 0)
            first = ours;
        else if (std::string(zones[i]) != "UTC")
            EXPECT_NE(ours, first) << zones[i]; // 10:30 there is another moment than 10:30 in UTC
    }
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(FileSystem, WildcardsTable)
{
    struct Case {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*", "abc", true},        {"*.txt", "a.txt", true},   {"*.txt", "a.txt.bak", false}, {"a?c", "abc", true},
        {"a?c", "ac", false},      {"*a*b*", "xxaxxbxx", true}, {"*.TXT", "a.txt", false},    {"", "", true},
        {"?", "", false},          {"*", "", true},            {"a*", "ba", false},          {"**x", "yyx", true},
    };
    // The pattern has to cover the whole name: *.txt refuses a.txt.bak. A ? takes exactly one
    // character, a * may take none, and case counts.
    for (const auto &k : cases)
        EXPECT_EQ(kalvo::wildcardMatch(k.pattern, k.name), k.match) << k.pattern << " " << k.name;
}

TEST(FileSystem, ExpandFileNameResolvesDots)
{
    EXPECT_EQ(kalvo::expandFileName("/a/./b/../c"), "/a/c");
    // A .. at the root has nothing to remove and is dropped.
    EXPECT_EQ(kalvo::expandFileName("/../x"), "/x");
    EXPECT_EQ(kalvo::expandFileName("//a//b/"), "/a/b");
}

TEST(FileSystem, ArchiveAttributeFollowsChanges)
{
    Scratch s;
    writeText(s / "f", "one");
    // Tried on the test's own file, so the answer holds for the file system that the scratch
    // folder is on.
    if (setxattr((s / "f").c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_FAIL() << "this file system refuses user extended attributes";
    EXPECT_TRUE(kalvo::archiveAttribute(s / "f"));
    kalvo::clearArchiveAttribute(s / "f");
    EXPECT_FALSE(kalvo::archiveAttribute(s / "f"));
    // Four bytes after three: the size changes even if both writes fall within one tick of the
    // file clock.
    writeText(s / "f", "two!");
    EXPECT_TRUE(kalvo::archiveAttribute(s / "f"));
    // A file that does not exist counts as changed.
    EXPECT_TRUE(kalvo::archiveAttribute(s / "missing"));
}

TEST(FileSystem, ForceDirectoriesAndTempFiles)
{
    Scratch s;
    EXPECT_TRUE(kalvo::forceDirectories(s / "a/b/c"));
    EXPECT_TRUE(kalvo::directoryExists(s / "a/b/c"));
    writeText(s / "file", "x");
    // A plain file stands where a parent folder would be needed.
    EXPECT_FALSE(kalvo::forceDirectories(s / "file/sub"));
    // Sends the temporary file into the scratch folder, where the listing below expects it.
    setenv("TMPDIR", s.dir.c_str(), 1);
    const std::string t = kalvo::createTempFile("FID");
    unsetenv("TMPDIR");
    EXPECT_EQ(t.rfind(s / "FID", 0), 0u);
    EXPECT_TRUE(kalvo::fileExists(t));
    const auto listing = kalvo::listDirectory(s.dir);
    // The temporary file, a and file: the listing does not descend into a/b/c and leaves out the .
    // and .. entries.
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0].name.rfind("FID", 0), 0u); // byte order: capitals first
    EXPECT_EQ(listing[1].name, "a");
    EXPECT_TRUE(listing[1].isDirectory);
    EXPECT_EQ(listing[2].name, "file");
    EXPECT_FALSE(listing[2].isDirectory);
}
