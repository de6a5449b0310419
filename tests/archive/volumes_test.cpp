// Volumes: splitting, naming, disk requests, and volumes that never end.
#include "TestUtil.h"

#include "Errors.h"
#include "FileSystem.h"
#include "Listing.h"

namespace {
// Big enough for two stored chunks in a volume, not three.
const int32_t TwoChunks = 16484 + 16388 + 200;
}

// Five chunks with room for two in a volume split as 2 + 2 + 1, which gives three volumes and disk
// requests for numbers 2 and 3. The whole case runs with one thread and again with two, in a fresh
// folder each time.
TEST(Volumes, OneFileOverThreeVolumesWrittenAndRestored)
{
    for (int threads : {1, 2}) {
        Scratch s;
        // Random bytes do not shrink under compression, so a chunk takes its full room in a volume
        // and the split can be foretold.
        const Bytes data = randomBytes(16384 * 5, 9);
        writeFile(s / "big.bin", data);
        TBackupFile c;
        c.Threads = threads;
        c.MaxSize = TwoChunks;
        std::vector<int> disks;
        // The flag arrives already true, so a handler that leaves it alone lets the pack go on;
        // stopping takes an explicit false.
        c.OnNeedDisk = [&](TBackupFile *, uint16_t id, bool &cont) {
            EXPECT_TRUE(cont);
            disks.push_back(id);
        };
        ASSERT_TRUE(c.Backup({s / "big.bin"}, s / "Compactado.kvt"));
        EXPECT_EQ(disks, (std::vector<int>{2, 3}));
        // The third volume's name comes from the base name with its extension replaced, not from
        // the second volume's name with another number added.
        EXPECT_FALSE(exists(s / "Compactado.002.003"));
        EXPECT_FALSE(exists(s / "Compactado.004"));

        const ParsedArchive v1 = Parser(readFile(s / "Compactado.kvt")).volume(true);
        std::vector<ParsedBlock> b2, b3;
        // A later volume starts in the middle of the file, before any entry of its own, so its
        // leading blocks are collected in a separate list instead of under an entry.
        const ParsedArchive v2 = Parser(readFile(s / "Compactado.002")).volume(false, &b2);
        const ParsedArchive v3 = Parser(readFile(s / "Compactado.003")).volume(false, &b3);
        EXPECT_EQ(v1.volumeRecord, "NEXT:DISK002");
        EXPECT_EQ(v2.volumeRecord, "NEXT:DISK003");
        EXPECT_TRUE(v3.endMarker);
        ASSERT_EQ(v1.entries.size(), 1u);
        EXPECT_EQ(v1.entries[0].blocks.size(), 2u);
        EXPECT_EQ(b2.size(), 2u);
        EXPECT_EQ(b3.size(), 1u);

        // Restored from another folder: the volumes are found beside the first one.
        TBackupFile r;
        r.Threads = threads;
        int restoredEvents = 0;
        std::vector<int> asked;
        r.OnNeedDisk = [&](TBackupFile *, uint16_t id, bool &) { asked.push_back(id); };
        r.OnFileRestored = [&](TBackupFile *, std::string &name, kalvo::TFileStream *&) {
            EXPECT_EQ(name, s / "out/big.bin");
            ++restoredEvents;
        };
        ASSERT_TRUE(r.Restore(s / "Compactado.kvt", s / "out"));
        EXPECT_EQ(readFile(s / "out/big.bin"), data);
        // The event fires three times for the one file, as many times as there are volumes holding
        // a part of it, and under the same name. A handler that counts files must allow for that.
        EXPECT_EQ(restoredEvents, 3);
        EXPECT_EQ(asked, (std::vector<int>{2, 3}));
    }
}

// No OnNeedDisk is set here, so the request goes out as a message and is caught by the hook. Three
// chunks make two volumes, hence one message while packing.
TEST(Volumes, DialogIsRepeatedUntilTheVolumeIsThere)
{
    Scratch s;
    const Bytes data = randomBytes(16384 * 3, 4);
    writeFile(s / "f.bin", data);
    TBackupFile c;
    c.MaxSize = TwoChunks;
    {
        // The inner scope ends this capture before the second one begins, so the pack's own
        // message is not among the three counted for the restore.
        HookCapture quiet;
        ASSERT_TRUE(c.Backup({s / "f.bin"}, s / "Compactado.kvt"));
        EXPECT_EQ(quiet.messages, std::vector<std::string>{"Favor inserir outro disquete!"});
    }
    ASSERT_EQ(rename((s / "Compactado.002").c_str(), (s / "stash.002").c_str()), 0);
    HookCapture hook;
    // A message is already in the list when this runs. The volume therefore comes back during the
    // third message: the looks after the first two still miss it, the one after the third finds
    // it, and no fourth message follows.
    hook.onMessage = [&](const std::string &) {
        if (hook.messages.size() == 3)
            rename((s / "stash.002").c_str(), (s / "Compactado.002").c_str());
    };
    ASSERT_TRUE(c.Restore(s / "Compactado.kvt", s / "out"));
    EXPECT_EQ(hook.messages, std::vector<std::string>(3, "Favor inserir outro disquete!"));
    EXPECT_EQ(readFile(s / "out/f.bin"), data);
}

// Two ways to have nobody to ask: a handler that answers no, and no handler at all. Both must end
// in the same exception naming the volume that was looked for, not in a false result or an endless
// wait.
TEST(Volumes, MissingVolumeWithNobodyToAskStopsWithAnException)
{
    Scratch s;
    writeFile(s / "f.bin", randomBytes(16384 * 3, 4));
    TBackupFile c;
    c.MaxSize = TwoChunks;
    c.OnNeedDisk = [](TBackupFile *, uint16_t, bool &) {};
    ASSERT_TRUE(c.Backup({s / "f.bin"}, s / "Compactado.kvt"));
    unlink((s / "Compactado.002").c_str());
    for (bool handler : {true, false}) {
        TBackupFile r;
        if (handler)
            r.OnNeedDisk = [](TBackupFile *, uint16_t, bool &cont) { cont = false; };
        // Restore reports this case by throwing, so the line after the call is reached only when
        // the expected exception did not come.
        try {
            r.Restore(s / "Compactado.kvt", s / "out");
            ADD_FAILURE() << "no exception";
        } catch (const KalvoError &e) {
            EXPECT_EQ(std::string(e.what()), "Volume não encontrado: " + s / "Compactado.002");
        }
        // a file whose data did not all arrive is not put in place, and nothing half-written stays
        EXPECT_FALSE(exists(s / "out/f.bin"));
        EXPECT_TRUE(partialsIn(s / "out").empty());
    }
}

// A pack stopped at a disk request leaves no volume of its own, and the earlier archive of that
// name whole.
TEST(Volumes, CancelAtDiskRequestLeavesNothingOfTheRun)
{
    Scratch s;
    writeFile(s / "f.bin", randomBytes(16384 * 3, 4));
    writeText(s / "Compactado.kvt", "earlier");
    TBackupFile c;
    c.MaxSize = TwoChunks;
    // The first two chunks fill volume 1 and the third does not fit, so the refusal comes when a
    // good part of the archive has already been written.
    c.OnNeedDisk = [](TBackupFile *, uint16_t, bool &cont) { cont = false; };
    std::vector<int> percents;
    c.OnProgress = [&](TBackupFile *, const std::string &, int p, bool &) { percents.push_back(p); };
    EXPECT_FALSE(c.Backup({s / "f.bin"}, s / "Compactado.kvt"));
    EXPECT_FALSE(exists(s / "Compactado.002"));
    EXPECT_EQ(readFile(s / "Compactado.kvt"), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    // The two names are f.bin and the earlier archive. A temporary or half-written volume left
    // beside them would raise the count.
    EXPECT_EQ(kalvo::listDirectory(s.dir).size(), 2u);
    // The closing progress of 100 is sent for a cancelled pack too, so it marks the end of the run
    // and not its success; the return value tells that.
    EXPECT_EQ(percents.back(), 100);
}

// Packing a folder that holds the archive twice: the archive's own volumes from the first run
// are never packed into the second.
TEST(Volumes, OwnVolumesAreNeverPacked)
{
    Scratch s;
    writeFile(s / "src/f.bin", randomBytes(16384 * 3, 5));
    // After the first run the source folder holds f.bin, V.kvt and V.002, and the same pattern
    // matches all three on the second run.
    for (int run = 0; run < 2; ++run) {
        TBackupFile c;
        c.MaxSize = TwoChunks;
        c.OnNeedDisk = [](TBackupFile *, uint16_t, bool &) {};
        ASSERT_TRUE(c.Backup({s / "src/* /s"}, s / "src/V.kvt")) << run;
        // Leaving out the archive's own volumes does not count as a file missed, unlike a file
        // that could not be opened, which does set Incomplete.
        EXPECT_FALSE(c.Incomplete()) << run;
        const TArchiveInfo info = ReadArchiveInfo(s / "src/V.kvt");
        ASSERT_EQ(info.Entries.size(), 1u) << run;
        EXPECT_EQ(info.Entries[0].Name, s / "src/f.bin") << run;
    }
}

// The data is 3 * 16384 + 1 bytes, so four chunks, the last of one byte, and the volumes run from
// v.kvt to v.004. A volume takes one chunk even when the limit has no room for it; otherwise a
// limit of 1 would never get any data stored. A negative limit also splits, unlike the default of
// 0.
TEST(Volumes, TinyAndNegativeLimitsTakeOneChunkPerVolume)
{
    for (int32_t limit : {1, 16488, -5}) {
        Scratch s;
        const Bytes data = textBytes(16384 * 3 + 1, 2);
        writeFile(s / "f.txt", data);
        TBackupFile c;
        c.MaxSize = limit;
        c.OnNeedDisk = [](TBackupFile *, uint16_t, bool &) {};
        ASSERT_TRUE(c.Backup({s / "f.txt"}, s / "v.kvt")) << limit;
        EXPECT_TRUE(exists(s / "v.004")) << limit;
        EXPECT_FALSE(exists(s / "v.005")) << limit;
        ASSERT_TRUE(c.Restore(s / "v.kvt", s / "out")) << limit;
        EXPECT_EQ(readFile(s / "out/f.txt"), data);
    }
}

// The data makes 1001 chunks and a limit of 1 puts one in each volume, so more volumes would be
// needed than three digits can number.
TEST(Volumes, NoVolumeBeyondNineHundredNinetyNine)
{
    Scratch s;
    writeFile(s / "f.bin", textBytes(16384 * 1000 + 1, 1));
    TBackupFile c;
    c.MaxSize = 1;
    int requests = 0;
    c.OnNeedDisk = [&](TBackupFile *, uint16_t, bool &) { ++requests; };
    std::vector<int32_t> codes;
    c.OnError = [&](TBackupFile *, int32_t e, const std::string &) { codes.push_back(e); };
    EXPECT_FALSE(c.Backup({s / "f.bin"}, s / "v.kvt"));
    // Volume 1 is opened without asking, and the requests are for 2 to 999, which makes 998. The
    // step to 1000 fails with code 4 before any handler is asked.
    EXPECT_EQ(requests, 998);
    EXPECT_EQ(codes, std::vector<int32_t>{4});
    // A failed pack leaves none of its volumes.
    EXPECT_FALSE(exists(s / "v.kvt"));
    EXPECT_FALSE(exists(s / "v.999"));
    // This is the name the number 1000 would give if it were cut to its last three digits.
    EXPECT_FALSE(exists(s / "v.000"));
    EXPECT_EQ(kalvo::listDirectory(s.dir).size(), 1u);
}

TEST(Volumes, ChainThatPointsBackIsInvalid)
{
    Scratch s;
    ArchiveBuilder v1, v2;
    v1.header("", 2, 1).file("c:\\a", -1, {'a'}).text("NEXT:DISK002");
    // hand-made: v1 ends its data early and changes volume; v2 points at itself
    v1 = ArchiveBuilder();
    // The header announces two bytes and this volume brings one, so the reader has to go on to
    // volume 2 for the other.
    v1.header("", 2, 1).entry("c:\\a", -1).stored({'a'}).endBlocks().text("NEXT:DISK002");
    v2.marker().stored({'b'}).endBlocks().text("NEXT:DISK002");
    writeFile(s / "v.kvt", v1.bytes);
    writeFile(s / "v.002", v2.bytes);
    TBackupFile c;
    c.OnNeedDisk = [](TBackupFile *, uint16_t, bool &) {};
    // The handler agrees to every request, so nothing but the check of the volume record can end
    // the chain; following it blindly would read v.002 again and again.
    EXPECT_THROW(c.Restore(s / "v.kvt", s / "out"), KalvoError);
    // The two volumes together bring both announced bytes, but the chain breaks before an end is
    // reached, so the file still does not land.
    EXPECT_FALSE(exists(s / "out/a"));
    EXPECT_TRUE(partialsIn(s / "out").empty());
}

// Every core or one thread: the same volumes byte for byte and the same events in the same order.
TEST(Volumes, ThreadsChangeNeitherBytesNorEvents)
{
    Scratch s;
    // The sizes run from 0 bytes for f0 to 29 * 3001 = 87029 for f29, which is six chunks, with
    // random data at every third file. Empty, short and long entries, compressible or not, thus
    // share volumes.
    for (int i = 0; i < 30; ++i)
        writeFile(s / "src/f" + std::to_string(i), i % 3 ? textBytes(size_t(i) * 3001, unsigned(i)) : randomBytes(size_t(i) * 2999, unsigned(i)));
    writeFile(s / "src/big", textBytes(16384 * 9 + 5, 99));
    std::vector<std::vector<Bytes>> volumes;
    // Each pass adds the pack's log and then the restore's, so indexes 0, 2 and 4 are packs and 1,
    // 3 and 5 are restores, for one, two and five threads.
    std::vector<std::vector<std::string>> events;
    for (int threads : {1, 2, 5}) {
        TBackupFile c;
        c.Threads = threads;
        c.MaxSize = 50000;
        std::vector<std::string> log;
        // The processed size is logged with the event, so the counter too must read the same at
        // the same moment whatever the threads.
        c.OnProgress = [&](TBackupFile *t, const std::string &f, int p, bool &) {
            log.push_back("P " + f + " " + std::to_string(p) + " " + std::to_string(t->ProcessedSize()));
        };
        c.OnNeedDisk = [&](TBackupFile *, uint16_t n, bool &) { log.push_back("D " + std::to_string(n)); };
        const std::string name = s / "t" + std::to_string(threads) + ".kvt";
        ASSERT_TRUE(c.Backup({s / "src/*"}, name));
        std::vector<Bytes> v{readFile(name)};
        // Volumes are collected until the first number that does not exist, so a pass that made
        // more or fewer of them also fails the comparison below.
        for (int k = 2; exists(s / "t" + std::to_string(threads) + "." + kalvo::archive::volumeDigits(k)); ++k)
            v.push_back(readFile(s / "t" + std::to_string(threads) + "." + kalvo::archive::volumeDigits(k)));
        volumes.push_back(v);
        events.push_back(log);

        TBackupFile r;
        r.Threads = threads;
        std::vector<std::string> rlog;
        r.OnProgress = [&](TBackupFile *, const std::string &f, int p, bool &) { rlog.push_back(f + " " + std::to_string(p)); };
        r.OnNeedDisk = [&](TBackupFile *, uint16_t n, bool &) { rlog.push_back("D " + std::to_string(n)); };
        r.OnFileRestored = [&](TBackupFile *, std::string &f, kalvo::TFileStream *&) { rlog.push_back("R " + f); };
        // All passes restore into the same folder, so the second and third write over existing
        // files and the logged paths can be compared as they are.
        ASSERT_TRUE(r.Restore(name, s / "out"));
        events.push_back(rlog);
    }
    EXPECT_GT(volumes[0].size(), 5u);
    EXPECT_EQ(volumes[0], volumes[1]);
    EXPECT_EQ(volumes[0], volumes[2]);
    EXPECT_EQ(events[0], events[2]);
    EXPECT_EQ(events[0], events[4]);
    EXPECT_EQ(events[1], events[3]);
    EXPECT_EQ(events[1], events[5]);
}
