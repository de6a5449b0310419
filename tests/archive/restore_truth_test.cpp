// A restore says what it could not do: a target that cannot take the files, a folder that cannot
// be made for one entry, and stored date-times that name no real moment.
#include "TestUtil.h"

#include "AsUser.h"
#include "Errors.h"
#include "FileSystem.h"
#include "Listing.h"

#include <ctime>

namespace {
// Packed the way dosDateTime packs it: the same value as dosDateTime(2002, 5, 14, 10, 30, 0), so
// it names a real moment.
constexpr int32_t T2002 = 0x2CAE53C0;

// Packs the date into the high 16 bits (year since 1980, month, day) and the time into the low 16
// (hour, minute, seconds halved, so odd seconds are lost). Nothing is range-checked, which is what
// lets the tests build impossible moments: 30 February 2002 at 10:30 gives date 0x2C5E and time
// 0x53C0, hence 0x2C5E53C0. Hour 24, minute 60 and month 13 still fit their 5, 6 and 4 bits, so
// they do not spill into the neighbouring field.
int32_t dosDateTime(int year, int month, int day, int hour, int minute, int second)
{
    const uint32_t date = uint32_t(year - 1980) << 9 | uint32_t(month) << 5 | uint32_t(day);
    const uint32_t time = uint32_t(hour) << 11 | uint32_t(minute) << 5 | uint32_t(second / 2);
    return int32_t(date << 16 | time);
}

// If Restore throws, result is never assigned and stays true, so it means something only together
// with threw.
struct Outcome {
    bool result = true;
    bool threw = false;
    int32_t code = 0;
    std::string message;
};

Outcome restoreInto(const std::string &archive, const std::string &dest, bool fullPath)
{
    Outcome o;
    TBackupFile c;
    c.RestoreFullPath = fullPath;
    // Keeps only the last error text; an exception's text replaces it below.
    c.OnError = [&](TBackupFile *, int32_t, const std::string &text) { o.message = text; };
    try {
        o.result = c.Restore(archive, dest);
    } catch (const std::exception &e) {
        o.threw = true;
        o.message = e.what();
    }
    // Read after the try block, so the code is recorded whether Restore returned or threw.
    o.code = c.LastError();
    return o;
}

// Flattens an outcome to one line, because the asNobody callback below hands its results back as a
// single string.
std::string describe(const Outcome &o)
{
    return std::string(o.result ? "true" : "false") + (o.threw ? " threw" : "") + " code " + std::to_string(o.code) + ": " +
           o.message;
}
} // namespace

// A target that is not a writable folder is said before the archive is read (the archives here
// are garbage: reading them would throw); a folder that cannot be made for one entry is said
// naming that folder, and the restore fails.
TEST(FolderFailures, Table)
{
    Scratch s;
    // The other user of asNobody must be able to pass through this folder to reach the archives
    // and targets inside it.
    chmod(s.dir.c_str(), 0755);
    writeText(s / "garbage.kvt", "not an archive at all");
    writeText(s / "file", "a file");
    ArchiveBuilder good;
    // 300 characters is over the usual 255-byte limit for one name, so making the folder fails
    // with ENAMETOOLONG.
    const std::string longName(300, 'n');
    good.header("", 3, 1).file("c:\\dados\\a.txt", T2002, {'a', 'b', 'c'}).end();
    writeFile(s / "good.kvt", good.bytes);
    ArchiveBuilder tooLong;
    tooLong.header("", 3, 1).file("c:\\" + longName + "\\a.txt", T2002, {'a', 'b', 'c'}).end();
    writeFile(s / "long.kvt", tooLong.bytes);
    ArchiveBuilder below;
    below.header("", 3, 1).file("c:\\ro\\sub\\a.txt", T2002, {'a', 'b', 'c'}).end();
    writeFile(s / "below.kvt", below.bytes);

    struct Case {
        const char *what;
        std::string archive, dest;
        bool fullPath;
        std::string expected;
        std::function<void()> prepare;
    };
    // In the expected texts / binds tighter than +, so s / "file (" is already the whole path plus
    // an opening bracket. The folder named is the one that fails: for file/sub it is file, not
    // sub.
    const std::vector<Case> cases = {
        {"target is a file", s / "garbage.kvt", s / "file", false,
         "Não é possível restaurar na pasta: " + s / "file (" + kalvo::errnoReason(ENOTDIR) + ")", nullptr},
        {"target is a device", s / "garbage.kvt", "/dev/null", false,
         "Não é possível restaurar na pasta: /dev/null (" + kalvo::errnoReason(ENOTDIR) + ")", nullptr},
        {"target below a file", s / "garbage.kvt", s / "file/sub", false,
         "Não é possível criar a pasta: " + s / "file (" + kalvo::errnoReason(ENOTDIR) + ")", nullptr},
        {"a file in the way of an entry's folder", s / "good.kvt", s / "out", true,
         "Não é possível criar a pasta: " + s / "out/dados (" + kalvo::errnoReason(ENOTDIR) + ")",
         [&] { writeText(s / "out/dados", "in the way"); }},
        {"an entry's folder name over the limit", s / "long.kvt", s / "out", true,
         "Não é possível criar a pasta: " + s / "out/" + longName + " (" + kalvo::errnoReason(ENAMETOOLONG) + ")", nullptr},
    };
    for (const auto &k : cases) {
        // Each case starts without the out folder, so an obstacle set up by one case cannot decide
        // the next.
        std::system(("rm -rf '" + s / "out" + "'").c_str());
        // An empty std::function throws when called, and most cases have nothing to prepare.
        if (k.prepare)
            k.prepare();
        const Outcome o = restoreInto(k.archive, k.dest, k.fullPath);
        EXPECT_FALSE(o.result) << k.what;
        EXPECT_FALSE(o.threw) << k.what << ": " << o.message;
        EXPECT_EQ(o.code, 1) << k.what;
        EXPECT_EQ(o.message, k.expected) << k.what;
        EXPECT_FALSE(exists(s / "out/dados/a.txt")) << k.what;
        EXPECT_TRUE(partialsIn(s / "out").empty()) << k.what;
    }
    // This file served as a target and as a target's parent above; its bytes must be unchanged.
    EXPECT_EQ(readFile(s / "file"), (Bytes{'a', ' ', 'f', 'i', 'l', 'e'}));

    // Folders without rights, seen by a user who has none there.
    mkdir((s / "locked").c_str(), 0755);
    mkdir((s / "open").c_str(), 0777);
    // The mode given to mkdir is reduced by the umask, so chmod is needed to let the other user
    // really write here.
    chmod((s / "open").c_str(), 0777);
    // Writable only by its owner: the entry c:\ro\sub\a.txt gets through open and ro, then fails
    // on making sub.
    mkdir((s / "open/ro").c_str(), 0755);
    const AsNobody run = asNobody([&] {
        std::string answers;
        answers += describe(restoreInto(s / "garbage.kvt", s / "locked", false)) + "\n";
        answers += describe(restoreInto(s / "garbage.kvt", s / "locked/new", false)) + "\n";
        answers += describe(restoreInto(s / "below.kvt", s / "open", true)) + "\n";
        return answers;
    });
    // Skips only the part about rights; the table above has been checked by then.
    if (!run.ran)
        GTEST_SKIP() << "folders without rights need root to become another user";
    const std::string denied = kalvo::errnoReason(EACCES);
    EXPECT_EQ(run.answer, "false code 1: Não é possível restaurar na pasta: " + s / "locked (" + denied + ")\n" +
                              "false code 1: Não é possível criar a pasta: " + s / "locked/new (" + denied + ")\n" +
                              "false code 1: Não é possível criar a pasta: " + s / "open/ro/sub (" + denied + ")\n");
    // The refused restores must leave nothing behind in the folders they could not write to.
    EXPECT_TRUE(kalvo::listDirectory(s / "locked").empty());
    EXPECT_TRUE(kalvo::listDirectory(s / "open/ro").empty());
}

// A stored date-time that names no real moment: the file is restored whole, keeps the time of the
// restore, and a warning names it; the listing gives the same warning; success either way.
TEST(DateTimes, Table)
{
    struct Case {
        const char *what;
        int32_t stored;
        // Means that no warning is due, so -1 (no date stored) counts as valid although it is no
        // moment either.
        bool valid;
    };
    const std::vector<Case> cases = {
        {"a real moment", T2002, true},
        {"none stored", -1, true},
        {"zero", 0, false},
        {"30 February", dosDateTime(2002, 2, 30, 10, 30, 0), false},
        {"hour 24", dosDateTime(2002, 5, 14, 24, 0, 0), false},
        {"minute 60", dosDateTime(2002, 5, 14, 10, 60, 0), false},
        {"month 13", dosDateTime(2002, 13, 1, 10, 0, 0), false},
        {"29 February of a leap year", dosDateTime(2004, 2, 29, 12, 0, 0), true},
    };
    for (const auto &k : cases) {
        Scratch s;
        const Bytes content = textBytes(40000, 3);
        ArchiveBuilder b;
        b.header("", int32_t(content.size()), 1).file("c:\\t.txt", k.stored, content).end();
        writeFile(s / "a.kvt", b.bytes);
        // Taken before the restore, so a file that keeps its writing time cannot be older than
        // this.
        const time_t before = time(nullptr);
        TBackupFile c;
        std::vector<std::string> warnings;
        // The handler gets the path of the restored file, while the warning text is built from the
        // name stored in the archive.
        c.OnWarning = [&](TBackupFile *, const std::string &f, const std::string &text) {
            EXPECT_EQ(f, s / "out/t.txt") << k.what;
            warnings.push_back(text);
        };
        EXPECT_TRUE(c.Restore(s / "a.kvt", s / "out")) << k.what << ": " << c.LastErrorMessage();
        EXPECT_FALSE(c.Incomplete()) << k.what;
        EXPECT_EQ(readFile(s / "out/t.txt"), content) << k.what;
        // The expected text comes from DateTimeWarning itself, so the test fixes when a warning is
        // given and that restore and listing agree, not its wording.
        const std::string expected = DateTimeWarning("c:\\t.txt", k.stored);
        EXPECT_EQ(expected.empty(), k.valid) << k.what;
        // Comparing whole vectors also catches a warning given twice.
        EXPECT_EQ(warnings, k.valid ? std::vector<std::string>{} : std::vector<std::string>{expected}) << k.what;
        struct stat st {};
        ASSERT_EQ(stat((s / "out/t.txt").c_str(), &st), 0);
        // With -1 there is no date to apply, so that case is checked against the clock like the
        // invalid ones.
        if (k.valid && k.stored != -1)
            EXPECT_EQ(mtimeOf(s / "out/t.txt"), k.stored) << k.what;
        else
            EXPECT_GE(st.st_mtime, before) << k.what; // the time of the restore
        // The listing (kvt test) reads the same entry and gives the same warning.
        const TArchiveInfo info = ReadArchiveInfo(s / "a.kvt");
        // Must stop the test on failure, since Entries[0] is read next.
        ASSERT_EQ(info.Entries.size(), 1u);
        EXPECT_EQ(DateTimeWarning(info.Entries[0].Name, info.Entries[0].DateTime), expected) << k.what;
    }
}
