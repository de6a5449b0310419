// The installed kvt as a script drives it: exit statuses that tell what became of a delivery, the
// restore modes of receive over files already there, names from a peer printed escaped, --json read
// by a JSON reader, host names and standard input for send, the bash completion and the station's
// --version and --help without a window.
#include "KvtPeerProcess.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace kvtpeer;
namespace fs = std::filesystem;

namespace {

bool has(const std::string &text, const std::string &piece) { return text.find(piece) != std::string::npos; }

void setTime(const std::string &path, time_t when)
{
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// `kvt send` from a configuration folder of its own that expects `receiver`'s key, so that a secure
// delivery needs no terminal.
std::vector<std::string> expectingSend(const Addresses &a, Receiver &receiver, const std::vector<std::string> &paths,
                                       std::vector<std::string> extra = {})
{
    extra.insert(extra.begin(), {"-q", "--expect", receiver.fingerprint()});
    return secureSendCommand(a, paths, extra);
}

std::map<std::string, std::string> senderEnv(const std::string &root)
{
    return {{"XDG_CONFIG_HOME", root + "send-config"}, {"TMPDIR", root + "logs"}, {"HOME", root + "home"}};
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

} // namespace

// ---- exit statuses

// A folder holding a FIFO and a dangling link: what could be packed is delivered, both left-out names
// are said, one line says what became of the delivery, and the status is 1.
TEST(KvtScripting, SendDeliversWhatCouldBePackedAndFailsNamingWhatWasLeftOut)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/proj/leia.txt", "entregue\n");
    ASSERT_EQ(::mkfifo((root.path + "src/proj/fila").c_str(), 0600), 0);
    fs::create_symlink(root.path + "nada", root.path + "src/proj/quebrado");
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "legacy");
        fs::remove_all(root.path + "entradas");
        Receiver receiver(Receiver::Kvt, root.path, a, false, {}, false);
        ASSERT_TRUE(receiver.start()) << receiver.process().err();
        Process send;
        ASSERT_TRUE(send.start(secure ? expectingSend(a, receiver, {root.path + "src/proj"}) : sendCommand(a, {root.path + "src/proj"}, {"-q"}),
                               root.path, root.path + "logs/", senderEnv(root.path)));
        EXPECT_EQ(send.wait(60000), 1) << send.err();
        EXPECT_EQ(receiver.process().wait(20000), 0) << receiver.process().err();
        EXPECT_EQ(receiver.delivered(), (std::map<std::string, std::string>{{"leia.txt", "entregue\n"}}));
        const std::string err = send.err();
        EXPECT_TRUE(has(err, root.path + "src/proj/fila não foi compactado")) << err;
        EXPECT_TRUE(has(err, root.path + "src/proj/quebrado não foi compactado")) << err;
        EXPECT_TRUE(has(err, (secure ? "entregue com criptografia a " : "entregue sem criptografia a ")))
            << err;
        EXPECT_TRUE(has(err, a.receiver + ":")) << err;
        EXPECT_TRUE(has(err, "o que não foi compactado (acima) ficou de fora")) << err;
    }
}

// A one-shot receive whose sender offers and then goes away before a byte of the archive has come had
// no delivery: status 1, and it says why.
TEST(KvtScripting, AOneShotReceiveThatGotNoDeliveryFails)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    Receiver receiver(Receiver::Kvt, root.path, a, false, {}, false);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    const int listener = listenOn(a.sender, a.port);
    ASSERT_GE(listener, 0);
    const int forward = connectTo(a.sender, a.receiver, a.port);
    ASSERT_GE(forward, 0);
    ASSERT_TRUE(sendAll(forward, a.sender));
    const int back = acceptWithin(listener, 20000);
    ASSERT_GE(back, 0) << receiver.process().err();
    readUntil(back, [](const std::string &t) { return has(t, "Conectado..."); }, 20000);
    sleepMs(5500); // the protocol's pause before an offer
    ASSERT_TRUE(sendAll(forward, "0000005000Efetuar download do arquivo: /tmp/Compactado.kvt"));
    sleepMs(300);
    for (int fd : {forward, back, listener})
        ::close(fd);
    EXPECT_EQ(receiver.process().wait(30000), 1) << receiver.process().err();
    const std::string err = receiver.process().err();
    EXPECT_TRUE(has(err, "entrega de " + a.sender + " em " + receiver.folder() + " falhou: ")) << err;
    EXPECT_FALSE(has(err, "recebidos 0 arquivos")) << err;
    EXPECT_EQ(receiver.delivered(), (std::map<std::string, std::string>{}));
}

// Host names are resolved to IPv4 and named with the address; what is neither is a usage error, and
// a name with no address a failure that names it.
TEST(KvtScripting, SendTakesHostNamesAndNamesBoth)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    Addresses a = addressesFor(testName());
    a.receiver = "127.0.0.1"; // what "localhost" stands for; the port is this test's own
    writeAll(root.path + "src/um.txt", "por nome\n");
    Receiver receiver(Receiver::Kvt, root.path, a, false, {}, false);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    std::vector<std::string> argv = sendCommand(a, {root.path + "src/um.txt"});
    argv[argv.size() - 2] = "localhost";
    Process send;
    ASSERT_TRUE(send.start(argv, root.path, root.path + "logs/", senderEnv(root.path)));
    EXPECT_EQ(send.wait(60000), 0) << send.err();
    EXPECT_TRUE(has(send.err(), "entregue sem criptografia a localhost (127.0.0.1:" + std::to_string(a.port) + ")"))
        << send.err();
    EXPECT_EQ(receiver.process().wait(20000), 0) << receiver.process().err();
    EXPECT_EQ(receiver.delivered(), (std::map<std::string, std::string>{{"um.txt", "por nome\n"}}));

    struct Case {
        std::string host;
        int status;
        std::string said;
    } cases[] = {
        {"nao-existe.invalid", 1, "não foi possível achar o endereço IPv4 de nao-existe.invalid: "},
        {"10.1", 2, "não é um endereço IPv4 nem um nome de máquina: 10.1"},
        {"a b", 2, "não é um endereço IPv4 nem um nome de máquina: a b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<std::string> bad = sendCommand(a, {root.path + "src/um.txt"});
        bad[bad.size() - 2] = c.host;
        Process p;
        ASSERT_TRUE(p.start(bad, root.path, root.path + "logs/", senderEnv(root.path)));
        EXPECT_EQ(p.wait(60000), c.status) << p.err();
        EXPECT_TRUE(has(p.err(), c.said)) << p.err();
    }
}

// ---- the pack's stored share

// --store-share N holds for the whole delivery, secure (the link's steering off) and legacy alike: all
// stored makes the archive at least the text it carries, none stored shrinks it; every delivery
// arrives whole.
TEST(KvtScripting, AFixedStoreShareHoldsForTheWholeDelivery)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    std::string text;
    for (int i = 0; text.size() < 2 * 1024 * 1024; ++i)
        text += "linha " + std::to_string(i % 500) + " de um texto que se repete muito\n";
    const std::map<std::string, std::string> expected = {{"texto.txt", text}, {"sub/aleatorio.bin", randomBytes(300 * 1024, 4)}};
    for (const auto &[name, content] : expected)
        writeAll(root.path + "src/share/" + name, content);
    const size_t carried = text.size() + 300 * 1024;
    const struct {
        bool secure;
        std::string share;
        bool allStored;
    } cases[] = {{true, "100", true}, {true, "0", false}, {false, "100", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE((c.secure ? "secure " : "legacy ") + c.share);
        fs::remove_all(root.path + "entradas");
        Receiver receiver(Receiver::Kvt, root.path, a, false, {}, false);
        ASSERT_TRUE(receiver.start()) << receiver.process().err();
        Process send;
        ASSERT_TRUE(send.start(c.secure ? expectingSend(a, receiver, {root.path + "src/share"}, {"--json", "--store-share", c.share})
                                        : sendCommand(a, {root.path + "src/share"}, {"-q", "--json", "--store-share", c.share}),
                               root.path, root.path + "logs/", senderEnv(root.path)));
        EXPECT_EQ(send.wait(60000), 0) << send.err();
        EXPECT_EQ(receiver.process().wait(20000), 0) << receiver.process().err();
        EXPECT_EQ(receiver.delivered(), expected);
        // The delivery's JSON line: which wire, and the archive's size.
        const std::string out = send.out();
        EXPECT_TRUE(has(out, c.secure ? "\"criptografia\": true" : "\"criptografia\": false")) << out;
        const size_t bytesAt = out.find("\"bytes\": ");
        ASSERT_NE(bytesAt, std::string::npos) << out;
        const size_t archive = std::stoul(out.substr(bytesAt + 9));
        if (c.allStored)
            EXPECT_GE(archive, carried) << out;
        else
            EXPECT_LT(archive, carried / 2) << out;
    }
}

// ---- nothing overwritten unasked

// FOLDER holds a newer and an older file of the delivery's names, and lacks a third: each mode
// replaces, keeps and creates what it says, and the summary counts what it replaced and kept.
TEST(KvtScripting, ReceiveModesOverFilesAlreadyThere)
{
    ASSERT_FALSE(installedFolder().empty());
    const time_t sent = 1600000000, older = sent - 86400 * 365, newer = sent + 86400 * 365;
    struct Case {
        const char *mode;
        const char *novo, *velho, *falta; // what each name holds afterwards; null: absent
        const char *counts;
    } cases[] = {
        {"all", "enviado", "enviado", "enviado", "(2 substituídos, 0 mantidos)"},
        {"no-overwrite", "local novo", "local velho", "enviado", "(0 substituídos, 2 mantidos)"},
        {"newer", "local novo", "enviado", "enviado", "(1 substituído, 1 mantido)"},
        {"existing", "enviado", "enviado", nullptr, "(2 substituídos, 0 mantidos)"},
        {"existing-newer", "local novo", "enviado", nullptr, "(1 substituído, 1 mantido)"},
    };
    const Root root;
    for (const char *name : {"novo.txt", "velho.txt", "falta.txt"}) {
        writeAll(root.path + "src/" + name, "enviado");
        setTime(root.path + "src/" + name, sent);
    }
    const Addresses a = addressesFor(testName());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(root.path + "entradas");
        writeAll(root.path + "entradas/novo.txt", "local novo");
        setTime(root.path + "entradas/novo.txt", newer);
        writeAll(root.path + "entradas/velho.txt", "local velho");
        setTime(root.path + "entradas/velho.txt", older);
        Receiver receiver(Receiver::Kvt, root.path, a, false, {"-m", c.mode}, false);
        ASSERT_TRUE(receiver.start()) << receiver.process().err();
        Process send;
        ASSERT_TRUE(send.start(expectingSend(a, receiver, {root.path + "src"}), root.path, root.path + "logs/",
                               senderEnv(root.path)));
        EXPECT_EQ(send.wait(60000), 0) << send.err();
        EXPECT_EQ(receiver.process().wait(20000), 0) << receiver.process().err();
        std::map<std::string, std::string> expected = {{"novo.txt", c.novo}, {"velho.txt", c.velho}};
        if (c.falta)
            expected["falta.txt"] = c.falta;
        EXPECT_EQ(receiver.delivered(), expected);
        EXPECT_TRUE(has(receiver.process().err(), c.counts)) << receiver.process().err();
    }
}

// A missing FOLDER is made, with the folders above it; one below a file is an error that names it.
TEST(KvtScripting, ReceiveMakesItsFolderAndTakesTheReserve)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "arquivo", "x");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
    } cases[] = {
        {{root.path + "arquivo/abaixo"}, 1, "não é possível restaurar em " + root.path + "arquivo/abaixo"},
        {{"-r", "muito", root.path + "x"}, 2, "não é um tamanho: muito"},
        {{"-m", "talvez", root.path + "x"}, 2, "modo de restauração desconhecido: talvez"},
        {{"--p", "1", root.path + "x"}, 2, "opção ambígua: --p pode ser --port, --pass-bytes ou --pause-ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv = {installedFolder() + "kvt", "receive", "--listen", a.receiver};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p;
        ASSERT_TRUE(p.start(argv, root.path, root.path + "logs/", senderEnv(root.path)));
        EXPECT_EQ(p.wait(20000), c.status) << p.err();
        EXPECT_TRUE(has(p.err(), c.said)) << p.err();
    }
    // A reserve larger than the disk refuses the delivery; a missing folder two levels deep is made.
    const std::string deep = root.path + "novo/fundo/";
    Process receive;
    ASSERT_TRUE(receive.start({installedFolder() + "kvt", "receive", "--listen", a.receiver, "-p", std::to_string(a.port), "--fast",
                               "-r", "8000000G", deep},
                              root.path, root.path + "logs/", senderEnv(root.path)));
    ASSERT_TRUE(waitUntil([&] { return listening(a.receiver, a.port + 1) || !receive.running(); }, 20000)) << receive.err();
    EXPECT_TRUE(fs::is_directory(deep));
    writeAll(root.path + "src/um.txt", "não cabe na reserva\n");
    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/um.txt"}, {"-q"}), root.path, root.path + "logs/", senderEnv(root.path)));
    EXPECT_EQ(send.wait(60000), 1) << send.err();
    EXPECT_EQ(receive.wait(20000), 1) << receive.err();
    EXPECT_FALSE(fs::exists(deep + "um.txt"));
}

// ---- names printed safely

// Names holding control characters come out escaped, byte for byte the same, from list, restore -v and
// receive -v; nothing raw reaches the terminal or the log.
TEST(KvtScripting, HostileNamesAreEscapedInListRestoreAndReceive)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"cor\x1b[31mvermelha", "cor\\033[31mvermelha"},
        {"duas\nlinhas", "duas\\nlinhas"},
        {"tab\tcr\r", "tab\\tcr\\r"},
        {"sino\a del\x7f", "sino\\007 del\\177"},
        {"limpa\x1b]0;titulo\x07", "limpa\\033]0;titulo\\007"},
        {"barra \\ e ç", "barra \\ e ç"},
    };
    for (const Case &c : cases)
        writeAll(root.path + "src/" + c.name, "conteúdo\n");
    const std::string kvt = installedFolder() + "kvt";
    Process pack;
    ASSERT_TRUE(pack.start({kvt, "pack", "-q", root.path + "nomes.kvt", root.path + "src"}, root.path, root.path + "logs/"));
    ASSERT_EQ(pack.wait(30000), 0) << pack.err();
    Process list, restore;
    ASSERT_TRUE(list.start({kvt, "list", root.path + "nomes.kvt"}, root.path, root.path + "logs/"));
    ASSERT_EQ(list.wait(30000), 0) << list.err();
    ASSERT_TRUE(restore.start({kvt, "restore", "-v", "-q", root.path + "nomes.kvt", root.path + "rest"}, root.path,
                              root.path + "logs/"));
    ASSERT_EQ(restore.wait(30000), 0) << restore.err();
    Receiver receiver(Receiver::Kvt, root.path, a, false, {"-v"}, false);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    Process send;
    ASSERT_TRUE(send.start(expectingSend(a, receiver, {root.path + "src"}), root.path, root.path + "logs/", senderEnv(root.path)));
    EXPECT_EQ(send.wait(60000), 0) << send.err();
    ASSERT_EQ(receiver.process().wait(20000), 0) << receiver.process().err();

    const std::vector<std::string> listed = lines(list.out()), restored = lines(restore.out()),
                                   received = lines(receiver.process().out());
    auto ends = [](const std::vector<std::string> &all, const std::string &tail) {
        return std::count_if(all.begin(), all.end(), [&](const std::string &l) {
            return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        });
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(ends(listed, " " + root.path + "src/" + c.shown), 1) << list.out();
        EXPECT_EQ(std::count(restored.begin(), restored.end(), root.path + "rest/" + c.shown), 1) << restore.out();
        EXPECT_EQ(std::count(received.begin(), received.end(), c.shown), 1) << receiver.process().out();
    }
    for (const std::string &out : {list.out(), restore.out(), receiver.process().out(), receiver.process().err(), send.err()})
        for (const char c : out)
            EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) << int(c) << " in " << out;
    // The files themselves keep their names.
    EXPECT_EQ(receiver.delivered().size(), std::size(cases));
}

// ---- --json

// Every line list, send and receive write with --json is one object a JSON reader takes; names that
// are no UTF-8 or hold control characters come back byte for byte (as Python's surrogateescape).
TEST(KvtScripting, JsonLinesAreReadByAJsonReader)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    const std::string odd = "nao-utf8-\xff\xfe linha\nnova \"aspas\" \\ ç";
    writeAll(root.path + "src/" + odd, "estranho\n");
    writeAll(root.path + "src/comum.txt", "comum\n");
    const std::string kvt = installedFolder() + "kvt";
    Process pack, list;
    ASSERT_TRUE(pack.start({kvt, "pack", "-q", root.path + "j.kvt", root.path + "src"}, root.path, root.path + "logs/"));
    ASSERT_EQ(pack.wait(30000), 0) << pack.err();
    ASSERT_TRUE(list.start({kvt, "list", "--json", root.path + "j.kvt"}, root.path, root.path + "logs/"));
    ASSERT_EQ(list.wait(30000), 0) << list.err();

    Receiver receiver(Receiver::Kvt, root.path, a, false, {"--json", "-v"}, false);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    Process send;
    ASSERT_TRUE(send.start(expectingSend(a, receiver, {root.path + "src"}, {"--json"}), root.path, root.path + "logs/",
                           senderEnv(root.path)));
    EXPECT_EQ(send.wait(60000), 0) << send.err();
    ASSERT_EQ(receiver.process().wait(20000), 0) << receiver.process().err();

    writeAll(root.path + "list.jsonl", list.out());
    writeAll(root.path + "send.jsonl", send.out());
    writeAll(root.path + "receive.jsonl", receiver.process().out());
    // Each object reduced to what the test compares: where it came from, its kind and result, the
    // bytes of its name in hex, the count of files, whether encrypted and a file's size.
    writeAll(root.path + "read.py",
             "import json, sys\n"
             "for path in sys.argv[1:]:\n"
             "    for line in open(path, encoding='utf-8', errors='strict'):\n"
             "        o = json.loads(line)\n"
             "        name = o.get('nome')\n"
             "        hexname = name.encode('utf-8', 'surrogateescape').hex() if name is not None else '-'\n"
             "        size = o.get('tamanho', o.get('bytes')) if o['tipo'] == 'arquivo' else '-'\n"
             "        print(path.rsplit('/', 1)[1], o['tipo'], o.get('resultado', '-'), hexname, o.get('arquivos', '-'),\n"
             "              o.get('criptografia', '-'), size)\n");
    Process py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", root.path + "read.py", root.path + "list.jsonl", root.path + "send.jsonl",
                          root.path + "receive.jsonl"},
                         root.path, root.path + "logs/"));
    ASSERT_EQ(py.wait(30000), 0) << py.err() << list.out() << send.out() << receiver.process().out();
    auto hex = [](const std::string &s) {
        std::string h;
        char b[3];
        for (const unsigned char c : s) {
            std::snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h;
    };
    std::vector<std::string> expected = {"list.jsonl pacote - - 2 - -", "send.jsonl entrega entregue - - True -",
                                         "receive.jsonl entrega recebida - 2 True -"};
    for (const auto &[name, content] : std::map<std::string, std::string>{{odd, "estranho\n"}, {"comum.txt", "comum\n"}}) {
        const std::string size = std::to_string(content.size());
        expected.push_back("list.jsonl arquivo - " + hex(root.path + "src/" + name) + " - - " + size);
        expected.push_back("receive.jsonl arquivo criado " + hex(name) + " - - " + size);
    }
    std::vector<std::string> got = lines(py.out());
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << py.out();
}

// ---- standard input

TEST(KvtScripting, SendReadsStandardInputAsOneNamedFile)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    Receiver receiver(Receiver::Kvt, root.path, a, false, {}, false);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    std::string command;
    for (const std::string &arg : expectingSend(a, receiver, {"-"}, {"--name", "dados ç.csv"}))
        command += "'" + arg + "' ";
    Process send;
    ASSERT_TRUE(send.start({"/bin/sh", "-c", "seq 1 20000 | " + command}, root.path, root.path + "logs/", senderEnv(root.path)));
    EXPECT_EQ(send.wait(60000), 0) << send.err();
    EXPECT_EQ(receiver.process().wait(20000), 0) << receiver.process().err();
    std::string numbers;
    for (int i = 1; i <= 20000; ++i)
        numbers += std::to_string(i) + "\n";
    EXPECT_EQ(receiver.delivered(), (std::map<std::string, std::string>{{"dados ç.csv", numbers}}));
    // Nothing of standard input is left behind in the temporary folder.
    for (const auto &e : fs::directory_iterator(root.path + "logs"))
        EXPECT_EQ(e.path().filename().string().rfind("kvt-", 0), std::string::npos) << e.path();

    struct Case {
        std::vector<std::string> paths, extra;
        std::string said;
    } cases[] = {
        {{"-", root.path + "outro"}, {}, "send com \"-\" envia só a entrada padrão"},
        {{"-"}, {"--name", "a/b"}, "--name espera o nome de um arquivo"},
        {{"-"}, {"--name", ".."}, "--name espera o nome de um arquivo"},
    };
    for (const Case &c : cases) {
        Process bad;
        ASSERT_TRUE(bad.start(sendCommand(a, c.paths, c.extra), root.path, root.path + "logs/", senderEnv(root.path)));
        EXPECT_EQ(bad.wait(20000), 2) << bad.err();
        EXPECT_TRUE(has(bad.err(), c.said)) << bad.err();
    }
}

// ---- what comes with the program

// The installed completion loads in bash without a word on standard error, completes the commands,
// and offers for each command exactly the long options its help names.
TEST(KvtScripting, BashCompletionIsInstalledAndOffersWhatTheHelpNames)
{
    ASSERT_FALSE(installedFolder().empty());
    const std::string completion = installedFolder() + "share/bash-completion/completions/kvt";
    ASSERT_TRUE(fs::exists(completion));
    const Root root;
    for (const std::string command : {"pack", "list", "test", "restore", "send", "receive", "id", "forget", "help"}) {
        SCOPED_TRACE(command);
        Process help;
        ASSERT_TRUE(help.start({installedFolder() + "kvt", "help", command}, root.path, root.path + "logs/"));
        ASSERT_EQ(help.wait(20000), 0) << help.err();
        std::set<std::string> named;
        for (const std::string &line : lines(help.out())) {
            // Option lines begin with blanks and a dash: "  -m, --mode MODO", "  --json".
            const size_t first = line.find_first_not_of(' ');
            if (first == std::string::npos || first == 0 || line[first] != '-')
                continue;
            for (size_t at = line.find("--"); at != std::string::npos && at < 30; at = line.find("--", at + 2)) {
                const size_t end = line.find_first_of(" ,=", at);
                named.insert(line.substr(at, end - at));
            }
        }
        Process bash;
        ASSERT_TRUE(bash.start({"/bin/bash", "--norc", "-c",
                                "source '" + completion + "' && complete -p kvt >/dev/null && COMP_WORDS=(kvt " + command
                                    + " --) && COMP_CWORD=2 && _kvt && printf '%s\\n' \"${COMPREPLY[@]}\""},
                               root.path, root.path + "logs/"));
        ASSERT_EQ(bash.wait(20000), 0) << bash.err();
        EXPECT_EQ(bash.err(), "");
        const std::vector<std::string> offered = lines(bash.out());
        EXPECT_EQ(std::set<std::string>(offered.begin(), offered.end()), named) << bash.out();
    }
    Process first;
    ASSERT_TRUE(first.start({"/bin/bash", "--norc", "-c",
                             "source '" + completion + "' && COMP_WORDS=(kvt re) && COMP_CWORD=1 && _kvt && echo \"${COMPREPLY[*]}\""},
                            root.path, root.path + "logs/"));
    ASSERT_EQ(first.wait(20000), 0) << first.err();
    EXPECT_EQ(first.out(), "restore receive\n");
}

// transmissor --version and --help answer with no display at all, and the version is kvt's.
TEST(KvtScripting, TheStationAnswersVersionAndHelpWithoutAWindow)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    Process kvtVersion;
    ASSERT_TRUE(kvtVersion.start({installedFolder() + "kvt", "--version"}, root.path, root.path + "logs/"));
    ASSERT_EQ(kvtVersion.wait(20000), 0);
    const std::string version = kvtVersion.out().substr(4, kvtVersion.out().find(' ', 4) - 4);
    ASSERT_FALSE(version.empty());
    struct Case {
        std::string arg, said;
    } cases[] = {{"--version", "transmissor " + version + " (Kalvo Transmissor)\n"}, {"-V", "transmissor " + version},
                 {"--help", "Uso: transmissor [Ativar3]"}, {"-h", "man transmissor"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        Process p;
        // No display and a platform that needs one: a window would fail to start.
        ASSERT_TRUE(p.start({installedFolder() + "transmissor", c.arg}, root.path, root.path + "logs/",
                            {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}, {"HOME", root.path}}));
        EXPECT_EQ(p.wait(20000), 0) << p.err();
        EXPECT_TRUE(has(p.out(), c.said)) << p.out();
        EXPECT_EQ(p.err(), "");
    }
}
