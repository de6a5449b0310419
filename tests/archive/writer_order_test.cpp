// The disk writer's promises that do not depend on sizes, threads or company: archive order
// decides between a file and a folder of one name, temporary names are never left or taken by
// another restore, and a failure of the disk guard is said, never an abort.
#include "TestUtil.h"

#include "FileSystem.h"

#include <csignal>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>

namespace {
struct Said {
    std::vector<std::string> skipped;
    bool result = false;
};

Said restoreFull(const std::string &archive, const std::string &dest, int threads)
{
    TBackupFile c;
    c.Threads = threads;
    c.RestoreFullPath = true;
    Said said;
    c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &) { said.skipped.push_back(f); };
    c.OnError = [](TBackupFile *, int32_t, const std::string &) {};
    said.result = c.Restore(archive, dest);
    return said;
}

std::string run(const std::string &command, int &status)
{
    std::string out;
    FILE *p = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, p))
        out.append(buffer, n);
    status = ::pclose(p);
    return out;
}
} // namespace

// A file and a folder of one name: the earlier entry lands, the later one is refused and named,
// and nothing is made that no entry asked for, whatever the file's size and the threads.
TEST(ArchiveOrder, FileAndFolderOfOneNameFollowTheArchive)
{
    struct Case {
        std::string what;
        std::vector<std::string> names; // in archive order
        std::string refused;
        std::string landed;             // below out/, the one that stays
    };
    const std::vector<Case> cases = {
        {"file, then a folder of its name", {"/s/a", "/s/a/b"}, "/s/a/b", "s/a"},
        {"file, then a file two folders below it", {"/s/a", "/s/a/c/d"}, "/s/a/c/d", "s/a"},
        {"folder, then a file of its name", {"/s/a/b", "/s/a"}, "/s/a", "s/a/b"},
    };
    for (const auto &k : cases)
        for (const size_t size : {size_t(100), size_t(40 * 16384 + 5)})
            for (const int threads : {1, 2, 4}) {
                SCOPED_TRACE(k.what + ", " + std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
                Scratch s;
                ArchiveBuilder a;
                a.header("", 0, int32_t(k.names.size()));
                for (const auto &n : k.names)
                    a.file(n, May14_2002_1030, textBytes(size, 7));
                a.end();
                writeFile(s / "a.kvt", a.bytes);
                const Said said = restoreFull(s / "a.kvt", s / "out", threads);
                EXPECT_TRUE(said.result);
                EXPECT_EQ(said.skipped, std::vector<std::string>{k.refused});
                std::map<std::string, Landed> files;
                collectTree(s / "out", "", files);
                ASSERT_EQ(files.size(), 1u);
                EXPECT_EQ(files.begin()->first, k.landed);
                EXPECT_EQ(files.begin()->second.content, textBytes(size, 7));
                // No folder that no entry asked for.
                if (k.landed == "s/a")
                    EXPECT_FALSE(kalvo::directoryExists(s / "out/s/a"));
            }
}

// Two restores of small files into one folder over existing names, at once: each file lands,
// none of them takes the other's temporary file for a leftover, and none is left.
TEST(TemporaryNames, TwoRestoresIntoOneFolderOverExistingNames)
{
    Scratch s;
    ArchiveBuilder a;
    a.header("", 0, 300);
    for (int i = 0; i < 300; ++i)
        a.file("c:\\d\\f" + std::to_string(i), May14_2002_1030, textBytes(200 + size_t(i), unsigned(i)));
    a.end();
    writeFile(s / "a.kvt", a.bytes);
    ::mkdir((s / "out").c_str(), 0755);
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 300; ++i)
            writeText(s / ("out/f" + std::to_string(i)), "earlier");
        std::string failures[2];
        bool results[2] = {};
        auto restore = [&](int who) {
            TBackupFile c;
            c.Threads = 2;
            c.OnError = [&, who](TBackupFile *, int32_t, const std::string &text) { failures[who] = text; };
            results[who] = c.Restore(s / "a.kvt", s / "out");
        };
        std::thread first(restore, 0), second(restore, 1);
        first.join();
        second.join();
        EXPECT_TRUE(results[0]) << round << ": " << failures[0];
        EXPECT_TRUE(results[1]) << round << ": " << failures[1];
        EXPECT_TRUE(partialsIn(s / "out").empty()) << round << ": " << partialsIn(s / "out").front();
        EXPECT_EQ(readFile(s / "out/f299"), textBytes(499, 299));
    }
}

// kvt restore interrupted anywhere over existing names leaves no temporary file.
TEST(TemporaryNames, AnInterruptedRestoreLeavesNone)
{
    Scratch s;
    ArchiveBuilder a;
    a.header("", 0, 3000);
    for (int i = 0; i < 3000; ++i)
        a.file("c:\\d\\f" + std::to_string(i), May14_2002_1030, textBytes(300, unsigned(i)));
    a.end();
    writeFile(s / "a.kvt", a.bytes);
    ::mkdir((s / "out").c_str(), 0755);
    for (int i = 0; i < 3000; ++i)
        writeText(s / ("out/f" + std::to_string(i)), "earlier");
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(KVT_PATH, "kvt", "restore", "-q", "-r", "0", (s / "a.kvt").c_str(), (s / "out").c_str(), (char *)nullptr);
            ::_exit(127);
        }
        ::usleep(useconds_t(2000 + round * 3000));
        ::kill(child, SIGINT);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(partialsIn(s / "out").empty()) << round << ": " << partialsIn(s / "out").front();
    }
}

// The disk guard's refusal of a pipe's copy is a message and exit 1, never an abort.
TEST(DiskGuard, APipeRestoreOverTheReserveIsSaid)
{
    Scratch s;
    ArchiveBuilder a;
    a.header("", 0, 1).file("/s/a", May14_2002_1030, textBytes(1000, 1)).end();
    writeFile(s / "a.kvt", a.bytes);
    int status = 0;
    const std::string out = run("cat '" + s / "a.kvt" + "' | '" KVT_PATH "' restore -R -r 1000G - '" + s / "out" + "'", status);
    EXPECT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("espaço reservado"), std::string::npos) << out;
    EXPECT_EQ(out.find("terminate"), std::string::npos) << out;
}

// The guard keeps inodes too: a restore of many empty files into a file system with few inodes
// stops before it leaves fewer than the inode reserve free, and says so with the number.
TEST(DiskGuard, ARestoreLeavesTheInodeReserve)
{
    Scratch s;
    const std::string mount = s / "small";
    ::mkdir(mount.c_str(), 0755);
    if (std::system(("mount -t tmpfs -o size=50m,nr_inodes=3000 kvt-inodes '" + mount + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount {
        std::string at;
        ~Unmount() { std::system(("umount '" + at + "'").c_str()); }
    } unmount{mount};
    ArchiveBuilder a;
    a.header("", 0, 2950);
    for (int i = 0; i < 2950; ++i)
        a.file("c:\\e\\f" + std::to_string(i), May14_2002_1030, {});
    a.end();
    writeFile(s / "a.kvt", a.bytes);
    for (const int threads : {1, 3}) {
        std::system(("rm -rf '" + mount + "'/*").c_str());
        TBackupFile c;
        c.Threads = threads;
        c.FreeSpaceReserve = 1; // bytes are no concern here
        std::string said;
        c.OnError = [&](TBackupFile *, int32_t, const std::string &text) { said = text; };
        EXPECT_FALSE(c.Restore(s / "a.kvt", mount));
        EXPECT_NE(said.find("reserva de 1000 inodes livres"), std::string::npos) << said;
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(mount.c_str(), &fs), 0);
        EXPECT_GE(fs.f_favail, 1000u);
        EXPECT_TRUE(partialsIn(mount).empty());
        // Without a reserve the same restore fills what it can.
        std::system(("rm -rf '" + mount + "'/*").c_str());
        TBackupFile unguarded;
        unguarded.Threads = threads;
        unguarded.FreeSpaceReserve = 0;
        unguarded.OnError = [](TBackupFile *, int32_t, const std::string &) {};
        EXPECT_TRUE(unguarded.Restore(s / "a.kvt", mount));
    }
}
