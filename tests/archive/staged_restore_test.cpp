// A restore in two halves: StageRestore writes every entry's data into a stage, and a Restore
// with StagedFolder moves those files into their places. Together they must land what one
// Restore lands, with the same decisions, refusals, failures and named files; a stage that fails
// places nothing, and a stage folder goes with its owner, on a signal, or as a killed run's
// leftover.
#include "TestUtil.h"

#include <ctime>
#include <map>
#include <sys/wait.h>

namespace {
struct Outcome {
    std::map<std::string, Landed> files; // below the folder, by path
    std::vector<std::string> said;       // skipped, restored and error events, in order
    std::string message;
    bool result = false;
    int32_t lastError = -1;
};

struct Placement {
    bool relative = false;
    std::function<void(const std::string &)> prepare; // things in the destination beforehand
    std::function<void(TBackupFile &)> hooks;        // the application's own decisions
};

void configure(TBackupFile &c, const Placement &k, Outcome &o, const std::string &dest)
{
    auto rel = [dest](std::string f) {
        for (size_t at; (at = f.find(dest)) != std::string::npos;)
            f.erase(at, dest.size());
        return f;
    };
    c.RestoreRelative = k.relative;
    c.OnFileSkipped = [&o](TBackupFile *, const std::string &f, const std::string &why) { o.said.push_back("skipped " + f + " " + why); };
    c.OnFileRestored = [&o, rel, &c](TBackupFile *, std::string &f, kalvo::TFileStream *&s) {
        // The size is told whether or not the file comes open.
        EXPECT_EQ(s != nullptr, c.RestoredFileStream) << f;
        struct stat st {};
        if (s && ::fstat(s->Handle(), &st) == 0)
            EXPECT_EQ(st.st_size, c.RestoredSize()) << f;
        o.said.push_back("restored " + rel(f) + " " + std::to_string(c.RestoredSize()));
    };
    c.OnError = [&o, rel](TBackupFile *, int32_t e, const std::string &text) { o.said.push_back("error " + std::to_string(e) + " " + rel(text)); };
    if (k.hooks)
        k.hooks(c);
}

void fresh(const std::string &dest, const Placement &k)
{
    std::system(("rm -rf '" + dest + "'").c_str());
    ::mkdir(dest.c_str(), 0755);
    if (k.prepare)
        k.prepare(dest);
}

Outcome finish(TBackupFile &c, bool result, const std::string &dest, Outcome o)
{
    o.result = result;
    o.lastError = c.LastError();
    o.message = c.LastErrorMessage();
    for (size_t at; (at = o.message.find(dest)) != std::string::npos;)
        o.message.erase(at, dest.size());
    collectTree(dest, "", o.files);
    return o;
}

// One Restore of the archive file.
Outcome plain(const std::string &archive, const std::string &dest, const Placement &k)
{
    fresh(dest, k);
    Outcome o;
    TBackupFile c;
    configure(c, k, o, dest);
    const bool result = c.Restore(archive, dest);
    return finish(c, result, dest, std::move(o));
}

// The stage from a stream, then the Restore of the file with StagedFolder. `placed` is the
// archive the second half reads (the same archive, unless a test wants to see it is not inflated).
Outcome staged(const std::string &archive, const std::string &dest, const Placement &k, const std::string &placed = {})
{
    fresh(dest, k);
    Outcome o;
    TRestoreStage stage(dest);
    {
        TBackupFile stager;
        kalvo::TFileStream in(archive, kalvo::TFileMode::fmOpenRead);
        stager.RestoreStream = &in;
        stager.SingleVolume = true;
        std::string failure;
        stager.OnError = [&](TBackupFile *, int32_t, const std::string &text) { failure = text; };
        // The application's hooks are not the stage's business.
        stager.OnRestoreFile = [](TBackupFile *, std::string &, int32_t, bool &) { ADD_FAILURE() << "the stage asked"; };
        EXPECT_TRUE(stager.StageRestore(":STREAM", stage.Path())) << failure;
    }
    TBackupFile c;
    configure(c, k, o, dest);
    c.StagedFolder = stage.Path();
    const bool result = c.Restore(placed.empty() ? archive : placed, dest);
    const std::string name = stage.Path().substr(dest.size() + 1);
    Outcome out = finish(c, result, dest, std::move(o));
    // The stage itself is no file of the delivery.
    for (auto it = out.files.begin(); it != out.files.end();)
        it = it->first.rfind(name + "/", 0) == 0 ? out.files.erase(it) : std::next(it);
    return out;
}

Bytes content(size_t n, unsigned seed) { return seed % 4 == 3 ? randomBytes(n, seed) : textBytes(n, seed); }

// Files of the sizes the reader tells apart, one long one, names in three folders, two of them
// with the same file name, and the names a restore refuses.
Bytes mixedArchive()
{
    static const size_t sizes[] = {0, 1, 100, 5000, 16384, 16385, 70000, 40 * 16384 + 7};
    ArchiveBuilder a;
    a.header("", 0, 0);
    for (int i = 0; i < 24; ++i) {
        const std::string folder = i % 3 == 0 ? "/home/ana/docs/" : i % 3 == 1 ? "/home/ana/fotos/" : "/home/ana/docs/sub/";
        a.file(folder + "f" + std::to_string(i), May14_2002_1030 + i, content(sizes[i % 8], unsigned(i)));
    }
    a.file("/home/ana/fotos/f0", May14_2002_1030, content(300, 99)); // f0 again, from another folder
    a.file("/home/ana/../etc/x", May14_2002_1030, content(10, 98));
    a.file("FILE:LIST", May14_2002_1030, content(50, 97));
    a.file("/home/ana/docs/.kvt-partial-x", May14_2002_1030, content(10, 96));
    a.file("/home/ana/docs/last", 0, content(20, 95)); // no real moment
    a.end();
    return a.bytes;
}

// Files the restore does not date (a test's own, and "last", which has no real moment) keep the
// time they were written at, which two runs need not share: only the archive's dates count.
Outcome undated(Outcome o)
{
    const int32_t recent = kalvo::packDosDateTime(std::time(nullptr) - 3600);
    for (auto &[name, file] : o.files)
        if (file.time >= recent)
            file.time = 0;
    return o;
}

std::string save(const Scratch &s, const std::string &name, const Bytes &bytes)
{
    writeFile(s / name, bytes);
    return s / name;
}
} // namespace

TEST(StagedRestore, LandsWhatOneRestoreLands)
{
    Scratch s;
    const std::string archive = save(s, "a.kvt", mixedArchive());
    struct Case {
        std::string what;
        Placement setup;
    };
    const std::vector<Case> cases = {
        {"file-name rule", {}},
        {"relative rule", {true, {}, {}}},
        {"earlier files keep their permissions, a link is replaced, a folder in the way fails",
         {false,
          [](const std::string &d) {
              writeText(d + "/f4", "earlier");
              ::chmod((d + "/f4").c_str(), 0600);
              writeText(d + "/outside", "untouched");
              ::symlink((d + "/outside").c_str(), (d + "/f5").c_str());
              ::mkdir((d + "/f9").c_str(), 0755);
          },
          {}}},
        {"the application refuses and renames",
         {true, {},
          [](TBackupFile &c) {
              c.OnRestoreFile = [](TBackupFile *, std::string &f, int32_t, bool &doIt) {
                  if (f.find("f7") != std::string::npos)
                      doIt = false;
              };
          }}},
        {"only files that are not there",
         {false, [](const std::string &d) { writeText(d + "/f2", "kept"); },
          [](TBackupFile &c) { c.RestoreMode = rmNoOverwrite; }}},
        {"the application wants each file's size, not the file", {false, {}, [](TBackupFile &c) { c.RestoredFileStream = false; }}},
    };
    for (const Case &k : cases) {
        Outcome want = undated(plain(archive, s / "out", k.setup));
        const Outcome got = undated(staged(archive, s / "out", k.setup));
        EXPECT_EQ(got.result, want.result) << k.what;
        EXPECT_EQ(got.lastError, want.lastError) << k.what;
        EXPECT_EQ(got.message, want.message) << k.what;
        EXPECT_EQ(got.said, want.said) << k.what;
        // A staged placement that fails leaves the folder as it was before it.
        if (want.lastError != 0) {
            want.files.clear();
            fresh(s / "out", k.setup);
            collectTree(s / "out", "", want.files);
            want = undated(want);
        }
        EXPECT_TRUE(got.files == want.files) << k.what << ": " << got.files.size() << " files against " << want.files.size();
        for (const auto &[name, file] : want.files)
            if (!got.files.count(name) || !(got.files.at(name) == file))
                ADD_FAILURE() << k.what << ": " << name << " differs";
        EXPECT_TRUE(partialsIn(s / "out").empty()) << k.what;
    }
    // What the cases are about, said of the one restore.
    const Outcome names = plain(archive, s / "out", {});
    EXPECT_TRUE(names.result);
    EXPECT_EQ(names.files.at("f22").content, content(70000, 22));
    EXPECT_EQ(names.files.at("f15").time, May14_2002_1030 + 15);
    const Outcome blocked = plain(archive, s / "out", cases[2].setup);
    EXPECT_EQ(blocked.lastError, TBackupFile::errReadFile);
    EXPECT_EQ(blocked.files.at("f4").mode, mode_t(0600));
    EXPECT_EQ(blocked.files.at("outside").content, (Bytes{'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
}

TEST(StagedRestore, MovesTheStagedFilesInsteadOfInflatingAgain)
{
    Scratch s;
    const Bytes bytes = mixedArchive();
    const std::string archive = save(s, "a.kvt", bytes);
    // The same layout with every compressed block spoiled: only files already staged land whole.
    Bytes spoiled = bytes;
    auto at = [&](size_t i) { return kalvo::archive::getInt32(spoiled.data() + i); };
    size_t i = 4 + size_t(at(0)) + 8;
    for (int32_t length; (length = at(i)) != 0;) {
        i += 4 + size_t(length) + 4 + 4; // name, date-time, block marker
        for (int32_t block; (block = at(i)) != 0; i += 4 + size_t(block < 0 ? -block : block))
            if (block > 0)
                spoiled[i + 4 + 2] ^= 0xff;
        i += 4;
    }
    const std::string broken = save(s, "spoiled.kvt", spoiled);
    const Outcome want = undated(plain(archive, s / "out", {}));
    const Outcome got = undated(staged(archive, s / "out", {}, broken));
    EXPECT_TRUE(got.result) << got.message;
    EXPECT_TRUE(got.files == want.files);
    EXPECT_EQ(got.files.at("f15").time, May14_2002_1030 + 15); // what the restore dates still counts
    EXPECT_NE(plain(broken, s / "out", {}).lastError, 0) << "the spoiled archive restores by itself";
}

TEST(StagedRestore, AStageThatFailsPlacesNothingAndNamesWhy)
{
    Scratch s;
    const Bytes whole = mixedArchive();
    Bytes cut(whole.begin(), whole.begin() + long(whole.size() / 2));
    ArchiveBuilder broken;
    broken.header("", 0, 2).file("/a/first", May14_2002_1030, content(500, 1));
    broken.entry("/a/second", May14_2002_1030).data(content(3000, 2)).i32(5).raw(std::string("xxxxx")).endBlocks().end();
    struct Case {
        std::string what;
        Bytes archive;
        std::string said;
    };
    for (const Case &k : {Case{"cut", cut, "arquivo cortado"}, Case{"broken block", broken.bytes, "/a/second"}}) {
        const std::string dest = s / "out";
        fresh(dest, {});
        {
            TRestoreStage stage(dest);
            kalvo::TMemoryStream in;
            in.Write(k.archive.data(), int64_t(k.archive.size()));
            in.Seek(0, kalvo::TSeekOrigin::soBeginning);
            TBackupFile stager;
            stager.RestoreStream = &in;
            std::string failure;
            stager.OnError = [&](TBackupFile *, int32_t, const std::string &text) { failure = text; };
            bool ok = true;
            try {
                ok = stager.StageRestore(":STREAM", stage.Path());
            } catch (const std::exception &e) {
                ok = false;
                failure = e.what();
            }
            EXPECT_FALSE(ok) << k.what;
            EXPECT_NE(failure.find(k.said), std::string::npos) << k.what << ": " << failure;
        }
        Outcome left;
        collectTree(dest, "", left.files);
        EXPECT_TRUE(left.files.empty()) << k.what << ": " << left.files.begin()->first;
        EXPECT_TRUE(partialsIn(dest).empty()) << k.what << ": " << partialsIn(dest).front();
    }
}

TEST(StagedRestore, AStageFolderGoesWithItsOwnerOnASignalOrAsALeftover)
{
    Scratch s;
    const std::string dest = s / "out";
    ::mkdir(dest.c_str(), 0755);
    auto stageIn = [&](const std::string &dir) {
        std::vector<std::string> found;
        for (const std::string &name : partialsIn(dir))
            found.push_back(name);
        return found;
    };
    // A live stage is spared by a sweep; it goes with its owner.
    {
        TRestoreStage stage(dest);
        writeText(stage.Path() + "/0", "staged");
        EXPECT_EQ(RemovePartialRestores(dest), 0);
        EXPECT_TRUE(exists(stage.Path() + "/0"));
    }
    EXPECT_TRUE(stageIn(dest).empty());

    // A process killed by a signal whose handler calls RemoveRunPartials leaves no stage.
    const pid_t child = ::fork();
    if (child == 0) {
        TRestoreStage stage(dest);
        for (int i = 0; i < 3; ++i)
            writeText(stage.Path() + "/" + std::to_string(i), "staged");
        for (const char *folder : {"/t", "/t/l", "/t/l/a", "/t/l/b", "/u1"})
            ::mkdir((stage.Path() + folder).c_str(), 0700);
        writeText(stage.Path() + "/t/l/a/f", "staged in its folder");
        RemoveRunPartials();
        ::_exit(stageIn(dest).empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the handler's removal left the stage";

    // Killed outright: the stage is left, and the next sweep of the folder takes it with its tree;
    // a folder of that form that holds anything but plain files and a stage's own folders is
    // nobody's stage and stays.
    const pid_t killed = ::fork();
    if (killed == 0) {
        TRestoreStage stage(dest);
        writeText(stage.Path() + "/0", "staged");
        for (const char *folder : {"/t", "/t/r", "/t/r/x", "/t/r/x/y"})
            ::mkdir((stage.Path() + folder).c_str(), 0700);
        writeText(stage.Path() + "/t/r/x/y/f", "staged in its folder");
        ::kill(::getpid(), SIGKILL);
    }
    ::waitpid(killed, &status, 0);
    ASSERT_EQ(stageIn(dest).size(), 1u);
    const std::string foreign = dest + "/.kvt-partial-stage-mine";
    ::mkdir(foreign.c_str(), 0755);
    ::mkdir((foreign + "/keep").c_str(), 0755);
    EXPECT_EQ(RemovePartialRestores(dest), 1);
    EXPECT_EQ(stageIn(dest), std::vector<std::string>{".kvt-partial-stage-mine"});
}

// A staged placement is all or nothing: when a later file cannot be placed (a folder in the way),
// every file placed before it is put back as it was, byte for byte, and a file it added goes.
TEST(StagedRestore, AFailedPlacementChangesNothing)
{
    Scratch s;
    ArchiveBuilder a;
    a.header("", 0, 5);
    for (const char *name : {"f0", "f1", "f2", "f3", "f4"})
        a.file(std::string("/x/") + name, May14_2002_1030, content(name[1] == '2' ? 70000 : 3000, unsigned(name[1])));
    a.end();
    const std::string archive = save(s, "a.kvt", a.bytes);
    const Placement blocked{false, [](const std::string &d) {
                                writeText(d + "/f1", "earlier one");
                                writeFile(d + "/f2", randomBytes(50000, 5));
                                ::chmod((d + "/f2").c_str(), 0600);
                                ::mkdir((d + "/f3").c_str(), 0755);
                            },
                            {}};
    // The setup's own files are written anew for each run: their times are not compared.
    Outcome earlier;
    fresh(s / "before", blocked);
    collectTree(s / "before", "", earlier.files);
    const std::map<std::string, Landed> before = undated(earlier).files;
    const Outcome got = undated(staged(archive, s / "out", blocked));
    EXPECT_FALSE(got.result);
    EXPECT_EQ(got.lastError, TBackupFile::errReadFile);
    EXPECT_NE(got.message.find("f3"), std::string::npos) << got.message;
    EXPECT_TRUE(got.files == before) << got.files.size() << " files against " << before.size();
    for (const auto &[name, file] : before)
        EXPECT_TRUE(got.files.count(name) && got.files.at(name) == file) << name;
    EXPECT_TRUE(partialsIn(s / "out").empty());
    // The same placement without the folder in the way lands every file.
    const Outcome whole = staged(archive, s / "out", {});
    EXPECT_TRUE(whole.result) << whole.message;
    EXPECT_EQ(whole.files.size(), 5u);
    EXPECT_EQ(whole.files.at("f2").content, content(70000, '2'));
}

// The same below folders: files that replaced earlier ones deep in the tree, a link that stood in
// a target's place and files in folders the placement made all go back as they were when a later
// entry meets a folder in its place; the journal finds each of them again by its folders.
TEST(StagedRestore, AFailedPlacementInFoldersChangesNothing)
{
    Scratch s;
    ArchiveBuilder a;
    a.header("", 0, 6);
    a.file("/p/a/f0", May14_2002_1030, content(3000, 1));
    a.file("/p/a/b/f1", May14_2002_1030, content(20000, 2));
    a.file("/p/c/d/f2", May14_2002_1030, content(100, 3));
    a.file("/p/a/f4", May14_2002_1030, content(10, 4));
    a.file("/p/c/d/e/f5", May14_2002_1030, content(70000, 5));
    a.file("/p/a/b/f3", May14_2002_1030, content(10, 6));
    a.end();
    const std::string archive = save(s, "a.kvt", a.bytes);
    const std::string outside = s / "outside.txt";
    writeText(outside, "not to be touched");
    const Placement blocked{true, [outside](const std::string &d) {
                                ::mkdir((d + "/a").c_str(), 0755);
                                ::mkdir((d + "/a/b").c_str(), 0755);
                                writeText(d + "/a/b/f1", "earlier one");
                                ::chmod((d + "/a/b/f1").c_str(), 0600);
                                ::symlink(outside.c_str(), (d + "/a/f4").c_str());
                                ::mkdir((d + "/a/b/f3").c_str(), 0755);
                            },
                            {}};
    Outcome earlier;
    fresh(s / "before", blocked);
    collectTree(s / "before", "", earlier.files);
    const std::map<std::string, Landed> before = undated(earlier).files;
    const Outcome got = undated(staged(archive, s / "out", blocked));
    EXPECT_FALSE(got.result);
    EXPECT_EQ(got.lastError, TBackupFile::errReadFile);
    EXPECT_NE(got.message.find("f3"), std::string::npos) << got.message;
    EXPECT_TRUE(got.files == before) << got.files.size() << " files against " << before.size();
    for (const auto &[name, file] : got.files)
        EXPECT_TRUE(before.count(name) && before.at(name) == file) << name;
    EXPECT_EQ(readFile(outside), Bytes({'n', 'o', 't', ' ', 't', 'o', ' ', 'b', 'e', ' ', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
    for (const char *folder : {"", "/a", "/a/b", "/c", "/c/d", "/c/d/e"})
        EXPECT_TRUE(partialsIn(s / "out" + folder).empty()) << folder;
    // Without the folder in the way every file lands, the link replaced by the file.
    const Outcome whole = staged(archive, s / "out", {true, {}, {}});
    EXPECT_TRUE(whole.result) << whole.message;
    EXPECT_EQ(whole.files.size(), 6u);
    EXPECT_EQ(whole.files.at("c/d/e/f5").content, content(70000, 5));
}

// Folders missing from the destination land whole from the stage when the placement ends: the
// application is told that nothing can be at such a file's name, names from two roots that meet
// in one new folder both land there, and a new folder that appears meanwhile fails the placement
// and takes every folder already moved back out.
TEST(StagedRestore, NewFoldersLandWholeAndGoBackWhole)
{
    Scratch s;
    ArchiveBuilder a;
    a.header("", 0, 7);
    a.file("/p/new/a", May14_2002_1030, content(3000, 1));
    a.file("/p/new/b", May14_2002_1030 + 1, content(70000, 2));
    a.file("/p/new/sub/c", May14_2002_1030 + 2, content(10, 3));
    a.file("/p/old/d", May14_2002_1030 + 3, content(100, 4));
    a.file("p\\new\\e", May14_2002_1030 + 4, content(200, 5)); // a Windows name into the same folder
    a.file("/p/other/f", May14_2002_1030 + 5, content(5, 6));
    a.file("/p/new/sub/c2", May14_2002_1030 + 6, content(16385, 7));
    a.end();
    const std::string archive = save(s, "a.kvt", a.bytes);
    std::map<std::string, bool> told;
    const Placement full{false, [](const std::string &d) { ::mkdir((d + "/p").c_str(), 0755); ::mkdir((d + "/p/old").c_str(), 0755); },
                         [&told](TBackupFile &c) {
                             c.RestoreFullPath = true;
                             c.RestoredFileStream = false;
                             c.OnRestoreFile = [&told](TBackupFile *r, std::string &f, int32_t, bool &) {
                                 told[f.substr(f.rfind("/out/") + 5)] = r->TargetIsNew();
                             };
                         }};
    const Outcome got = staged(archive, s / "out", full);
    ASSERT_TRUE(got.result) << got.message;
    const std::map<std::string, bool> wantTold = {{"p/new/a", false},    {"p/new/b", true},  {"p/new/sub/c", true},
                                                  {"p/old/d", false},    {"p/new/e", true},  {"p/other/f", false},
                                                  {"p/new/sub/c2", true}};
    EXPECT_EQ(told, wantTold);
    EXPECT_EQ(got.files.size(), 7u);
    EXPECT_EQ(got.files.at("p/new/b").content, content(70000, 2));
    EXPECT_EQ(got.files.at("p/new/b").time, May14_2002_1030 + 1);
    EXPECT_EQ(got.files.at("p/new/e").content, content(200, 5));
    EXPECT_EQ(got.files.at("p/new/sub/c2").content, content(16385, 7));
    EXPECT_EQ(got.files.at("p/other/f").content, content(5, 6));
    // Every size the application was told is the file's.
    size_t sizes = 0;
    for (const auto &line : got.said)
        if (line.rfind("restored ", 0) == 0) {
            const size_t cut = line.rfind(' ');
            std::string name = line.substr(9, cut - 9);
            name.erase(0, name.find_first_not_of('/'));
            ASSERT_TRUE(got.files.count(name)) << line;
            EXPECT_EQ(std::to_string(got.files.at(name).content.size()), line.substr(cut + 1)) << line;
            ++sizes;
        }
    EXPECT_EQ(sizes, 7u);

    // Every file of a new folder refused: the folder does not come along with its parent.
    const Placement refusing{false, full.prepare, [&](TBackupFile &c) {
                                 full.hooks(c);
                                 c.OnRestoreFile = [](TBackupFile *, std::string &f, int32_t, bool &doIt) {
                                     doIt = f.find("/sub/") == std::string::npos;
                                 };
                             }};
    const Outcome without = staged(archive, s / "out", refusing);
    EXPECT_TRUE(without.result) << without.message;
    EXPECT_EQ(without.files.size(), 5u);
    EXPECT_TRUE(exists(s / "out/p/new/a"));
    EXPECT_FALSE(exists(s / "out/p/new/sub"));

    // "other" appears while the placement runs: the placement fails, names it, and "new" goes back.
    const Placement raced{false, full.prepare, [&](TBackupFile &c) {
                              full.hooks(c);
                              c.OnFileRestored = [](TBackupFile *, std::string &f, kalvo::TFileStream *&) {
                                  if (f.find("/p/other/f") != std::string::npos)
                                      ::mkdir((f.substr(0, f.rfind('/'))).c_str(), 0755);
                              };
                          }};
    const Outcome failed = staged(archive, s / "out", raced);
    EXPECT_FALSE(failed.result);
    EXPECT_NE(failed.message.find("other"), std::string::npos) << failed.message;
    std::vector<std::string> left;
    for (const auto &[name, file] : failed.files)
        left.push_back(name);
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(exists(s / "out/p/new"));
    EXPECT_TRUE(partialsIn(s / "out").empty());
    EXPECT_TRUE(partialsIn(s / "out/p").empty());
}
