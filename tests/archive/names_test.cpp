// How stored names land: Linux names split at '/' only, Windows names by the Windows rules, the
// relative restore, and two entries that would land on one file.
#include "TestUtil.h"

#include "Errors.h"
#include "FileSystem.h"
#include "Names.h"
#include "StageTree.h"

#include <algorithm>
#include <functional>

using namespace kalvo::archive;

namespace {
constexpr int32_t T2002 = 0x2CAE53C0;

// Every file below `folder`, as paths relative to it, in name order.
std::vector<std::string> filesBelow(const std::string &folder, const std::string &prefix = "")
{
    std::vector<std::string> found;
    for (const auto &e : kalvo::listDirectory(folder)) {
        if (e.isDirectory && !e.isSymlink) {
            const auto inner = filesBelow(folder + "/" + e.name, prefix + e.name + "/");
            found.insert(found.end(), inner.begin(), inner.end());
        } else {
            found.push_back(prefix + e.name);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

struct Outcome {
    bool result = false;
    bool incomplete = false;
    std::vector<std::string> skipped; // "name (reason)"
    std::string error;
};

Outcome restore(const std::string &archive, const std::string &out, const std::function<void(TBackupFile &)> &setup)
{
    Outcome r;
    TBackupFile c;
    setup(c);
    c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) { r.skipped.push_back(f + " (" + why + ")"); };
    c.OnError = [&](TBackupFile *, int32_t, const std::string &text) { r.error = text; };
    r.result = c.Restore(archive, out);
    r.incomplete = c.Incomplete();
    return r;
}

// An archive of these names, each holding its own name as data.
void writeArchive(const std::string &path, const std::vector<std::string> &names)
{
    ArchiveBuilder b;
    b.header("", 0, int32_t(names.size()));
    for (const auto &n : names)
        b.file(n, T2002, Bytes(n.begin(), n.end()));
    b.end();
    writeFile(path, b.bytes);
}
} // namespace

// The one reading of a stored name, for each of the ways it can be written.
TEST(StoredNames, SplitTable)
{
    struct Case {
        std::string stored;
        StoredName::Root root;
        std::vector<std::string> place; // empty: no place
        std::string fileName;
    };
    const std::vector<Case> cases = {
        {"/home/u/report 10:00.txt", StoredName::Linux, {"home", "u", "report 10:00.txt"}, "report 10:00.txt"},
        {"/home/u/a\\b.txt", StoredName::Linux, {"home", "u", "a\\b.txt"}, "a\\b.txt"},
        {"/srv/x:y/z.txt", StoredName::Linux, {"srv", "x:y", "z.txt"}, "z.txt"},
        {"/home/u/.git/config", StoredName::Linux, {"home", "u", ".git", "config"}, "config"},
        {"//double//slash/./f", StoredName::Linux, {"double", "slash", "f"}, "f"},
        {"/a/../etc/passwd", StoredName::Linux, {}, "passwd"},
        {"c:\\dados\\a.txt", StoredName::Drive, {"dados", "a.txt"}, "a.txt"},
        {"C:/dados/b.txt", StoredName::Drive, {"dados", "b.txt"}, "b.txt"},
        {"c:a.txt", StoredName::Drive, {"a.txt"}, "a.txt"},
        {"\\\\server\\share\\w.txt", StoredName::Network, {"server", "share", "w.txt"}, "w.txt"},
        {"dados\\sub\\b.txt", StoredName::Relative, {"dados", "sub", "b.txt"}, "b.txt"},
        {"..\\x.txt", StoredName::Relative, {}, "x.txt"},
        // A colon is a drive mark only as a letter and a colon at the start.
        {"10:30 a.txt", StoredName::Relative, {"10:30 a.txt"}, "10:30 a.txt"},
        {"11:30 a.txt", StoredName::Relative, {"11:30 a.txt"}, "11:30 a.txt"},
        {"dados\\x:y.txt", StoredName::Relative, {"dados", "x:y.txt"}, "x:y.txt"},
        {"c:\\dados\\10:30.txt", StoredName::Drive, {"dados", "10:30.txt"}, "10:30.txt"},
        {"c:", StoredName::Drive, {}, ""},
    };
    for (const auto &k : cases) {
        const StoredName n = splitStoredName(k.stored);
        EXPECT_EQ(n.root, k.root) << k.stored;
        std::vector<std::string> place;
        EXPECT_EQ(placeParts(n, place), !k.place.empty()) << k.stored;
        if (!k.place.empty())
            EXPECT_EQ(place, k.place) << k.stored;
        EXPECT_EQ(storedFileName(k.stored), k.fileName) << k.stored;
    }
}

// Real restores of single names in the default, full-path and stored-path modes: ':' and '\' in
// a Linux name are ordinary characters, dot-folders are folders.
TEST(StoredNames, LinuxNamesKeepColonsAndBackslashes)
{
    Scratch s;
    struct Case {
        std::string stored; // below the scratch folder
        std::string flat, full;
    };
    const std::vector<Case> cases = {
        {"/src/report 10:00.txt", "report 10:00.txt", "src/report 10:00.txt"},
        {"/src/a\\b.txt", "a\\b.txt", "src/a\\b.txt"},
        {"/src/x:y/z.txt", "z.txt", "src/x:y/z.txt"},
        {"/src/.git/config", "config", "src/.git/config"},
    };
    for (const auto &k : cases) {
        const std::string stored = s.dir + k.stored;
        writeArchive(s / "a.kvt", {stored});
        for (int mode = 0; mode < 3; ++mode) {
            std::system(("rm -rf '" + s / "out" + "' '" + s / "src" + "'").c_str());
            const std::string out = mode == 2 ? std::string() : s / "out";
            const Outcome r = restore(s / "a.kvt", out, [&](TBackupFile &c) { c.RestoreFullPath = mode == 1; });
            EXPECT_TRUE(r.result) << k.stored << " mode " << mode << " " << r.error;
            EXPECT_TRUE(r.skipped.empty()) << k.stored;
            const std::string target = mode == 0 ? s / "out/" + k.flat : mode == 1 ? s / "out" + s.dir + "/" + k.full : stored;
            EXPECT_EQ(readFile(target), Bytes(stored.begin(), stored.end())) << k.stored << " mode " << mode;
        }
    }
}

// Two Linux names that differ only after a ':' are two files (they were cut at ':' to one).
TEST(StoredNames, NamesWithColonsAreNotMerged)
{
    Scratch s;
    writeArchive(s / "a.kvt", {"/home/u/report 10:00.txt", "/home/u/notes 10:00.txt"});
    const Outcome r = restore(s / "a.kvt", s / "out", [](TBackupFile &) {});
    EXPECT_TRUE(r.result);
    EXPECT_EQ(filesBelow(s / "out"), (std::vector<std::string>{"notes 10:00.txt", "report 10:00.txt"}));
}

// The relative restore: every file at its path below the deepest folder all names share.
TEST(RelativeRestore, CommonFolderTable)
{
    struct Case {
        const char *what;
        std::vector<std::string> stored;
        std::vector<std::string> landed; // below the target, in name order
        size_t refused = 0;
    };
    const std::vector<Case> cases = {
        {"one folder: the file-name rule", {"/a/b/x", "/a/b/y"}, {"x", "y"}},
        {"one file", {"/a/b/c.txt"}, {"c.txt"}},
        {"a project tree",
         {"/home/a/proj/README", "/home/a/proj/src/main.c", "/home/a/proj/doc/README", "/home/a/proj/.git/HEAD"},
         {".git/HEAD", "README", "doc/README", "src/main.c"}},
        {"a tree without files at its top", {"/home/a/proj/src/x", "/home/a/proj/doc/x"}, {"doc/x", "src/x"}},
        {"common folder /", {"/etc/x", "/home/y"}, {"etc/x", "home/y"}},
        {"names with ':' and '\\'", {"/p/report 10:00.txt", "/p/q/a\\b"}, {"q/a\\b", "report 10:00.txt"}},
        {"Windows names", {"c:\\d\\a.txt", "c:\\d\\s\\b.txt"}, {"a.txt", "s/b.txt"}},
        {"Windows names, drive in either case", {"C:\\d\\a.txt", "c:/d/s/b.txt"}, {"a.txt", "s/b.txt"}},
        {"two roots", {"c:\\d\\a.txt", "/d/b.txt"}, {"d/a.txt", "d/b.txt"}},
        {"a name leading out is refused", {"/p/q/x", "/p/q/../../etc/y", "/p/q/z"}, {"x", "z"}, 1},
        // Names of one folder are folded once; a '.' leaf stands for its folder, which is one up.
        {"a '.' leaf after its folder's files", {"/p/q/x", "/p/q/y", "/p/q/."}, {"q/x", "q/y"}, 1},
        {"a temporary name in a folder part is refused",
         {"/p/x", std::string("/p/") + kPartialPrefix + "1/y", "/p/r/z"}, {"r/z", "x"}, 1},
    };
    for (const auto &k : cases) {
        Scratch s;
        writeArchive(s / "a.kvt", k.stored);
        std::vector<std::string> offered;
        const Outcome r = restore(s / "a.kvt", s / "out", [&](TBackupFile &c) {
            c.RestoreRelative = true;
            c.OnRestoreFile = [&](TBackupFile *, std::string &f, int32_t, bool &) { offered.push_back(f); };
        });
        EXPECT_TRUE(r.result) << k.what;
        EXPECT_EQ(r.incomplete, k.refused != 0) << k.what;
        EXPECT_EQ(r.skipped.size(), k.refused) << k.what;
        EXPECT_EQ(filesBelow(s / "out"), k.landed) << k.what;
        // The hooks see the target path, folders below the target included.
        for (const auto &f : offered)
            EXPECT_EQ(f.rfind(s / "out/", 0), 0u) << k.what << ": " << f;
        // Each file holds its own entry's data: the stored name ends with the path it landed at.
        for (const auto &landed : k.landed) {
            const Bytes data = readFile(s / "out/" + landed);
            std::string stored(data.begin(), data.end());
            if (!stored.empty() && stored[0] != '/')
                std::replace(stored.begin(), stored.end(), '\\', '/');
            EXPECT_TRUE(stored.size() > landed.size() && stored.compare(stored.size() - landed.size() - 1, std::string::npos, "/" + landed) == 0)
                << k.what << ": " << landed << " holds " << stored;
        }
    }
}

// A link in any folder part below the target is never followed.
TEST(RelativeRestore, LinksInFolderPartsAreNotFollowed)
{
    Scratch s;
    writeArchive(s / "a.kvt", {"/p/sub/f.txt", "/p/g.txt"});
    mkdir((s / "out").c_str(), 0755);
    mkdir((s / "elsewhere").c_str(), 0755);
    ASSERT_EQ(symlink((s / "elsewhere").c_str(), (s / "out/sub").c_str()), 0);
    const Outcome r = restore(s / "a.kvt", s / "out", [](TBackupFile &c) { c.RestoreRelative = true; });
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.error, "Não é possível criar a pasta: " + s / "out/sub (" + kalvo::errnoReason(ELOOP) + ")");
    EXPECT_TRUE(kalvo::listDirectory(s / "elsewhere").empty());
}

// The relative restore reads the archive twice: a stream that cannot go back (a pipe) is copied
// first, and the copy leaves nothing behind.
TEST(RelativeRestore, StreamThatCannotGoBackIsCopiedFirst)
{
    Scratch s;
    writeArchive(s / "a.kvt", {"/p/x", "/p/q/y"});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const Bytes bytes = readFile(s / "a.kvt");
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fds[1]);
    kalvo::TFileStream in(fds[0], "entrada");
    ASSERT_LT(in.Seek(0, kalvo::TSeekOrigin::soCurrent), 0);
    TBackupFile c;
    c.RestoreRelative = true;
    c.RestoreStream = &in;
    EXPECT_TRUE(c.Restore(":STREAM", s / "out"));
    EXPECT_EQ(filesBelow(s / "out"), (std::vector<std::string>{"q/y", "x"}));
}

// Two entries that land on one file in a file-name restore: the second is refused, naming both,
// and the run is incomplete; the relative restore keeps both.
TEST(Clashes, SecondEntryOnOneFileIsRefused)
{
    Scratch s;
    writeArchive(s / "a.kvt", {"/a/x.txt", "/b/x.txt", "/b/y.txt"});
    for (bool relative : {false, true}) {
        std::system(("rm -rf '" + s / "out" + "'").c_str());
        TBackupFile c;
        c.RestoreRelative = relative;
        std::vector<std::string> skipped;
        c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) { skipped.push_back(f + " (" + why + ")"); };
        const bool ok = c.Restore(s / "a.kvt", s / "out");
        if (relative) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(skipped.empty());
            EXPECT_EQ(filesBelow(s / "out"), (std::vector<std::string>{"a/x.txt", "b/x.txt", "b/y.txt"}));
        } else {
            EXPECT_TRUE(ok); // the rest was restored
            EXPECT_TRUE(c.Incomplete());
            EXPECT_EQ(skipped, std::vector<std::string>{"/b/x.txt (iria para " + s / "out/x.txt, onde já foi restaurado /a/x.txt)"});
            EXPECT_EQ(readFile(s / "out/x.txt"), (Bytes{'/', 'a', '/', 'x', '.', 't', 'x', 't'}));
            EXPECT_EQ(filesBelow(s / "out"), (std::vector<std::string>{"x.txt", "y.txt"}));
            EXPECT_EQ(c.LastError(), 0);
            EXPECT_NE(c.LastErrorMessage().find("/b/x.txt"), std::string::npos);
        }
    }
}

// Thousands of entries on a few hundred files, in folders that change from entry to entry: each
// file keeps the first entry that went there, and every later one is refused naming that entry,
// whatever the shape of the names (Linux, Windows, a backslash inside a Linux file name).
TEST(Clashes, EveryLaterEntryNamesTheFirstAtAnyScale)
{
    struct Case {
        std::string what;
        int entries, files;
        std::function<std::string(int)> name;   // the i-th stored name
        std::function<std::string(int)> target; // where entry i lands, below the folder
    };
    const std::vector<Case> cases = {
        {"linux names", 3000, 1000,
         [](int i) { return "/p" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3) + "/n" + std::to_string(i % 1000) + ".txt"; },
         [](int i) { return "n" + std::to_string(i % 1000) + ".txt"; }},
        {"windows names", 1200, 400, [](int i) { return "c:\\dados" + std::to_string(i % 5) + "\\f" + std::to_string(i % 400) + ".doc"; },
         [](int i) { return "f" + std::to_string(i % 400) + ".doc"; }},
        {"a backslash inside linux names", 900, 300, [](int i) { return "/q" + std::to_string(i % 4) + "/a\\b" + std::to_string(i % 300); },
         [](int i) { return "a\\b" + std::to_string(i % 300); }},
    };
    Scratch s;
    for (const Case &k : cases) {
        std::vector<std::string> names;
        for (int i = 0; i < k.entries; ++i)
            names.push_back(k.name(i));
        writeArchive(s / "many.kvt", names);
        std::system(("rm -rf '" + s / "out" + "'").c_str());
        const Outcome r = restore(s / "many.kvt", s / "out", [](TBackupFile &c) { c.Threads = 1; });
        EXPECT_TRUE(r.result) << k.what;
        EXPECT_TRUE(r.incomplete) << k.what;
        std::vector<std::string> expected;
        for (int i = k.files; i < k.entries; ++i)
            expected.push_back(names[size_t(i)] + " (iria para " + s / "out/" + k.target(i) + ", onde já foi restaurado " +
                               names[size_t(i % k.files)] + ")");
        EXPECT_EQ(r.skipped.size(), expected.size()) << k.what;
        for (size_t i = 0; i < std::min(r.skipped.size(), expected.size()); ++i)
            if (r.skipped[i] != expected[i]) {
                ADD_FAILURE() << k.what << ": refusal " << i << " is " << r.skipped[i] << ", not " << expected[i];
                break;
            }
        EXPECT_EQ(filesBelow(s / "out").size(), size_t(k.files)) << k.what;
        for (int i = 0; i < k.files; i += 97)
            EXPECT_EQ(readFile(s / "out/" + k.target(i)), Bytes(names[size_t(i)].begin(), names[size_t(i)].end())) << k.what;
    }
}

// A header the relative restore's first look cannot take is refused as any restore refuses it.
TEST(RelativeRestore, BrokenHeaderIsRefusedNotReadBeyond)
{
    Scratch s;
    ArchiveBuilder b;
    b.i32(-3).raw(std::string("abc")).i32(0).i32(9).i32(-3).raw(std::string("abc")).i32(0).i32(0);
    writeFile(s / "a.kvt", b.bytes);
    TBackupFile c;
    c.RestoreRelative = true;
    EXPECT_THROW(c.Restore(s / "a.kvt", s / "out"), KalvoError);
    EXPECT_TRUE(filesBelow(s / "out").empty());
}

// Where a stage keeps each entry: at its stored place below a token for its root, or under its
// number when the name has no such place or an earlier entry's file or folder holds it. One
// table fed in order, as both halves of a staged restore feed it.
TEST(StageTree, PlaceTable)
{
    using P = std::vector<std::string>;
    const std::string longName(300, 'n');
    std::string deep;
    for (size_t i = 0; i <= StageTree::MaxDepth; ++i)
        deep += "/d";
    const std::vector<std::pair<std::string, P>> rows = {
        {"/home/ana/a.txt", {"t", "l", "home", "ana", "a.txt"}},
        {"/home/ana//./b.txt", {"t", "l", "home", "ana", "b.txt"}},
        {"c:\\Docs\\x.doc", {"t", "dc", "Docs", "x.doc"}},
        {"C:/Docs/y.doc", {"t", "dc", "Docs", "y.doc"}},
        {"rel\\z", {"t", "r", "rel", "z"}},
        {"\\\\server\\share\\f", {}},               // another computer
        {"/home/../etc/passwd", {}},                // leads out
        {"/home/ana/.kvt-partial-x", {}},           // the restore's own temporary names
        {std::string("/home/a\0b", 9), {}},         // a zero byte
        {"/home/" + longName, {}},                  // longer than a name can be
        {deep, {}},                                 // deeper than its folders can stay open
        {"/home/ana/a.txt", {}},                    // the same place again
        {"/home/ana/a.txt/inner", {}},              // below an earlier entry's file
        {"/home/ana", {}},                          // an earlier entry's folder
        {"/home/ana/c.txt", {"t", "l", "home", "ana", "c.txt"}}, // the folder still serves
        {"/home/ana/sub/d", {"t", "l", "home", "ana", "sub", "d"}},
    };
    StageTree tree;
    for (const auto &[name, want] : rows)
        EXPECT_EQ(tree.place(name), want) << name;
    // A folder that folds case keeps everything under its number.
    StageTree flat(true);
    EXPECT_TRUE(flat.place("/home/ana/a.txt").empty());
}
