// What a delivery may not write: reserved names below a receiving folder, and the places protected
// files lead to through links.
#include "OwnFiles.h"
#include "ResolvedPath.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(OwnFiles, ReservedNamesByFolder)
{
    struct Case {
        const char *relative;
        bool anyFolder;     // FOLDER is not the program folder
        bool programFolder; // FOLDER is the program folder
    } cases[] = {
        // What a current folder holds, at any depth, in any folder.
        {"Porta.kvt", true, true},
        {"Permitidos.kvt", true, true},
        {"Compactado.kvt", true, true},
        {"Compactado", true, true},
        {".kvt-partial-x", true, true},
        {"Porta.kvt/leia.txt", true, true},
        {"proj/Porta.kvt", true, true},
        {"proj/sub/Permitidos.kvt", true, true},
        {"proj/.kvt-partial-a/b", true, true},
        // The program's own names: only in its own folder.
        {"qt.conf", false, true},
        {"librasapi32.so", false, true},
        {"transmissor", false, true},
        {"kvt", false, true},
        {"kvt-peer", false, true},
        {"proj/kvt/main.c", false, true},
        // The manual pages by their whole path; share/ itself is a common name.
        {"share/x.txt", false, false},
        {"proj/share/doc/leia.txt", false, false},
        {"share/man/man1/outra.1", false, false},
        {"share/man/man1/kvt.1", false, true},
        {"share/man/man1/transmissor.1", false, true},
        {"share/man/man1/kvt.1/dentro", false, true},
        {"share/man/man1", false, true}, // a file where the pages' folder stands
        {"share", false, true},
        {"sharex/man/man1/kvt.1", false, false},
        // Names keep their case and their whole text.
        {"porta.kvt", false, false},
        {"Porta.kvt.txt", false, false},
        {"proj/Porta.kvtx/a", false, false},
        {"relatorio 10:00.txt", false, false},
        {"a/b/c.txt", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ownfiles::takesReservedName(c.relative, false), c.anyFolder) << c.relative;
        EXPECT_EQ(ownfiles::takesReservedName(c.relative, true), c.programFolder) << c.relative << " (program folder)";
    }
}

struct Folder {
    std::string path;
    Folder()
    {
        char pattern[] = "/tmp/kalvo-own-files-XXXXXX";
        path = ::mkdtemp(pattern) ? std::string(pattern) + "/" : std::string();
    }
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void write(const std::string &name, const std::string &content = "x\n") const
    {
        fs::create_directories(fs::path(path + name).parent_path());
        std::ofstream(path + name, std::ios::binary) << content;
    }
    void link(const std::string &target, const std::string &name) const
    {
        fs::create_directories(fs::path(path + name).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), (path + name).c_str()), 0) << name;
    }
};

TEST(OwnFiles, ResolvedPathFollowsLinksToWhatIsAndWhatWouldBe)
{
    const Folder f;
    ASSERT_FALSE(f.path.empty());
    const std::string real = fs::canonical(f.path).string() + "/";
    f.write("a/arquivo.txt");
    f.link("a/arquivo.txt", "relativo");
    f.link(f.path + "a/arquivo.txt", "absoluto");
    f.link("relativo", "cadeia");
    f.link("a", "pasta");
    f.link("a/novo/dentro.txt", "pendente");
    f.link("pendente", "pendente2");
    f.link("../fora.txt", "a/acima");
    f.link("laco1", "laco2");
    f.link("laco2", "laco1");
    const struct {
        const char *path;
        std::string expected;
    } cases[] = {
        {"a/arquivo.txt", real + "a/arquivo.txt"},
        {"relativo", real + "a/arquivo.txt"},
        {"absoluto", real + "a/arquivo.txt"},
        {"cadeia", real + "a/arquivo.txt"},
        {"pasta/arquivo.txt", real + "a/arquivo.txt"},
        {"pasta/novo.txt", real + "a/novo.txt"},             // not there yet: its folder's place
        {"pendente", real + "a/novo/dentro.txt"},           // a dangling link: where a write lands
        {"pendente2", real + "a/novo/dentro.txt"},
        {"a/acima", real + "fora.txt"},
        {"pasta/../b/c.txt", real + "b/c.txt"},
        {"laco1", ""},
        {"laco1/x", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kalvo::resolvedPath(f.path + c.path), c.expected) << c.path;
}

// A protected name that is a link makes what it leads to protected: a delivery that would write
// there is refused, wherever it writes from; files of the same name elsewhere are not.
TEST(OwnFiles, PlacesProtectedFilesLeadTo)
{
    const Folder f;
    ASSERT_FALSE(f.path.empty());
    const std::string cwd = f.path + "cwd/", prog = f.path + "prog/", in = f.path + "entradas/";
    f.write("entradas/lista.txt", "10.0.0.7\n");
    f.link(in + "lista.txt", "cwd/Permitidos.kvt");
    f.link("../entradas/nova/porta.txt", "cwd/Porta.kvt"); // leads where nothing is yet
    f.write("prog/transmissor", "programa");
    f.write("outra/conf.txt");
    f.link(f.path + "outra/conf.txt", "prog/qt.conf");
    f.write("prog/share/man/man1/kvt.1", ".TH KVT 1");
    f.write("prog/leia.txt", "comum");
    fs::create_directories(in + "sub");
    f.link(cwd, "entradas/atalho");
    f.link(prog + "share", "entradas/docs");
    ASSERT_EQ(::link((prog + "transmissor").c_str(), (in + "copia").c_str()), 0);

    const ownfiles::TProtectedPlaces places(cwd, prog);
    // `seen`: what is at the name itself: f a file, l a link, d a folder, - nothing.
    const struct {
        std::string target;
        bool reaches;
        char seen;
    } cases[] = {
        {in + "lista.txt", true, 'f'},
        {in + "nova/porta.txt", true, '-'},
        {in + "atalho/Permitidos.kvt", true, 'l'}, // through a link to the current folder
        {f.path + "outra/conf.txt", true, 'f'},
        {prog + "share/man/man1/kvt.1", true, 'f'},
        {in + "copia", true, 'f'}, // the same file under another name
        {prog + "transmissor", true, 'f'},
        {in + "outra.txt", false, '-'},
        {in + "sub/lista.txt", false, '-'},
        {in + "sub", false, 'd'},
        {in + "atalho", false, 'l'},
        {in + "docs/man/man1/kvt.1", true, 'f'},          // folders below a link, each looked up once
        {in + "atalho/novo/mais/Permitidos.kvt", false, '-'}, // folders not made yet
        {in + "docs/man/../man/man1/kvt.1", true, 'f'},
        {prog + "leia.txt", false, 'f'},
        {prog + "share/x.txt", false, '-'},
        {f.path + "outra/conf2.txt", false, '-'},
    };
    for (const auto &c : cases) {
        struct stat st {};
        st.st_mode = S_IFIFO; // whatever was there before is told over
        EXPECT_EQ(places.reaches(c.target, &st), c.reaches) << c.target;
        const char seen = st.st_mode == 0 ? '-' : S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : S_ISDIR(st.st_mode) ? 'd' : '?';
        EXPECT_EQ(seen, c.seen) << c.target;
        EXPECT_EQ(places.reaches(c.target), c.reaches) << c.target;
    }
    // A restore that knows nothing is at the name (its folder is being made) spares the looks; a
    // protected place is still one.
    const ownfiles::TProtectedPlaces fresh(cwd, prog);
    for (const auto &[target, reaches] : {std::pair{in + "nova/porta.txt", true}, std::pair{in + "novo/x/y.txt", false}}) {
        struct stat st {};
        st.st_mode = S_IFIFO;
        EXPECT_EQ(fresh.reaches(target, &st, true), reaches) << target;
        EXPECT_EQ(st.st_mode, 0u) << target;
    }
}

} // namespace
