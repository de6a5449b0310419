// Data that cannot shrink is stored without being compressed in vain, and the archive stays what
// the compressor makes; the caller may ask for chunks stored as they are while a pack runs.
#include "TestUtil.h"
#include "Incompressible.h"

#include <atomic>
#include <memory>
#include <libdeflate.h>
#include <thread>

using kalvo::archive::cannotShrink;
using kalvo::archive::storedZlibStream;

namespace {

Bytes packToMemory(TBackupFile &c, const std::vector<std::string> &files)
{
    kalvo::TMemoryStream ms;
    c.BackupStream = &ms;
    EXPECT_TRUE(c.Backup(files, ":STREAM"));
    return ms.Bytes();
}

// What the fastest level's compressor makes of a chunk, as the archive holds it: its zlib stream
// when that fits into a chunk, else the chunk stored.
ParsedBlock fastestBlock(const Bytes &chunk)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(1);
    Bytes out(16384);
    const size_t n = libdeflate_zlib_compress(c, chunk.data(), chunk.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    ParsedBlock b;
    if (n == 0) {
        b.length = -int32_t(chunk.size());
        b.data = chunk;
    } else {
        out.resize(n);
        b.length = int32_t(n);
        b.data = out;
    }
    return b;
}

Bytes zlibCompressed(const Bytes &data)
{
    uLongf n = compressBound(uLong(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), uLong(data.size()), 9);
    out.resize(n);
    return out;
}

Bytes slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + long(from), b.begin() + long(from + n)); }

// Every compressed block inflated by zlib itself, with nothing left over; stored ones as they are.
Bytes readWithZlib(const std::vector<ParsedBlock> &blocks)
{
    Bytes all;
    for (const ParsedBlock &b : blocks) {
        if (b.length < 0) {
            all.insert(all.end(), b.data.begin(), b.data.end());
            continue;
        }
        z_stream zs{};
        EXPECT_EQ(inflateInit(&zs), Z_OK);
        Bytes out(16384);
        zs.next_in = const_cast<unsigned char *>(b.data.data());
        zs.avail_in = uInt(b.data.size());
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(zs.avail_in, 0u);
        all.insert(all.end(), out.begin(), out.begin() + long(zs.total_out));
        inflateEnd(&zs);
    }
    return all;
}
} // namespace

// The look agrees with the compressor: what it calls unshrinkable the compressor cannot make
// smaller than the data stored in a zlib stream, and what has something to win is left to it.
TEST(Incompressible, TheLookAgreesWithTheCompressor)
{
    const Bytes noise = randomBytes(40000, 3);
    const Bytes text = textBytes(40000, 4);
    Bytes repeatedHalf = slice(noise, 0, 8192);
    repeatedHalf.insert(repeatedHalf.end(), repeatedHalf.begin(), repeatedHalf.end());
    Bytes oneRepeat = slice(noise, 0, 16384);
    std::copy(oneRepeat.begin() + 500, oneRepeat.begin() + 800, oneRepeat.begin() + 9000);
    Bytes skewed(16384);
    std::mt19937 rng(9);
    std::geometric_distribution<int> geometric(0.02);
    for (auto &b : skewed)
        b = static_cast<unsigned char>(std::min(255, geometric(rng)));
    Bytes wide(16384); // UTF-16 of random Latin-1: every other byte zero
    for (size_t i = 0; i < wide.size(); i += 2)
        wide[i] = noise[i];
    const Bytes deflated = slice(zlibCompressed(textBytes(200000, 5)), 0, 16384);
    Bytes halfNoise = slice(text, 0, 8192);
    halfNoise.insert(halfNoise.end(), noise.begin(), noise.begin() + 8192);

    struct Case {
        const char *what;
        Bytes data;
        bool unshrinkable;
    };
    const std::vector<Case> cases = {
        {"random, a whole chunk", slice(noise, 0, 16384), true},
        {"random, 4000 bytes", slice(noise, 100, 4000), true},
        {"random, 1024 bytes", slice(noise, 7, 1024), true},
        {"random, 1023 bytes: too short to judge", slice(noise, 7, 1023), false},
        {"zlib's output of text", deflated, true},
        {"text", slice(text, 0, 16384), false},
        {"zeros", Bytes(16384, 0), false},
        {"random 8 KiB twice", repeatedHalf, false},
        {"random with 300 bytes twice", oneRepeat, false},
        {"skewed byte values", skewed, false},
        {"UTF-16 of random Latin-1", wide, false},
        {"half text, half random", halfNoise, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cannotShrink(c.data.data(), c.data.size()), c.unshrinkable);
        const ParsedBlock b = fastestBlock(c.data);
        if (c.unshrinkable) {
            EXPECT_TRUE(b.length < 0 || size_t(b.length) >= c.data.size() + kalvo::archive::StoredStreamOverhead) << b.length;
        } else if (c.data.size() >= 1024) {
            EXPECT_LT(b.length, int32_t(c.data.size())) << "the compressor wins something here";
        }
    }
}

// The stream of stored blocks is byte for byte the fastest compressor's for such data, zlib reads
// it, and it is refused where it would not fit.
TEST(Incompressible, StoredStreamIsTheCompressorsOwn)
{
    const Bytes noise = randomBytes(20000, 21);
    for (size_t n : {size_t(0), size_t(1), size_t(1024), size_t(5000), size_t(16000), size_t(16364)}) {
        SCOPED_TRACE(n);
        const Bytes data = slice(noise, 3, n);
        Bytes out(16384);
        const size_t got = storedZlibStream(data.data(), n, out.data(), out.size());
        ASSERT_EQ(got, n + kalvo::archive::StoredStreamOverhead);
        out.resize(got);
        EXPECT_EQ(out, fastestBlock(data).data);
        ParsedBlock b{int32_t(got), out};
        EXPECT_EQ(readWithZlib({b}), data);
    }
    Bytes out(16384);
    EXPECT_EQ(storedZlibStream(noise.data(), 16374, out.data(), out.size()), 0u);
    EXPECT_EQ(storedZlibStream(noise.data(), 100, out.data(), 110), 0u);
}

// A file of text, random data and a random tail packs to exactly the blocks the compressor makes
// of each chunk, whatever the thread count: text as ever, random data stored as before.
TEST(Incompressible, ArchiveIsWhatTheCompressorMakesOfEachChunk)
{
    Scratch s;
    Bytes content = textBytes(16384 * 3 + 100, 31);
    const Bytes noise = randomBytes(16384 * 3 + 5000, 32);
    content.insert(content.begin() + 16384, noise.begin(), noise.begin() + 16384 * 2);
    content.insert(content.end(), noise.begin() + 16384 * 2, noise.end()); // ends with 16384 + 5000 random bytes
    writeFile(s / "mixed", content);
    std::vector<ParsedBlock> expected;
    for (size_t at = 0; at < content.size(); at += 16384)
        expected.push_back(fastestBlock(slice(content, at, std::min<size_t>(16384, content.size() - at))));
    for (int threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        TBackupFile c;
        c.Threads = threads;
        const ParsedArchive a = Parser(packToMemory(c, {s / "mixed"})).volume(true);
        ASSERT_EQ(a.entries.size(), 1u);
        const auto &blocks = a.entries[0].blocks;
        ASSERT_EQ(blocks.size(), expected.size());
        int stored = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(blocks[i].length, expected[i].length);
            EXPECT_EQ(blocks[i].data, expected[i].data);
            stored += blocks[i].length < 0;
        }
        EXPECT_EQ(stored, 3); // the three whole chunks of random data
        EXPECT_EQ(readWithZlib(blocks), content);
    }
}

// Sets `dial` to each value once the pack has written that many blocks, from a thread of its own,
// as a sender watching its link would.
namespace {
void changeWhilePacking(TBackupFile &c, std::atomic<int> &dial, std::vector<std::pair<int, int>> changes)
{
    auto blocks = std::make_shared<std::atomic<int>>(0);
    c.OnProgress = [blocks, &dial, changes](TBackupFile *, const std::string &name, TPercentage, bool &) {
        if (name.empty())
            return;
        const int n = ++*blocks;
        for (const auto &[at, value] : changes)
            if (n == at)
                std::thread([&dial, value = value] { dial = value; }).join();
    };
}
} // namespace

// ChunkLevel: more work on each compressed chunk, changed while the pack runs; every block is still
// one zlib stream any reader takes, and the text shrinks more than at the pack's own level.
TEST(Incompressible, ChunkLevelChangedWhilePacking)
{
    Scratch s;
    const Bytes text = textBytes(16384 * 60 + 11, 45);
    writeFile(s / "in/t.txt", text);
    auto compressedBytes = [](const ParsedArchive &p) {
        int64_t n = 0;
        for (const auto &blk : p.entries.at(0).blocks)
            n += blk.length > 0 ? blk.length : 0;
        return n;
    };
    int64_t sizes[2] = {};
    for (int level : {0, 6}) {
        TBackupFile c;
        c.Threads = 1;
        c.ChunkLevel = level;
        const ParsedArchive p = Parser(packToMemory(c, {s / "in/t.txt"})).volume(true);
        ASSERT_EQ(p.entries.size(), 1u);
        EXPECT_EQ(readWithZlib(p.entries[0].blocks), text) << level;
        sizes[level ? 1 : 0] = compressedBytes(p);
    }
    EXPECT_LT(sizes[1], sizes[0]);

    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        TBackupFile c;
        c.Threads = threads;
        changeWhilePacking(c, c.ChunkLevel, {{2, 6}, {30, 0}});
        const std::string archive = s / ("level" + std::to_string(threads) + ".kvt");
        ASSERT_TRUE(c.Backup({s / "in/t.txt"}, archive));
        const ParsedArchive p = Parser(readFile(archive)).volume(true);
        ASSERT_EQ(p.entries.size(), 1u);
        EXPECT_EQ(readWithZlib(p.entries[0].blocks), text);
        TBackupFile r;
        r.FreeSpaceReserve = 0;
        const std::string out = s / ("lout" + std::to_string(threads));
        ASSERT_TRUE(r.Restore(archive, out));
        EXPECT_EQ(readFile(out + "/t.txt"), text);
    }
}

// StorePercent: the share of chunks stored as they are, spread evenly, changed while the pack
// runs; the archive mixes both kinds of block, zlib reads every compressed one, and it restores.
TEST(Incompressible, StoreAsAskedWhilePacking)
{
    Scratch s;
    const Bytes a = textBytes(16384 * 8, 41), b = textBytes(16384 * 6 + 300, 42);
    writeFile(s / "in/a.txt", a);
    writeFile(s / "in/b.txt", b);

    // One thread reads each chunk right before writing it: the pattern is exact.
    struct Case {
        int percent;
        const char *pattern; // a.txt's blocks then b.txt's: s stored, c compressed
    };
    for (const Case &k : {Case{0, "cccccccc" "ccccccc"}, Case{100, "ssssssss" "sssssss"}, Case{50, "cscscscs" "cscscsc"},
                          Case{25, "cccsccc" "s" "cccsccc"}}) {
        SCOPED_TRACE(k.percent);
        TBackupFile c;
        c.Threads = 1;
        c.StorePercent = k.percent;
        const ParsedArchive p = Parser(packToMemory(c, {s / "in/a.txt", s / "in/b.txt"})).volume(true);
        ASSERT_EQ(p.entries.size(), 2u);
        std::string pattern;
        for (const auto &e : p.entries)
            for (const auto &blk : e.blocks)
                pattern += blk.length < 0 ? 's' : 'c';
        EXPECT_EQ(pattern, k.pattern);
        EXPECT_EQ(readWithZlib(p.entries[0].blocks), a);
        EXPECT_EQ(readWithZlib(p.entries[1].blocks), b);
    }

    // Changed from another thread while the workers compress ahead: stored from some point on,
    // then compressed again; the archive restores whole. The files are long enough for the
    // chunks read ahead (a megabyte at most) to leave room for both changes.
    const Bytes longA = textBytes(16384 * 40, 43), longB = textBytes(16384 * 120 + 7, 44);
    writeFile(s / "in/a.txt", longA);
    writeFile(s / "in/b.txt", longB);
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        TBackupFile c;
        c.Threads = threads;
        changeWhilePacking(c, c.StorePercent, {{2, 100}, {40, 0}});
        const std::string archive = s / ("mix" + std::to_string(threads) + ".kvt");
        ASSERT_TRUE(c.Backup({s / "in/a.txt", s / "in/b.txt"}, archive));
        const ParsedArchive p = Parser(readFile(archive)).volume(true);
        ASSERT_EQ(p.entries.size(), 2u);
        int stored = 0, compressed = 0;
        for (const auto &e : p.entries)
            for (const auto &blk : e.blocks)
                (blk.length < 0 ? stored : compressed) += 1;
        EXPECT_GT(stored, 0);
        EXPECT_GT(compressed, 0);
        EXPECT_EQ(p.entries[1].blocks.back().length > 0, true) << "compressed again at the end";
        EXPECT_EQ(readWithZlib(p.entries[0].blocks), longA);
        EXPECT_EQ(readWithZlib(p.entries[1].blocks), longB);

        TBackupFile r;
        r.FreeSpaceReserve = 0;
        const std::string out = s / ("out" + std::to_string(threads));
        ASSERT_TRUE(r.Restore(archive, out));
        EXPECT_EQ(readFile(out + "/a.txt"), longA);
        EXPECT_EQ(readFile(out + "/b.txt"), longB);
    }
}
