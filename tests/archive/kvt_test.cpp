// The command-line tool over the component: exit statuses, listing and round trips.
#include "TestUtil.h"

#include "Listing.h"
#include "Printable.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {
// What one run of the tool leaves behind. The tests build archives with the tool itself or record
// by record with ArchiveBuilder, run the tool through kvt, then compare the exit status, pieces of
// the printed text and the files on disk. The out string holds stdout and stderr mixed, and a
// status of -1 means there was no normal exit.
struct KvtRun {
    int status;
    std::string out;
};

// The args text reaches the shell as it stands, so callers put single quotes around their paths
// and may append a redirection such as "< /dev/null". A non-empty cwd must already exist, or cd
// fails and the tool is not started.
KvtRun kvt(const std::string &args, const std::string &cwd = "")
{
    const std::string cmd = (cwd.empty() ? std::string() : "cd '" + cwd + "' && ") + std::string(KVT_PATH) + " " + args + " 2>&1";
    KvtRun r{0, {}};
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    // Reads until end of file before pclose, so a long output cannot leave the tool blocked on a
    // full pipe while the test waits for it.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    // pclose returns a wait status, not an exit code. WEXITSTATUS has a meaning only after a
    // normal exit; the -1 used otherwise matches none of the statuses expected here.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}
} // namespace

TEST(Kvt, PackListTestRestore)
{
    Scratch s;
    writeFile(s / "src/a b.txt", textBytes(40000, 1));
    // Random bytes do not compress, so this file alone outgrows the 30000-byte volume limit and
    // forces the second volume, p.002.
    writeFile(s / "src/sub/r.bin", randomBytes(50000, 2));
    writeFile(s / "src/e", {});
    // The / operator binds tighter than +, so the closing quote of a path travels inside the
    // literal joined to the folder: s / "p.kvt' '" gives the first path, its closing quote and the
    // opening quote of the next.
    ASSERT_EQ(kvt("pack -q -t Titulo -L 30000 '" + s / "p.kvt' '" + s / "src'").status, 0);
    EXPECT_TRUE(exists(s / "p.002"));

    const KvtRun list = kvt("list '" + s / "p.kvt'");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("40000"), std::string::npos);
    EXPECT_NE(list.out.find(s / "src/a b.txt"), std::string::npos);
    EXPECT_NE(list.out.find("Título: Titulo"), std::string::npos);

    EXPECT_EQ(kvt("test '" + s / "p.kvt'").status, 0);
    ASSERT_EQ(kvt("restore -q '" + s / "p.kvt' '" + s / "out'").status, 0);
    // Without -f the stored folders are dropped: src/sub/r.bin comes out as out/r.bin.
    EXPECT_EQ(readFile(s / "out/a b.txt"), textBytes(40000, 1));
    EXPECT_EQ(readFile(s / "out/r.bin"), randomBytes(50000, 2));
    ASSERT_EQ(kvt("restore -q -f '" + s / "p.kvt' '" + s / "full'").status, 0);
    // With -f the whole stored path is rebuilt below the destination. The stored name starts at
    // the root, so the two strings are joined without another separator.
    EXPECT_EQ(readFile(s / "full" + s / "src/sub/r.bin"), randomBytes(50000, 2));
}

TEST(Kvt, BrokenArchivesFailTheTest)
{
    Scratch s;
    ArchiveBuilder good;
    good.header("", 20000, 1).file("c:\\a", -1, textBytes(20000, 1)).end();
    ArchiveBuilder badBlock;
    // The length 5 agrees with the five bytes that follow, so the structure of the archive holds
    // and just the block's content is bad. The error must therefore name a damaged block, not a
    // cut file.
    badBlock.header("", 5, 1).entry("c:\\a", -1).i32(5).raw(std::string("xxxxx")).endBlocks().end();
    Bytes cut = good.bytes;
    // Losing the very last byte must be enough for the archive to be reported as cut.
    cut.resize(cut.size() - 1);
    writeFile(s / "good.kvt", good.bytes);
    writeFile(s / "bad.kvt", badBlock.bytes);
    writeFile(s / "cut.kvt", cut);
    EXPECT_EQ(kvt("test '" + s / "good.kvt'").status, 0);
    const KvtRun bad = kvt("test '" + s / "bad.kvt'");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("Erro de compressão: " + s / "bad.kvt (bloco danificado em c:\\a)"), std::string::npos) << bad.out;
    const KvtRun c = kvt("test '" + s / "cut.kvt'");
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find("Não é possível ler arquivo: " + s / "cut.kvt (arquivo cortado)"), std::string::npos) << c.out;
    EXPECT_EQ(kvt("test '" + s / "missing.kvt'").status, 1);
    const KvtRun r = kvt("restore -q '" + s / "bad.kvt' '" + s / "out'");
    EXPECT_EQ(r.status, 1);
    // A restore names the output file it was writing, out/a, where the test command names the
    // archive and the stored entry.
    EXPECT_NE(r.out.find("Erro de compressão: " + s / "out/a (bloco danificado)"), std::string::npos) << r.out;
    // Status 2 is for a command line that is not understood; work that was started and failed
    // gives 1.
    EXPECT_EQ(kvt("frobnicate").status, 2);
}

TEST(Kvt, MissingVolumeWithoutTerminalFails)
{
    Scratch s;
    // Four blocks of incompressible data. A 20000-byte volume has room for one block of 16384 but
    // not for two, so v.003 is a middle volume and more data follows it.
    writeFile(s / "f.bin", randomBytes(16384 * 4, 3));
    ASSERT_EQ(kvt("pack -q -L 20000 '" + s / "v.kvt' '" + s / "f.bin'").status, 0);
    unlink((s / "v.003").c_str());
    // With stdin at /dev/null nobody can supply the missing volume, so the run has to end with an
    // error instead of waiting for an answer.
    const KvtRun r = kvt("restore -q '" + s / "v.kvt' '" + s / "out' < /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Volume não encontrado"), std::string::npos);
    EXPECT_EQ(kvt("test '" + s / "v.kvt' < /dev/null").status, 1);
}

TEST(Listing, EntriesSizesBlocksAndVolumes)
{
    Scratch s;
    ArchiveBuilder v1, v2;
    // The entry c:\a starts here with one stored block, and the NEXT text sends the reader on to
    // l.002, where one compressed block completes it.
    v1.header("T", 16384 * 2 + 3, 2).entry("c:\\a", May14_2002_1030).stored(randomBytes(16384, 1)).endBlocks().text("NEXT:DISK002");
    v2.marker().compressed(textBytes(16384, 2)).endBlocks().file("FILE:LIST", -1, {'x', 'y', 'z'}).end();
    writeFile(s / "l.kvt", v1.bytes);
    writeFile(s / "l.002", v2.bytes);
    std::vector<std::string> seen;
    // The callback must run once per entry, in archive order, even for c:\a, whose blocks lie in
    // two volumes.
    const TArchiveInfo info = ReadArchiveInfo(s / "l.kvt", nullptr, nullptr, [&](const TArchiveEntry &e) { seen.push_back(e.Name); });
    EXPECT_EQ(info.Title, "T");
    EXPECT_EQ(info.Volumes, 2);
    ASSERT_EQ(info.Entries.size(), 2u);
    // Size counts unpacked bytes over both volumes: 16384 stored plus 16384 compressed gives
    // 32768.
    EXPECT_EQ(info.Entries[0].Size, 16384 * 2);
    EXPECT_EQ(info.Entries[0].Blocks, 2);
    EXPECT_EQ(info.Entries[0].StoredBlocks, 1);
    EXPECT_EQ(info.Entries[0].FirstVolume, 1);
    EXPECT_EQ(info.Entries[0].LastVolume, 2);
    EXPECT_EQ(info.Entries[0].DateTime, May14_2002_1030);
    EXPECT_EQ(info.Entries[1].Size, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"c:\\a", "FILE:LIST"}));
}

TEST(Kvt, OptionsTable)
{
    Scratch s;
    writeFile(s / "src/a.bin", randomBytes(40000, 5));
    struct Case {
        std::string args; // {S} stands for the scratch folder
        int status;
        std::string output; // a piece of what it says, "" for nothing in particular
    };
    // Order matters, since the restores read p1 and p3 packed by earlier rows. The rejected packs
    // share the name x.kvt, so one check at the end covers them. The big sizes probe overflow:
    // 8589934592G is 2^33 times 2^30, or 2^63, one more than a signed 64-bit number holds, while
    // 2G is 2^31, one byte over the limit.
    const std::vector<Case> cases = {
        {"pack -qj1 -L1440k '{S}/p1.kvt' '{S}/src'", 0, ""},
        {"pack --threads=1 --volume-size=20000 -q '{S}/p2.kvt' '{S}/src'", 0, ""},
        {"pack -q -j 2 -l max -t Titulo '{S}/p3.kvt' '{S}/src'", 0, ""},
        {"restore -qf -j3 '{S}/p1.kvt' '{S}/o1'", 0, ""},
        {"restore -q --reserve=0 -m no-overwrite '{S}/p3.kvt' '{S}/o2'", 0, ""},
        {"restore -q -r 1k '{S}/p3.kvt' '{S}/o3'", 0, ""},
        {"pack -q -j 257 '{S}/x.kvt' '{S}/src'", 2, "o número de threads deve ser de 0 a 256"},
        {"pack -q -j -1 '{S}/x.kvt' '{S}/src'", 2, "o número de threads deve ser de 0 a 256"},
        {"pack -q -j 99999999999999999999 '{S}/x.kvt' '{S}/src'", 2, "o número de threads"},
        {"pack -q -L 9223372036854775807k '{S}/x.kvt' '{S}/src'", 2, "o tamanho de volume deve ser de 16489 bytes (um bloco e o que o cerca) a 2 GiB - 1"},
        {"pack -q -L 8589934592G '{S}/x.kvt' '{S}/src'", 2, "o tamanho de volume"},
        {"pack -q -L 99999999999999999999 '{S}/x.kvt' '{S}/src'", 2, "não é um tamanho"},
        {"pack -q -L 2G '{S}/x.kvt' '{S}/src'", 2, "o tamanho de volume"},
        {"pack -q -L 0 '{S}/x.kvt' '{S}/src'", 2, "o tamanho de volume"},
        {"restore -q -r -5 '{S}/p3.kvt' '{S}/o4'", 2, "a reserva deve ser de 0 a 8 EiB"},
        {"pack -q --frobnicate '{S}/x.kvt' '{S}/src'", 2, "opção desconhecida: --frobnicate"},
        {"pack -q -Z '{S}/x.kvt' '{S}/src'", 2, "opção desconhecida: -Z"},
        {"pack -q '{S}/x.kvt' '{S}/src' -L", 2, "falta o valor depois de -L"},
        {"--version", 0, "kvt " KALVO_VERSION " (Kalvo Transmissor; formato de pacote 5.10)"},
        {"pack --version", 0, "kvt " KALVO_VERSION " "},
    };
    for (const auto &k : cases) {
        std::string args = k.args;
        // Replaces the marker wherever it occurs; the loop ends because the folder's own path does
        // not contain {S}.
        for (size_t at; (at = args.find("{S}")) != std::string::npos;)
            args.replace(at, 3, s.dir);
        const KvtRun r = kvt(args);
        EXPECT_EQ(r.status, k.status) << k.args << "\n" << r.out;
        // An empty expected text is found at position 0, so those rows check the status alone.
        EXPECT_NE(r.out.find(k.output), std::string::npos) << k.args << "\n" << r.out;
    }
    EXPECT_FALSE(exists(s / "x.kvt"));
    EXPECT_FALSE(exists(s / "p1.002")); // 1440k holds it all
    EXPECT_TRUE(exists(s / "p2.002"));
    EXPECT_EQ(ReadArchiveInfo(s / "p3.kvt").Title, "Titulo");
    EXPECT_EQ(readFile(s / "o1" + s / "src/a.bin"), randomBytes(40000, 5));
    EXPECT_EQ(readFile(s / "o2/a.bin"), randomBytes(40000, 5));
    EXPECT_EQ(readFile(s / "o3/a.bin"), randomBytes(40000, 5));
}

// Other kinds of file are named on the progress output and never stop the pack; the exit says
// that something was left out.
TEST(Kvt, PackLeavesOutFifosSocketsAndDevices)
{
    Scratch s;
    writeText(s / "src/a.txt", "a");
    // Opening a FIFO that has no writer would block, and reading /dev/zero through the link would
    // never end, so the pack has to recognise both before reading them.
    ASSERT_EQ(mkfifo((s / "src/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", (s / "src/zero").c_str()), 0);
    const KvtRun r = kvt("pack '" + s / "p.kvt' '" + s / "src' < /dev/null");
    EXPECT_EQ(r.status, 1) << r.out; // not all that was asked for is in the archive
    EXPECT_NE(r.out.find("kvt: " + s / "src/fifo não foi compactado (pipe nomeado (FIFO), não é um arquivo comum)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kvt: " + s / "src/zero não foi compactado (dispositivo, não é um arquivo comum)"), std::string::npos) << r.out;
    const TArchiveInfo info = ReadArchiveInfo(s / "p.kvt");
    ASSERT_EQ(info.Entries.size(), 1u);
    EXPECT_EQ(info.Entries[0].Name, s / "src/a.txt");
}

// Names written on Windows: split at both separators; a drive is the folder it is mounted on here.
TEST(Kvt, StoredPathsOfAnotherSystem)
{
    Scratch s;
    ArchiveBuilder b;
    // Three kinds of name: one on a drive, one relative and, on the next line, one on a network
    // share.
    b.header("", 6, 3).file("q:\\dados\\a.txt", May14_2002_1030, {'a'}).file("dados\\sub\\b.txt", May14_2002_1030, {'b'});
    b.file("\\\\servidor\\pasta\\c.txt", May14_2002_1030, {'c'}).end();
    writeFile(s / "w.kvt", b.bytes);
    mkdir((s / "cwd").c_str(), 0755);
    const KvtRun r = kvt("restore -s '" + s / "w.kvt' < /dev/null", s / "cwd");
    EXPECT_EQ(r.status, 1) << r.out; // two of the three could not be restored
    // Where /mnt/q does exist the drive is found and this message does not apply. The status is
    // still 1 because of the network path.
    if (!exists("/mnt/q")) {
        EXPECT_NE(r.out.find("kvt: q:\\dados\\a.txt não foi restaurado (a unidade q: não existe aqui (/mnt/q/))"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("kvt: \\\\servidor\\pasta\\c.txt não foi restaurado (caminho de rede)"), std::string::npos) << r.out;
    // the relative name goes below the current folder, in its folders
    EXPECT_EQ(readFile(s / "cwd/dados/sub/b.txt"), (Bytes{'b'}));
    // and nothing is named after the whole stored text
    DIR *d = opendir((s / "cwd").c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    // A backslash is legal in a Linux file name, so an unsplit name would show up here as a single
    // file called dados\sub\b.txt.
    EXPECT_EQ(names, std::vector<std::string>{"dados"});
}

// Control characters of a stored name are printed escaped, so a name cannot forge lines.
TEST(PrintableNames, ControlCharactersAreEscapedAsLsAndTarDo)
{
    // The length 5 is given because a plain C string would stop at the zero byte. Control bytes
    // without a letter escape become three octal digits, so 0x1b is \033 and 0x7f is \177.
    // Backslashes and UTF-8 letters pass unchanged, so the result cannot be turned back into the
    // name with certainty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain name.txt", "plain name.txt"},
        {"a\nb", "a\\nb"},
        {"tab\there\rcr", "tab\\there\\rcr"},
        {std::string("nul\0x", 5), "nul\\000x"},
        {"\x1b[2Jclear", "\\033[2Jclear"},
        {"del\x7f", "del\\177"},
        {"c:\\dados\\a.txt", "c:\\dados\\a.txt"},
        {"ação ü.txt", "ação ü.txt"},
        {"", ""},
    };
    for (const auto &[name, shown] : cases)
        EXPECT_EQ(PrintableName(name), shown) << shown;
}

TEST(PrintableNames, ListTestAndRestorePrintNamesOnOneLine)
{
    Scratch s;
    // After its newline the name imitates a row of the listing. Printed raw, it would look like a
    // second entry, /etc/forged.
    const std::string forged = "/s/a\n       0       0  2002-05-14 10:30:00  1       /etc/forged";
    ArchiveBuilder a;
    a.header("T\ntitle", 0, 2).file(forged, May14_2002_1030, textBytes(10, 1)).file("/s/b\x1b[2J", 0, textBytes(10, 2)).end();
    writeFile(s / "a.kvt", a.bytes);
    const KvtRun list = kvt("list '" + s / "a.kvt'");
    EXPECT_EQ(list.status, 0) << list.out;
    // The raw newline must be gone and, in the next check, its escaped form present; together they
    // show the name was printed on one line and not dropped.
    EXPECT_EQ(list.out.find("\n       0       0"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("/s/a\\n       0"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("/s/b\\033[2J"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("T\\ntitle"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
    // The warning of kvt test and the refusals of a restore name the entries the same way.
    const KvtRun test = kvt("test '" + s / "a.kvt'");
    EXPECT_NE(test.out.find("/s/b\\033[2J"), std::string::npos) << test.out;
    EXPECT_EQ(test.out.find('\x1b'), std::string::npos) << test.out;
    // Here -v makes the restore print the entry names, which the checks below need.
    const KvtRun restore = kvt("restore -v -f '" + s / "a.kvt' '" + s / "out'");
    EXPECT_NE(restore.out.find("/s/a\\n       0"), std::string::npos) << restore.out;
    EXPECT_EQ(restore.out.find('\x1b'), std::string::npos) << restore.out;
    EXPECT_EQ(restore.out.find("\n       0       0"), std::string::npos) << restore.out;
}
