// Broken archives: cut anywhere, bad markers, bad lengths. Never a crash, never a hang, never a
// byte outside the destination.
#include "TestUtil.h"

#include "DeflateShapes.h"
#include "Errors.h"
#include "FileSystem.h"
#include "Listing.h"

#include <dirent.h>

namespace {
// Looks at the top level of dir only. Called on the scratch folder with the destination as keep,
// it counts what a restore left beside its destination.
int countOutside(const std::string &dir, const std::string &keep)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != keep)
            ++n;
    }
    closedir(d);
    return n;
}

void restoreSomehow(const Bytes &archive, const std::string &dest, int threads)
{
    kalvo::TMemoryStream ms;
    ms.Write(archive.data(), int64_t(archive.size()));
    // Writing moved the position to the end; the restore has to start at the first byte.
    ms.Seek(0, kalvo::TSeekOrigin::soBeginning);
    TBackupFile c;
    c.Threads = threads;
    c.RestoreStream = &ms;
    c.RestoreFullPath = true;
    c.OnError = [](TBackupFile *, int32_t, const std::string &) {};
    // Returning true, returning false and throwing KalvoError are all fine here. An exception of
    // another type passes through and fails the test.
    try {
        c.Restore(":STREAM", dest);
    } catch (const KalvoError &) {
    }
}
} // namespace

TEST(CorruptArchives, CutAtEveryByte)
{
    Scratch s;
    ArchiveBuilder b;
    // The entries differ on purpose: text that takes two blocks (16384 and 3616 bytes), a file
    // with no blocks, noise, and the name FILE:LIST.
    b.header("t", 40000, 4)
        .file("c:\\dados\\a.txt", May14_2002_1030, textBytes(20000, 1))
        .file("c:\\empty", -1, {})
        .file("/x/noise", May14_2002_1030, randomBytes(3000, 2))
        .file("FILE:LIST", -1, {'l'})
        .end();
    // Steps of 1 up to offset 200, then of 97. As 97 is odd, the parity of cut keeps alternating,
    // and with it the thread count: 200 runs with two threads, 297 with one, 394 with two. The
    // destination is not emptied in between, so later rounds meet what earlier ones left.
    for (size_t cut = 0; cut < b.bytes.size(); cut += (cut < 200 ? 1 : 97)) {
        const Bytes part(b.bytes.begin(), b.bytes.begin() + long(cut));
        restoreSomehow(part, s / "out", cut % 2 ? 1 : 2);
    }
    EXPECT_EQ(countOutside(s.dir, "out"), 0);
}

TEST(CorruptArchives, FlippedBytesAndHostileLengths)
{
    Scratch s;
    ArchiveBuilder b;
    b.header("t", 20000, 2).file("c:\\d\\a.txt", May14_2002_1030, textBytes(20000, 1)).file("../../up.txt", -1, {'u'}).end();
    // A fixed seed, so a failing round comes back in the next run.
    std::mt19937 rng(1);
    for (int round = 0; round < 400; ++round) {
        Bytes mutated = b.bytes;
        // The XOR value lies between 1 and 255, never 0, so each hit changes its byte.
        for (int k = 0; k < 3; ++k)
            mutated[rng() % mutated.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
        restoreSomehow(mutated, s / "out", round % 2 ? 1 : 2);
    }
    // lengths that must never be trusted
    for (int32_t len : {-1, INT32_MIN, INT32_MAX, 16385, -16385, 4097}) {
        // Each length is tried in three places: h1 as the title's, h2 as an entry name's, h3 as a
        // block's. In h3, -16385 announces a stored block one byte larger than a chunk, with only
        // "zz" behind it.
        ArchiveBuilder h1, h2, h3;
        h1.i32(len).raw(std::string("t")).i32(0).i32(0).end();
        h2.header("", 0, 1).i32(len).raw(std::string("name")).end();
        h3.header("", 0, 1).entry("c:\\a", -1).i32(len).raw(std::string("zz")).endBlocks().end();
        for (const auto *a : {&h1, &h2, &h3}) {
            restoreSomehow(a->bytes, s / "out", 1);
            restoreSomehow(a->bytes, s / "out", 2);
        }
    }
    EXPECT_EQ(countOutside(s.dir, "out"), 0);
    EXPECT_FALSE(exists(s / "up.txt"));
}

TEST(CorruptArchives, BlockThatInflatesBeyondAChunkIsRejected)
{
    Scratch s;
    // 20000 zeros pack into a very short stream, so the block's length looks harmless and only its
    // output exceeds the 16384 bytes of a chunk.
    const Bytes zeros(20000, 0);
    bool fits;
    const Bytes z = zlibChunk(zeros.data(), zeros.size(), 9, fits);
    ASSERT_TRUE(fits);
    ArchiveBuilder b;
    b.header("", 20000, 1).entry("c:\\z", -1).i32(int32_t(z.size())).raw(z).endBlocks().end();
    writeFile(s / "z.kvt", b.bytes);
    TBackupFile c;
    c.OnError = [](TBackupFile *, int32_t, const std::string &) {};
    EXPECT_FALSE(c.Restore(s / "z.kvt", s / "out"));
    EXPECT_EQ(c.LastError(), 6);
    // Holds for an empty file and for a missing one, as readFile returns no bytes for either.
    EXPECT_EQ(readFile(s / "out/z").size(), 0u);
}

TEST(CorruptArchives, StreamIsNeverLeftBeyondItsEnd)
{
    Scratch s;
    ArchiveBuilder b;
    // Spelled out field by field because file() would compress this text, and the test needs a
    // stored block whose announced length is larger than what remains.
    b.header("", 20000, 1).text("FILE:LIST").i32(-1).marker().stored(textBytes(16384, 1)).endBlocks().end();
    // The cut takes the two closing zeros (8 bytes) and 3992 bytes of the block, leaving 12392 of
    // the 16384 announced.
    b.bytes.resize(b.bytes.size() - 4000); // the skipped block runs past the end
    kalvo::TMemoryStream ms;
    ms.Write(b.bytes.data(), int64_t(b.bytes.size()));
    ms.Seek(0, kalvo::TSeekOrigin::soBeginning);
    TBackupFile c;
    c.RestoreStream = &ms;
    EXPECT_THROW(c.Restore(":STREAM", s / "out"), KalvoError);
    // Skipping by the announced length would put the position 3992 bytes beyond the end; it must
    // stop at the size.
    EXPECT_EQ(ms.Position(), int64_t(b.bytes.size()));
}

// zlib's verdict on one block: the bytes when it is one whole stream that ends within a chunk.
static bool zlibAccepts(const Bytes &block, Bytes &out)
{
    z_stream zs{};
    inflateInit2(&zs, 15);
    // Room for exactly one chunk: a stream with more output cannot reach Z_STREAM_END and counts
    // as refused.
    out.assign(16384, 0);
    zs.next_in = const_cast<unsigned char *>(block.data());
    zs.avail_in = uInt(block.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    // Inflate stops at the end of the stream and does not look at input after it, so the case with
    // trailing bytes counts as accepted.
    const bool ok = inflate(&zs, Z_NO_FLUSH) == Z_STREAM_END;
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return ok;
}

// What this checks, block by block: `kvt test` (ReadArchiveInfo) and the restore, with one
// thread and with workers, take or refuse each hostile block exactly as zlib does: the faults a
// zlib stream can have, and the eight shapes that zlib refuses and a faster inflater may take.
TEST(CorruptArchives, BlocksAreTakenOrRefusedAsZlibWould)
{
    // Exactly one full chunk, so the sound case also tests the upper limit.
    const Bytes text = textBytes(16384, 21);
    bool fits;
    const Bytes good = zlibChunk(text.data(), text.size(), 1, fits);
    ASSERT_TRUE(fits);
    auto changed = [&](size_t at, unsigned char x) {
        Bytes b = good;
        b[at] ^= x;
        return b;
    };
    Bytes cut = good;
    // Removes the four checksum bytes and the last three of the deflate data.
    cut.resize(good.size() - 7);
    Bytes trailing = good;
    trailing.insert(trailing.end(), {'x', 'y', 'z'});
    Bytes dictionary = good; // FDICT set, header check mended: a stream that wants a dictionary
    dictionary[1] = 0x20;
    // The two header bytes, read as one big-endian number, must be divisible by 31. With 0x78
    // first, 0x7820 is 30752 = 31 * 992, so nothing is added; the outer % 31 turns the 31 of that
    // case into 0.
    dictionary[1] = uint8_t(dictionary[1] + (31 - (dictionary[0] * 256 + dictionary[1]) % 31) % 31);
    const Bytes zeros(16385, 0);
    const Bytes tooLong = zlibChunk(zeros.data(), zeros.size(), 9, fits);
    struct Case {
        std::string what;
        Bytes block;
        bool lenientShape; // one of the eight a faster inflater may take
    };
    // No verdict is written down here; it comes from zlibAccepts. For the bad header check, 0x7801
    // becomes 0x7800, which is 30720 and leaves 30 when divided by 31.
    std::vector<Case> cases = {
        {"sound", good, false},
        {"bad header check", changed(1, 0x01), false},
        {"bad checksum", changed(good.size() - 1, 0x40), false},
        {"damaged data", changed(good.size() / 2, 0xFF), false},
        {"cut short", cut, false},
        {"bytes after the stream", trailing, false},
        {"wants a dictionary", dictionary, false},
        {"more than a chunk", tooLong, false},
        {"header only", Bytes(good.begin(), good.begin() + 2), false},
    };
    for (const auto &shape : deflate_shapes::all())
        cases.push_back({shape.what, shape.zlib, true});
    // Nine cases above and eight shapes; guards against a shape dropping out unnoticed.
    ASSERT_EQ(cases.size(), 17u);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Bytes expected;
        const bool accepted = zlibAccepts(k.block, expected);
        if (k.lenientShape)
            EXPECT_FALSE(accepted); // each of the eight is a shape zlib refuses
        Scratch s;
        ArchiveBuilder b;
        b.header("", int32_t(expected.size()), 1).entry("c:\\z", -1).i32(int32_t(k.block.size())).raw(k.block).endBlocks().end();
        writeFile(s / "z.kvt", b.bytes);
        // The check.
        if (accepted) {
            const TArchiveInfo info = ReadArchiveInfo(s / "z.kvt");
            ASSERT_EQ(info.Entries.size(), 1u);
            EXPECT_EQ(info.Entries[0].Size, int64_t(expected.size()));
        } else {
            try {
                ReadArchiveInfo(s / "z.kvt");
                ADD_FAILURE() << "taken by the check";
            } catch (const KalvoError &e) {
                // Whatever the fault, the check must give this one message, with the archive's
                // path and the entry's name.
                EXPECT_EQ(std::string(e.what()), "Erro de compressão: " + s / "z.kvt (bloco danificado em c:\\z)");
            }
        }
        // The restore.
        for (int threads : {1, 2}) {
            TBackupFile c;
            c.Threads = threads;
            c.OnError = [](TBackupFile *, int32_t, const std::string &) {};
            const bool restored = c.Restore(s / "z.kvt", s / "out");
            EXPECT_EQ(restored, accepted);
            if (accepted) {
                EXPECT_EQ(readFile(s / "out/z"), expected);
            } else {
                EXPECT_EQ(c.LastError(), 6);
                EXPECT_FALSE(kalvo::fileExists(s / "out/z")); // a refused block leaves no file
            }
            EXPECT_EQ(countOutside(s.dir, "out"), 1); // z.kvt
            // Emptied for the next thread count, whose result must not rest on a file left by this
            // one.
            std::system(("rm -rf '" + s / "out" + "'").c_str());
        }
        // The same block at the end of a long list, which the workers inflate.
        ArchiveBuilder longer;
        longer.header("", 0, 1).entry("c:\\long", -1);
        // Forty sound chunks, 655360 bytes of output, come before the block under test, so the
        // fault appears only after much of the file was good.
        for (int i = 0; i < 40; ++i)
            longer.i32(int32_t(good.size())).raw(good);
        longer.i32(int32_t(k.block.size())).raw(k.block).endBlocks().end();
        writeFile(s / "long.kvt", longer.bytes);
        bool checked = true;
        try {
            ReadArchiveInfo(s / "long.kvt");
        } catch (const KalvoError &) {
            checked = false;
        }
        EXPECT_EQ(checked, accepted);
        for (int threads : {1, 3}) {
            TBackupFile c;
            c.Threads = threads;
            c.OnError = [](TBackupFile *, int32_t, const std::string &) {};
            EXPECT_EQ(c.Restore(s / "long.kvt", s / "out"), accepted) << threads;
            // One refused block at the very end must cost the whole file, including the forty
            // chunks before it.
            EXPECT_EQ(kalvo::fileExists(s / "out/long"), accepted) << threads;
            std::system(("rm -rf '" + s / "out" + "'").c_str());
        }
    }
}
