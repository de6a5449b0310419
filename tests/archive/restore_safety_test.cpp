// A restore replaces a file only by its complete new version: failures of every kind leave the
// earlier file as it was and nothing half-written behind, and say what failed and where.
#include "TestUtil.h"

#include "Errors.h"

#include <atomic>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <sys/statvfs.h>

namespace {
const int32_t T2002 = May14_2002_1030;

// A tmpfs of the given size on a folder of the scratch area; skipped when mounting is refused.
struct Tmpfs {
    // The mount point. It exists as a plain folder even when the mount failed, so tests must look
    // at mounted before using it.
    std::string dir;
    bool mounted = false;
    Tmpfs(const Scratch &s, const std::string &name, const std::string &size)
    {
        dir = s / name;
        mkdir(dir.c_str(), 0755);
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    // Call it after the files a test needs have been written, since nothing can be added
    // afterwards. A remount ignores source and type, hence the null pointers.
    bool makeReadOnly() { return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
    ~Tmpfs()
    {
        // MNT_DETACH takes the mount out of the tree even while something still uses it. Declared
        // after the Scratch, a Tmpfs is destroyed first, so the mount is gone before the scratch
        // area is.
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
    }
};

// Returns the bytes an ordinary user may still write, or -1 when the system cannot tell. f_bavail
// counts units of f_frsize and leaves out blocks kept for root; both are widened before
// multiplying so that large disks do not overflow.
int64_t freeBytes(const std::string &folder)
{
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0)
        return -1;
    return int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
}

// What one restore did. After an exception, result stays false and code stays 0, so threw tells it
// apart from a reported failure, which sets code.
struct Outcome {
    bool result = false;
    int32_t code = 0;
    std::string message;   // the report, or the exception's text
    bool threw = false;
    int restoredEvents = 0;
    int diskRequests = 0;
};

// Runs one restore with fresh settings and gathers its outcome. A reserve of 0 turns the
// free-space rule off, so tests that are not about space do not depend on the disk.
Outcome restore(const std::string &archive, const std::string &dest, int64_t reserve = 0, bool singleVolume = false,
                int threads = 1)
{
    Outcome o;
    TBackupFile c;
    c.Threads = threads;
    c.FreeSpaceReserve = reserve;
    c.SingleVolume = singleVolume;
    HookCapture hook;
    c.OnFileRestored = [&](TBackupFile *, std::string &, kalvo::TFileStream *&) { ++o.restoredEvents; };
    // Counts the request and leaves the flag as it came, so the restore goes on as it would
    // without an answer.
    c.OnNeedDisk = [&](TBackupFile *, uint16_t, bool &) { ++o.diskRequests; };
    c.OnError = [&](TBackupFile *, int32_t code, const std::string &text) {
        o.code = code;
        o.message = text;
    };
    try {
        o.result = c.Restore(archive, dest);
    } catch (const KalvoError &e) {
        o.threw = true;
        o.message = e.what();
    }
    // Holds for each ending: the reported text, the exception's text, or an empty string after
    // success. As OnError is set, the hook must stay silent.
    EXPECT_EQ(c.LastErrorMessage(), o.message);
    EXPECT_TRUE(hook.messages.empty());
    return o;
}
} // namespace

TEST(RestoreSafety, FailuresLeaveTheEarlierFileAndNoTemporaryFile)
{
    Scratch s;
    const std::string longName(300, 'n');
    const Bytes content = textBytes(40000, 3);
    ArchiveBuilder good, broken, cut, volumeRecord, longEntry, inTheWay;
    good.header("", 40000, 1).file("c:\\dados\\x.txt", T2002, content).end();
    // 20000 good bytes come first, a block of 16384 and one of 3616, so new data has already been
    // taken when the bad block arrives.
    broken.header("", 40000, 1).entry("c:\\dados\\x.txt", T2002).data(Bytes(content.begin(), content.begin() + 20000));
    broken.i32(5).raw(std::string("xxxxx")).endBlocks().end();
    cut = good;
    cut.bytes.resize(cut.bytes.size() - 30);
    volumeRecord.header("", 40000, 1).entry("c:\\dados\\x.txt", T2002).data(Bytes(content.begin(), content.begin() + 16384));
    // In place of the end, this record says that the file goes on in volume 2.
    volumeRecord.endBlocks().text("NEXT:DISK002");
    // The entry with the long name comes first. Its failure ends the restore, so the x.txt behind
    // it is not reached and the earlier one stays.
    longEntry.header("", 3, 2).file("c:\\" + longName, T2002, {'a', 'b', 'c'}).file("c:\\x.txt", T2002, content).end();
    inTheWay.header("", 40000, 1).file("c:\\dados\\x.txt", T2002, content).end();
    writeFile(s / "good.kvt", good.bytes);
    writeFile(s / "broken.kvt", broken.bytes);
    writeFile(s / "cut.kvt", cut.bytes);
    writeFile(s / "volume.kvt", volumeRecord.bytes);
    writeFile(s / "long.kvt", longEntry.bytes);
    // The next volume really exists with the rest of the data. The single-volume case must
    // therefore fail because of the record itself and not for want of a file.
    writeFile(s / "volume.002", ArchiveBuilder().marker().data(Bytes(content.begin() + 16384, content.end())).endBlocks().end().bytes);

    struct Case {
        std::string what;
        std::string archive;
        bool singleVolume;
        std::string expected; // the message, "" for a case that succeeds
        bool exception;
        int32_t code;
    };
    const std::string out = s / "out";
    const std::vector<Case> cases = {
        {"broken block", s / "broken.kvt", false, "Erro de compressão: " + out + "/x.txt (bloco danificado)", false, 6},
        {"archive cut short", s / "cut.kvt", false, "Não é possível ler arquivo: " + s / "cut.kvt" + " (arquivo cortado)", false, 1},
        {"volume-change record in a single volume", s / "volume.kvt", true, "Tipo de arquivo inválido: " + s / "volume.kvt", true, 0},
        {"name over 255 bytes", s / "long.kvt", false, "Não é possível gravar arquivo: " + out + "/" + longName + " (nome longo demais)", false, 1},
    };
    // With more than one thread the failure may arise away from the thread that writes, and the
    // outcome has to be the same.
    for (int threads : {1, 2}) {
        for (const auto &k : cases) {
            const std::string tag = k.what + ", threads " + std::to_string(threads);
            // Each case starts from the same state: one earlier file with known content and
            // permissions, and no leftovers of the case before.
            std::system(("rm -rf '" + out + "'").c_str());
            writeText(out + "/x.txt", "earlier");
            chmod((out + "/x.txt").c_str(), 0640);
            const Outcome o = restore(k.archive, out, 0, k.singleVolume, threads);
            EXPECT_FALSE(o.result) << tag;
            EXPECT_EQ(o.threw, k.exception) << tag;
            EXPECT_EQ(o.code, k.code) << tag;
            EXPECT_EQ(o.message, k.expected) << tag;
            // In single-volume mode even the volume-change record must not lead to a request for
            // another disk.
            EXPECT_EQ(o.diskRequests, 0) << tag;
            EXPECT_EQ(readFile(out + "/x.txt"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'})) << tag;
            EXPECT_TRUE(partialsIn(out).empty()) << tag;
            EXPECT_FALSE(exists(out + "/" + longName)) << tag;
        }
    }

    // A folder in the way: it stays a folder with what it holds.
    std::system(("rm -rf '" + out + "'").c_str());
    // Here x.txt is a folder with a file in it, so the finished new version cannot take its place.
    writeText(out + "/x.txt/inside", "kept");
    const Outcome o = restore(s / "good.kvt", out);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.message, "Não é possível gravar arquivo: " + out + "/x.txt (" + kalvo::errnoReason(EISDIR) + ")");
    EXPECT_EQ(readFile(out + "/x.txt/inside"), (Bytes{'k', 'e', 'p', 't'}));
    EXPECT_TRUE(partialsIn(out).empty());

    // And when all is well the new version takes the place, with the earlier permissions.
    std::system(("rm -rf '" + out + "'").c_str());
    writeText(out + "/x.txt", "earlier");
    chmod((out + "/x.txt").c_str(), 0640);
    const Outcome ok = restore(s / "good.kvt", out);
    EXPECT_TRUE(ok.result);
    EXPECT_EQ(readFile(out + "/x.txt"), content);
    EXPECT_EQ(mtimeOf(out + "/x.txt"), T2002);
    struct stat st {};
    ASSERT_EQ(stat((out + "/x.txt").c_str(), &st), 0);
    // The new version is a separate file that replaces the old one, so the permissions have to be
    // carried over. The mask drops the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(partialsIn(out).empty());
}

// A read-only mount is needed because permission bits do not stop root, and mounting takes root
// rights in the first place.
TEST(RestoreSafety, ReadOnlyFolderOnItsOwnFileSystem)
{
    Scratch s;
    Tmpfs fs(s, "ro", "4m");
    if (!fs.mounted)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here (run as root)";
    // The earlier file has to be written before the remount.
    writeText(fs.dir + "/x.txt", "earlier");
    ASSERT_TRUE(fs.makeReadOnly());
    ArchiveBuilder b;
    b.header("", 3, 1).file("c:\\x.txt", T2002, {'n', 'e', 'w'}).end();
    writeFile(s / "a.kvt", b.bytes);
    const Outcome o = restore(s / "a.kvt", fs.dir);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.code, 1);
    // Said before the archive is read, naming the folder.
    EXPECT_EQ(o.message, "Não é possível restaurar na pasta: " + fs.dir + " (disco somente para leitura)");
    EXPECT_EQ(readFile(fs.dir + "/x.txt"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_TRUE(partialsIn(fs.dir).empty());
}

// Several restores into one file system at once: each asks the system before every write near
// the reserve, so together they never eat into it by more than one write each.
TEST(RestoreSafety, ReserveHoldsWithSeveralRestoresAtOnce)
{
    Scratch s;
    Tmpfs fs(s, "shared", "160m");
    if (!fs.mounted)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here (run as root)";
    const Bytes zeros(40u << 20, 0);
    ArchiveBuilder b;
    // The 40 MiB of zeros shrink to a small archive, so what counts is the size written and not
    // the size read.
    b.header("", int32_t(zeros.size()), 1).file("c:\\x.bin", T2002, zeros).end();
    writeFile(s / "big.kvt", b.bytes);
    // The disk has 160 MiB, so 96 MiB may be used. Two files of 40 MiB fit in 80; a third would
    // need 120.
    const int64_t reserve = int64_t(64) << 20;
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        // Separate processes share no memory, so what they know of each other's writes comes from
        // the file system. They are forked before the watcher thread starts, because a fork copies
        // just the calling thread.
        const pid_t pid = fork();
        if (pid == 0) {
            const Outcome o = restore(s / "big.kvt", fs.dir + "/r" + std::to_string(i), reserve, false, 2);
            // The exit status carries the outcome: 0 restored, 1 stopped by the reserve, 2
            // anything else. _exit skips the destructors and exit handlers copied from the parent,
            // which would otherwise unmount the file system the others are using.
            _exit(o.result ? 0 : o.message.find("(espaço reservado)") != std::string::npos ? 1 : 2);
        }
        children.push_back(pid);
    }
    std::atomic<bool> done{false};
    // Starts at the largest value so that the first reading replaces it. The watcher alone writes
    // it.
    std::atomic<int64_t> lowest{INT64_MAX};
    std::thread watcher([&] {
        while (!done) {
            const int64_t now = freeBytes(fs.dir);
            if (now >= 0 && now < lowest)
                lowest = now;
        }
    });
    int succeeded = 0, refused = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        succeeded += WEXITSTATUS(status) == 0;
        refused += WEXITSTATUS(status) == 1;
    }
    done = true;
    watcher.join();
    // An exit status of 2 is counted in neither sum, so a failure for another reason shows up
    // here.
    EXPECT_EQ(succeeded + refused, 4);
    // No minimum is set for successes: four restores that advance together reach the limit at
    // about 24 MiB each, and then all of them are refused.
    EXPECT_GE(refused, 2); // 96 MiB above the reserve hold two of the four at most
    // One 256 KiB write per restore past the last look, and the file system's own rounding.
    const int64_t slack = 4 * (256 << 10) + (1 << 20);
    // The slack is 1 MiB for the four writes and 1 MiB for rounding, so free space may fall to 62
    // MiB but not below. The lowest value seen and the final one are both checked.
    EXPECT_GE(lowest.load(), reserve - slack);
    EXPECT_GE(freeBytes(fs.dir), reserve - slack);
}

// The bomb: a few kilobytes of archive that inflate to far more than the disk can spare.
TEST(RestoreSafety, ReserveStopsAnArchiveThatWouldFillTheDisk)
{
    Scratch s;
    const Bytes zeros(48u << 20, 0);
    ArchiveBuilder b;
    // The small file comes first and fits, so it must stay restored when the large one behind it
    // is stopped.
    b.header("", int32_t(zeros.size()) + 3, 2).file("c:\\small.txt", T2002, {'s', 'm', 'l'}).file("c:\\x.txt", T2002, zeros).end();
    ASSERT_LT(b.bytes.size(), 400000u);
    writeFile(s / "bomb.kvt", b.bytes);

    // On the real disk, a reserve just below the free space makes the outcome certain.
    const std::string out = s / "out";
    // Also creates the folder, which freeBytes needs on the next step.
    writeText(out + "/x.txt", "earlier");
    // Leaves room for 8 MiB, more than small.txt needs and far less than the 48 MiB of x.txt. The
    // gap also absorbs small changes that other programs make to the free space.
    const int64_t reserve = freeBytes(out) - (8 << 20);
    ASSERT_GT(reserve, 0);
    const Outcome o = restore(s / "bomb.kvt", out, reserve);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.message, "Não é possível gravar arquivo: " + out + "/x.txt (espaço reservado)");
    EXPECT_EQ(readFile(out + "/small.txt"), (Bytes{'s', 'm', 'l'}));
    EXPECT_EQ(readFile(out + "/x.txt"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_TRUE(partialsIn(out).empty());

    // With no reserve it restores in full.
    const Outcome all = restore(s / "bomb.kvt", out, 0);
    EXPECT_TRUE(all.result);
    EXPECT_EQ(readFile(out + "/x.txt").size(), zeros.size());

    // The default rule on a small disk: 64 MiB are kept free, so 48 MiB on 96 MiB do not fit.
    Tmpfs fs(s, "small", "96m");
    if (!fs.mounted)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here (run as root)";
    writeText(fs.dir + "/x.txt", "earlier");
    const Outcome d = restore(s / "bomb.kvt", fs.dir, TBackupFile::DefaultReserve);
    EXPECT_EQ(d.code, 1);
    EXPECT_EQ(d.message, "Não é possível gravar arquivo: " + fs.dir + "/x.txt (espaço reservado)");
    EXPECT_EQ(readFile(fs.dir + "/x.txt"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_TRUE(partialsIn(fs.dir).empty());
    // The unfinished file was removed, so the space it took is free again.
    EXPECT_GT(freeBytes(fs.dir), int64_t(64) << 20);
    // Without the reserve the disk itself is full: the same failure, with the system's reason.
    Tmpfs tiny(s, "tiny", "8m");
    // The first mount worked, so a refusal here is a failure and no reason to skip.
    ASSERT_TRUE(tiny.mounted);
    const Outcome full = restore(s / "bomb.kvt", tiny.dir, 0);
    EXPECT_EQ(full.code, 1);
    EXPECT_EQ(full.message, "Não é possível gravar arquivo: " + tiny.dir + "/x.txt (disco cheio)");
    EXPECT_TRUE(partialsIn(tiny.dir).empty());
    // There was no earlier x.txt on this disk, so the failed restore must not leave one.
    EXPECT_FALSE(exists(tiny.dir + "/x.txt"));
}

TEST(RestoreSafety, FileOverVolumesIsPutInPlaceAfterItsLastPart)
{
    for (int threads : {1, 2}) {
        Scratch s;
        const Bytes data = randomBytes(16384 * 5, 9);
        writeFile(s / "big.bin", data);
        TBackupFile c;
        // Adds up to 33072 bytes, room for two blocks of random data but not three. Five blocks
        // therefore spread over three volumes as two, two and one.
        c.MaxSize = 16484 + 16388 + 200;
        c.OnNeedDisk = [](TBackupFile *, uint16_t, bool &) {};
        ASSERT_TRUE(c.Backup({s / "big.bin"}, s / "v.kvt"));
        writeText(s / "out/big.bin", "earlier");
        TBackupFile r;
        r.Threads = threads;
        std::vector<std::string> seen;
        r.OnNeedDisk = [](TBackupFile *, uint16_t, bool &) {};
        r.OnFileRestored = [&](TBackupFile *, std::string &name, kalvo::TFileStream *&st) {
            EXPECT_EQ(name, s / "out/big.bin");
            // Each entry gives the size of the new version so far, the size of the file under the
            // final name, and the number of temporary files.
            seen.push_back(std::to_string(st->Size()) + " " + std::to_string(readFile(s / "out/big.bin").size()) + " " +
                           std::to_string(partialsIn(s / "out").size()));
        };
        ASSERT_TRUE(r.Restore(s / "v.kvt", s / "out"));
        // the earlier file is there until the last part is in
        EXPECT_EQ(seen, (std::vector<std::string>{"32768 7 1", "65536 7 1", "81920 7 1"}));
        EXPECT_EQ(readFile(s / "out/big.bin"), data);
        EXPECT_TRUE(partialsIn(s / "out").empty());
    }
}

// Told not to go on while the next volume is there: it is opened and its first block read.
TEST(RestoreSafety, DoNotContinueAtADiskRequestWhileTheVolumeExists)
{
    Scratch s;
    ArchiveBuilder v1, v2, bad;
    // The header promises three blocks and this volume holds one, so the first part ends at 33
    // percent.
    v1.header("", 16384 * 3, 1).entry("c:\\a", T2002).stored(randomBytes(16384, 1)).endBlocks().text("NEXT:DISK002");
    v2.marker().stored(randomBytes(16384, 2)).stored(randomBytes(16384, 3)).endBlocks().end();
    writeFile(s / "v.kvt", v1.bytes);
    writeFile(s / "v.002", v2.bytes);
    for (int threads : {1, 2}) {
        TBackupFile c;
        c.Threads = threads;
        HookCapture hook;
        std::vector<std::string> events;
        c.OnNeedDisk = [&](TBackupFile *, uint16_t id, bool &cont) {
            events.push_back("disk " + std::to_string(id));
            // Refuses to go on, although v.002 is there.
            cont = false;
        };
        c.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &) {
            events.push_back("progress " + std::string(f.empty() ? "" : "a ") + std::to_string(p));
        };
        c.OnFileRestored = [&](TBackupFile *, std::string &, kalvo::TFileStream *&st) {
            events.push_back("restored " + std::to_string(st->Size()));
        };
        EXPECT_FALSE(c.Restore(s / "v.kvt", s / "out"));
        // The first 33 follows the block and the second the end of the part. After the refusal one
        // more block is read, which gives 67 percent and 32768 bytes; the third is not taken. The
        // unnamed 100 closes the run though the file is incomplete.
        EXPECT_EQ(events, (std::vector<std::string>{"progress a 33", "progress a 33", "restored 16384", "disk 2",
                                                    "progress a 67", "restored 32768", "progress 100"}));
        EXPECT_EQ(c.LastError(), 0);
        EXPECT_TRUE(hook.messages.empty());
        EXPECT_FALSE(exists(s / "out/a")); // not all of it came
        EXPECT_TRUE(partialsIn(s / "out").empty());
    }
    // The volume is really read: a broken one says so.
    bad.raw(std::string("XXX\0", 4));
    writeFile(s / "v.002", bad.bytes);
    TBackupFile c;
    HookCapture hook;
    c.OnNeedDisk = [&](TBackupFile *, uint16_t, bool &cont) { cont = false; };
    EXPECT_FALSE(c.Restore(s / "v.kvt", s / "out"));
    EXPECT_EQ(c.LastError(), 1);
    EXPECT_EQ(hook.messages, std::vector<std::string>{"Não é possível ler arquivo: " + s / "v.002" + " (tipo de arquivo inválido)"});
    EXPECT_TRUE(partialsIn(s / "out").empty());
}

// Cleaning goes by the start of the name and stays in the given folder. A prefix further along the
// name does not count, subfolders are not entered, and folders that carry the prefix stay.
TEST(RestoreSafety, LeftoversOfAKilledRestoreAreRemoved)
{
    Scratch s;
    const std::string dir = s / "prog";
    writeText(dir + "/" + kPartialPrefix + "abc123", "half");
    writeText(dir + "/" + kPartialPrefix + "zzz", "");
    writeText(dir + "/kept.txt", "kept");
    writeText(dir + "/x" + kPartialPrefix + "not-ours", "kept");
    writeText(dir + "/sub/" + kPartialPrefix + "below", "kept");
    writeText(s / "outside.txt", "kept");
    mkdir((dir + "/" + kPartialPrefix + "folder").c_str(), 0755);
    // The link itself is removed and its target must stay untouched.
    ASSERT_EQ(symlink((s / "outside.txt").c_str(), (dir + "/" + kPartialPrefix + "link").c_str()), 0);
    // The three are the two files, one of them empty, and the link.
    EXPECT_EQ(RemovePartialRestores(dir), 3);
    EXPECT_EQ(partialsIn(dir), std::vector<std::string>{std::string(kPartialPrefix) + "folder"});
    EXPECT_TRUE(exists(dir + "/kept.txt"));
    EXPECT_TRUE(exists(dir + "/x" + kPartialPrefix + "not-ours"));
    EXPECT_TRUE(exists(dir + "/sub/" + kPartialPrefix + "below"));
    EXPECT_EQ(readFile(s / "outside.txt"), (Bytes{'k', 'e', 'p', 't'}));
    // A folder that does not exist is no error; nothing was removed.
    EXPECT_EQ(RemovePartialRestores(s / "missing"), 0);
}

// Names that look like the restore's own temporary files are never written: they would be taken
// for leftovers and removed.
TEST(RestoreSafety, NamesOfTheTemporaryFormAreRefused)
{
    Scratch s;
    const std::string p = kPartialPrefix;
    ArchiveBuilder b;
    // The prefix stands once in the file name and once in a folder name. Without full paths the
    // second would land as plain y.txt, yet it is refused there as well.
    b.header("", 3, 3).file("c:\\" + p + "x", T2002, {'a'}).file("c:\\" + p + "d\\y.txt", T2002, {'b'});
    b.file("c:\\ok.txt", T2002, {'c'}).end();
    writeFile(s / "a.kvt", b.bytes);
    for (bool fullPath : {false, true}) {
        TBackupFile c;
        c.RestoreFullPath = fullPath;
        std::vector<std::string> skipped, offered;
        c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &) { skipped.push_back(f); };
        c.OnRestoreFile = [&](TBackupFile *, std::string &f, int32_t, bool &) { offered.push_back(f); };
        const std::string out = s / (fullPath ? "full" : "flat");
        EXPECT_TRUE(c.Restore(s / "a.kvt", out));
        EXPECT_TRUE(c.Incomplete());
        // Skipped names are reported as stored in the archive, while OnRestoreFile gets the target
        // path on disk.
        EXPECT_EQ(skipped, (std::vector<std::string>{"c:\\" + p + "x", "c:\\" + p + "d\\y.txt"}));
        EXPECT_EQ(offered, std::vector<std::string>{out + "/ok.txt"});
        EXPECT_TRUE(partialsIn(out).empty());
        EXPECT_FALSE(exists(out + "/y.txt"));
        EXPECT_EQ(readFile(out + "/ok.txt"), (Bytes{'c'}));
    }
}
