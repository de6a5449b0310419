// The file, time and folder helpers the archive stands on.
#include "TestUtil.h"

#include "FileSystem.h"
#include "FileTime.h"

#include <sys/xattr.h>

TEST(FileTime, PackAndUnpackLocalTime)
{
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
    EXPECT_EQ(kalvo::packDosDateTime(t + 2), May14_2002_1030 + 1);
    EXPECT_EQ(kalvo::packDosDateTime(0), -1); // 1970 has no packed form
}

TEST(FileTime, InvalidPackedValuesAreRefused)
{
    time_t t;
    for (int32_t bad : {-1, 0, int32_t(0x2CAE0000 | (24 << 11)), int32_t(0x2C5E53C0) /* 30 February */, int32_t(0x2DAE53C0) /* month 13 */})
        EXPECT_FALSE(kalvo::unpackDosDateTime(bad, t)) << std::hex << bad;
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
    for (const auto &k : cases)
        EXPECT_EQ(kalvo::wildcardMatch(k.pattern, k.name), k.match) << k.pattern << " " << k.name;
}

TEST(FileSystem, ExpandFileNameResolvesDots)
{
    EXPECT_EQ(kalvo::expandFileName("/a/./b/../c"), "/a/c");
    EXPECT_EQ(kalvo::expandFileName("/../x"), "/x");
    EXPECT_EQ(kalvo::expandFileName("//a//b/"), "/a/b");
}

TEST(FileSystem, ArchiveAttributeFollowsChanges)
{
    Scratch s;
    writeText(s / "f", "one");
    if (setxattr((s / "f").c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_FAIL() << "this file system refuses user extended attributes";
    EXPECT_TRUE(kalvo::archiveAttribute(s / "f"));
    kalvo::clearArchiveAttribute(s / "f");
    EXPECT_FALSE(kalvo::archiveAttribute(s / "f"));
    writeText(s / "f", "two!");
    EXPECT_TRUE(kalvo::archiveAttribute(s / "f"));
    EXPECT_TRUE(kalvo::archiveAttribute(s / "missing"));
}

TEST(FileSystem, ForceDirectoriesAndTempFiles)
{
    Scratch s;
    EXPECT_TRUE(kalvo::forceDirectories(s / "a/b/c"));
    EXPECT_TRUE(kalvo::directoryExists(s / "a/b/c"));
    writeText(s / "file", "x");
    EXPECT_FALSE(kalvo::forceDirectories(s / "file/sub"));
    setenv("TMPDIR", s.dir.c_str(), 1);
    const std::string t = kalvo::createTempFile("FID");
    unsetenv("TMPDIR");
    EXPECT_EQ(t.rfind(s / "FID", 0), 0u);
    EXPECT_TRUE(kalvo::fileExists(t));
    const auto listing = kalvo::listDirectory(s.dir);
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0].name.rfind("FID", 0), 0u); // byte order: capitals first
    EXPECT_EQ(listing[1].name, "a");
    EXPECT_TRUE(listing[1].isDirectory);
    EXPECT_EQ(listing[2].name, "file");
    EXPECT_FALSE(listing[2].isDirectory);
}
