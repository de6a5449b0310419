// The command-line tool over the component: exit statuses, listing and round trips.
#include "TestUtil.h"

#include "Listing.h"

#include <cstdio>
#include <sys/wait.h>

namespace {
struct KvtRun {
    int status;
    std::string out;
};

KvtRun kvt(const std::string &args)
{
    const std::string cmd = std::string(KVT_PATH) + " " + args + " 2>&1";
    KvtRun r{0, {}};
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}
} // namespace

TEST(Kvt, PackListTestRestore)
{
    Scratch s;
    writeFile(s / "src/a b.txt", textBytes(40000, 1));
    writeFile(s / "src/sub/r.bin", randomBytes(50000, 2));
    writeFile(s / "src/e", {});
    ASSERT_EQ(kvt("pack -q -t Titulo -v 30000 '" + s / "p.kvt' '" + s / "src'").status, 0);
    EXPECT_TRUE(exists(s / "p.002"));

    const KvtRun list = kvt("list '" + s / "p.kvt'");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("40000"), std::string::npos);
    EXPECT_NE(list.out.find(s / "src/a b.txt"), std::string::npos);
    EXPECT_NE(list.out.find("Title: Titulo"), std::string::npos);

    EXPECT_EQ(kvt("test '" + s / "p.kvt'").status, 0);
    ASSERT_EQ(kvt("restore -q '" + s / "p.kvt' '" + s / "out'").status, 0);
    EXPECT_EQ(readFile(s / "out/a b.txt"), textBytes(40000, 1));
    EXPECT_EQ(readFile(s / "out/r.bin"), randomBytes(50000, 2));
    ASSERT_EQ(kvt("restore -q -f '" + s / "p.kvt' '" + s / "full'").status, 0);
    EXPECT_EQ(readFile(s / "full" + s / "src/sub/r.bin"), randomBytes(50000, 2));
}

TEST(Kvt, BrokenArchivesFailTheTest)
{
    Scratch s;
    ArchiveBuilder good;
    good.header("", 20000, 1).file("c:\\a", -1, textBytes(20000, 1)).end();
    ArchiveBuilder badBlock;
    badBlock.header("", 5, 1).entry("c:\\a", -1).i32(5).raw(std::string("xxxxx")).endBlocks().end();
    Bytes cut = good.bytes;
    cut.resize(cut.size() - 1);
    writeFile(s / "good.kvt", good.bytes);
    writeFile(s / "bad.kvt", badBlock.bytes);
    writeFile(s / "cut.kvt", cut);
    EXPECT_EQ(kvt("test '" + s / "good.kvt'").status, 0);
    const KvtRun bad = kvt("test '" + s / "bad.kvt'");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("Erro de compressão!"), std::string::npos);
    const KvtRun c = kvt("test '" + s / "cut.kvt'");
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find("Não é possível ler arquivo!"), std::string::npos);
    EXPECT_EQ(kvt("test '" + s / "missing.kvt'").status, 1);
    const KvtRun r = kvt("restore -q '" + s / "bad.kvt' '" + s / "out'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Erro de compressão: " + s / "out/a (bloco danificado)"), std::string::npos) << r.out;
    EXPECT_EQ(kvt("frobnicate").status, 2);
}

TEST(Kvt, MissingVolumeWithoutTerminalFails)
{
    Scratch s;
    writeFile(s / "f.bin", randomBytes(16384 * 4, 3));
    ASSERT_EQ(kvt("pack -q -v 20000 '" + s / "v.kvt' '" + s / "f.bin'").status, 0);
    unlink((s / "v.003").c_str());
    const KvtRun r = kvt("restore -q '" + s / "v.kvt' '" + s / "out' < /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Volume não encontrado"), std::string::npos);
    EXPECT_EQ(kvt("test '" + s / "v.kvt' < /dev/null").status, 1);
}

TEST(Listing, EntriesSizesBlocksAndVolumes)
{
    Scratch s;
    ArchiveBuilder v1, v2;
    v1.header("T", 16384 * 2 + 3, 2).entry("c:\\a", May14_2002_1030).stored(randomBytes(16384, 1)).endBlocks().text("NEXT:DISK002");
    v2.marker().compressed(textBytes(16384, 2)).endBlocks().file("FILE:LIST", -1, {'x', 'y', 'z'}).end();
    writeFile(s / "l.kvt", v1.bytes);
    writeFile(s / "l.002", v2.bytes);
    std::vector<std::string> seen;
    const TArchiveInfo info = ReadArchiveInfo(s / "l.kvt", nullptr, nullptr, [&](const TArchiveEntry &e) { seen.push_back(e.Name); });
    EXPECT_EQ(info.Title, "T");
    EXPECT_EQ(info.Volumes, 2);
    ASSERT_EQ(info.Entries.size(), 2u);
    EXPECT_EQ(info.Entries[0].Size, 16384 * 2);
    EXPECT_EQ(info.Entries[0].Blocks, 2);
    EXPECT_EQ(info.Entries[0].StoredBlocks, 1);
    EXPECT_EQ(info.Entries[0].FirstVolume, 1);
    EXPECT_EQ(info.Entries[0].LastVolume, 2);
    EXPECT_EQ(info.Entries[0].DateTime, May14_2002_1030);
    EXPECT_EQ(info.Entries[1].Size, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"c:\\a", "FILE:LIST"}));
}
