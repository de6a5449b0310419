// kvt's command line: the option parser in-process, then exit codes, help, verbose listing and
// interruptions against the built tool.
#include "TestUtil.h"

#include "Json.h"
#include "Listing.h"
#include "Options.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

// The two streams are kept apart so that a test can demand that one of them is empty or holds
// exactly one message.
struct KvtRun {
    int status;      // exit status, or -1 when it did not exit
    std::string out; // standard output
    std::string err; // standard error
};

// Runs the built kvt through the shell: `args` may redirect and may use {S} for the scratch folder.
KvtRun runKvt(const std::string &args, const std::string &scratch = "")
{
    std::string a = args;
    // Each search starts again at the front, so the loop ends only while the scratch path itself
    // does not contain {S}. With the default empty scratch the mark is simply removed.
    for (size_t at; (at = a.find("{S}")) != std::string::npos;)
        a.replace(at, 3, scratch);
    // mkstemp writes the final name into this array, so it must be writable and not a string
    // literal. The descriptor is closed at once because just the name is needed: the shell opens
    // the file again for the redirection.
    char errName[] = "/tmp/kvt-cli-err-XXXXXX";
    const int errFd = mkstemp(errName);
    ::close(errFd);
    // exec puts kvt in the shell's place, so the status from pclose is kvt's own, death by a
    // signal included. When args hold a pipeline the shell stays, and both the exit status and the
    // redirected errors are those of its last command.
    const std::string cmd = "exec " + std::string(KVT_PATH) + " " + a + " 2>" + errName;
    KvtRun r{0, {}, {}};
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    // Standard output is drained to its end before pclose, or a kvt with much to say would block
    // on a full pipe. Errors go to a file, so no second pipe has to be read at the same time.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    const Bytes e = readFile(errName);
    r.err.assign(e.begin(), e.end());
    unlink(errName);
    return r;
}

// Sorted, because readdir promises no order, and hidden names are included, which the checks for
// leftover temporary files rely on. A folder that cannot be opened gives an empty list, the same
// as an empty folder.
std::vector<std::string> namesIn(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool contains(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

} // namespace

// ---------------------------------------------------------------------------------------------
// The parser.

TEST(KvtOptions, ParsesTheCommandLine)
{
    using kvt::Action;
    // A case sets either `error`, for a usage error, or `check`, for a command line that is
    // accepted; help and version need neither.
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string error; // a piece of the usage error
        std::function<void(const kvt::Options &)> check;
    };
    // The volume limits are tried from both sides: 16488 is one below the smallest size, and 2G is
    // 2147483648, one above INT32_MAX. The k case with the largest 64-bit number would overflow if
    // it were multiplied before being checked.
    const std::vector<Case> cases = {
        {{"pack", "-v", "x.kvt", "src"}, Action::Run, "",
         [](const kvt::Options &o) {
             EXPECT_TRUE(o.verbose);
             EXPECT_EQ(o.volumeSize, 0);
             EXPECT_EQ(o.args, (std::vector<std::string>{"x.kvt", "src"}));
         }},
        {{"pack", "-qj1", "-L1440k", "x.kvt", "src"}, Action::Run, "",
         [](const kvt::Options &o) {
             // Short options can be bundled, and one that takes a value ends the bundle with the
             // rest of the word: -qj1 is -q and then -j with 1.
             EXPECT_TRUE(o.quiet);
             EXPECT_EQ(o.threads, 1);
             EXPECT_EQ(o.volumeSize, 1440 * 1024);
         }},
        {{"pack", "x.kvt", "--volume-size=20000", "src", "--thread", "2"}, Action::Run, "",
         [](const kvt::Options &o) {
             // Options may stand between and after the paths, which keep their order in args.
             // --thread is a shortened --threads, and its value may follow as a word of its own.
             EXPECT_EQ(o.volumeSize, 20000);
             EXPECT_EQ(o.threads, 2);
             EXPECT_EQ(o.args, (std::vector<std::string>{"x.kvt", "src"}));
         }},
        {{"pack", "-l", "max", "-t", "Maio", "-icd", "x", "s"}, Action::Run, "",
         [](const kvt::Options &o) {
             EXPECT_EQ(o.level, clMax);
             EXPECT_EQ(o.title, "Maio");
             EXPECT_TRUE(o.incremental && o.clearArchive && o.idList);
         }},
        {{"pack", "--", "-x.kvt", "-q"}, Action::Run, "",
         [](const kvt::Options &o) {
             // After -- even a word that starts with a dash is a path, so -q must not switch quiet
             // on.
             EXPECT_FALSE(o.quiet);
             EXPECT_EQ(o.args, (std::vector<std::string>{"-x.kvt", "-q"}));
         }},
        {{"pack", "-", "src"}, Action::Run, "", [](const kvt::Options &o) { EXPECT_EQ(o.args[0], "-"); }},
        {{"restore", "-R", "a.kvt", "d"}, Action::Run, "", [](const kvt::Options &o) { EXPECT_TRUE(o.relative); }},
        {{"restore", "-vm", "newer", "--reserve=1k", "a.kvt"}, Action::Run, "",
         [](const kvt::Options &o) {
             // -m ends its bundle with nothing left in the word, so it takes the next argument as
             // its value.
             EXPECT_TRUE(o.verbose);
             EXPECT_EQ(o.mode, rmNewer);
             EXPECT_EQ(o.reserve, 1024);
         }},
        {{"restore", "-r", "0", "-f", "a.kvt", "d"}, Action::Run, "",
         [](const kvt::Options &o) {
             // Zero is a real value for the reserve, unlike for the volume size, which is refused
             // at 0.
             EXPECT_EQ(o.reserve, 0);
             EXPECT_TRUE(o.fullPaths);
         }},
        {{"restore", "-s", "a.kvt"}, Action::Run, "", [](const kvt::Options &o) { EXPECT_TRUE(o.storedPaths); }},
        // help and version, after any command and before anything wrong that follows them
        {{"--version"}, Action::Version, "", nullptr},
        {{"-V"}, Action::Version, "", nullptr},
        {{"pack", "--version"}, Action::Version, "", nullptr},
        {{"restore", "x.kvt", "-V", "--frobnicate"}, Action::Version, "", nullptr},
        {{"list", "--help"}, Action::Help, "", nullptr},
        {{"test", "-h"}, Action::Help, "", nullptr},
        {{"-h"}, Action::Help, "", nullptr},
        // usage errors
        {{}, Action::UsageError, "falta o comando", nullptr},
        {{"-q"}, Action::UsageError, "falta o comando", nullptr},
        {{"frobnicate"}, Action::UsageError, "comando desconhecido: frobnicate", nullptr},
        {{"pack", "-v"}, Action::UsageError, "pack precisa de um pacote e de pelo menos um caminho", nullptr},
        {{"pack", "x.kvt"}, Action::UsageError, "pack precisa", nullptr},
        {{"pack", "x.kvt", "src", "-L"}, Action::UsageError, "falta o valor depois de -L", nullptr},
        {{"pack", "x.kvt", "src", "--title"}, Action::UsageError, "falta o valor depois de --title", nullptr},
        {{"pack", "--frobnicate", "x", "s"}, Action::UsageError, "opção desconhecida: --frobnicate", nullptr},
        {{"pack", "-qZ", "x", "s"}, Action::UsageError, "opção desconhecida: -Z", nullptr},
        {{"pack", "--ver", "x", "s"}, Action::UsageError, "opção ambígua: --ver pode ser --verbose ou --version", nullptr},
        {{"pack", "--json", "x", "s"}, Action::UsageError, "--json é uma opção de list, send e receive", nullptr},
        {{"pack", "--quiet=yes", "x", "s"}, Action::UsageError, "a opção --quiet não aceita valor", nullptr},
        {{"pack", "-L", "0", "x", "s"}, Action::UsageError, "o tamanho de volume deve ser de 16489 bytes (um bloco e o que o cerca) a 2 GiB - 1: 0", nullptr},
        {{"pack", "-L", "1k", "x", "s"}, Action::UsageError, "o tamanho de volume deve ser de 16489 bytes", nullptr},
        {{"pack", "-L", "16488", "x", "s"}, Action::UsageError, "o tamanho de volume deve ser de 16489 bytes", nullptr},
        {{"pack", "-L", "2G", "x", "s"}, Action::UsageError, "o tamanho de volume deve ser", nullptr},
        {{"pack", "-L", "9223372036854775807k", "x", "s"}, Action::UsageError, "o tamanho de volume deve ser", nullptr},
        {{"pack", "-L", "99999999999999999999", "x", "s"}, Action::UsageError, "não é um tamanho: 99999999999999999999", nullptr},
        {{"pack", "-L", "12x", "x", "s"}, Action::UsageError, "não é um tamanho: 12x", nullptr},
        {{"pack", "-L", "k", "x", "s"}, Action::UsageError, "não é um tamanho: k", nullptr},
        {{"pack", "-j", "257", "x", "s"}, Action::UsageError, "o número de threads deve ser de 0 a 256: 257", nullptr},
        {{"pack", "-j", "-1", "x", "s"}, Action::UsageError, "o número de threads deve ser de 0 a 256: -1", nullptr},
        {{"pack", "-j", "1x", "x", "s"}, Action::UsageError, "o número de threads", nullptr},
        {{"pack", "-l", "fast", "x", "s"}, Action::UsageError, "nível desconhecido: fast", nullptr},
        {{"restore", "-m", "some", "a.kvt"}, Action::UsageError, "modo de restauração desconhecido: some", nullptr},
        {{"restore", "-r", "-5", "a.kvt"}, Action::UsageError, "a reserva deve ser de 0 a 8 EiB: -5", nullptr},
        {{"restore", "-R", "-f", "a.kvt", "d"}, Action::UsageError, "escolha só uma de -f, -R e -s", nullptr},
        {{"restore", "-s", "a.kvt", "d"}, Action::UsageError, "-s (--stored-paths) não aceita pasta", nullptr},
        {{"restore"}, Action::UsageError, "restore precisa de um pacote", nullptr},
        {{"restore", "a", "b", "c"}, Action::UsageError, "restore precisa de um pacote", nullptr},
        {{"list", "a", "b"}, Action::UsageError, "list precisa de exatamente um pacote", nullptr},
        {{"test"}, Action::UsageError, "test precisa de exatamente um pacote", nullptr},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        const kvt::ParseResult r = kvt::parseCommandLine(c.args);
        // The action is compared as a number since a scoped enum has no stream output; the message
        // shows the command line and any error.
        EXPECT_EQ(int(r.action), int(c.action)) << shown << r.error;
        if (c.action == Action::UsageError)
            EXPECT_TRUE(contains(r.error, c.error)) << shown << "-> " << r.error;
        else
            EXPECT_EQ(r.error, "") << shown;
        // The options are looked at only after a successful parse, so a wrong action is reported
        // once and not again through each field.
        if (c.check && r.action == Action::Run)
            c.check(r.options);
    }
}

TEST(KvtOptions, SizesTakeUnitsAndNeverWrap)
{
    // `value` counts only for Ok. The same text may pass or fail by its bounds: 17k is 17408 and
    // clears the minimum of 16489, while 16k is 16384 and does not.
    struct Case {
        std::string text;
        int64_t minimum, limit;
        kvt::SizeCheck result;
        int64_t value;
    };
    // 8589934592G is 2^33 times 2^30, or 2^63, one more than INT64_MAX: a plain multiplication
    // would wrap, so it must come back as OutOfRange. Text with a leading space, a two-letter unit
    // or a hexadecimal prefix is no size at all.
    const std::vector<Case> cases = {
        {"1", 1, INT32_MAX, kvt::SizeCheck::Ok, 1},
        {"1440k", 1, INT32_MAX, kvt::SizeCheck::Ok, 1474560},
        {"3M", 1, INT32_MAX, kvt::SizeCheck::Ok, 3 << 20},
        {"1g", 1, INT32_MAX, kvt::SizeCheck::Ok, 1 << 30},
        {"2147483647", 1, INT32_MAX, kvt::SizeCheck::Ok, INT32_MAX},
        {"2147483648", 1, INT32_MAX, kvt::SizeCheck::OutOfRange, 0},
        {"8589934592G", 0, INT64_MAX, kvt::SizeCheck::OutOfRange, 0},
        {"0", 0, INT64_MAX, kvt::SizeCheck::Ok, 0},
        {"-1", 0, INT64_MAX, kvt::SizeCheck::OutOfRange, 0},
        {"17k", 16489, INT32_MAX, kvt::SizeCheck::Ok, 17408},
        {"16k", 16489, INT32_MAX, kvt::SizeCheck::OutOfRange, 0},
        {"", 0, INT64_MAX, kvt::SizeCheck::NotASize, 0},
        {" 5", 0, INT64_MAX, kvt::SizeCheck::NotASize, 0},
        {"5kb", 0, INT64_MAX, kvt::SizeCheck::NotASize, 0},
        {"0x10", 0, INT64_MAX, kvt::SizeCheck::NotASize, 0},
    };
    for (const Case &c : cases) {
        // -7 is no result of any case, so it shows whether parseSize touched the output: on
        // failure the caller's earlier value has to stay.
        int64_t v = -7;
        EXPECT_EQ(int(kvt::parseSize(c.text, c.minimum, c.limit, v)), int(c.result)) << c.text;
        if (c.result == kvt::SizeCheck::Ok)
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_EQ(v, -7) << c.text;
    }
}

// send --store-share: "auto" or a whole percent, written plainly.
TEST(KvtOptions, StoreShareIsAutoOrAPercent)
{
    const struct {
        std::string text;
        int share; // -2: refused
    } cases[] = {
        {"auto", -1}, {"0", 0}, {"100", 100}, {"35", 35}, {"007", 7},
        {"101", -2}, {"1000", -2}, {"-1", -2}, {"+5", -2}, {"", -2}, {" 5", -2}, {"5 ", -2}, {"50%", -2},
        {"0x10", -2}, {"AUTO", -2}, {"automatico", -2}, {"2.5", -2},
    };
    for (const auto &c : cases) {
        // As with the sizes, -7 shows that a refused text leaves the caller's value alone. It also
        // differs from -1, which stands for auto.
        int share = -7;
        const std::string problem = kvt::storeShareProblem(c.text, share);
        if (c.share == -2) {
            EXPECT_EQ(problem, "--store-share espera auto ou um número de 0 a 100 (por cento): " + c.text) << c.text;
            EXPECT_EQ(share, -7) << c.text;
        } else {
            EXPECT_EQ(problem, "") << c.text;
            EXPECT_EQ(share, c.share) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The tool.

TEST(KvtCommandLine, UsageErrorsAreOneLineAndAHint)
{
    Scratch s;
    writeText(s / "src/a.txt", "a");
    for (const std::string args : {"", "frobnicate", "pack -q", "pack -L 0 {S}/x.kvt {S}/src", "pack --frobnicate {S}/x.kvt {S}/src",
                                   "restore -f -R {S}/x.kvt {S}/o", "list", "send", "receive --frobnicate"}) {
        const KvtRun r = runKvt(args, s.dir);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
        // Without this ASSERT a missing newline would make firstEnd npos, and firstEnd + 1 would
        // wrap to 0 and compare the whole text.
        const auto firstEnd = r.err.find('\n');
        ASSERT_NE(firstEnd, std::string::npos) << args;
        EXPECT_EQ(r.err.compare(0, 5, "kvt: "), 0) << args << "\n" << r.err;
        // All that follows the first newline must equal the hint, so a second line of error or a
        // whole help text would fail here.
        EXPECT_EQ(r.err.substr(firstEnd + 1), "Tente 'kvt --help' para mais informações.\n") << args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << args;
    }
    // Several of the commands name x.kvt as the archive to write; a usage error must come before
    // the file is made.
    EXPECT_FALSE(exists(s / "x.kvt"));
}

// After a command, --help (or an abbreviation of it) gives that command's help only, the same as
// `kvt help COMMAND`; alone, the whole help.
TEST(KvtCommandLine, VersionAndHelpAfterEveryCommand)
{
    // Kept as the measure for the rest: `kvt help` must equal it, and the help of one command must
    // be less than half its size.
    const std::string whole = runKvt("--help").out;
    EXPECT_EQ(runKvt("help").out, whole);
    // The empty string stands for no command, where the options come first and the whole help is
    // expected.
    for (const std::string command : {"", "pack", "list", "test", "restore", "send", "receive", "id", "forget"}) {
        SCOPED_TRACE(command);
        const std::string prefix = command.empty() ? "" : command + " ";
        for (const std::string v : {"--version", "-V"}) {
            const KvtRun r = runKvt(prefix + v);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "kvt " KALVO_VERSION " (Kalvo Transmissor; formato de pacote 5.10)\n");
        }
        const KvtRun h = runKvt(prefix + "--help");
        EXPECT_EQ(h.status, 0);
        if (command.empty()) {
            EXPECT_EQ(h.out, whole);
            continue;
        }
        // rfind with position 0 can match only at the front, so this asks that the text begins
        // with the command's usage line.
        EXPECT_EQ(h.out.rfind("Uso: kvt " + command, 0), 0u) << h.out;
        EXPECT_EQ(runKvt("help " + command).out, h.out);
        EXPECT_EQ(runKvt(prefix + "-h").out, h.out);
        EXPECT_LT(h.out.size(), whole.size() / 2) << "the command's help is not the whole one";
        for (const std::string other : {"pack", "list", "test", "restore", "send", "receive"}) {
            if (other != command) {
                EXPECT_FALSE(contains(h.out, "Uso: kvt " + other)) << other;
            }
        }
    }
    const KvtRun unknown = runKvt("help frobnicate");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(contains(unknown.err, "comando desconhecido: frobnicate")) << unknown.err;
}

// Both manual pages carry the one version the programs print.
TEST(KvtCommandLine, ManualPagesCarryTheProgramsVersion)
{
    for (const std::string page : {"/kvt/kvt.1", "/station/transmissor.1"}) {
        const Bytes text = readFile(KALVO_SOURCE_DIR + page);
        // Only the first line is taken, where the version is expected. A page without a newline
        // would be taken whole, as find then returns the end.
        const std::string head(text.begin(), std::find(text.begin(), text.end(), '\n'));
        EXPECT_TRUE(contains(head, "\"Kalvo Transmissor " KALVO_VERSION "\"")) << page << ": " << head;
    }
}

// A long option may be shortened while it fits one option of the command; when it fits several,
// all are named. send and receive each know only their own options.
TEST(KvtCommandLine, AbbreviationsFitOneOptionOrNameAllThatFit)
{
    Scratch s;
    writeText(s / "src/a.txt", "a");
    // The case with a shortened --json lists this archive, so it must exist before the loop.
    ASSERT_EQ(runKvt("pack -q {S}/a.kvt {S}/src", s.dir).status, 0);
    // The cases cover three outcomes: several options fit and all are named; the one that fits
    // belongs to the other command, which is named; or one fits and the command runs.
    struct Case {
        std::string args;
        int status;
        std::string said; // on standard error, or with status 0 on standard output
    } cases[] = {
        {"receive --p 1 {S}/r", 2, "kvt: opção ambígua: --p pode ser --port, --pass-bytes ou --pause-ms\n"},
        {"send --l 127.0.0.1 {S}/src", 2, "kvt: opção ambígua: --l pode ser --listen ou --legacy\n"},
        {"pack --ver {S}/b.kvt {S}/src", 2, "kvt: opção ambígua: --ver pode ser --verbose ou --version\n"},
        {"send --fa 127.0.0.1 {S}/src", 2, "kvt: --fast é uma opção de receive\n"},
        {"send -v 127.0.0.1 {S}/src", 2, "kvt: -v é uma opção de receive\n"},
        {"receive --exp 1 {S}/r", 2, "kvt: --expect é uma opção de send\n"},
        {"receive --frob {S}/r", 2, "kvt: opção desconhecida para receive: --frob\n"},
        {"list --js {S}/a.kvt", 0, "\"tipo\": \"pacote\""},
        {"receive --he", 0, "Uso: kvt receive"},
        {"send --vers", 0, "kvt " KALVO_VERSION},
        {"pack --qui --lev=max {S}/c.kvt {S}/src", 0, ""},
    };
    for (const Case &c : cases) {
        const KvtRun r = runKvt(c.args, s.dir);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        // An empty `said` is found in any text, so the quiet pack is judged by its exit status
        // alone.
        EXPECT_TRUE(contains(c.status == 0 ? r.out : r.err, c.said)) << c.args << "\n" << r.err << r.out;
    }
}

// A bad --store-share ends send before it packs or connects, naming the value; receive has no such option.
TEST(KvtCommandLine, SendRefusesABadStoreShareNamingIt)
{
    Scratch s;
    writeText(s / "src/a.txt", "a");
    const std::string tryHelp = "Tente 'kvt --help' para mais informações.\n";
    // The empty value after the shortened option must still be named, so its message ends right
    // after the colon and a space. --legacy comes before a bad value in one case to show that it
    // does not spare the check.
    const struct {
        std::string args;
        std::string said;
    } cases[] = {
        {"send --store-share 101 127.0.0.1 {S}/src", "kvt: --store-share espera auto ou um número de 0 a 100 (por cento): 101\n"},
        {"send --store-share=-5 127.0.0.1 {S}/src", "kvt: --store-share espera auto ou um número de 0 a 100 (por cento): -5\n"},
        {"send --store-sh= 127.0.0.1 {S}/src", "kvt: --store-share espera auto ou um número de 0 a 100 (por cento): \n"},
        {"send --legacy --store-share metade 127.0.0.1 {S}/src",
         "kvt: --store-share espera auto ou um número de 0 a 100 (por cento): metade\n"},
        {"send 127.0.0.1 {S}/src --store-share", "kvt: falta o valor depois de --store-share\n"},
        {"receive --store-share 50 {S}/r", "kvt: --store-share é uma opção de send\n"},
    };
    for (const auto &c : cases) {
        const KvtRun r = runKvt(c.args, s.dir);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
        // Compared whole and not by a piece, so any progress or connection message before the
        // refusal would fail.
        EXPECT_EQ(r.err, c.said + tryHelp) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    // receive would have this folder as its target; the foreign option has to be refused before it
    // is created.
    EXPECT_FALSE(exists(s / "r"));
}

// What --json writes: every string one a JSON reader takes back byte for byte.
TEST(KvtJson, StringsAreEscapedAndBytesThatAreNoUtf8Kept)
{
    const struct {
        std::string text, json;
    } cases[] = {
        {"", "\"\""},
        {"simples.txt", "\"simples.txt\""},
        {"aspas \" e \\", "\"aspas \\\" e \\\\\""},
        {"linha\nnova\ttab\rcr", "\"linha\\nnova\\ttab\\rcr\""},
        {"\x1b[31m\x7f\x01", "\"\\u001b[31m\\u007f\\u0001\""},
        {"ção €𝄞", "\"ção €𝄞\""},
        {"\xff\xfe", "\"\\udcff\\udcfe\""},
        {"\xc3", "\"\\udcc3\""},                 // cut short
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},       // overlong '/'
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""}, // a surrogate
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kvt::jsonString(c.text), c.json) << c.text;
    // One chain with each kind of value: fields come out in the order of the calls, with a comma
    // and a space between them, and done closes the object.
    EXPECT_EQ(kvt::JsonLine().text("a", "b").number("n", -3).boolean("t", true).null("z").texts("l", {"x", "y"}).done(),
              "{\"a\": \"b\", \"n\": -3, \"t\": true, \"z\": null, \"l\": [\"x\", \"y\"]}");
}

// kvt id makes the station's key once and shows the same fingerprint every time; a damaged key is an
// error naming the file, and the file is left as it was.
TEST(KvtCommandLine, IdShowsTheStationKeyMadeOnce)
{
    Scratch s;
    // The configuration folder is moved into the scratch folder, so the test neither reads nor
    // replaces the key of the user who runs it. It does not exist yet, so kvt has to create it
    // along with the key.
    const std::string env = "env XDG_CONFIG_HOME=" + s.dir + "/cfg ";
    const std::string kvtCmd = std::string(KVT_PATH);
    // Like runKvt, but with the environment set in front and errors joined to the output, so the
    // checks below look for messages in `out` and `err` stays empty.
    auto run = [&](const std::string &args) {
        KvtRun r{0, {}, {}};
        const std::string cmd = env + kvtCmd + " " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    };
    const KvtRun a = run("id");
    ASSERT_EQ(a.status, 0) << a.out;
    const std::string keyFile = s.dir + "/cfg/kalvo-transmissor/estacao.pem";
    EXPECT_TRUE(contains(a.out, "Chave desta estação: " + keyFile)) << a.out;
    EXPECT_TRUE(contains(a.out, "Forma curta: ")) << a.out;
    struct stat st {};
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    // The mask keeps the permission bits and the setuid, setgid and sticky bits, so the mode must
    // be exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Equal output, fingerprint included, means that the second run read the key and did not make
    // a new one.
    EXPECT_EQ(run("id").out, a.out);
    EXPECT_EQ(run("id extra").status, 2);

    // The mode is set to 0600 again after the rewrite, so the content is the only thing wrong with
    // the file and the error can be about nothing else.
    writeText(keyFile, "estragada");
    ::chmod(keyFile.c_str(), 0600);
    const KvtRun broken = run("id");
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(contains(broken.out, keyFile)) << broken.out;
    EXPECT_TRUE(contains(broken.out, "danificada")) << broken.out;
    // Replacing a damaged key would silently give the station another identity, so the bad bytes
    // must still be there.
    const Bytes after = readFile(keyFile);
    EXPECT_EQ(std::string(after.begin(), after.end()), "estragada");
}

// send and receive run kvt-peer beside kvt; a kvt copied away from it says so and fails.
TEST(KvtCommandLine, SendWithoutKvtPeerBesideItFails)
{
    Scratch s;
    writeText(s / "src/a.txt", "a");
    // Only kvt is copied, so the folder it looks in has no kvt-peer although the one it was built
    // with may be present elsewhere.
    ASSERT_EQ(std::system(("cp " + std::string(KVT_PATH) + " '" + s.dir + "/kvt'").c_str()), 0);
    const std::string cmd = "'" + s.dir + "/kvt' send 127.0.0.1 '" + s.dir + "/src' 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    // The whole output is this line, with the full path that was tried and the errno value, 2 for
    // ENOENT, after its text.
    EXPECT_EQ(out, "kvt: não foi possível executar " + s.dir + "/kvt-peer: arquivo ou pasta inexistente (2)\n");
}

TEST(KvtCommandLine, HelpNamesEveryOptionExitCodeAndVariable)
{
    const KvtRun h = runKvt("--help");
    ASSERT_EQ(h.status, 0);
    for (const std::string piece :
         {"kvt pack", "kvt list", "kvt test", "kvt restore", "kvt send", "kvt receive", "-l, --level", "-L, --volume-size",
          "-t, --title", "-i, --incremental", "-c, --clear-archive", "-d, --id-list", "-m, --mode", "-f, --full-paths",
          "-R, --relative", "-s, --stored-paths", "-r, --reserve", "-v, --verbose", "-q, --quiet", "-j, --threads",
          "-h, --help", "-V, --version", "0  feito", "1  falhou", "2  uso", "TRANSMISSOR_LISTEN_ADDRESS",
          "TRANSMISSOR_PASS_BYTES", "TRANSMISSOR_PASS_PAUSE_MS", "bit de execução"})
        EXPECT_TRUE(contains(h.out, piece)) << piece;
    // Help that was asked for is a result and goes to standard output, unlike the hint after a
    // usage error.
    EXPECT_EQ(h.err, "");
}

TEST(KvtCommandLine, VerboseListsEveryFilePackedAndRestored)
{
    Scratch s;
    writeFile(s / "src/a.txt", textBytes(40000, 1));
    writeFile(s / "src/sub/b.bin", randomBytes(20000, 2));
    writeFile(s / "src/vazio.txt", Bytes{});
    // -v and -q go together: quiet must not silence the list, and the list must be the only thing
    // on standard output for the comparison below to hold.
    const KvtRun p = runKvt("pack -v -q {S}/v.kvt {S}/src", s.dir);
    ASSERT_EQ(p.status, 0) << p.err;
    std::vector<std::string> lines;
    // Splits at newlines and drops a last piece without one, so a name whose line was not ended
    // would be missing from the comparison.
    for (size_t at = 0, nl; (nl = p.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(p.out.substr(at, nl - at));
    // The order in which the files are packed is not part of what is tested.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{s / "src/a.txt", s / "src/sub/b.bin", s / "src/vazio.txt"}));

    const KvtRun r = runKvt("restore --verbose -q {S}/v.kvt {S}/out", s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, s / "out/a.txt\n")) << r.out;
    // The file came from src/sub but lands directly in out: without a path option the folders are
    // left out, and the list shows where the file really went.
    EXPECT_TRUE(contains(r.out, s / "out/b.bin\n")) << r.out;

    // with the archive on standard output, the list goes to standard error
    const KvtRun toStdout = runKvt("pack -v - {S}/src > {S}/piped.kvt", s.dir);
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_TRUE(contains(toStdout.err, s / "src/a.txt\n")) << toStdout.err;
    // Three readable entries show that no listed name slipped in among the archive's bytes.
    EXPECT_EQ(ReadArchiveInfo(s / "piped.kvt").Entries.size(), 3u);
    // and without -v nothing is listed
    const KvtRun quiet = runKvt("restore -q {S}/v.kvt {S}/out2", s.dir);
    EXPECT_EQ(quiet.out, "");
}

// Every failure ends with exit 1 and a Portuguese line that names what failed.
TEST(KvtCommandLine, ExitCodes)
{
    Scratch s;
    writeFile(s / "src/a.txt", textBytes(3000, 1));
    ASSERT_EQ(runKvt("pack -q {S}/good.kvt {S}/src", s.dir).status, 0);
    writeText(s / "plain", "x");
    // The cut leaves a file that starts like an archive and ends far too early, so list, test and
    // restore each have to notice the missing rest and name the file or the standard input.
    Bytes cut = readFile(s / "good.kvt");
    cut.resize(30);
    writeFile(s / "cut.kvt", cut);
    struct Case {
        std::string args;
        int status;
        std::string message; // {S} stands for the scratch folder
    };
    // Writes to /dev/full fail with a full disk, which shows that even output to standard output
    // is checked before kvt reports success. Exit 2 is for a command line that is refused, exit 1
    // for work that failed. An empty message matches any error text.
    const std::vector<Case> cases = {
        {"restore -q {S}/good.kvt {S}/plain", 1, "não é possível restaurar em {S}/plain: não é uma pasta"},
        {"restore -q {S}/good.kvt /dev/null", 1, "não é possível restaurar em /dev/null: não é uma pasta"},
        {"restore -q {S}/good.kvt {S}/plain/below", 1, "{S}/plain/below"},
        {"restore -q {S}/good.kvt {S}/new/deeper", 0, ""},
        {"restore -q {S}/missing.kvt {S}/o", 1, "kvt: Não foi possível abrir o arquivo {S}/missing.kvt: arquivo ou pasta inexistente"},
        {"test {S}/missing.kvt", 1, "kvt: Não foi possível abrir o arquivo {S}/missing.kvt: arquivo ou pasta inexistente"},
        {"list {S}/src", 1, "kvt: Não foi possível abrir o arquivo {S}/src: é uma pasta"},
        {"test {S}/cut.kvt", 1, "{S}/cut.kvt (arquivo cortado)"},
        {"list - < {S}/cut.kvt", 1, "entrada padrão (arquivo cortado)"},
        {"restore -q {S}/cut.kvt {S}/o", 1, "{S}/cut.kvt (arquivo cortado)"},
        {"list {S}/good.kvt > /dev/full", 1, "kvt: erro ao gravar na saída padrão: disco cheio"},
        {"test {S}/good.kvt > /dev/full", 1, "kvt: erro ao gravar na saída padrão: disco cheio"},
        {"--help > /dev/full", 1, "saída padrão"},
        {"pack - {S}/src > /dev/full", 1, "kvt: Não é possível gravar arquivo: saída padrão (disco cheio)"},
        {"list {S}/good.kvt > {S}/listing", 0, ""},
        // Volumes the format cannot keep are refused, naming the smallest it can; that one is kept.
        {"pack -q -L 1k {S}/tiny.kvt {S}/src", 2, "o tamanho de volume deve ser de 16489 bytes"},
        {"pack -q -L 10k {S}/tiny.kvt {S}/src", 2, "o tamanho de volume deve ser de 16489 bytes"},
        {"pack -q -j1 -l none -L 16489 {S}/small.kvt {S}/big", 0, ""},
    };
    // Written after the table but before the loop, as the last case packs this folder.
    writeFile(s / "big/r.bin", randomBytes(100000, 5));
    for (const Case &c : cases) {
        const KvtRun r = runKvt(c.args, s.dir);
        std::string message = c.message;
        // The expected text gets the scratch path in the same way as runKvt puts it into the
        // arguments.
        for (size_t at; (at = message.find("{S}")) != std::string::npos;)
            message.replace(at, 3, s.dir);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, message)) << c.args << "\n" << r.err;
    }
    // A refused restore or pack must not leave a folder or archive behind under the name it was
    // given.
    EXPECT_FALSE(exists(s / "plain/below"));
    EXPECT_FALSE(exists(s / "tiny.kvt"));
    int volumes = 0;
    // The first volume is small.kvt and the following ones small.002 and so on, so the common
    // start finds them all.
    for (const std::string &name : namesIn(s.dir))
        if (name.rfind("small.", 0) == 0) {
            ++volumes;
            EXPECT_LE(readFile(s / name).size(), 16489u) << name;
        }
    // 100000 bytes without compression need at least seven volumes of 16489 bytes, as six hold
    // just 98934. More than five therefore has to hold whatever the overhead.
    EXPECT_GT(volumes, 5);
    // Small volumes are worth nothing unless they can be read back, so the set is tested from its
    // first one.
    EXPECT_EQ(runKvt("test {S}/small.kvt", s.dir).status, 0);
    EXPECT_EQ(readFile(s / "new/deeper/a.txt"), textBytes(3000, 1));
    const Bytes listing = readFile(s / "listing");
    EXPECT_TRUE(contains(std::string(listing.begin(), listing.end()), s / "src/a.txt"));
}

// A folder nobody may write into is refused before the archive is read; root may write anywhere,
// so the tool runs as another user.
TEST(KvtCommandLine, UnwritableTargetIsRefused)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run kvt as another user";
    Scratch s;
    // The other user must be able to enter the scratch folder and, further down, read the archive.
    // Otherwise kvt would fail for one of those reasons and the test would say nothing about the
    // target.
    chmod(s.dir.c_str(), 0755);
    writeFile(s / "src/a.txt", textBytes(3000, 1));
    ASSERT_EQ(runKvt("pack -q {S}/good.kvt {S}/src", s.dir).status, 0);
    chmod((s / "good.kvt").c_str(), 0644);
    // The folder belongs to root and gives others no write permission, so user 65534 can look into
    // it but not create files.
    mkdir((s / "locked").c_str(), 0755);
    // The slash binds tighter than the plus, so each quote after a name is part of the path that
    // Scratch builds and closes the quote opened before it. --clear-groups drops root's extra
    // groups, which could otherwise still grant access.
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(KVT_PATH) + " restore -q '" +
                            s / "good.kvt' '" + s / "locked' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << out;
    EXPECT_TRUE(contains(out, "não é possível restaurar em " + s / "locked: sem permissão")) << out;
    // Read as root, so the listing itself cannot fail for lack of permission and look like an
    // empty folder.
    EXPECT_EQ(namesIn(s / "locked"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Interruptions: the earlier state is kept and nothing of the run is left behind.

namespace {
// Starts kvt with `args`, standard input from `input` (the read end of a pipe whose other end,
// `inputOther`, the child closes) or /dev/null, output and errors to /dev/null; returns its id.
pid_t start(const std::vector<std::string> &args, int input = -1, int inputOther = -1)
{
    // fork and execv without a shell, so the id returned is that of kvt itself and a signal sent
    // to it reaches kvt. The caller has to wait for it.
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(input >= 0 ? input : null, 0);
        // The child inherits the write end of the pipe too. Kept open, it would stop kvt from ever
        // seeing the end of its own input, even after the parent has closed its side.
        if (inputOther >= 0)
            close(inputOther);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(KVT_PATH));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv finds the end of the arguments by this null pointer. The others point into `args`,
        // which the child has as its own copy after the fork.
        argv.push_back(nullptr);
        execv(KVT_PATH, argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output of the
        // test program, which the child has copied from the parent; 127 is the shell's status for
        // a command not found.
        _exit(127);
    }
    return pid;
}

// Waits until `count` names starting with `prefix` are in `folder` and one of them holds at least
// `bytes`; false when the process ended first.
bool waitForFiles(pid_t pid, const std::string &folder, const std::string &prefix, size_t count, off_t bytes)
{
    for (;;) {
        size_t found = 0;
        bool bigEnough = false;
        for (const std::string &name : namesIn(folder)) {
            struct stat st {};
            // A file can be renamed or removed between the listing and stat, so a failed stat
            // means to pass over it and not an error.
            if (name.rfind(prefix, 0) != 0 || stat((folder + "/" + name).c_str(), &st) != 0)
                continue;
            ++found;
            bigEnough = bigEnough || st.st_size >= bytes;
        }
        // Looked at before the process, so files that are already there count even if kvt ends at
        // that moment.
        if (found >= count && bigEnough)
            return true;
        int status = 0;
        // WNOHANG returns at once while kvt runs. When it has ended, this call also collects it,
        // so after a false result the id must not be waited for or signalled again.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
} // namespace

TEST(KvtInterrupt, PackAndRestoreLeaveTheEarlierStateAndNothingElse)
{
    Scratch s;
    // Incompressible and at the slowest level on one thread: a pack lasts long enough to be
    // caught in the middle.
    writeFile(s / "big/large.bin", randomBytes(48u << 20, 7));
    writeFile(s / "small/keep.bin", randomBytes(30000, 3)); // two volumes of 20000 bytes
    ASSERT_EQ(runKvt("pack -q -L 20000 {S}/keep.kvt {S}/small", s.dir).status, 0);
    ASSERT_TRUE(exists(s / "keep.002"));
    // The bytes of both volumes are kept because the packs below use the same archive name; an
    // interrupted one must leave the old pair, not a new first volume with an old second.
    const Bytes keep1 = readFile(s / "keep.kvt"), keep2 = readFile(s / "keep.002");
    // Packed without compression, so `large` is about as long as its content and half of it is
    // plenty of data for the pipe.
    ASSERT_EQ(runKvt("pack -q -l none {S}/large.kvt {S}/big", s.dir).status, 0);
    const Bytes large = readFile(s / "large.kvt");
    mkdir((s / "target").c_str(), 0755);
    // A file with the name of the one in the archive: the interrupted restores have to leave it
    // and not a part of the new content.
    writeText(s / "target/large.bin", "the earlier file");

    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string watchFolder;
        size_t files; // temporary files to wait for: more than one when several volumes are written
        bool halfArchiveOnInput; // the archive comes through a pipe that stops halfway and stays open
        int signal;
    };
    // In volumes three temporary files are waited for, so finished volumes exist when the signal
    // comes and must be removed as well. With -R no temporary file is expected in the target, so
    // that case has 0 and does not wait for one.
    const std::vector<Case> cases = {
        {"pack", {"pack", "-q", "-j1", "-l", "max", s / "keep.kvt", s / "big"}, s.dir, 1, false, SIGINT},
        {"pack in volumes", {"pack", "-q", "-j1", "-l", "max", "-L", "4M", s / "keep.kvt", s / "big"}, s.dir, 3, false, SIGTERM},
        {"pack, hang-up", {"pack", "-q", "-j1", "-l", "max", s / "keep.kvt", s / "big"}, s.dir, 1, false, SIGHUP},
        // waiting in a read when the signal comes
        {"restore", {"restore", "-q", "-j1", "-", s / "target"}, s / "target", 1, true, SIGINT},
        {"restore, terminated", {"restore", "-q", "-j1", "-", s / "target"}, s / "target", 1, true, SIGTERM},
        {"restore -R, hang-up", {"restore", "-q", "-R", "-", s / "target"}, s / "target", 0, true, SIGHUP},
    };
    for (const Case &c : cases) {
        // With -1 in both places start gives the child /dev/null as input, and the close further
        // down is skipped.
        int fds[2] = {-1, -1};
        if (c.halfArchiveOnInput) {
            ASSERT_EQ(pipe(fds), 0);
        }
        const pid_t pid = start(c.args, fds[0], fds[1]);
        ASSERT_GT(pid, 0);
        if (c.halfArchiveOnInput) {
            // The child is then the only reader, so the parent does not keep the pipe alive for a
            // kvt that has already ended.
            close(fds[0]);
            const size_t half = large.size() / 2;
            // A write to a pipe may take only part of the data, hence the loop. It blocks while
            // the pipe is full, so when it ends kvt has read nearly all of the half and waits for
            // more.
            for (size_t done = 0; done < half;) {
                const ssize_t n = write(fds[1], large.data() + done, half - done);
                ASSERT_GT(n, 0) << c.what;
                done += size_t(n);
            }
        }
        // Well into the work: past the first volumes when there are volumes.
        if (c.files > 0) {
            ASSERT_TRUE(waitForFiles(pid, c.watchFolder, kPartialPrefix, c.files, 1 << 20)) << c.what << ": finished before it was caught";
        }
        kill(pid, c.signal);
        // The end of the input now would make a restore that ignored the signal fail, not hang.
        if (fds[1] >= 0)
            close(fds[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // kvt must die of the signal itself and not exit with a code, so that a shell or script
        // that started it can tell an interruption from a failure.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.what << " status " << status;
        EXPECT_EQ(readFile(s / "keep.kvt"), keep1) << c.what;
        EXPECT_EQ(readFile(s / "keep.002"), keep2) << c.what;
        // The earlier archive had two volumes; a third could only come from the interrupted pack.
        EXPECT_FALSE(exists(s / "keep.003")) << c.what;
        for (const std::string &name : namesIn(s.dir))
            EXPECT_NE(name.rfind(".kvt-", 0), 0u) << c.what << ": " << name << " left";
        // Neither a temporary file nor a second name may remain, and the listing includes hidden
        // names.
        EXPECT_EQ(namesIn(s / "target"), std::vector<std::string>{"large.bin"}) << c.what;
        EXPECT_EQ(readFile(s / "target/large.bin"), (Bytes{'t', 'h', 'e', ' ', 'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'f', 'i', 'l', 'e'}))
            << c.what;
    }
    // and an honest run afterwards does the work
    ASSERT_EQ(runKvt("pack -q {S}/keep.kvt {S}/small", s.dir).status, 0);
    EXPECT_EQ(runKvt("test {S}/keep.kvt", s.dir).status, 0);
    ASSERT_EQ(runKvt("restore -q {S}/large.kvt {S}/target", s.dir).status, 0);
    // The same size and seed give the same bytes, so the 48 MiB need not be held in memory through
    // the test.
    EXPECT_EQ(readFile(s / "target/large.bin"), randomBytes(48u << 20, 7));
}

// A restore removes what an earlier, killed one left in its folder under the program's own
// temporary names, and nothing else.
TEST(KvtInterrupt, LeftoversOfAKilledRestoreGoAtTheNextRun)
{
    Scratch s;
    writeFile(s / "src/a.txt", textBytes(3000, 1));
    ASSERT_EQ(runKvt("pack -q {S}/a.kvt {S}/src", s.dir).status, 0);
    writeText(s / "out/.kvt-partial-a.txt-1234", "left by a killed run");
    writeText(s / "out/.kvt-partialxyz", "a name of the user's own");
    writeText(s / "out/other.txt", "kept");
    ASSERT_EQ(runKvt("restore -q {S}/a.kvt {S}/out", s.dir).status, 0);
    // The prefix ends in a dash: .kvt-partial-a.txt-1234 has it and is removed, while
    // .kvt-partialxyz lacks it and stays, however alike it looks.
    EXPECT_EQ(namesIn(s / "out"), (std::vector<std::string>{".kvt-partialxyz", "a.txt", "other.txt"}));
}

// ---------------------------------------------------------------------------------------------
// Restores that cannot do all of the work say what and end non-zero; a warning alone does not.

TEST(KvtRestore, WhatCouldNotBeDoneFailsTheRestore)
{
    Scratch s;
    writeFile(s / "src/one/x.txt", textBytes(100, 1));
    writeFile(s / "src/two/x.txt", textBytes(200, 2));
    ASSERT_EQ(runKvt("pack -q {S}/clash.kvt {S}/src", s.dir).status, 0);
    // Added after clash.kvt was packed, so that archive keeps just its two files of the same name
    // and this one goes into sub.kvt alone.
    writeFile(s / "src/sub/y.txt", textBytes(300, 3));
    ASSERT_EQ(runKvt("pack -q {S}/sub.kvt {S}/src/sub", s.dir).status, 0);
    // with -f the stored folders are made below the target: a file stands where one must go
    writeText(s / "blocked" + s / "src", "a file in the way");

    struct Case {
        std::string args;
        int status;
        std::string message; // {S}: the scratch folder
    };
    // Restored flat, both files of clash.kvt want the name x.txt and one cannot be written, while
    // with -R the same archive comes back without a conflict.
    const std::vector<Case> cases = {
        {"restore -q {S}/clash.kvt {S}/flat", 1, "x.txt"},
        {"restore -q -f {S}/sub.kvt {S}/blocked", 1, "{S}/blocked{S}/src"},
        {"restore -q -R {S}/clash.kvt {S}/tree", 0, ""},
    };
    for (const Case &c : cases) {
        const KvtRun r = runKvt(c.args, s.dir);
        std::string message = c.message;
        for (size_t at; (at = message.find("{S}")) != std::string::npos;)
            message.replace(at, 3, s.dir);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, message)) << c.args << "\n" << r.err;
    }
    // the first of the two same-named files is kept, never overwritten by the second
    const Bytes flat = readFile(s / "flat/x.txt");
    // Either content will do, since the order of the two entries is not fixed here; a mixture or a
    // cut file would match neither.
    EXPECT_TRUE(flat == textBytes(100, 1) || flat == textBytes(200, 2));
    // -R: the tree below the common folder, both files
    EXPECT_EQ(readFile(s / "tree/one/x.txt"), textBytes(100, 1));
    EXPECT_EQ(readFile(s / "tree/two/x.txt"), textBytes(200, 2));
    // The file in the way is the user's, so it must not be removed or replaced to make room for a
    // folder.
    EXPECT_EQ(readFile(s / "blocked" + s / "src"), (Bytes{'a', ' ', 'f', 'i', 'l', 'e', ' ', 'i', 'n', ' ', 't', 'h', 'e', ' ', 'w', 'a', 'y'}));
}

// A stored date-time that names no real moment: test and restore both warn, naming the file, and
// succeed; the file is restored whole.
TEST(KvtRestore, InvalidDateTimesAreWarnedAboutOnly)
{
    Scratch s;
    // 0, 30 February 2002, and 24:00 on 14 May 2002
    const int32_t zero = 0, feb30 = int32_t((uint32_t((2002 - 1980) << 9 | 2 << 5 | 30) << 16) | (10 << 11)),
                  hour24 = int32_t((uint32_t((2002 - 1980) << 9 | 5 << 5 | 14) << 16) | (24 << 11));
    ArchiveBuilder b;
    // The header's 9 and 3 match the content, three files of three bytes, so the dates are the
    // only thing to complain about. The hour has five bits and holds up to 31, so 24 is stored
    // without spilling into the day.
    b.header("", 9, 3).file("/d/zero.txt", zero, {'a', 'b', 'c'}).file("/d/feb.txt", feb30, {'d', 'e', 'f'});
    b.file("/d/h24.txt", hour24, {'g', 'h', 'i'}).end();
    writeFile(s / "dt.kvt", b.bytes);

    const KvtRun t = runKvt("test {S}/dt.kvt", s.dir);
    EXPECT_EQ(t.status, 0) << t.err;
    const KvtRun r = runKvt("restore -q {S}/dt.kvt {S}/out", s.dir);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string name : {"zero.txt", "feb.txt", "h24.txt"}) {
        // test names the entry by its stored path, as nothing is written; restore is asked only
        // for the file's own name before the same message.
        EXPECT_TRUE(contains(t.err, "/d/" + name + ": data e hora inválidas")) << name << "\n" << t.err;
        EXPECT_TRUE(contains(r.err, name + ": data e hora inválidas")) << name << "\n" << r.err;
        EXPECT_EQ(readFile(s / "out/" + name).size(), 3u) << name;
    }
}

// ---------------------------------------------------------------------------------------------
// Pack: every PATH must name something, found before anything is written; what could not be
// taken is named and makes the exit non-zero; the summary counts what was stored.

TEST(KvtPack, PathsThatNameNothingAreRefusedBeforeWriting)
{
    Scratch s;
    writeFile(s / "src/a.txt", textBytes(3000, 1));
    writeFile(s / "src/b.dat", textBytes(100, 2));
    ASSERT_EQ(runKvt("pack -q {S}/earlier.kvt {S}/src", s.dir).status, 0);
    // One case packs to this existing archive with a path that is missing, and its old bytes must
    // survive that.
    const Bytes earlier = readFile(s / "earlier.kvt");
    struct Case {
        std::string args;
        std::string named; // {S}: the scratch folder
    };
    // The patterns are in single quotes so that the shell passes them on and kvt itself has to
    // find that nothing matches. One good path beside a bad one does not help, and a pattern with
    // a /s switch is a single argument.
    const std::vector<Case> cases = {
        {"pack {S}/x.kvt {S}/nonexistent", "{S}/nonexistent: arquivo ou pasta inexistente"},
        {"pack {S}/x.kvt {S}/src {S}/nonexistent", "{S}/nonexistent"},
        {"pack {S}/x.kvt '{S}/src/*.zzz'", "{S}/src/*.zzz"},
        {"pack {S}/x.kvt '{S}/nofolder/*.txt /s'", "{S}/nofolder/*.txt"},
        {"pack {S}/earlier.kvt {S}/src/a.txt {S}/gone.txt", "{S}/gone.txt"},
        {"pack - {S}/nonexistent > {S}/piped.kvt", "{S}/nonexistent"},
    };
    for (const Case &c : cases) {
        const KvtRun r = runKvt(c.args, s.dir);
        std::string named = c.named;
        for (size_t at; (at = named.find("{S}")) != std::string::npos;)
            named.replace(at, 3, s.dir);
        // The command line is well formed, so this is a failure with status 1 and not a usage
        // error with 2.
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "kvt: " + named)) << c.args << "\n" << r.err;
        EXPECT_FALSE(exists(s / "x.kvt")) << c.args;
    }
    EXPECT_EQ(readFile(s / "earlier.kvt"), earlier);
    // The shell creates this file for the redirection before kvt starts; it must stay empty,
    // without even an archive header.
    EXPECT_EQ(readFile(s / "piped.kvt"), Bytes{});
    for (const std::string &name : namesIn(s.dir))
        EXPECT_NE(name.rfind(".kvt-", 0), 0u) << name << " left";
}

TEST(KvtPack, WhatCouldNotBeTakenIsNamedAndFailsThePack)
{
    Scratch s;
    writeFile(s / "src/a.txt", textBytes(3000, 1));
    writeFile(s / "src/.hidden/b.txt", textBytes(200, 2));
    // A link to nothing is found when the folder is walked but cannot be read, which gives a file
    // that fails although the path on the command line is good.
    ASSERT_EQ(symlink((s / "nowhere").c_str(), (s / "src/dangling").c_str()), 0);
    const KvtRun r = runKvt("pack {S}/x.kvt {S}/src", s.dir);
    EXPECT_EQ(r.status, 1) << r.err;
    // The reason follows in brackets and is left open here; the path and the fact that it was not
    // packed are what counts.
    EXPECT_TRUE(contains(r.err, "kvt: " + s / "src/dangling não foi compactado (")) << r.err;
    // the archive left is sound, holds the rest, and the summary counts what is in it
    EXPECT_TRUE(contains(r.err, "kvt: 2 arquivo(s), 3200 bytes compactados em " + s / "x.kvt")) << r.err;
    const TArchiveInfo info = ReadArchiveInfo(s / "x.kvt");
    ASSERT_EQ(info.Entries.size(), 2u);
    // The header must count what was really stored: two files, the one in the hidden folder
    // included, and 3000 + 200 bytes, with no place kept for the link that failed.
    EXPECT_EQ(info.FileCount, 2);
    EXPECT_EQ(info.TotalSize, 3200);
}


// -R reads the archive twice: from a pipe too, and from a redirected file, the tree comes back.
TEST(KvtRestore, RelativeFromStandardInput)
{
    Scratch s;
    writeFile(s / "p/a/x.txt", textBytes(100, 1));
    // At 70000 bytes the file takes five chunks, so the archive is more than a single small read
    // from the pipe.
    writeFile(s / "p/b/x.txt", textBytes(70000, 2));
    ASSERT_EQ(runKvt("pack -q {S}/p.kvt {S}/p", s.dir).status, 0);
    // A pipe cannot be rewound, while a redirected file can, so the two cases try both kinds of
    // standard input. In the pipeline the status and the errors seen are those of the restore.
    for (const std::string &args : {"pack -q - {S}/p | " + std::string(KVT_PATH) + " restore -q -R - {S}/piped",
                                    std::string("restore -q -R - {S}/redirected < {S}/p.kvt")}) {
        const KvtRun r = runKvt(args, s.dir);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    }
    for (const std::string out : {"piped", "redirected"}) {
        EXPECT_EQ(readFile(s / out + "/a/x.txt"), textBytes(100, 1)) << out;
        EXPECT_EQ(readFile(s / out + "/b/x.txt"), textBytes(70000, 2)) << out;
        // Only the two folders may be there, so nothing that helped to read the input twice is
        // left in the target.
        EXPECT_EQ(namesIn(s / out), (std::vector<std::string>{"a", "b"})) << out;
    }
}
