// Restore on worker threads: short and long block lists, stored blocks among inflated ones, a
// broken block and a cancel at many places give the same events, bytes and stream position as
// one thread.
#include "TestUtil.h"

#include <map>
#include <memory>
#include <csignal>
#include <thread>
#include <sstream>

namespace {
struct Outcome {
    std::vector<std::string> events;
    std::map<std::string, Bytes> files;
    int64_t streamPosition = -1;
    bool result = false;
    int32_t lastError = -1;
};

// Every entry name is a plain file name; files land directly in the folder.
Outcome restoreWith(int threads, const Bytes &archive, const std::vector<std::string> &names, int cancelAtProgress,
                    const std::string &dest, const std::string &declined = "")
{
    Outcome o;
    kalvo::TMemoryStream ms;
    ms.Write(archive.data(), int64_t(archive.size()));
    ms.Seek(0, kalvo::TSeekOrigin::soBeginning);
    TBackupFile c;
    c.Threads = threads;
    c.RestoreStream = &ms;
    HookCapture hook;
    int progressCalls = 0;
    // Events name files below the folder, which differs from run to run.
    auto rel = [&](const std::string &f) { return f.compare(0, dest.size(), dest) == 0 ? f.substr(dest.size()) : f; };
    c.OnRestoreFile = [&](TBackupFile *, std::string &f, int32_t, bool &doRestore) {
        o.events.push_back("offer " + rel(f));
        // declined lists names as " f3 f8 "
        if (declined.find(" " + rel(f).substr(1) + " ") != std::string::npos)
            doRestore = false;
    };
    c.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &cont) {
        std::ostringstream line;
        line << "progress " << rel(f) << ' ' << p;
        o.events.push_back(line.str());
        if (!f.empty() && ++progressCalls == cancelAtProgress)
            cont = false;
    };
    c.OnFileRestored = [&](TBackupFile *, std::string &f, kalvo::TFileStream *&stream) {
        o.events.push_back("restored " + rel(f) + " " + std::to_string(stream ? stream->Size() : -1));
    };
    c.OnError = [&](TBackupFile *, int32_t e, const std::string &) { o.events.push_back("error " + std::to_string(e)); };
    o.result = c.Restore(":STREAM", dest);
    o.lastError = c.LastError();
    o.streamPosition = ms.Position();
    for (const auto &n : names)
        if (exists(dest + "/" + n))
            o.files[n] = readFile(dest + "/" + n);
    return o;
}

Bytes mixedContent(size_t blocks, unsigned seed)
{
    Bytes b;
    for (size_t i = 0; i < blocks; ++i) {
        const Bytes part = i % 3 == 1 ? randomBytes(16384, seed + unsigned(i)) : textBytes(16384, seed + unsigned(i));
        b.insert(b.end(), part.begin(), part.end());
    }
    b.resize(b.size() - 100); // the last block is short
    return b;
}
} // namespace

TEST(ParallelRestore, SameEventsBytesAndPositionAsOneThread)
{
    Scratch s;
    // Block counts around the sizes the reader treats differently: a few blocks, a worker
    // batch, many batches.
    const std::vector<size_t> counts = {1, 3, 7, 8, 9, 17, 40, 100};
    std::vector<std::string> names;
    ArchiveBuilder whole;
    int32_t total = 0;
    for (size_t n : counts)
        total += int32_t(n * 16384 - 100);
    whole.header("", total + 6, int32_t(counts.size() + 1));
    for (size_t i = 0; i < counts.size(); ++i) {
        names.push_back("f" + std::to_string(counts[i]));
        whole.file(names.back(), May14_2002_1030, mixedContent(counts[i], unsigned(i * 1000)));
    }
    names.push_back("tail");
    whole.file("tail", May14_2002_1030, {'e', 'n', 'd', '.', '.', '.'}).end().raw(std::string("AFTER"));

    // A long file with a broken block in its middle.
    ArchiveBuilder broken;
    broken.header("", 40 * 16384, 2).entry("f40", May14_2002_1030).data(mixedContent(20, 7));
    broken.i32(5).raw(std::string("xxxxx")).data(mixedContent(19, 8)).endBlocks();
    broken.file("tail", May14_2002_1030, {'t'}).end();

    struct Case {
        const char *what;
        const Bytes &archive;
        int cancelAt; // 0: never
        std::string declined = "";
    };
    std::vector<Case> cases = {{"whole", whole.bytes, 0},
                               {"broken block", broken.bytes, 0},
                               {"some declined", whole.bytes, 0, " f1 f7 f8 f17 "},
                               {"declined and cancel", whole.bytes, 40, " f3 f9 "}};
    // Progress calls of the whole archive: one per block and one per end of blocks.
    for (int at : {1, 2, 5, 9, 10, 12, 30, 33, 50, 80, 120, 175, 183, 189})
        cases.push_back({"cancel", whole.bytes, at});

    int run = 0;
    for (const auto &k : cases) {
        const std::string tag = std::string(k.what) + " at " + std::to_string(k.cancelAt);
        ++run;
        const Outcome one = restoreWith(1, k.archive, names, k.cancelAt, s / ("run" + std::to_string(run) + "-1"), k.declined);
        if (k.cancelAt == 0 && &k.archive == &whole.bytes && k.declined.empty()) {
            ASSERT_TRUE(one.result);
            EXPECT_EQ(one.files.size(), names.size());
            EXPECT_EQ(one.streamPosition, int64_t(whole.bytes.size()) - 5);
        } else {
            EXPECT_EQ(one.result, !k.declined.empty() && k.cancelAt == 0) << tag;
        }
        for (const auto &n : names) {
            if (k.declined.find(" " + n + " ") != std::string::npos) {
                EXPECT_EQ(one.files.count(n), 0u) << tag << ": " << n;
            }
        }
        for (int threads : {2, 3}) {
            const std::string dest = s / ("run" + std::to_string(run) + "-" + std::to_string(threads));
            const Outcome many = restoreWith(threads, k.archive, names, k.cancelAt, dest, k.declined);
            EXPECT_EQ(many.events, one.events) << tag << ", threads " << threads;
            EXPECT_EQ(many.files, one.files) << tag << ", threads " << threads;
            EXPECT_EQ(many.streamPosition, one.streamPosition) << tag << ", threads " << threads;
            EXPECT_EQ(many.result, one.result) << tag;
            EXPECT_EQ(many.lastError, one.lastError) << tag;
        }
    }
    // The broken block stops the restore with the compression error; the file it broke is not
    // put in place and nothing half-written stays.
    const Outcome b = restoreWith(2, broken.bytes, names, 0, s / "b");
    EXPECT_EQ(b.lastError, TBackupFile::errCompression);
    EXPECT_EQ(b.files.count("f40"), 0u);
    EXPECT_TRUE(partialsIn(s / "b").empty());
}

namespace {
// Restores from the archive file, or from a pipe fed by another thread, and tells what came of it.
Outcome restoreFrom(bool pipe, int threads, const std::string &archive, const std::string &dest, std::string &message)
{
    Outcome o;
    TBackupFile c;
    c.Threads = threads;
    HookCapture hook;
    auto rel = [&](const std::string &f) { return f.compare(0, dest.size(), dest) == 0 ? f.substr(dest.size()) : f; };
    c.OnRestoreFile = [&](TBackupFile *, std::string &f, int32_t, bool &) { o.events.push_back("offer " + rel(f)); };
    c.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &) {
        o.events.push_back("progress " + rel(f) + " " + std::to_string(p));
    };
    c.OnFileRestored = [&](TBackupFile *, std::string &f, kalvo::TFileStream *&stream) {
        o.events.push_back("restored " + rel(f) + " " + std::to_string(stream->Position()));
    };
    c.OnError = [&](TBackupFile *, int32_t e, const std::string &text) {
        o.events.push_back("error " + std::to_string(e) + " " + text);
    };
    std::thread feeder;
    std::unique_ptr<kalvo::TFileStream> in;
    if (pipe) {
        // The feeder may still be writing when the restore stops reading: EPIPE ends it, not a signal.
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const Bytes bytes = readFile(archive);
        feeder = std::thread([fd = fds[1], bytes] {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            close(fd);
        });
        // named as the file, so that a message naming the archive reads the same
        in = std::make_unique<kalvo::TFileStream>(fds[0], archive);
        c.RestoreStream = in.get();
    }
    try {
        o.result = c.Restore(pipe ? ":STREAM" : archive, dest);
    } catch (const std::exception &e) {
        o.events.push_back(std::string("exception ") + e.what());
    }
    in.reset(); // the feeder ends when nobody reads any more
    if (feeder.joinable())
        feeder.join();
    o.lastError = c.LastError();
    message = c.LastErrorMessage();
    for (const char *n : {"f40", "tail"})
        if (exists(dest + "/" + n))
            o.files[n] = readFile(dest + "/" + n);
    EXPECT_TRUE(partialsIn(dest).empty());
    return o;
}
} // namespace

// A pipe cannot go back over what was read ahead: the outcome must not depend on it.
TEST(ParallelRestore, PipeEqualsFileOnEveryThreadCount)
{
    Scratch s;
    ArchiveBuilder broken, cut, whole;
    broken.header("", 80 * 16384, 2).entry("f40", May14_2002_1030).data(mixedContent(40, 7));
    broken.i32(5).raw(std::string("xxxxx")).data(mixedContent(40, 8)).endBlocks();
    broken.file("tail", May14_2002_1030, {'t'}).end();
    whole.header("", 80 * 16384, 2).file("f40", May14_2002_1030, mixedContent(80, 7)).file("tail", May14_2002_1030, {'t'}).end();
    cut = whole;
    cut.bytes.resize(cut.bytes.size() / 2);
    ASSERT_GT(broken.bytes.size(), size_t(512 * 1024)); // past the reader's buffer
    writeFile(s / "broken.kvt", broken.bytes);
    writeFile(s / "cut.kvt", cut.bytes);
    writeFile(s / "whole.kvt", whole.bytes);
    writeText(s / "earlier", "earlier");

    // One folder for every run: the messages name the files in it.
    const std::string first = s / "out";
    auto fresh = [&] {
        std::system(("rm -rf '" + first + "'").c_str());
        writeText(first + "/f40", "earlier");
    };
    for (const char *name : {"broken.kvt", "cut.kvt", "whole.kvt"}) {
        std::string fileMessage;
        fresh();
        const Outcome file = restoreFrom(false, 1, s / name, first, fileMessage);
        for (int threads : {1, 2, 3}) {
            for (bool pipe : {false, true}) {
                const std::string tag = std::string(name) + (pipe ? " from a pipe" : " from the file") + ", threads " +
                                        std::to_string(threads);
                fresh();
                std::string message;
                const Outcome o = restoreFrom(pipe, threads, s / name, first, message);
                EXPECT_EQ(o.result, file.result) << tag;
                EXPECT_EQ(o.lastError, file.lastError) << tag;
                EXPECT_EQ(o.events, file.events) << tag;
                EXPECT_EQ(o.files, file.files) << tag;
                EXPECT_EQ(message, fileMessage) << tag;
            }
        }
        if (std::string(name) == "broken.kvt") {
            EXPECT_EQ(file.lastError, TBackupFile::errCompression);
            EXPECT_EQ(fileMessage, "Erro de compressão: " + first + "/f40 (bloco danificado)");
            EXPECT_EQ(file.files.at("f40"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
        } else if (std::string(name) == "whole.kvt") {
            EXPECT_TRUE(file.result);
            EXPECT_EQ(file.files.at("f40"), mixedContent(80, 7));
        }
    }
}
