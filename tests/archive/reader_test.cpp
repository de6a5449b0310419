// Restore: round trips, restore modes, target paths, events, cancel and errors.
#include "TestUtil.h"

#include "Errors.h"

#include <dirent.h>
#include <map>
#include <tuple>

namespace {
const int32_t T2002 = May14_2002_1030;
// The date and time are packed into one number that grows with time, so this constant can stand
// for a target newer than T2002. The high half 0x2EAE holds year 23 counted from 1980, month 5 and
// day 14; the low half 0x53C0 holds 10:30:00.
const int32_t T2003 = int32_t(0x2EAE53C0); // same day and time in 2003

// Writes the tree below root and returns each relative path with its content, so a test can
// compare the restored files without reading the sources again. The sizes sit around the
// 16384-byte block: nothing, one byte, exactly one block, three blocks and 11 bytes, twenty blocks
// and 5 bytes. Names with spaces, accents and subfolders must survive the trip as well.
std::map<std::string, Bytes> mixedTree(const std::string &root)
{
    std::map<std::string, Bytes> files = {
        {"empty.txt", {}},
        {"one.txt", {'x'}},
        {"texto com brancos.txt", textBytes(50000, 1)},
        {"ação/relatório ünï.txt", textBytes(16384, 2)},
        {"ação/ruído.bin", randomBytes(16384 * 3 + 11, 3)},
        {"deep/a/b/c/large.dat", textBytes(16384 * 20 + 5, 4)},
        {"deep/a/b/mixed.dat", [] {
             // Random bytes hardly compress, so the two halves behave differently. The change
             // comes at byte 40000, inside the third block (32768 to 49151), and that block holds
             // both kinds.
             Bytes b = randomBytes(40000, 5);
             const Bytes t = textBytes(40000, 6);
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }()},
    };
    for (const auto &[rel, data] : files)
        writeFile(root + "/" + rel, data);
    return files;
}

// Checks the listed files and would not notice an extra one below root, so callers compare the
// number of files separately. A mismatch does not stop the loop, and rel in the message tells
// which file differs.
void expectTree(const std::string &root, const std::map<std::string, Bytes> &files)
{
    for (const auto &[rel, data] : files) {
        EXPECT_EQ(readFile(root + "/" + rel), data) << rel;
    }
}
} // namespace

// Builds the readable suffix of each parameterised test. GoogleTest wants these names unique and
// made of letters, digits and underscores. Level value 3 with 3 threads gives max_threads3.
std::string roundTripName(const ::testing::TestParamInfo<std::tuple<TCompressionLevel, int>> &info)
{
    // Indexed by the numeric value of the level, so the order must follow TCompressionLevel, and a
    // new level tested here needs its own entry.
    static const char *names[] = {"fastest", "none", "default", "max"};
    return std::string(names[std::get<0>(info.param)]) + "_threads" + std::to_string(std::get<1>(info.param));
}

class RoundTrip : public ::testing::TestWithParam<std::tuple<TCompressionLevel, int>> {};

// Backs up and restores the same tree with the same number of threads on both sides. The level is
// set for the backup alone: the restoring object is a fresh one and is never told which level was
// used.
TEST_P(RoundTrip, MixedTreeWithFullPaths)
{
    const auto [level, threads] = GetParam();
    Scratch s;
    const auto files = mixedTree(s / "src");
    // A fixed old time on one file proves that the restore sets the stored time; a file merely
    // written now would carry today's.
    setMtime(s / "src/one.txt", T2002);
    TBackupFile c;
    c.CompressionLevel = level;
    c.Threads = threads;
    ASSERT_TRUE(c.Backup({s / "src/* /s"}, s / "a.kvt"));
    EXPECT_EQ(c.FileCount(), int32_t(files.size()));

    TBackupFile r;
    r.Threads = threads;
    r.RestoreFullPath = true;
    std::vector<std::string> restored;
    r.OnFileRestored = [&](TBackupFile *, std::string &name, kalvo::TFileStream *&stream) {
        // ASSERT_NE leaves just this handler when it fails, so the name is not recorded and the
        // count check further down fails too.
        ASSERT_NE(stream, nullptr);
        restored.push_back(name);
    };
    ASSERT_TRUE(r.Restore(s / "a.kvt", s / "out"));
    // The division binds tighter than the plus, so this joins two absolute paths: the destination
    // followed by the whole source path. That is where RestoreFullPath puts files that were stored
    // with absolute names.
    expectTree(s / "out" + s / "src", files);
    EXPECT_EQ(restored.size(), files.size());
    EXPECT_EQ(mtimeOf(s / "out" + s / "src/one.txt"), T2002);
    EXPECT_EQ(r.TotalSize(), c.TotalSize());
}

// Four levels with one and three threads give eight runs of the round trip.
INSTANTIATE_TEST_SUITE_P(LevelsAndThreads, RoundTrip,
                         ::testing::Combine(::testing::Values(clFastest, clNone, clDefault, clMax), ::testing::Values(1, 3)),
                         roundTripName);

// The files come from two different folders and have different names, so they can share one flat
// folder without one overwriting the other.
TEST(Restore, WithoutFullPathsEverythingLandsInTheFolder)
{
    Scratch s;
    writeText(s / "src/a/x.txt", "ax");
    writeText(s / "src/b/y.txt", "by");
    TBackupFile c;
    ASSERT_TRUE(c.Backup({s / "src/*.txt /s"}, s / "a.kvt"));
    ASSERT_TRUE(c.Restore(s / "a.kvt", s / "out")); // no final separator: the same targets
    EXPECT_EQ(readFile(s / "out/x.txt"), (Bytes{'a', 'x'}));
    EXPECT_EQ(readFile(s / "out/y.txt"), (Bytes{'b', 'y'}));
}

// The file is changed after the backup, so its time is not older than the stored one. Getting the
// original back therefore also needs a default restore mode that overwrites such a target.
TEST(Restore, EmptyDestinationRestoresToStoredPaths)
{
    Scratch s;
    writeText(s / "a.txt", "original");
    TBackupFile c;
    ASSERT_TRUE(c.Backup({s / "a.txt"}, s / "a.kvt"));
    writeText(s / "a.txt", "changed");
    ASSERT_TRUE(c.Restore(s / "a.kvt", ""));
    const Bytes got = readFile(s / "a.txt");
    EXPECT_EQ(std::string(got.begin(), got.end()), "original");
}

// A missing archive is reported by the return value alone: no exception, no progress and no
// message to the hook that receives reports when OnError is unset.
TEST(Restore, MissingArchiveIsFalseWithoutEvents)
{
    Scratch s;
    TBackupFile c;
    int events = 0;
    c.OnProgress = [&](TBackupFile *, const std::string &, int, bool &) { ++events; };
    HookCapture hook;
    EXPECT_FALSE(c.Restore(s / "none.kvt", s / "out"));
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(hook.messages.empty());
}

TEST(Restore, HeaderOnlyArchiveRaisesOneProgress)
{
    Scratch s;
    ArchiveBuilder b;
    // The arguments are the title, the total size in bytes and the number of files. With a total
    // of 0 there is nothing to divide by, and the progress must still come out as 100, with an
    // empty file name.
    b.header("t", 0, 0).end();
    writeFile(s / "a.kvt", b.bytes);
    TBackupFile c;
    std::vector<int> percents;
    c.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &) {
        EXPECT_TRUE(f.empty());
        percents.push_back(p);
    };
    EXPECT_TRUE(c.Restore(s / "a.kvt", s / "out"));
    EXPECT_EQ(percents, std::vector<int>{100});
}

// The restore modes against an existing target (older, equal, newer) and a missing one.
struct ModeCase {
    // The flags that follow tell whether this mode writes a target in each of the four states.
    TRestoreMode mode;
    bool missing, older, equal, newer;
};

// Runs each mode against four targets that differ just in their state. The same flag is checked
// twice: as the proposal handed to OnRestoreFile, and as what is on disk afterwards.
TEST(Restore, ModesTable)
{
    const ModeCase cases[] = {
        {rmAll, true, true, true, true},
        {rmNoOverwrite, true, false, false, false},
        {rmNewer, true, true, false, false},
        {rmExisting, false, true, true, true},
        {rmExistingNewer, false, true, false, false},
    };
    for (const auto &k : cases) {
        // A fresh folder for each mode, since files written by one mode would change the starting
        // state of the next.
        Scratch s;
        ArchiveBuilder b;
        // Four files of three bytes make the total of 12.
        b.header("", 12, 4);
        for (const char *n : {"missing", "older", "equal", "newer"})
            b.file(std::string("c:\\d\\") + n, T2002, {'N', 'E', 'W'});
        b.end();
        writeFile(s / "a.kvt", b.bytes);
        writeText(s / "out/older", "old");
        // Minutes start at bit 5 of the packed time, so subtracting 32 takes away exactly one. The
        // difference must be at least the two-second step of the format to be seen at all.
        setMtime(s / "out/older", T2002 - 32); // one minute earlier
        writeText(s / "out/equal", "old");
        setMtime(s / "out/equal", T2002);
        writeText(s / "out/newer", "old");
        setMtime(s / "out/newer", T2003);
        TBackupFile c;
        c.RestoreMode = k.mode;
        std::map<std::string, bool> offered;
        // The handler records doRestore without changing it, so the map shows what the mode alone
        // decided. It is called for refused files too, which is why the map is expected to hold
        // all four names.
        c.OnRestoreFile = [&](TBackupFile *, std::string &f, int32_t fa, bool &doRestore) {
            EXPECT_EQ(fa, T2002);
            offered[f.substr(f.rfind('/') + 1)] = doRestore;
        };
        EXPECT_TRUE(c.Restore(s / "a.kvt", s / "out"));
        const std::map<std::string, bool> expected = {{"missing", k.missing}, {"older", k.older}, {"equal", k.equal}, {"newer", k.newer}};
        EXPECT_EQ(offered, expected) << int(k.mode);
        for (const auto &[name, written] : expected) {
            // A target that was missing and is not written does not exist, so it is taken as
            // empty, which also differs from the new content.
            const Bytes got = exists(s / "out/" + name) ? readFile(s / "out/" + name) : Bytes{};
            if (written)
                EXPECT_EQ(got, (Bytes{'N', 'E', 'W'})) << int(k.mode) << name;
            else
                EXPECT_NE(got, (Bytes{'N', 'E', 'W'})) << int(k.mode) << name;
        }
    }
}

// Stored names (Windows- and Linux-written) and where they land, with and without full paths.
struct PathCase {
    std::string stored;
    std::string flat;     // target below DestFolder without full paths; "" = not written
    std::string fullPath; // with full paths; "" = not written
};

// Without full paths the last part of the stored name decides, so a ".." among the folders does no
// harm and x.txt lands in the destination. With full paths a ".." part makes the name unusable, a
// "." part is dropped, and drive letters and leading separators are removed. Names that end in a
// separator, "." or ".." have no file name and are refused both ways. So are the two names with
// NUL bytes; their explicit lengths, 13 and 8, keep those bytes in the string.
TEST(Restore, TargetPathsTable)
{
    const PathCase cases[] = {
        {"c:\\dados\\sub\\a.txt", "a.txt", "dados/sub/a.txt"},
        {"C:\\Dados\\Relatorio.DOC", "Relatorio.DOC", "Dados/Relatorio.DOC"},
        {"/home/ana/b.txt", "b.txt", "home/ana/b.txt"},
        {"c:\\..\\x.txt", "x.txt", ""},
        {"/home/../../etc/y.txt", "y.txt", ""},
        {"..\\..\\z.txt", "z.txt", ""},
        {"c:z2.txt", "z2.txt", "z2.txt"},
        {"\\\\server\\share\\w.txt", "w.txt", "server/share/w.txt"},
        {"c:\\dados\\", "", ""},
        {"c:\\dados\\..", "", ""},
        {"/tmp/.", "", ""},
        {"a/./b.txt", "b.txt", "a/b.txt"},
        {std::string("c:\\..\0\0\\x.txt", 13), "", ""},
        {std::string("c:\\d\\..\0", 8), "", ""},
    };
    for (bool full : {false, true}) {
        for (const auto &k : cases) {
            // The destination sits one level down, in d, so that a name that climbs out of it
            // shows up as a second entry in d. Joined as it stands, "c:\..\x.txt" would give
            // d/x.txt and "/home/../../etc/y.txt" would give d/etc.
            Scratch s;
            ArchiveBuilder b;
            // The second entry has a harmless name and proves that a refused name does not end the
            // restore.
            b.header("", 3, 1).file(k.stored, T2002, {'a', 'b', 'c'}).file("c:\\after.txt", T2002, {'z'}).end();
            writeFile(s / "a.kvt", b.bytes);
            TBackupFile c;
            c.RestoreFullPath = full;
            std::vector<std::string> offered;
            c.OnRestoreFile = [&](TBackupFile *, std::string &f, int32_t, bool &) { offered.push_back(f); };
            const std::string expected = full ? k.fullPath : k.flat;
            // A name with no place is refused and named; the rest is restored, and the restore
            // says it was not all done.
            EXPECT_TRUE(c.Restore(s / "a.kvt", s / "d/out")) << k.stored;
            // Restore returns true even when a name was refused, so a caller has to ask Incomplete
            // to learn that something was left out.
            EXPECT_EQ(c.Incomplete(), expected.empty()) << k.stored;
            const std::string afterName = "after.txt";
            if (expected.empty()) {
                EXPECT_EQ(offered, std::vector<std::string>{s / "d/out/" + afterName}) << k.stored;
            } else {
                EXPECT_EQ(offered, (std::vector<std::string>{s / "d/out/" + expected, s / "d/out/" + afterName})) << k.stored;
                EXPECT_EQ(readFile(s / "d/out/" + expected), (Bytes{'a', 'b', 'c'})) << k.stored;
            }
            // nothing beside the destination folder
            const std::string listing = s / "d";
            DIR *d = opendir(listing.c_str());
            int count = 0;
            // Counts the entries of d apart from "." and "..". The one expected is the destination
            // itself, which after.txt creates even when the tested name is refused.
            while (dirent *e = readdir(d))
                count += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
            closedir(d);
            EXPECT_EQ(count, 1) << k.stored;
        }
    }
}

TEST(Restore, LinksInTheDestinationAreNeverWrittenThrough)
{
    Scratch s;
    writeText(s / "outside.txt", "keep");
    ArchiveBuilder b;
    // The order matters: link.txt is restored before the linked folder stops the restore, so both
    // behaviours are seen in one run.
    b.header("", 6, 2).file("c:\\link.txt", T2002, {'n', 'e', 'w'}).file("c:\\sub\\f.txt", T2002, {'n', 'e', 'w'}).end();
    writeFile(s / "a.kvt", b.bytes);
    mkdir((s / "out").c_str(), 0755);
    ASSERT_EQ(symlink((s / "outside.txt").c_str(), (s / "out/link.txt").c_str()), 0);
    // This link leads back to the scratch folder, so following it would create f.txt there, which
    // the last check looks for.
    ASSERT_EQ(symlink(s.dir.c_str(), (s / "out/sub").c_str()), 0);
    TBackupFile c;
    c.RestoreFullPath = true;
    std::string error;
    c.OnError = [&](TBackupFile *, int32_t, const std::string &text) { error = text; };
    // The linked folder is a folder that cannot be made: said, and the restore fails there.
    EXPECT_FALSE(c.Restore(s / "a.kvt", s / "out"));
    // The path is built with " (" already attached; the system's reason and the closing bracket
    // follow.
    EXPECT_EQ(error, "Não é possível criar a pasta: " + s / "out/sub (" + kalvo::errnoReason(ELOOP) + ")");
    EXPECT_EQ(readFile(s / "outside.txt"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(readFile(s / "out/link.txt"), (Bytes{'n', 'e', 'w'})); // the link was replaced
    EXPECT_FALSE(exists(s / "f.txt"));                              // the linked folder was not entered
}

TEST(Restore, IdListIsNeverRestoredNorOffered)
{
    Scratch s;
    writeText(s / "a.txt", "a");
    TBackupFile c;
    // Makes the backup add an entry of its own next to the user's files. Even rmAll, the mode that
    // refuses no target, must pass over it without calling OnRestoreFile.
    c.SaveFileID = true;
    ASSERT_TRUE(c.Backup({s / "a.txt"}, s / "a.kvt"));
    c.RestoreMode = rmAll;
    std::vector<std::string> offered;
    c.OnRestoreFile = [&](TBackupFile *, std::string &f, int32_t, bool &) { offered.push_back(f); };
    ASSERT_TRUE(c.Restore(s / "a.kvt", s / "out"));
    EXPECT_EQ(offered, std::vector<std::string>{s / "out/a.txt"});
    EXPECT_FALSE(exists(s / "out/LIST"));
}

TEST(Restore, HandlerMayMoveTheFile)
{
    Scratch s;
    ArchiveBuilder b;
    b.header("", 3, 1).file("c:\\a.txt", T2002, {'a', 'b', 'c'}).end();
    writeFile(s / "a.kvt", b.bytes);
    TBackupFile c;
    // The name is passed by reference, and what the handler leaves in it becomes the target. The
    // folders elsewhere/new do not exist yet, so the restore has to create them.
    c.OnRestoreFile = [&](TBackupFile *, std::string &f, int32_t, bool &) { f = s / "elsewhere/new/b.txt"; };
    std::string restoredName;
    c.OnFileRestored = [&](TBackupFile *, std::string &f, kalvo::TFileStream *&st) {
        restoredName = f;
        // The stream is handed over while still standing after the last byte written, here 3.
        EXPECT_EQ(st->Position(), 3);
    };
    ASSERT_TRUE(c.Restore(s / "a.kvt", s / "out"));
    EXPECT_EQ(restoredName, s / "elsewhere/new/b.txt");
    EXPECT_EQ(readFile(s / "elsewhere/new/b.txt"), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(mtimeOf(s / "elsewhere/new/b.txt"), T2002);
    EXPECT_FALSE(exists(s / "out/a.txt"));
}

TEST(Restore, ProgressPerBlockAndAfterEndOfBlocks)
{
    Scratch s;
    ArchiveBuilder b;
    b.header("", 40000, 2).file("c:\\a", T2002, textBytes(40000, 1)).file("c:\\skip", T2002, textBytes(100, 1)).end();
    writeFile(s / "a.kvt", b.bytes);
    for (int threads : {1, 2}) {
        TBackupFile c;
        c.Threads = threads;
        // A file refused by the handler raises no progress, so the second entry adds nothing to
        // the list below.
        c.OnRestoreFile = [&](TBackupFile *, std::string &f, int32_t, bool &d) { d = f.find("skip") == std::string::npos; };
        std::vector<int> percents;
        c.OnProgress = [&](TBackupFile *, const std::string &, int p, bool &) { percents.push_back(p); };
        ASSERT_TRUE(c.Restore(s / "a.kvt", s / "out"));
        // Of 40000 bytes, 16384 are 41 percent and 32768 are 82, rounded; the third block
        // completes 100. The next 100 follows the end of the file's blocks and the last one the
        // end of the archive. More threads must not change the order or the number of events.
        EXPECT_EQ(percents, (std::vector<int>{41, 82, 100, 100, 100}));
    }
}

TEST(Restore, CancelFromProgressKeepsTheEarlierFile)
{
    Scratch s;
    ArchiveBuilder b;
    b.header("", 16384 * 4 + 3, 2).file("c:\\a", T2002, textBytes(16384 * 4, 1)).file("c:\\b", T2002, {'b', 'b', 'b'}).end();
    writeFile(s / "a.kvt", b.bytes);
    for (int threads : {1, 2}) {
        // Each thread count gets its own folder, so the earlier file is in place again for the
        // second run.
        const std::string out = s / "out" + std::to_string(threads);
        writeText(out + "/a", "earlier");
        TBackupFile c;
        c.Threads = threads;
        HookCapture hook;
        int calls = 0, restoredEvents = 0;
        int64_t sizeAtEvent = -1;
        c.OnProgress = [&](TBackupFile *, const std::string &f, int, bool &cont) {
            // Named events are counted and the final unnamed one is left out. The second one comes
            // after the second of the four blocks.
            if (!f.empty() && ++calls == 2)
                cont = false;
        };
        c.OnFileRestored = [&](TBackupFile *, std::string &, kalvo::TFileStream *&st) {
            // The event is raised for the cancelled file as well, while its unfinished version is
            // still open, so its size can be read here.
            ++restoredEvents;
            sizeAtEvent = st->Size();
        };
        EXPECT_FALSE(c.Restore(s / "a.kvt", out));
        // the two blocks taken reached the new version, which never replaced the earlier one
        EXPECT_EQ(sizeAtEvent, 16384 * 2);
        EXPECT_EQ(readFile(out + "/a"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
        EXPECT_FALSE(exists(out + "/b"));
        EXPECT_TRUE(partialsIn(out).empty());
        EXPECT_EQ(restoredEvents, 1);
        // A cancel is not an error: Restore returns false, but there is no code and no report.
        EXPECT_EQ(c.LastError(), 0);
        EXPECT_TRUE(hook.messages.empty());
    }
}

// An archive may lie inside a longer stream. Reading starts after the 4 bytes of JUNK and must end
// exactly before TAIL, so the caller can go on reading whatever follows.
TEST(Restore, StreamModeReadsFromTheCurrentPositionAndLeavesTheStreamAfterTheArchive)
{
    Scratch s;
    ArchiveBuilder b;
    b.raw(std::string("JUNK")).header("", 5, 1).file("c:\\s.txt", T2002, {'h', 'e', 'l', 'l', 'o'}).end().raw(std::string("TAIL"));
    kalvo::TMemoryStream ms;
    ms.Write(b.bytes.data(), int64_t(b.bytes.size()));
    ms.Seek(4, kalvo::TSeekOrigin::soBeginning);
    TBackupFile c;
    c.RestoreStream = &ms;
    ASSERT_TRUE(c.Restore(":STREAM", s / "out"));
    EXPECT_EQ(readFile(s / "out/s.txt"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(ms.Position(), int64_t(b.bytes.size()) - 4);
}

// Failures come in two kinds. Once a target is being written, Restore returns false and sets a
// code: 6 for a broken block, 1 for an archive that cannot be read. When no target is being
// written, it throws KalvoError instead. The text is kept in LastErrorMessage both ways.
TEST(Restore, ErrorsAndTheirReports)
{
    Scratch s;
    const Bytes content = textBytes(30000, 1);
    struct Case {
        const char *what;
        Bytes archive;
        int32_t code;          // 0: an exception is expected instead
        std::string text;      // the exception's text, or the report's
    };
    ArchiveBuilder badCompressed, badMarkerWritten, badMarkerSkipped, shortHeader, truncatedWritten, cutInName;
    // The block announces 5 bytes and has them, so reading succeeds and decompression is what
    // fails.
    badCompressed.header("", 5, 1).entry("c:\\a", T2002).i32(5).raw(std::string("xxxxx")).endBlocks().end();
    // The entry is spelled out by hand to put a wrong marker after name and time. The explicit
    // length 4 keeps the final NUL of the marker.
    badMarkerWritten.header("", 5, 1).text("c:\\a").i32(T2002).raw(std::string("EC3\0", 4)).endBlocks().end();
    // The same damage in an entry that is never restored: no target is open, so it ends in an
    // exception.
    badMarkerSkipped.header("", 5, 2).text("FILE:LIST").i32(T2002).raw(std::string("XX2\0", 4)).endBlocks().end();
    // Stops after the first of the two numbers that follow the title.
    shortHeader.text("title").i32(5);
    truncatedWritten.header("", 30000, 1).entry("c:\\a", T2002).data(content);
    truncatedWritten.bytes.resize(truncatedWritten.bytes.size() - 10);
    // The name announces 20 bytes and 6 follow.
    cutInName.header("", 0, 1).i32(20).raw(std::string("c:\\abc"));
    const Case cases[] = {
        {"inflate fails", badCompressed.bytes, 6, "Erro de compressão: " + s / "out/a" + " (bloco danificado)"},
        {"bad marker, written file", badMarkerWritten.bytes, 1,
         "Não é possível ler arquivo: " + s / "a.kvt" + " (tipo de arquivo inválido)"},
        {"bad marker, skipped file", badMarkerSkipped.bytes, 0, "Tipo de arquivo inválido: " + s / "a.kvt"},
        // A cut archive is said so, with its name, wherever the cut falls.
        {"short header", shortHeader.bytes, 0, "Não é possível ler arquivo: " + s / "a.kvt" + " (arquivo cortado)"},
        {"archive cut in a written file", truncatedWritten.bytes, 1, "Não é possível ler arquivo: " + s / "a.kvt" + " (arquivo cortado)"},
        {"archive cut in a name", cutInName.bytes, 0, "Não é possível ler arquivo: " + s / "a.kvt" + " (arquivo cortado)"},
    };
    for (const auto &k : cases) {
        writeFile(s / "a.kvt", k.archive);
        // With a handler the report goes to OnError and not to the hook; without one the hook gets
        // it, once.
        for (bool withHandler : {true, false}) {
            TBackupFile c;
            HookCapture hook;
            std::vector<int32_t> codes;
            if (withHandler)
                c.OnError = [&](TBackupFile *, int32_t e, const std::string &text) {
                    codes.push_back(e);
                    EXPECT_EQ(text, k.text) << k.what;
                };
            if (k.code) {
                EXPECT_FALSE(c.Restore(s / "a.kvt", s / "out")) << k.what;
                EXPECT_EQ(c.LastError(), k.code) << k.what;
                if (withHandler) {
                    EXPECT_EQ(codes, std::vector<int32_t>{k.code}) << k.what;
                    EXPECT_TRUE(hook.messages.empty());
                } else {
                    EXPECT_EQ(hook.messages, std::vector<std::string>{k.text}) << k.what;
                }
                EXPECT_EQ(c.LastErrorMessage(), k.text) << k.what;
            } else {
                try {
                    c.Restore(s / "a.kvt", s / "out");
                    ADD_FAILURE() << k.what << ": no exception";
                } catch (const KalvoError &e) {
                    EXPECT_EQ(e.what(), k.text) << k.what;
                    EXPECT_EQ(c.LastErrorMessage(), k.text) << k.what;
                }
                // An exception takes the place of the report, so neither the handler nor the hook
                // may have been called.
                EXPECT_TRUE(codes.empty());
                EXPECT_TRUE(hook.messages.empty());
            }
        }
    }
    // the file whose data broke off is not put in place, and nothing half-written stays
    EXPECT_FALSE(exists(s / "out/a"));
    EXPECT_TRUE(partialsIn(s / "out").empty());
}
