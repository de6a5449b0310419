// The archive layout as the writer produces it and the reader takes it, byte for byte.
#include "TestUtil.h"
#include "Engine.h"

#include <tuple>

namespace {

// The pack writes into a stream that lives only for this call, and the bytes are copied out before
// it goes. The check is an EXPECT because a gtest ASSERT returns no value and so compiles only in
// void functions; after a failed pack the caller still gets whatever was written.
Bytes packToMemory(TBackupFile &c, const std::vector<std::string> &files)
{
    kalvo::TMemoryStream ms;
    c.BackupStream = &ms;
    EXPECT_TRUE(c.Backup(files, ":STREAM"));
    return ms.Bytes();
}

// A folder /tmp/XYZ with a three-letter name, so that /tmp/XYZ/a.txt has the 14 bytes of the
// example's c:\dados\a.txt.
std::string shortFolder()
{
    // The two letters give 676 names, so the later tries go round again: i = 28 gives c then b,
    // /tmp/kcb. mkdir fails on a name that exists, so a folder in use by another run is never
    // shared.
    for (int i = 0; i < 1000; ++i) {
        std::string d = "/tmp/k";
        d += char('a' + i % 26);
        d += char('a' + i / 26 % 26);
        if (mkdir(d.c_str(), 0700) == 0)
            return d;
    }
    // An empty string means that no name could be made; the caller must check it before building
    // paths on it.
    return {};
}
} // namespace

TEST(ArchiveFormat, ExampleOfFortySevenBytesIsWrittenByteForByte)
{
    const std::string folder = shortFolder();
    ASSERT_FALSE(folder.empty());
    const std::string file = folder + "/a.txt";
    writeFile(file, {});
    setMtime(file, May14_2002_1030);

    TBackupFile c;
    c.BackupTitle = "T";
    const Bytes got = packToMemory(c, {file});
    // Removed before the first ASSERT that follows, since a failed ASSERT leaves the test at once
    // and this folder has no Scratch to clear it.
    std::system(("rm -rf " + folder).c_str());

    ArchiveBuilder expected;
    expected.header("T", 0, 1).text(file).i32(May14_2002_1030).marker().endBlocks().end();
    ASSERT_EQ(file.size(), 14u);
    ASSERT_EQ(got.size(), 47u);
    EXPECT_EQ(got, expected.bytes);
    // The date-time starts at 31: 4 + 1 for the title, 4 for the total, 4 for the count, 4 + 14
    // for the name. It is little-endian, 0x2CAE53C0: the high half is 22 << 9 | 5 << 5 | 14 (year
    // since 1980, month, day), the low half 10 << 11 | 30 << 5.
    const Bytes dt(got.begin() + 31, got.begin() + 35);
    EXPECT_EQ(dt, (Bytes{0xC0, 0x53, 0xAE, 0x2C}));
}

TEST(ArchiveFormat, ExampleOfFortySevenBytesIsRestored)
{
    const Bytes example = {0x01, 0, 0, 0, 0x54, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x0E, 0, 0, 0,
                           'c', ':', '\\', 'd', 'a', 'd', 'o', 's', '\\', 'a', '.', 't', 'x', 't',
                           0xC0, 0x53, 0xAE, 0x2C, 0x45, 0x43, 0x32, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(example.size(), 47u);
    Scratch s;
    writeFile(s / "ex.kvt", example);
    TBackupFile c;
    std::vector<int> percents;
    c.OnProgress = [&](TBackupFile *, const std::string &, int p, bool &) { percents.push_back(p); };
    EXPECT_TRUE(c.Restore(s / "ex.kvt", s / "out"));
    // The stored name is a Windows path, and just its last part is used below the target folder,
    // on a system where the backslash is no separator.
    EXPECT_TRUE(exists(s / "out/a.txt"));
    EXPECT_EQ(readFile(s / "out/a.txt").size(), 0u);
    EXPECT_EQ(mtimeOf(s / "out/a.txt"), May14_2002_1030);
    EXPECT_EQ(c.TotalSize(), 0);
    EXPECT_EQ(c.FileCount(), 1);
    // one report after the empty entry's end of blocks (TotalSize 0 counts as done), one at the end
    EXPECT_EQ(percents, (std::vector<int>{100, 100}));
}

TEST(ArchiveFormat, EmptyListGivesHeaderAndEndMarker)
{
    TBackupFile c;
    c.BackupTitle = "Título";
    std::vector<int> percents;
    c.OnProgress = [&](TBackupFile *, const std::string &name, int p, bool &) {
        EXPECT_TRUE(name.empty());
        percents.push_back(p);
    };
    const Bytes got = packToMemory(c, {});
    ArchiveBuilder expected;
    expected.header("Título", 0, 0).end();
    EXPECT_EQ(got, expected.bytes);
    // Four 4-byte fields surround the title: its length, the total, the count and the end marker.
    // The title counts in bytes, not letters, so the accented letter takes two in UTF-8.
    EXPECT_EQ(got.size(), 16u + std::string("Título").size());
    EXPECT_EQ(percents, (std::vector<int>{0, 100}));
}

TEST(ArchiveFormat, VolumeRecordAndVolumeNames)
{
    using namespace kalvo::archive;
    ArchiveBuilder b;
    b.text(volumeRecord(2));
    // A volume record is written like any text: the length 12 in four little-endian bytes, then 12
    // characters, the last three being the volume's digits.
    EXPECT_EQ(b.bytes, (Bytes{0x0C, 0, 0, 0, 0x4E, 0x45, 0x58, 0x54, 0x3A, 0x44, 0x49, 0x53, 0x4B, 0x30, 0x30, 0x32}));
    EXPECT_EQ(volumeName("/x/Compactado.kvt", "002"), "/x/Compactado.002");
    EXPECT_EQ(volumeName("/x/Compactado.002", "003"), "/x/Compactado.003");
    // The dot belongs to the folder's name, so nothing is replaced and the digits are appended; in
    // the two cases above the file's own extension gives way to them.
    EXPECT_EQ(volumeName("/x.d/Compactado", "002"), "/x.d/Compactado.002");
    EXPECT_EQ(volumeDigits(2), "002");
    EXPECT_EQ(volumeDigits(999), "999");
}

TEST(ArchiveFormat, ChunkBoundaryAtSixteenKilobytes)
{
    Scratch s;
    writeFile(s / "a", textBytes(16384, 1));
    writeFile(s / "b", textBytes(16385, 2));
    TBackupFile c;
    const ParsedArchive a = Parser(packToMemory(c, {s / "a", s / "b"})).volume(true);
    ASSERT_EQ(a.entries.size(), 2u);
    EXPECT_EQ(a.entries[0].blocks.size(), 1u);
    ASSERT_EQ(a.entries[1].blocks.size(), 2u);
    // The second block holds the one byte beyond 16384, while the file of exactly 16384 bytes gets
    // no empty block after its full one.
    EXPECT_EQ(inflateBlock(a.entries[1].blocks[1]), Bytes{textBytes(16385, 2).back()});
    EXPECT_EQ(a.total, 16384 + 16385);
    EXPECT_EQ(a.count, 2);
    EXPECT_TRUE(a.endMarker);
}

TEST(ArchiveFormat, IncompressibleChunksAreStoredOrCompressedLonger)
{
    Scratch s;
    const Bytes noise = randomBytes(16384 + 100, 7);
    writeFile(s / "noise", noise);
    TBackupFile c;
    const Bytes got = packToMemory(c, {s / "noise"});
    const ParsedArchive a = Parser(got).volume(true);
    ASSERT_EQ(a.entries[0].blocks.size(), 2u);
    // A negative length marks a block stored as it is and its absolute value is the number of
    // bytes that follow.
    EXPECT_EQ(a.entries[0].blocks[0].length, -16384);
    EXPECT_EQ(a.entries[0].blocks[0].data, Bytes(noise.begin(), noise.begin() + 16384));
    // the stored length on disk: 00 C0 FF FF right after the marker
    const size_t at = 12 + 4 + (s / "noise").size() + 4 + 4;
    // The offset is 12 for a header with an empty title, 4 and the name's bytes, 4 for the
    // date-time and 4 for the marker. -16384 is 0xFFFFC000, low byte first.
    EXPECT_EQ(Bytes(got.begin() + long(at), got.begin() + long(at) + 4), (Bytes{0x00, 0xC0, 0xFF, 0xFF}));
    // the 100-byte tail does not compress, yet its zlib stream fits into a chunk
    EXPECT_GT(a.entries[0].blocks[1].length, 100);
    EXPECT_EQ(inflateBlock(a.entries[0].blocks[1]), Bytes(noise.begin() + 16384, noise.end()));
}

TEST(ArchiveFormat, NoCompressionStoresFullChunksAndWrapsShortOnes)
{
    Scratch s;
    writeFile(s / "t", textBytes(16384 + 5000, 3));
    TBackupFile c;
    c.CompressionLevel = clNone;
    const ParsedArchive a = Parser(packToMemory(c, {s / "t"})).volume(true);
    ASSERT_EQ(a.entries[0].blocks.size(), 2u);
    // Wrapping 16384 bytes in a zlib stream adds a header, block headers and a checksum, so the
    // result no longer fits into a chunk and the raw bytes are stored. The 5000-byte tail has room
    // for that addition.
    EXPECT_EQ(a.entries[0].blocks[0].length, -16384);
    EXPECT_GT(a.entries[0].blocks[1].length, 5000); // a zlib stream of stored deflate blocks
    EXPECT_EQ(joinBlocks(a.entries[0].blocks), textBytes(16384 + 5000, 3));
}

TEST(ArchiveFormat, EmptyFileHasMarkerAndEndOfBlocksOnly)
{
    Scratch s;
    writeFile(s / "empty", {});
    TBackupFile c;
    const Bytes got = packToMemory(c, {s / "empty"});
    const Bytes tail(got.end() - 12, got.end());
    EXPECT_EQ(tail, (Bytes{0x45, 0x43, 0x32, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Every level and thread count gives one whole zlib stream per chunk that zlib inflates to the
// chunk, or the chunk stored; the archive is the same whatever the thread count, and never
// larger than zlib's own streams at the level's zlib setting (clFastest is level 1, not zlib's
// default). Where zlib itself compresses, the bytes are zlib's.
class LevelTable : public ::testing::TestWithParam<std::tuple<TCompressionLevel, int, int>> {};

TEST_P(LevelTable, BlocksAreWholeZlibStreamsNoLargerThanZlibs)
{
    const auto [level, zlibLevel, threads] = GetParam();
    Scratch s;
    Bytes content = textBytes(16384 * 5 + 777, 11);
    const Bytes noise = randomBytes(16384 * 2, 12);
    // Inserted on a chunk boundary, so the noise fills chunks 2 and 3 exactly: text is 0, 1 and 4
    // to 6, and the last block is the 777-byte tail, eight blocks in all.
    content.insert(content.begin() + 16384 * 2, noise.begin(), noise.end());
    writeFile(s / "mixed", content);
    TBackupFile c;
    c.CompressionLevel = level;
    c.Threads = threads;
    const Bytes packed = packToMemory(c, {s / "mixed"});
    TBackupFile one;
    one.CompressionLevel = level;
    one.Threads = 1;
    EXPECT_EQ(packToMemory(one, {s / "mixed"}), packed);

    const ParsedArchive a = Parser(packed).volume(true);
    ASSERT_EQ(a.entries.size(), 1u);
    const auto &blocks = a.entries[0].blocks;
    ASSERT_EQ(blocks.size(), (content.size() + 16383) / 16384);
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes chunk(content.begin() + long(i * 16384), content.begin() + long(std::min(content.size(), (i + 1) * 16384)));
        if (blocks[i].length < 0) {
            EXPECT_EQ(blocks[i].data, chunk);
            continue;
        }
        // zlib inflates it whole: the stream ends exactly at the block's end
        z_stream zs{};
        // Window bits of 15 ask for the zlib format with its header and checksum, not raw deflate
        // or gzip.
        inflateInit2(&zs, 15);
        Bytes out(16384);
        zs.next_in = const_cast<unsigned char *>(blocks[i].data.data());
        zs.avail_in = uInt(blocks[i].data.size());
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        // With Z_FINISH and room for one chunk, Z_STREAM_END comes only if the whole stream,
        // checksum included, was read in this one call.
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(zs.avail_in, 0u);
        out.resize(zs.total_out);
        inflateEnd(&zs);
        EXPECT_EQ(out, chunk);
    }

    ArchiveBuilder ref;
    ref.data(content, zlibLevel);
    ArchiveBuilder got;
    for (const auto &b : blocks)
        got.i32(b.length).raw(b.data);
    EXPECT_LE(got.bytes.size(), ref.bytes.size());
    // A negative result means that libdeflate has no level for this setting and zlib did the work,
    // so the size limit above tightens to equal bytes.
    if (kalvo::archive::libdeflateLevelFor(zlibLevel) < 0) {
        EXPECT_EQ(got.bytes, ref.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelTable,
                         ::testing::Values(std::make_tuple(clFastest, 1, 1), std::make_tuple(clFastest, 1, 3),
                                           std::make_tuple(clNone, 0, 1), std::make_tuple(clNone, 0, 3),
                                           std::make_tuple(clDefault, 6, 1), std::make_tuple(clDefault, 6, 2),
                                           std::make_tuple(clMax, 9, 1), std::make_tuple(clMax, 9, 4)),
                         [](const auto &info) {
                             // gtest allows only letters, digits and underscores in these names
                             // and wants each one unique, so a negative level would be shown as 6.
                             // Level 1 on three threads becomes zlib1_threads3.
                             return "zlib" + std::to_string(std::get<1>(info.param) < 0 ? 6 : std::get<1>(info.param)) +
                                    "_threads" + std::to_string(std::get<2>(info.param));
                         });

TEST(ArchiveFormat, FastestIsNotZlibDefault)
{
    const Bytes t = textBytes(16384, 5);
    bool f1, f6;
    // -1 is zlib's Z_DEFAULT_COMPRESSION. If both calls gave the same bytes, the table above could
    // not tell clFastest from the default.
    EXPECT_NE(zlibChunk(t.data(), t.size(), 1, f1), zlibChunk(t.data(), t.size(), -1, f6));
}
