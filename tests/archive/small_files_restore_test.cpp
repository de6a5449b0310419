// Small files are written by workers and named in order by the caller; a restore with an
// OnFileRestored handler writes every file the ordinary way, one after another. Both must come
// to the same files, times, permissions, events, messages and results, whatever the thread
// count, also when a block is broken, a folder or a link stands in the way, the restore is
// cancelled or the archive is cut.
#include "TestUtil.h"

#include <map>
#include <sstream>

namespace {
struct Outcome {
    std::vector<std::string> events;
    std::map<std::string, Landed> files; // below the folder, by name
    std::vector<std::string> partials;
    std::string message, exception;
    bool result = false;
    int32_t lastError = -1;
    int64_t streamPosition = -1;
};

std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    out << "result " << o.result << ", error " << o.lastError << ", message \"" << o.message << "\", exception \""
        << o.exception << "\", " << o.files.size() << " files, " << o.events.size() << " events";
    return out;
}


// `prepare` sets up the folder before the run (things in the way).
Outcome restore(bool ordinary, int threads, const Bytes &archive, const std::string &dest, int cancelAt,
                const std::function<void(const std::string &)> &prepare)
{
    std::system(("rm -rf '" + dest + "'").c_str());
    ::mkdir(dest.c_str(), 0755);
    if (prepare)
        prepare(dest);
    Outcome o;
    kalvo::TMemoryStream ms;
    ms.Write(archive.data(), int64_t(archive.size()));
    ms.Seek(0, kalvo::TSeekOrigin::soBeginning);
    TBackupFile c;
    c.Threads = threads;
    c.RestoreStream = &ms;
    HookCapture hook;
    auto rel = [&](const std::string &f) { return f.compare(0, dest.size(), dest) == 0 ? f.substr(dest.size()) : f; };
    int progressCalls = 0;
    c.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &cont) {
        o.events.push_back("progress " + rel(f) + " " + std::to_string(p));
        if (!f.empty() && ++progressCalls == cancelAt)
            cont = false;
    };
    c.OnError = [&](TBackupFile *, int32_t e, const std::string &text) { o.events.push_back("error " + std::to_string(e) + " " + rel(text)); };
    c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) { o.events.push_back("skipped " + f + " " + why); };
    if (ordinary)
        c.OnFileRestored = [](TBackupFile *, std::string &, kalvo::TFileStream *&) {};
    try {
        o.result = c.Restore(":STREAM", dest);
    } catch (const std::exception &e) {
        o.exception = rel(e.what());
    }
    o.lastError = c.LastError();
    o.message = rel(c.LastErrorMessage());
    o.streamPosition = ms.Position();
    collectTree(dest, "", o.files, &o.partials);
    return o;
}

// A file of `n` bytes: text, or random bytes that are stored rather than compressed.
Bytes content(size_t n, unsigned seed) { return seed % 5 == 3 ? randomBytes(n, seed) : textBytes(n, seed); }

// Many small files of every size the reader tells apart (empty, one byte, one short block, a
// stored block, a few blocks, ten stored blocks), with one long file among them; `broken` spoils a block of that
// file. Names are plain and unique. `cut` ends the archive early.
Bytes smallFiles(int count, int broken = -1, size_t cut = 0)
{
    static const size_t sizes[] = {0, 1, 100, 2000, 5000, 8191, 16384, 16385, 40000, 70000};
    ArchiveBuilder a;
    a.header("", 0, count);
    for (int i = 0; i < count; ++i) {
        const std::string name = "/src/f" + std::to_string(i);
        const int32_t time = May14_2002_1030 + i % 30; // seconds / 2 from 0 to 29
        if (i == count / 2) {
            a.file(name, time, content(40 * 16384 + 7, unsigned(i))); // workers of the ordinary way
        } else if (i % 25 == 13) {
            a.file(name, time, randomBytes(150000, unsigned(i))); // stored blocks: a list longer than the first look
        } else if (i == broken) {
            a.entry(name, time).data(content(3000, unsigned(i))).i32(5).raw(std::string("xxxxx")).endBlocks();
        } else {
            a.file(name, time, content(sizes[i % 10], unsigned(i)));
        }
    }
    a.end();
    if (cut)
        a.bytes.resize(cut);
    return a.bytes;
}
} // namespace

TEST(SmallFiles, WorkersLandWhatTheOrdinaryWayLands)
{
    Scratch s;
    const Bytes whole = smallFiles(200);
    struct Case {
        std::string what;
        Bytes archive;
        int cancelAt = 0;
        std::function<void(const std::string &)> prepare;
    };
    std::vector<Case> cases = {
        {"whole", whole, 0, {}},
        {"broken block in a small file", smallFiles(200, 60), 0, {}},
        {"cut archive", smallFiles(200, -1, whole.size() * 2 / 3), 0, {}},
        {"a folder in the way", whole, 0, [](const std::string &d) { ::mkdir((d + "/f70").c_str(), 0755); }},
        {"earlier files keep their permissions, a link is replaced",
         whole,
         0,
         [](const std::string &d) {
             writeText(d + "/f5", "earlier");
             ::chmod((d + "/f5").c_str(), 0600);
             writeText(d + "/outside", "untouched");
             setMtime(d + "/outside", May14_2002_1030); // the same in every run, whatever the clock says meanwhile
             ::symlink((d + "/outside").c_str(), (d + "/f6").c_str());
         }},
    };
    for (int at : {1, 2, 7, 50, 99, 150, 300})
        cases.push_back({"cancel at progress " + std::to_string(at), whole, at, {}});

    for (const Case &k : cases) {
        const Outcome expected = restore(true, 1, k.archive, s / "out", k.cancelAt, k.prepare);
        for (int threads : {1, 2, 3}) {
            const std::string tag = k.what + ", threads " + std::to_string(threads);
            const Outcome o = restore(false, threads, k.archive, s / "out", k.cancelAt, k.prepare);
            EXPECT_EQ(o.result, expected.result) << tag;
            EXPECT_EQ(o.lastError, expected.lastError) << tag;
            EXPECT_EQ(o.message, expected.message) << tag;
            EXPECT_EQ(o.exception, expected.exception) << tag;
            EXPECT_EQ(o.events, expected.events) << tag;
            for (size_t i = 0; i < std::min(o.events.size(), expected.events.size()); ++i)
                if (o.events[i] != expected.events[i]) {
                    ADD_FAILURE() << tag << ": event " << i << " is " << o.events[i] << ", not " << expected.events[i];
                    break;
                }
            EXPECT_EQ(o.streamPosition, expected.streamPosition) << tag;
            EXPECT_TRUE(o.files == expected.files) << tag << ": " << o << " against " << expected;
            EXPECT_TRUE(o.partials.empty()) << tag << ": " << o.partials.front();
        }
        // What the cases are about, said once of the ordinary way.
        if (k.what == "whole") {
            EXPECT_TRUE(expected.result);
            EXPECT_EQ(expected.files.size(), 200u);
            EXPECT_EQ(expected.files.at("f15").content, content(8191, 15));
            EXPECT_EQ(expected.files.at("f15").time, May14_2002_1030 + 15);
            EXPECT_EQ(expected.files.at("f38").content, randomBytes(150000, 38));
        } else if (k.what == "broken block in a small file") {
            EXPECT_EQ(expected.lastError, TBackupFile::errCompression);
            EXPECT_EQ(expected.files.count("f59"), 1u);
            EXPECT_EQ(expected.files.count("f60"), 0u);
            EXPECT_EQ(expected.files.count("f61"), 0u);
        } else if (k.what == "cut archive") {
            EXPECT_FALSE(expected.exception.empty() && expected.result);
            EXPECT_EQ(expected.files.count("f1"), 1u);
        } else if (k.what == "a folder in the way") {
            EXPECT_EQ(expected.lastError, TBackupFile::errReadFile);
            EXPECT_EQ(expected.files.count("f69"), 1u);
            EXPECT_EQ(expected.files.count("f71"), 0u);
        } else if (k.what.rfind("earlier", 0) == 0) {
            EXPECT_EQ(expected.files.at("f5").mode, mode_t(0600));
            EXPECT_EQ(expected.files.at("f5").content, content(8191, 5));
            EXPECT_EQ(expected.files.at("f6").content, content(16384, 6));
            EXPECT_EQ(expected.files.at("outside").content, (Bytes{'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
        } else {
            EXPECT_FALSE(expected.result) << k.what;
            EXPECT_LT(expected.files.size(), 200u) << k.what;
        }
    }
}
