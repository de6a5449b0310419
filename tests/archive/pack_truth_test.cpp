// A pack says what it left out and what changed under it, keeps the archive sound, and a run that
// is interrupted leaves nothing of its own behind.
#include "TestUtil.h"

#include "AsUser.h"
#include "Errors.h"
#include "FileSystem.h"
#include "Listing.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>

namespace {
// Folders made one below the other through descriptors, so that paths longer than the system
// takes in one call can be made; the file at the bottom holds `content`.
void makeChain(const std::string &base, const std::vector<std::string> &folders, const std::string &file, const std::string &content)
{
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (const auto &name : folders) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << name;
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    const int f = openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, content.data(), content.size()), ssize_t(content.size()));
    close(f);
    close(fd);
}

struct PackRun {
    bool result = false;
    std::vector<std::string> lines; // skips and warnings, one per line, in order
};

PackRun pack(TBackupFile &c, const std::vector<std::string> &files, const std::string &archive)
{
    PackRun r;
    c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) { r.lines.push_back(f + " (" + why + ")"); };
    c.OnWarning = [&](TBackupFile *, const std::string &, const std::string &text) { r.lines.push_back(text); };
    r.result = c.Backup(files, archive);
    return r;
}

// The header's totals are what the entries hold, as an independent reader checks them.
void expectHeaderMatches(const std::string &archive, const TBackupFile &c, const std::string &what)
{
    const TArchiveInfo info = ReadArchiveInfo(archive);
    int64_t bytes = 0;
    for (const auto &e : info.Entries)
        bytes += e.Size;
    EXPECT_EQ(info.TotalSize, bytes) << what;
    EXPECT_EQ(info.FileCount, int32_t(info.Entries.size())) << what;
    EXPECT_EQ(c.StoredBytes(), bytes) << what;
    EXPECT_EQ(c.StoredFiles(), int32_t(info.Entries.size())) << what;
}

std::vector<std::string> entryNames(const std::string &archive)
{
    std::vector<std::string> names;
    for (const auto &e : ReadArchiveInfo(archive).Entries)
        names.push_back(e.Name);
    return names;
}
} // namespace

// Each file that cannot be taken is named with its reason on a line of its own; the pack goes on
// with the rest, the archive is sound, and the run says it is incomplete.
TEST(PackTruth, FilesThatCannotBeTakenTable)
{
    Scratch s;
    const std::string src = s / "src";
    writeText(src + "/good.txt", "good");
    writeText(src + "/.git/HEAD", "ref");
    ASSERT_EQ(symlink((s / "nowhere").c_str(), (src + "/dangling").c_str()), 0);
    writeText(src + "/" + kPartialPrefix + "old", "a killed run's leftover");
    // 257 folders below src: the deepest is one too many.
    makeChain(src, std::vector<std::string>(257, "d"), "bottom.txt", "deep");
    std::string tooDeep = src;
    for (int i = 0; i < 257; ++i)
        tooDeep += "/d";
    // A name longer than an archive takes, in a folder that can still be listed.
    const std::vector<std::string> longFolders(16, std::string(250, 'L'));
    const std::string longFile(100, 'f');
    makeChain(src, longFolders, longFile, "long");
    std::string longPath = src;
    for (const auto &f : longFolders)
        longPath += "/" + f;
    longPath += "/" + longFile;
    ASSERT_GT(longPath.size(), 4096u);

    TBackupFile c;
    const PackRun r = pack(c, {src + "/* /s"}, s / "a.kvt");
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(c.Incomplete());
    EXPECT_EQ(c.LastError(), 0);
    const std::vector<std::string> expected = {
        src + "/" + kPartialPrefix + "old (nome reservado aos arquivos temporários do programa)",
        longPath + " (nome longo demais (mais de 4096 bytes))",
        tooDeep + " (pasta funda demais (mais de 256 níveis))",
        src + "/dangling (link quebrado (aponta para nada))",
    };
    std::vector<std::string> got = r.lines, want = expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // The dot-folder is walked; the file below the 257th folder is not taken.
    EXPECT_EQ(entryNames(s / "a.kvt"), (std::vector<std::string>{src + "/.git/HEAD", src + "/good.txt"}));
    expectHeaderMatches(s / "a.kvt", c, "kinds");

    // A file and a folder the user may not read, packed by that user.
    writeText(s / "mine/ok.txt", "ok");
    writeText(s / "mine/secret.txt", "secret");
    writeText(s / "mine/closed/inner.txt", "inner");
    chmod(s.dir.c_str(), 0755);
    chmod((s / "mine").c_str(), 0755);
    chmod((s / "mine/secret.txt").c_str(), 0600);
    chmod((s / "mine/closed").c_str(), 0700);
    mkdir((s / "out").c_str(), 0777);
    chmod((s / "out").c_str(), 0777);
    const AsNobody run = asNobody([&] {
        TBackupFile n;
        const PackRun p = pack(n, {s / "mine/* /s"}, s / "out/n.kvt");
        std::string answer = std::string(p.result ? "true" : "false") + (n.Incomplete() ? " incomplete" : "") + "\n";
        for (const auto &line : p.lines)
            answer += line + "\n";
        for (const auto &name : entryNames(s / "out/n.kvt"))
            answer += "stored " + name + "\n";
        return answer;
    });
    if (!run.ran)
        GTEST_SKIP() << "unreadable files need root to become another user";
    const std::string denied = kalvo::errnoReason(EACCES);
    EXPECT_EQ(run.answer, "true incomplete\n" + s / "mine/closed (pasta ilegível: " + denied + ")\n" + s / "mine/secret.txt (" +
                              denied + ")\nstored " + s / "mine/ok.txt\n");
}

// A file that changes while it is packed is named with a warning; the archive holds what was
// stored and says so in its header; the run is incomplete.
TEST(PackTruth, FilesThatChangeWhilePackedTable)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &)> change; // on the first block of the file
        std::string line;                                // what is said, after the path
        int64_t stored;
    };
    const int64_t size = 16384 * 5;
    const std::vector<Case> cases = {
        {"cut short", [](const std::string &p) { (void)truncate(p.c_str(), 20000); }, ": ficou menor durante a compactação; guardados 20000 de 81920 bytes", 20000},
        {"grows",
         [](const std::string &p) {
             const int fd = open(p.c_str(), O_WRONLY | O_APPEND);
             (void)write(fd, "more", 4);
             close(fd);
         },
         ": cresceu durante a compactação; guardados 81920 de 81920 bytes", size},
        {"rewritten in place",
         [](const std::string &p) {
             const int fd = open(p.c_str(), O_WRONLY);
             (void)pwrite(fd, "XXXX", 4, 70000);
             struct timespec t[2] = {{1000000000, 0}, {1000000000, 0}};
             futimens(fd, t);
             close(fd);
         },
         ": mudou durante a compactação; guardados 81920 de 81920 bytes", size},
    };
    for (const auto &k : cases) {
        Scratch s;
        writeFile(s / "a", textBytes(size_t(size), 1));
        writeText(s / "b", "b");
        TBackupFile c;
        c.Threads = 1;
        bool changed = false;
        c.OnProgress = [&](TBackupFile *, const std::string &f, int, bool &) {
            if (f == s / "a" && !changed) {
                changed = true;
                k.change(s / "a");
            }
        };
        const PackRun r = pack(c, {s / "a", s / "b"}, s / "x.kvt");
        EXPECT_TRUE(r.result) << k.what;
        EXPECT_TRUE(c.Incomplete()) << k.what;
        EXPECT_EQ(r.lines, std::vector<std::string>{"Aviso: " + s / "a" + k.line}) << k.what;
        const TArchiveInfo info = ReadArchiveInfo(s / "x.kvt");
        ASSERT_EQ(info.Entries.size(), 2u) << k.what;
        EXPECT_EQ(info.Entries[0].Size, k.stored) << k.what;
        expectHeaderMatches(s / "x.kvt", c, k.what);
    }

    // A file deleted after the listing: said, not stored, not counted.
    Scratch s;
    writeText(s / "a", "a");
    writeText(s / "b", "b");
    TBackupFile c;
    c.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &) {
        if (f.empty() && p == 0)
            unlink((s / "a").c_str());
    };
    const PackRun r = pack(c, {s / "a", s / "b"}, s / "x.kvt");
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(c.Incomplete());
    EXPECT_EQ(r.lines, std::vector<std::string>{s / "a (sumiu antes de ser lido)"});
    EXPECT_EQ(entryNames(s / "x.kvt"), std::vector<std::string>{s / "b"});
    expectHeaderMatches(s / "x.kvt", c, "deleted");
}

// The caller learns before anything is written which of its lines name nothing.
TEST(PackTruth, SourcesThatNameNothingTable)
{
    Scratch s;
    writeText(s / "a.txt", "a");
    writeText(s / "tree/sub/x.c", "x");
    mkdir((s / "empty").c_str(), 0755);
    ASSERT_EQ(symlink((s / "nowhere").c_str(), (s / "dangling").c_str()), 0);
    struct Case {
        std::string line;
        std::string reason; // empty: it names something
    };
    const std::vector<Case> cases = {
        {s / "a.txt", ""},
        {s / "missing.txt", kalvo::errnoReason(ENOENT)},
        {s / "*.txt", ""},
        {s / "*.doc", "nenhum arquivo corresponde ao padrão"},
        {s / "nofolder/*.txt", kalvo::errnoReason(ENOENT)},
        {s / "a.txt/*.txt", kalvo::errnoReason(ENOTDIR)},
        {s / "tree/*.c /s", ""},
        {s / "tree/*.h /s", "nenhum arquivo corresponde ao padrão"},
        {s / "tree/*.c", "nenhum arquivo corresponde ao padrão"},
        {s / "empty/* /s", ""},
        {s / "dangling", ""},
        {"   ", ""},
    };
    for (const auto &k : cases) {
        const std::vector<TSourceProblem> problems = TBackupFile().CheckSources({k.line});
        if (k.reason.empty()) {
            EXPECT_TRUE(problems.empty()) << k.line << ": " << (problems.empty() ? "" : problems[0].Reason);
        } else {
            ASSERT_EQ(problems.size(), 1u) << k.line;
            EXPECT_EQ(problems[0].Line, k.line);
            EXPECT_EQ(problems[0].Reason, k.reason) << k.line;
        }
    }
    // All at once: the problems in the order of the lines.
    const auto all = TBackupFile().CheckSources({s / "missing.txt", s / "a.txt", s / "*.doc"});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Line, s / "missing.txt");
    EXPECT_EQ(all[1].Line, s / "*.doc");
}

// A current folder deeper than the system's path limit: a relative name is never taken for an
// absolute one (the root's file of that name is never packed).
TEST(PackTruth, DeepCurrentFolderIsNeverTheRoot)
{
    Scratch s;
    const std::vector<std::string> folders(20, std::string(250, 'c'));
    makeChain(s.dir, folders, "probe-kvt-cwd.txt", "deep");
    const std::string rootTwin = "/probe-kvt-cwd.txt";
    const bool madeTwin = !exists(rootTwin);
    if (madeTwin)
        writeText(rootTwin, "the root's");
    const int saved = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(s.dir.c_str()), 0);
    for (const auto &f : folders)
        ASSERT_EQ(chdir(f.c_str()), 0);
    TBackupFile c;
    bool threw = false;
    PackRun r;
    try {
        r = pack(c, {"probe-kvt-cwd.txt"}, s / "a.kvt");
    } catch (const KalvoError &e) {
        threw = true;
        EXPECT_NE(std::string(e.what()).find("pasta atual"), std::string::npos) << e.what();
    }
    ASSERT_EQ(fchdir(saved), 0);
    close(saved);
    if (madeTwin)
        unlink(rootTwin.c_str());
    if (!threw) {
        // Taken with its real, over-long name: said, never packed as the root's file.
        EXPECT_TRUE(c.Incomplete());
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_NE(r.lines[0].find("nome longo demais"), std::string::npos) << r.lines[0];
        EXPECT_TRUE(entryNames(s / "a.kvt").empty());
    }
}

namespace {
void removeAndLeave(int) { RemoveRunPartials(); _exit(3); }

// Runs `work` in a child that ends on SIGTERM as kvt does, raising it from the `at`th progress
// event; answers the child's exit status.
int interrupted(const std::function<void(TBackupFile &)> &work, int at)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGTERM, removeAndLeave);
        TBackupFile c;
        c.Threads = 2;
        int calls = 0;
        c.OnProgress = [&](TBackupFile *, const std::string &f, int, bool &) {
            if (!f.empty() && ++calls == at)
                raise(SIGTERM);
        };
        work(c);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

// SIGTERM in the middle of a pack or a restore: the handler removes the run's temporary files;
// the earlier archive and the earlier file are as they were.
TEST(Interruptions, SignalLeavesTheOldStateAndNothingElse)
{
    Scratch s;
    const Bytes big = randomBytes(16384 * 40, 9);
    writeFile(s / "src/big.bin", big);
    writeText(s / "keep.kvt", "earlier archive");
    EXPECT_EQ(interrupted([&](TBackupFile &c) { c.Backup({s / "src/big.bin"}, s / "keep.kvt"); }, 5), 3);
    EXPECT_EQ(readFile(s / "keep.kvt"), Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}));
    EXPECT_TRUE(partialsIn(s.dir).empty());

    TBackupFile whole;
    ASSERT_TRUE(whole.Backup({s / "src/big.bin"}, s / "full.kvt"));
    writeText(s / "out/big.bin", "earlier file");
    EXPECT_EQ(interrupted([&](TBackupFile &c) { c.Restore(s / "full.kvt", s / "out"); }, 5), 3);
    EXPECT_EQ(readFile(s / "out/big.bin"), Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'f', 'i', 'l', 'e'}));
    EXPECT_TRUE(partialsIn(s / "out").empty());
}

// A restore removes what killed runs left in the folders it writes into, but never a file a live
// run holds, nor the archive it reads.
TEST(Interruptions, LeftoversGoLiveFilesStay)
{
    Scratch s;
    writeText(s / "src/a.txt", "a");
    TBackupFile c;
    const std::string archive = s / ("out/" + std::string(kPartialPrefix) + "Compactado.kvt");
    writeText(s / "out/placeholder", "");
    ASSERT_TRUE(c.Backup({s / "src/a.txt"}, archive));
    const std::string dead = s / ("out/" + std::string(kPartialPrefix) + "dead");
    const std::string live = s / ("out/" + std::string(kPartialPrefix) + "live");
    writeText(dead, "left by a killed run");
    writeText(live, "being written");
    const int held = open(live.c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    TBackupFile r;
    EXPECT_TRUE(r.Restore(archive, s / "out"));
    EXPECT_EQ(readFile(s / "out/a.txt"), (Bytes{'a'}));
    EXPECT_FALSE(exists(dead));
    EXPECT_TRUE(exists(live));
    EXPECT_TRUE(exists(archive));
    close(held);
}

// In stream mode the header is set to what was stored when the stream can go back; a pipe keeps
// the listing's figures, and the archive is sound either way.
TEST(PackTruth, StreamHeaderFollowsWhatWasStored)
{
    Scratch s;
    writeText(s / "a", "aaaa");
    writeText(s / "b", "bb");
    for (bool pipeOut : {false, true}) {
        writeText(s / "a", "aaaa");
        TBackupFile c;
        c.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &) {
            if (f.empty() && p == 0)
                unlink((s / "a").c_str());
        };
        c.OnFileSkipped = [](TBackupFile *, const std::string &, const std::string &) {};
        Bytes bytes;
        if (pipeOut) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            kalvo::TFileStream out(fds[1], "saída");
            c.BackupStream = &out;
            ASSERT_TRUE(c.Backup({s / "a", s / "b"}, ":STREAM"));
            out.Close();
            char buffer[4096];
            ssize_t n;
            while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
                bytes.insert(bytes.end(), buffer, buffer + n);
            close(fds[0]);
        } else {
            kalvo::TMemoryStream out;
            c.BackupStream = &out;
            ASSERT_TRUE(c.Backup({s / "a", s / "b"}, ":STREAM"));
            bytes = out.Bytes();
        }
        EXPECT_TRUE(c.Incomplete());
        EXPECT_EQ(c.StoredFiles(), 1);
        EXPECT_EQ(c.StoredBytes(), 2);
        writeFile(s / "x.kvt", bytes);
        const TArchiveInfo info = ReadArchiveInfo(s / "x.kvt");
        ASSERT_EQ(info.Entries.size(), 1u);
        // a was measured after it was gone (0 bytes) but still counted as listed.
        EXPECT_EQ(info.FileCount, pipeOut ? 2 : 1) << pipeOut;
        EXPECT_EQ(info.TotalSize, 2) << pipeOut;
    }
}
