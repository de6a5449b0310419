// Seed archives for the restore fuzz target: what the writer makes from a small mixed tree at
// every level (with and without the ID list), plus hand-made shapes a Windows writer produces.
#include "Archive.h"
#include "ArchiveFormat.h"
#include "../tests/archive/DeflateShapes.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace {
void put(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

struct Builder {
    std::vector<unsigned char> b;
    Builder &i32(int32_t v)
    {
        unsigned char x[4];
        kalvo::archive::putInt32(x, v);
        b.insert(b.end(), x, x + 4);
        return *this;
    }
    Builder &raw(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Builder &text(const std::string &s) { return i32(int32_t(s.size())).raw(s); }
    Builder &marker() { return raw(std::string("EC2\0", 4)); }
    Builder &zblock(const std::string &chunk)
    {
        unsigned char out[16384];
        uLongf n = sizeof out;
        compress2(out, &n, reinterpret_cast<const Bytef *>(chunk.data()), uLong(chunk.size()), 1);
        i32(int32_t(n));
        b.insert(b.end(), out, out + n);
        return *this;
    }
};
} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: archive_fuzz_seeds FOLDER\n");
        return 2;
    }
    const std::string out = argv[1];
    std::system(("mkdir -p '" + out + "'").c_str());
    char tmpl[] = "/tmp/kvt-seeds-XXXXXX";
    const std::string src = mkdtemp(tmpl);
    std::mt19937 rng(5);
    std::vector<unsigned char> noise(3000);
    for (auto &x : noise)
        x = static_cast<unsigned char>(rng());
    std::string text;
    while (text.size() < 20000)
        text += "kalvo transmissor arquivo dados ";
    std::system(("mkdir -p '" + src + "/sub dir'").c_str());
    put(src + "/a.txt", std::vector<unsigned char>(text.begin(), text.begin() + 100));
    put(src + "/empty", {});
    put(src + "/sub dir/noise.bin", noise);
    put(src + "/sub dir/long.txt", std::vector<unsigned char>(text.begin(), text.end()));

    int n = 0;
    for (TCompressionLevel level : {clFastest, clNone, clDefault, clMax}) {
        for (bool ids : {false, true}) {
            TBackupFile c;
            c.CompressionLevel = level;
            c.SaveFileID = ids;
            c.BackupTitle = "seed";
            kalvo::TMemoryStream ms;
            c.BackupStream = &ms;
            c.Backup({src + "/* /s"}, ":STREAM");
            put(out + "/writer-" + std::to_string(n++), ms.Bytes());
        }
    }
    // Windows names, a name with "..", a volume record in a stream, stored and compressed blocks.
    Builder w;
    w.text("T").i32(130).i32(4);
    w.text("c:\\dados\\a.txt").i32(0x2CAE53C0).marker().zblock("windows text").i32(0);
    w.text("c:\\..\\x.txt").i32(0x2CAE53C0).marker().i32(-3).raw("abc").i32(0);
    w.text("\\\\srv\\share\\y.txt").i32(-1).marker().i32(0);
    w.text("FILE:LIST").i32(-1).marker().i32(-5).raw("l\r\n\r\n").i32(0);
    w.i32(0);
    put(out + "/windows", w.b);
    Builder v;
    v.text("").i32(3).i32(1).text("c:\\v.txt").i32(-1).marker().i32(-1).raw("v").i32(0).text("NEXT:DISK002");
    put(out + "/volume-record", v.b);
    n += 2;

    // Names as a stored-path restore (kvt restore -s) meets them: Linux names with ':' and '\',
    // dot-folders, relative Windows names, names that lead out, a temporary name as a folder.
    Builder names;
    const std::vector<std::string> stored = {
        "/home/u/report 10:00.txt", "/home/u/a\\b.txt", "/home/u/.git/config", "dados\\sub\\b.txt",
        "/a/../../etc/passwd", "/p/.kvt-partial-1/y", "c:relative.txt", "//double//slash/./f", "/p/x:y/z",
    };
    names.text("").i32(int32_t(stored.size())).i32(int32_t(stored.size()));
    for (const auto &name : stored)
        names.text(name).i32(0x2CAE53C0).marker().i32(-1).raw("x").i32(0);
    names.i32(0);
    put(out + "/stored-names", names.b);
    ++n;

    // Date-times that name no real moment: 0, 30 February, hour 24, month 13.
    Builder times;
    const int32_t invalid[] = {0, int32_t((22u << 9 | 2u << 5 | 30u) << 16 | (10u << 11 | 30u << 5)),
                               int32_t((22u << 9 | 5u << 5 | 14u) << 16 | (24u << 11)), int32_t((22u << 9 | 13u << 5 | 1u) << 16)};
    times.text("").i32(12).i32(4);
    for (int i = 0; i < 4; ++i)
        times.text("c:\\t" + std::to_string(i) + ".txt").i32(invalid[i]).marker().i32(-3).raw("abc").i32(0);
    times.i32(0);
    put(out + "/invalid-date-times", times.b);
    ++n;

    // A negative title length, as the relative restore's first look met it.
    Builder negative;
    negative.i32(-3).raw("abc").i32(0).i32(9).i32(-3).raw("abc").i32(0).i32(0);
    put(out + "/negative-title", negative.b);
    ++n;

    // Real volumes: the first one and a continuation volume, each a seed of its own.
    {
        TBackupFile c;
        c.MaxSize = 40000;
        c.OnNeedDisk = [](TBackupFile *, uint16_t, bool &) {};
        c.Backup({src + "/* /s"}, src + "/vol.kvt");
        for (const char *volume : {"/vol.kvt", "/vol.002"}) {
            std::ifstream f(src + volume, std::ios::binary);
            const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            put(out + "/volume-" + std::string(volume + 5), bytes);
            ++n;
        }
    }

    // Blocks of the shapes zlib refuses.
    int shape = 0;
    for (const auto &s : deflate_shapes::all()) {
        Builder z;
        z.text("").i32(1).i32(1).text("c:\\z").i32(-1).marker().i32(int32_t(s.zlib.size()));
        z.b.insert(z.b.end(), s.zlib.begin(), s.zlib.end());
        z.i32(0).i32(0);
        put(out + "/deflate-shape-" + std::to_string(shape++), z.b);
        ++n;
    }

    std::system(("rm -rf '" + src + "'").c_str());
    std::printf("%d seeds in %s\n", n, out.c_str());
    return 0;
}
