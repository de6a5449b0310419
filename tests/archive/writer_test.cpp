// Backup: the work list, the ID list, events, cancel and error reports.
#include "TestUtil.h"

#include <set>

#include "FileSystem.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {
// Gives the names in stored order, so tests that compare with a list check the order as well as
// the selection. It parses one volume, so it suits archives that were not split.
std::vector<std::string> entryNames(const Bytes &archive)
{
    std::vector<std::string> names;
    for (const auto &e : Parser(archive).volume(true).entries)
        names.push_back(e.name);
    return names;
}

// Packs into memory and gives back whatever was written, also when the pack is expected to fail.
// The stream is new on each call, so one component can pack several times in a row. The check is
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
Bytes pack(TBackupFile &c, const std::vector<std::string> &files, bool expectOk = true)
{
    kalvo::TMemoryStream ms;
    c.BackupStream = &ms;
    EXPECT_EQ(c.Backup(files, ":STREAM"), expectOk);
    return ms.Bytes();
}

// While held, the process may open no further descriptor (those open stay usable): the one way
// to make an existing regular file fail to open when the tests run as root.
struct NoMoreDescriptors {
    // Holds the limit to go back to, and means something only while held is true.
    rlimit saved{};
    bool held = false;
    // Lowers the soft limit alone. The hard limit stays, so the process may raise the soft one
    // again without privileges. A new descriptor's number must be below the soft limit, so at 0
    // every open fails with EMFILE. It must not be called while already held, since it would then
    // save the 0 as the limit to restore.
    void hold()
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit none = saved;
        none.rlim_cur = 0;
        held = setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    // May be called any number of times: after the first it does nothing. The tests rely on this,
    // releasing inside a handler, after the pack and again at the end of the scope.
    void release()
    {
        if (held)
            setrlimit(RLIMIT_NOFILE, &saved);
        held = false;
    }
    // Restores the limit also when an ASSERT leaves the test early; without it the later tests in
    // the process could not open a file.
    ~NoMoreDescriptors() { release(); }
};

// The current folder belongs to the whole process, so it is changed for one scope and put back at
// its end.
struct Cwd {
    std::string saved;
    explicit Cwd(const std::string &to)
    {
        char b[4096];
        saved = getcwd(b, sizeof b);
        EXPECT_EQ(chdir(to.c_str()), 0);
    }
    ~Cwd() { (void)chdir(saved.c_str()); }
};
} // namespace

// The switch makes the pattern apply in every folder below. A folder's subfolders come before its
// own files, so a/deep/y.txt precedes a/x.txt and top.txt is last; top.dat does not match.
TEST(BackupWorkList, SubfoldersFirstDeepestFirstAndWildcards)
{
    Scratch s;
    for (const char *f : {"top.txt", "top.dat", "a/x.txt", "a/deep/y.txt", "b/z.txt", ".hid/h.txt", "a/.dot.txt"})
        writeText(s / f, f);
    TBackupFile c;
    const auto names = entryNames(pack(c, {s / "*.txt /s"}));
    // Dot-folders are the user's own convention: walked like any other.
    EXPECT_EQ(names, (std::vector<std::string>{s / ".hid/h.txt", s / "a/deep/y.txt", s / "a/.dot.txt", s / "a/x.txt", s / "b/z.txt",
                                               s / "top.txt"}));
}

// Folder src has no .txt of its own, so its one entry can come only from the subfolder and proves
// that the capital switch was understood.
TEST(BackupWorkList, SwitchOnlyAsTrailingWordAndPathsWithSlashS)
{
    Scratch s;
    writeText(s / "srv/a.txt", "a");
    writeText(s / "src/sub/b.txt", "b");
    TBackupFile c;
    // "/s" inside a path is part of the path; " /S" at the end asks for subfolders
    const auto names = entryNames(pack(c, {s / "srv/a.txt", s / "src/*.txt /S"}));
    EXPECT_EQ(names, (std::vector<std::string>{s / "srv/a.txt", s / "src/sub/b.txt"}));
}

TEST(BackupWorkList, CaseIsKeptDuplicatesDroppedArchiveLeftOut)
{
    Scratch s;
    writeText(s / "x.txt", "lower");
    writeText(s / "X.TXT", "upper");
    writeText(s / "Relatorio.DOC", "doc");
    TBackupFile c;
    // Six lines leave three files. The repeated x.txt and its ./ form are the same path and are
    // dropped, while X.TXT is a different file. The last line is trimmed to a pattern that matches
    // all three again, and the archive itself, which is left out.
    ASSERT_TRUE(c.Backup({s / "x.txt", s / "X.TXT", s / "x.txt", s / "./x.txt", s / "Relatorio.DOC", "  " + s / "*  "}, s / "Arq.kvt"));
    const auto names = entryNames(readFile(s / "Arq.kvt"));
    EXPECT_EQ(names, (std::vector<std::string>{s / "x.txt", s / "X.TXT", s / "Relatorio.DOC"}));
    EXPECT_EQ(c.FileCount(), 3);
}

TEST(BackupWorkList, RelativePatternsExpandAgainstCurrentFolder)
{
    Scratch s;
    writeText(s / "r/one.txt", "1");
    // Declared after the scratch folder and so destroyed before it: the process is out of the
    // folder by the time s goes.
    Cwd cwd(s.dir);
    TBackupFile c;
    // Both the pattern and the archive name are relative, yet the stored name is the full path. A
    // pattern that matches nothing adds no entry and does not fail the pack.
    ASSERT_TRUE(c.Backup({"r/one.txt", "r/nothing*.zzz"}, "out.kvt"));
    EXPECT_EQ(entryNames(readFile(s / "out.kvt")), (std::vector<std::string>{s / "r/one.txt"}));
}

TEST(BackupWorkList, IncrementalWithArchiveFlagStoresNothingOnSecondRun)
{
    Scratch s;
    writeText(s / "a.txt", "alpha");
    writeText(s / "b.txt", "beta");
    TBackupFile c;
    // Choosing the incremental mode also turns on SetArchiveFlag, which marks the files as stored.
    // Without the marks the second run would take both files again.
    c.SetBackupMode(bmIncremental);
    EXPECT_TRUE(c.SetArchiveFlag);
    EXPECT_EQ(entryNames(pack(c, {s / "*.txt"})).size(), 2u);
    EXPECT_TRUE(entryNames(pack(c, {s / "*.txt"})).empty());
    // Writing to the file makes it due again, so the third run stores b.txt alone.
    writeText(s / "b.txt", "beta changed");
    EXPECT_EQ(entryNames(pack(c, {s / "*.txt"})), (std::vector<std::string>{s / "b.txt"}));
    c.SetBackupMode(bmAll);
    EXPECT_TRUE(c.SetArchiveFlag); // going back leaves it
    // The full mode ignores the marks and takes both files, although neither has changed since it
    // was last stored.
    EXPECT_EQ(entryNames(pack(c, {s / "*.txt"})).size(), 2u);
}

TEST(BackupComponent, DefaultsAndVersion)
{
    TBackupFile c;
    EXPECT_EQ(c.Version(), "5.10");
    // The setter exists but changes nothing; the version read back stays the same.
    c.SetVersion("9.99");
    EXPECT_EQ(c.Version(), "5.10");
    EXPECT_EQ(c.BackupMode(), bmAll);
    EXPECT_EQ(c.CompressionLevel, clFastest);
    EXPECT_EQ(c.RestoreMode, rmAll);
    EXPECT_EQ(c.MaxSize, 0);
    EXPECT_FALSE(c.SetArchiveFlag);
    EXPECT_FALSE(c.RestoreFullPath);
    EXPECT_FALSE(c.SaveFileID);
    // The texts are written out in full because users see them. Codes 1 and 3 share one text, so a
    // code cannot be told from its text.
    EXPECT_EQ(TBackupFile::ErrorText(1), "Não é possível ler arquivo!");
    EXPECT_EQ(TBackupFile::ErrorText(2), "Não é possível sobrepor arquivo!");
    EXPECT_EQ(TBackupFile::ErrorText(3), "Não é possível ler arquivo!");
    EXPECT_EQ(TBackupFile::ErrorText(4), "Não é possível gravar arquivo!");
    EXPECT_EQ(TBackupFile::ErrorText(5), "Tipo de arquivo inválido!");
    EXPECT_EQ(TBackupFile::ErrorText(6), "Erro de compressão!");
    EXPECT_EQ(TBackupFile::ErrorText(7), "Não é possível criar e salvar arquivo IDs!");
}

// With SaveFileID the list is written to a temporary file and stored as the first entry, ahead of
// the files it describes. TMPDIR points to a folder made for this test, so a list file left behind
// would show there.
TEST(BackupComponent, IdListHeadsTheArchive)
{
    Scratch s;
    writeText(s / "a.txt", "12345");
    writeFile(s / "e.bin", {});
    setMtime(s / "a.txt", May14_2002_1030);
    TBackupFile c;
    c.SaveFileID = true;
    const char *old = std::getenv("TMPDIR");
    // Copied at once, since the pointer from getenv may stop being valid when setenv changes the
    // same variable.
    const std::string saved = old ? old : "";
    setenv("TMPDIR", (s / "tmp").c_str(), 1);
    mkdir((s / "tmp").c_str(), 0700);
    std::vector<std::string> progressNames;
    c.OnProgress = [&](TBackupFile *, const std::string &f, int, bool &) { progressNames.push_back(f); };
    const ParsedArchive a = Parser(pack(c, {s / "a.txt", s / "e.bin"})).volume(true);
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_TRUE(kalvo::listDirectory(s / "tmp").empty()); // the FID file is gone
    ASSERT_GE(progressNames.size(), 2u);
    // Index 0 is the opening event, which has an empty name; the first block of the list follows
    // it.
    EXPECT_EQ(progressNames[1].rfind(s / "tmp/FID", 0), 0u); // the list's blocks carry its file's name
    ASSERT_EQ(a.entries.size(), 3u);
    EXPECT_EQ(a.entries[0].name, "FILE:LIST");
    const Bytes list = joinBlocks(a.entries[0].blocks);
    // One line for each file: path, tab, modification time, an equals sign, the size, and CR LF.
    // The empty file is listed as well, with size 0.
    const std::string expected = s / "a.txt" + "\t" + std::to_string(May14_2002_1030) + "=5\r\n" + s / "e.bin" + "\t" +
                                 std::to_string(mtimeOf(s / "e.bin")) + "=0\r\n";
    EXPECT_EQ(std::string(list.begin(), list.end()), expected);
    // The header counts the two files without the list, while its byte total does include the
    // list: 5 + 0 + the length of the list.
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.total, 5 + int32_t(expected.size()));
}

TEST(BackupComponent, IdListFailureIsCodeSevenAndHeaderOnly)
{
    Scratch s;
    writeText(s / "a.txt", "x");
    const char *old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    // A temporary folder that does not exist makes the creation of the list fail, while the file
    // to be packed is perfectly readable.
    setenv("TMPDIR", (s / "missing").c_str(), 1);
    TBackupFile c;
    c.SaveFileID = true;
    std::vector<int32_t> codes;
    c.OnError = [&](TBackupFile *, int32_t code, const std::string &text) {
        codes.push_back(code);
        EXPECT_EQ(text, "Não é possível criar e salvar arquivo IDs!");
    };
    const Bytes got = pack(c, {s / "a.txt"}, false);
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(codes, (std::vector<int32_t>{7}));
    EXPECT_EQ(c.FileCount(), 0); // nothing was stored
    // What reached the stream is the header as planned, one file of one byte, with no entry after
    // it. A stream therefore keeps the start of a failed pack, unlike an archive file, which is
    // not left behind.
    ArchiveBuilder header;
    header.header("", 1, 1);
    EXPECT_EQ(got, header.bytes);
}

TEST(BackupComponent, EventsInOrderAndPercentages)
{
    Scratch s;
    writeFile(s / "a", textBytes(40000, 1));
    writeFile(s / "b", textBytes(100, 2));
    TBackupFile c;
    std::vector<std::pair<std::string, int>> seen;
    c.OnProgress = [&](TBackupFile *sender, const std::string &f, int p, bool &cont) {
        EXPECT_EQ(sender, &c);
        EXPECT_TRUE(cont);
        seen.emplace_back(f, p);
    };
    pack(c, {s / "a", s / "b"});
    // Percentages refer to the whole pack, not to the current file. File a is three blocks: 16384
    // / 40100 gives 41, 32768 gives 82, and 40000 gives 99.75, rounded to 100. So 100 is seen
    // before b is stored, and only the event with an empty name marks the end.
    const double total = 40100;
    const std::vector<std::pair<std::string, int>> expected = {
        {"", 0},
        {s / "a", int(std::nearbyint(16384 / total * 100))},
        {s / "a", int(std::nearbyint(32768 / total * 100))},
        {s / "a", int(std::nearbyint(40000 / total * 100))},
        {s / "b", 100},
        {"", 100}};
    EXPECT_EQ(seen, expected);
}

TEST(BackupComponent, CancelFromProgressStopsAfterTheBlock)
{
    for (int threads : {1, 2}) {
        Scratch s;
        writeFile(s / "a", textBytes(16384 * 6, 1));
        writeFile(s / "b", textBytes(10, 2));
        TBackupFile c;
        c.Threads = threads;
        int calls = 0;
        std::vector<int> errors;
        c.OnError = [&](TBackupFile *, int32_t e, const std::string &) { errors.push_back(e); };
        // The opening event has no file name and is not counted, so the stop comes at the second
        // of six blocks. With two threads no further block may be reported, even if one was
        // already prepared.
        c.OnProgress = [&](TBackupFile *, const std::string &f, int, bool &cont) {
            if (!f.empty() && ++calls == 2)
                cont = false;
        };
        writeText(s / "x.kvt", "earlier");
        ASSERT_FALSE(c.Backup({s / "a", s / "b"}, s / "x.kvt"));
        EXPECT_EQ(calls, 2) << threads;
        EXPECT_TRUE(errors.empty());
        // A cancel is not an error: Backup returns false, but no code is set and OnError stays
        // silent.
        EXPECT_EQ(c.LastError(), 0);
        // A stopped pack leaves no half archive: the earlier one is as it was, nothing else is there.
        EXPECT_EQ(readFile(s / "x.kvt"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'})) << threads;
        // The three names are a, b and the earlier x.kvt.
        EXPECT_EQ(kalvo::listDirectory(s.dir).size(), 3u) << threads;
    }
}

TEST(BackupComponent, ArchiveThatCannotBeCreatedIsCodeFourReportedOnce)
{
    Scratch s;
    writeText(s / "a", "a");
    // Without an OnError handler the report goes out as a message, so the hook can show that it is
    // said exactly once.
    HookCapture hook;
    TBackupFile c;
    EXPECT_FALSE(c.Backup({s / "a"}, s / "no/such/folder/x.kvt"));
    EXPECT_EQ(c.LastError(), 4);
    // The report names the archive and the system's reason.
    EXPECT_EQ(hook.messages, (std::vector<std::string>{kalvo::cannotCreateFileText(s / "no/such/folder/x.kvt", ENOENT)}));
}

// A file that cannot be opened when its turn comes is named with the reason and left out; the
// pack goes on with the rest and the archive holds what was stored, its header included.
TEST(BackupComponent, FileThatCannotBeOpenedForStoringIsSaidAndTheRestPacked)
{
    Scratch s;
    writeFile(s / "a", textBytes(20000, 1));
    writeText(s / "b", "b");
    writeText(s / "c", "c");
    TBackupFile c;
    // With one thread the files are opened in turn, so b is not yet open when the first block of a
    // is reported and the limit is set.
    c.Threads = 1;
    std::vector<int32_t> codes;
    c.OnError = [&](TBackupFile *, int32_t e, const std::string &) { codes.push_back(e); };
    NoMoreDescriptors limit;
    c.OnProgress = [&](TBackupFile *, const std::string &f, int, bool &) {
        if (f == s / "a" && !limit.held)
            limit.hold(); // b exists, but cannot be opened when its turn comes
    };
    std::vector<std::string> skipped;
    // Lifting the limit here lets c be opened when its turn comes, so b is the one file that
    // fails.
    c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) {
        limit.release();
        skipped.push_back(f + " (" + why + ")");
    };
    const bool ok = c.Backup({s / "a", s / "b", s / "c"}, s / "x.kvt");
    limit.release();
    // Backup returns true although a file is missing. A caller that needs everything stored must
    // also look at Incomplete.
    EXPECT_TRUE(ok);
    EXPECT_TRUE(codes.empty());
    EXPECT_TRUE(c.Incomplete());
    EXPECT_EQ(skipped, std::vector<std::string>{s / "b (" + kalvo::errnoReason(EMFILE) + ")"});
    const ParsedArchive got = Parser(readFile(s / "x.kvt")).volume(true);
    ASSERT_EQ(got.entries.size(), 2u);
    EXPECT_EQ(got.entries[0].name, s / "a");
    EXPECT_EQ(got.entries[1].name, s / "c");
    // The header says what was stored, 20000 + 1 bytes in two files, and not the 20002 bytes in
    // three files that were planned.
    EXPECT_EQ(got.total, 20001);
    EXPECT_EQ(got.count, 2);
    EXPECT_EQ(c.StoredFiles(), 2);
    EXPECT_EQ(c.StoredBytes(), 20001);
}

// With no descriptor left nothing can be opened, the archive included: code 4, and nothing of
// the run is left behind.
TEST(BackupComponent, NoDescriptorsLeftIsCodeFourAndLeavesNothing)
{
    Scratch s;
    writeText(s / "a", "a");
    TBackupFile c;
    NoMoreDescriptors limit;
    c.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &) {
        if (f.empty() && p == 0)
            limit.hold(); // the work list is made; the sizes are measured next
    };
    std::vector<int32_t> codes;
    c.OnError = [&](TBackupFile *, int32_t e, const std::string &) { codes.push_back(e); };
    EXPECT_FALSE(c.Backup({s / "a"}, s / "x.kvt"));
    // Must come before the checks, because listing the folder needs a descriptor too.
    limit.release();
    EXPECT_EQ(codes, std::vector<int32_t>{4});
    EXPECT_EQ(kalvo::listDirectory(s.dir).size(), 1u);
}

TEST(BackupComponent, FileThatShrinksWhileStoredEndsItsBlocks)
{
    Scratch s;
    writeFile(s / "a", textBytes(16384 * 5, 1));
    TBackupFile c;
    // One thread keeps later blocks from being read before the first one is reported. At that
    // point 16384 bytes are stored and the file is cut to 20000, so one block of 3616 bytes is
    // left. The later calls cut it to the size it already has.
    c.Threads = 1;
    c.OnProgress = [&](TBackupFile *, const std::string &f, int, bool &) {
        if (f == s / "a")
            (void)truncate((s / "a").c_str(), 20000);
    };
    ASSERT_TRUE(c.Backup({s / "a"}, s / "x.kvt"));
    const ParsedArchive a = Parser(readFile(s / "x.kvt")).volume(true);
    // The comparison works because textBytes gives, for one seed, the same beginning whatever the
    // length. The pack succeeds with fewer bytes than it measured at the start.
    EXPECT_EQ(joinBlocks(a.entries[0].blocks), textBytes(20000, 1));
}

TEST(BackupComponent, StreamModeLeavesTheStreamOpenAtItsPosition)
{
    Scratch s;
    writeText(s / "a", "hello");
    kalvo::TMemoryStream ms;
    // The caller's own bytes come first, to show that the pack begins at the stream's position and
    // does not rewind or overwrite.
    ms.Write("PRE", 3);
    TBackupFile c;
    c.BackupStream = &ms;
    c.MaxSize = 100; // no volumes in a stream
    ASSERT_TRUE(c.Backup({s / "a"}, ":STREAM"));
    EXPECT_EQ(std::string(ms.Bytes().begin(), ms.Bytes().begin() + 3), "PRE");
    EXPECT_EQ(ms.Position(), int64_t(ms.Bytes().size()));
    // The parser expects an archive header at the very start, so the three bytes in front are cut
    // off.
    const Bytes body(ms.Bytes().begin() + 3, ms.Bytes().end());
    EXPECT_TRUE(Parser(body).volume(true).endMarker);
    // The name is a mark for stream mode; no file called that may appear in the current folder.
    EXPECT_FALSE(exists(":STREAM"));
}

TEST(BackupComponent, FilesOfTwoGigabytesOrMoreAreRefusedBeforeWriting)
{
    Scratch s;
    // The limit is on the sum, which must fit in an int32_t: INT32_MAX passes, one byte more does
    // not, and two files of 2^30 bytes reach 2^31 together although either would fit alone.
    const std::vector<std::pair<std::vector<off_t>, bool>> cases = {
        {{off_t(INT32_MAX)}, true},
        {{off_t(INT32_MAX) + 1}, false},
        {{off_t(1) << 30, off_t(1) << 30}, false}, // together 2 GiB
    };
    for (const auto &[sizes, accepted] : cases) {
        std::vector<std::string> files;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string f = s / ("sparse" + std::to_string(i));
            writeFile(f, {});
            // Extending an empty file gives it the size without writing data, so no gigabytes are
            // needed on the disk.
            ASSERT_EQ(truncate(f.c_str(), sizes[i]), 0);
            files.push_back(f);
        }
        TBackupFile c;
        c.OnProgress = [](TBackupFile *, const std::string &f, int, bool &cont) {
            if (!f.empty())
                cont = false; // an accepted one is not worth storing here
        };
        if (accepted) {
            // False here comes from the cancel in the handler, not from a refusal. TotalSize shows
            // that the size was measured and accepted, whereas a refusal throws.
            EXPECT_FALSE(c.Backup(files, s / "big.kvt"));
            EXPECT_EQ(c.TotalSize(), INT32_MAX);
        } else {
            EXPECT_THROW(c.Backup(files, s / "big.kvt"), KalvoError);
            EXPECT_FALSE(exists(s / "big.kvt"));
        }
        // The cases share one folder and reuse the names from sparse0 on, so each has to clear up
        // after itself.
        std::remove((s / "big.kvt").c_str());
        for (const auto &f : files)
            std::remove(f.c_str());
    }
}

TEST(BackupWorkList, BlanksAtTheEndOfAFileNameAreKept)
{
    Scratch s;
    writeText(s / "trail ", "blank at the end");
    writeText(s / "trail", "no blank");
    TBackupFile c;
    // The file is reached by a wildcard because blanks around a line are trimmed, so a line could
    // not name it with its final blank. Names that come from the folder listing are kept as they
    // are.
    ASSERT_TRUE(c.Backup({s / "tra*"}, s / "a.kvt"));
    EXPECT_EQ(entryNames(readFile(s / "a.kvt")), (std::vector<std::string>{s / "trail", s / "trail "}));
    ASSERT_TRUE(c.Restore(s / "a.kvt", s / "out"));
    const Bytes got = readFile(s / "out/trail ");
    EXPECT_EQ(std::string(got.begin(), got.end()), "blank at the end");
}

// Only regular files hold data that can be read to its end: other kinds are left out and said
// so, and never stop the pack (a FIFO would wait for a writer for ever).
TEST(BackupWorkList, FileKindsTable)
{
    Scratch s;
    writeText(s / "src/plain.txt", "plain");
    writeText(s / "elsewhere/target.txt", "target");
    writeText(s / "elsewhere/dir/inner.txt", "inner");
    ASSERT_EQ(mkfifo((s / "src/fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (s / "src/sock").c_str());
    // Binding is what creates the socket's name in the folder.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A link to a device serves as the device case, since making a device node needs privileges.
    // Links are judged by what they point to, which is also why link-to-file is stored under its
    // own name.
    ASSERT_EQ(symlink("/dev/null", (s / "src/device").c_str()), 0);
    ASSERT_EQ(symlink((s / "elsewhere/target.txt").c_str(), (s / "src/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink((s / "elsewhere/dir").c_str(), (s / "src/link-to-folder").c_str()), 0);

    struct Case {
        std::string line;
        std::vector<std::string> stored;
        std::vector<std::string> skipped;
    };
    // In the first row the linked folder is said before the others because it is met while
    // walking, and the rest follow in name order. In the last row the linked folder is named
    // directly without the switch: nothing is stored and nothing is said.
    const std::vector<Case> cases = {
        {s / "src/* /s", {s / "src/link-to-file", s / "src/plain.txt"},
         {s / "src/link-to-folder", s / "src/device", s / "src/fifo", s / "src/sock"}},
        {s / "src/fifo", {}, {s / "src/fifo"}},
        {s / "src/sock", {}, {s / "src/sock"}},
        {s / "src/device", {}, {s / "src/device"}},
        {s / "src/link-to-file", {s / "src/link-to-file"}, {}},
        {s / "src/link-to-folder", {}, {}},
    };
    for (const auto &k : cases) {
        TBackupFile c;
        std::vector<std::string> skipped;
        c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) {
            skipped.push_back(f);
            // A linked folder is not entered (a link back up would never end), and said.
            const bool folderLink = f == s / "src/link-to-folder";
            EXPECT_NE(why.find(folderLink ? "link para uma pasta, não seguido" : "não é um arquivo comum"), std::string::npos) << why;
        };
        HookCapture hook;
        const Bytes got = pack(c, {k.line});
        EXPECT_EQ(entryNames(got), k.stored) << k.line;
        EXPECT_EQ(skipped, k.skipped) << k.line;
        // A skip is not an error: no code is set and no message goes out, and the pack returns
        // true even when it stored nothing.
        EXPECT_EQ(c.LastError(), 0) << k.line;
        EXPECT_TRUE(hook.messages.empty()) << k.line;
    }
    close(sock);
}

TEST(BackupComponent, TitleLongerThanTheReaderTakesIsRefusedBeforeWriting)
{
    Scratch s;
    writeText(s / "a.txt", "a");
    // The two lengths stand on either side of MaxTextLength. A longer title would make an archive
    // that Restore could not read back, so the refusal has to come when packing, and the accepted
    // length is restored to prove that it works.
    for (size_t length : {size_t(4096), size_t(4097)}) {
        TBackupFile c;
        c.BackupTitle = std::string(length, 't');
        const std::string archive = s / ("t" + std::to_string(length) + ".kvt");
        if (length <= size_t(kalvo::archive::MaxTextLength)) {
            EXPECT_TRUE(c.Backup({s / "a.txt"}, archive));
            TBackupFile r;
            EXPECT_TRUE(r.Restore(archive, s / "out"));
            EXPECT_EQ(readFile(s / "out/a.txt"), (Bytes{'a'}));
        } else {
            try {
                c.Backup({s / "a.txt"}, archive);
                ADD_FAILURE() << "no exception";
            } catch (const KalvoError &e) {
                EXPECT_EQ(std::string(e.what()), "Título longo demais: 4097 bytes (no máximo 4096)");
                EXPECT_EQ(c.LastErrorMessage(), e.what());
            }
            EXPECT_FALSE(exists(archive));
        }
    }
}

// A full disk surfaces wherever the buffer happens to be flushed, in a name, a date-time or a
// block: always code 4 with its report and the final progress.
TEST(BackupComponent, FullDiskWhileWritingNamesIsCodeFour)
{
    // Every write to this device fails with ENOSPC, which gives a full disk without filling one.
    ASSERT_TRUE(exists("/dev/full"));
    Scratch s;
    std::vector<std::string> files;
    mkdir((s / "d").c_str(), 0755);
    // The files are empty, so the archive is almost all names. With 180 to 239 letters and a
    // number each, 7000 of them come to well over a megabyte.
    for (int i = 0; i < 7000; ++i) {
        const std::string name = s / ("d/" + std::string(180 + i % 60, char('a' + i % 26)) + std::to_string(i));
        close(open(name.c_str(), O_WRONLY | O_CREAT, 0644));
        files.push_back(name);
    }
    // More than the writer buffers, with a title of each length shifting where the flush falls.
    for (size_t title = 0; title < 24; title += 3) {
        for (int threads : {1, 2}) {
            TBackupFile c;
            c.Threads = threads;
            c.BackupTitle = std::string(title, 'T');
            std::vector<int32_t> codes;
            std::vector<int> finals;
            c.OnError = [&](TBackupFile *, int32_t e, const std::string &text) {
                codes.push_back(e);
                EXPECT_EQ(text, "Não é possível gravar arquivo: /dev/full (" + kalvo::errnoReason(ENOSPC) + ")");
            };
            c.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &) {
                if (f.empty())
                    finals.push_back(p);
            };
            bool ok = true;
            EXPECT_NO_THROW(ok = c.Backup(files, "/dev/full")) << title;
            EXPECT_FALSE(ok) << title;
            EXPECT_EQ(codes, std::vector<int32_t>{4}) << title;
            EXPECT_EQ(finals, (std::vector<int>{0, 100})) << title;
            EXPECT_EQ(c.LastErrorMessage(), "Não é possível gravar arquivo: /dev/full (" + kalvo::errnoReason(ENOSPC) + ")");
            // Written in place: a device is never renamed over.
            struct stat st {};
            ASSERT_EQ(stat("/dev/full", &st), 0);
            ASSERT_TRUE(S_ISCHR(st.st_mode));
        }
    }
}

// Lines that overlap: every file is stored once, in the order it was first listed, and a file
// left out is said once, however many lines name it. One line lists each path once by itself.
TEST(BackupWorkList, OverlappingLinesStoreEachFileOnceAndSayEachSkipOnce)
{
    Scratch s;
    std::vector<std::string> expected;
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 40; ++f)
            writeText(s / ("tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"), std::to_string(d * 100 + f));
    ASSERT_EQ(mkfifo((s / "tree/d1/fifo").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> lines;
        size_t stored;
        int fifoSaid;
    };
    // The tree has 3 * 40 = 120 files and one FIFO. In the third row the FIFO is reached by three
    // of the four lines and still said once. In the last row the repeated f7.txt counts once
    // beside the 40 files of d0, which makes 41, and no line reaches the FIFO.
    const std::vector<Case> cases = {
        {{s / "tree/* /s"}, 120, 1},
        {{s / "tree/* /s", s / "tree/* /s"}, 120, 1},
        {{s / "tree/d1/*", s / "tree/* /s", s / "tree/d1/f3.txt", s / "tree/d1/fifo"}, 120, 1},
        {{s / "tree/d2/f7.txt", s / "tree/d0/*.txt", s / "tree/d2/f7.txt"}, 41, 0},
    };
    for (const auto &k : cases) {
        TBackupFile c;
        int fifoSaid = 0;
        c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &) { fifoSaid += f == s / "tree/d1/fifo"; };
        const auto names = entryNames(pack(c, k.lines));
        EXPECT_EQ(names.size(), k.stored) << k.lines.size() << " lines";
        // A set drops repeats, so equal sizes mean that no name occurs twice.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a file stored twice";
        EXPECT_EQ(fifoSaid, k.fifoSaid) << k.lines.size() << " lines";
        // The first line decides the order of what it lists.
        if (k.lines.size() > 1 && k.lines[0] == s / "tree/d1/*") {
            ASSERT_FALSE(names.empty());
            // Without the line for d1 the walk would begin with d0, so a first name from d1 shows
            // that the order follows the lines.
            EXPECT_EQ(names.front().rfind(s / "tree/d1/", 0), 0u) << names.front();
        }
        if (k.lines[0] == s / "tree/d2/f7.txt") {
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(names.front(), s / "tree/d2/f7.txt");
        }
    }
}

// The listing's size of a file of 2 GiB or more (a sparse one here) refuses the pack before
// anything is written, whether the file is named or found in a folder.
TEST(BackupWorkList, FileOfTwoGiBIsRefusedBeforeWriting)
{
    Scratch s;
    // Has to come first: it creates the folder, which the plain open below would not do.
    writeText(s / "tree/small.txt", "small");
    {
        const int fd = ::open((s / "tree/huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The size is 2^31, one more than INT32_MAX, and takes no room on the disk because nothing
        // is written.
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 31), 0);
        ::close(fd);
    }
    // The first line finds the big file beside a small one, the second names it. Either way the
    // whole pack is refused, and the message names the big file and not the line.
    for (const std::string &line : {s / "tree/* /s", s / "tree/huge.bin"}) {
        TBackupFile c;
        try {
            c.Backup({line}, s / "out.kvt");
            ADD_FAILURE() << line << ": packed";
        } catch (const std::exception &e) {
            EXPECT_EQ(std::string(e.what()), "Arquivo grande demais (2 GiB ou mais): " + s / "tree/huge.bin") << line;
        }
        EXPECT_FALSE(exists(s / "out.kvt")) << line;
    }
}
