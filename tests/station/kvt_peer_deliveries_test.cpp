// Installed `kvt send` against installed `kvt receive` and desktop stations, and against scripted
// peers: what arrives where, what a cancel leaves, how strangers and busy receivers are met. After
// every hostile case an honest delivery must still go through.
#include "KvtPeerProcess.h"

#include "Archive.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kvtpeer;
namespace fs = std::filesystem;

namespace {

// Sends one small file of its own and checks it arrived whole: the receiver still takes honest deliveries.
void expectHonestDelivery(Receiver &receiver, const Addresses &a, const std::string &root, const std::string &tag)
{
    SCOPED_TRACE("honest delivery " + tag);
    const std::string name = "honesta-" + tag + ".txt";
    const std::string content = "entrega honesta " + tag + "\n" + std::string(3000, 'h');
    writeAll(root + "honest-" + tag + "/" + name, content);
    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, {root + "honest-" + tag + "/" + name}, {"-q"}), root, root + "logs/",
                           {{"TMPDIR", root + "logs"}}));
    EXPECT_EQ(send.wait(120000), 0) << send.err() << "\nreceiver: " << receiver.process().err();
    EXPECT_TRUE(waitUntil([&] { return receiver.delivered().count(name) == 1; }, 10000));
    const auto files = receiver.delivered();
    ASSERT_EQ(files.count(name), 1u) << receiver.process().err();
    EXPECT_EQ(files.at(name), content);
}

const char *kindName(Receiver::Kind kind) { return kind == Receiver::Kvt ? "KvtReceive" : "DesktopStation"; }

// ---- what arrives where

struct Layout {
    const char *name;
    // Writes the sender's files under `root` (and elsewhere, registering it in `cleanup`); gives the
    // paths to send and the tree expected in the receiving folder.
    std::function<void(const std::string &root, std::vector<std::string> &paths, std::map<std::string, std::string> &expected,
                       std::vector<std::string> &cleanup)>
        make;
};

const Layout layouts[] = {
    {"OneFolder",
     [](const std::string &root, auto &paths, auto &expected, auto &) {
         expected = {{"leia.txt", "uma pasta só\n"},
                     {"dados.bin", randomBytes(150 * 1024, 3)},
                     {"texto ç.txt", std::string(4000, 't')},
                     {"vazio", ""}};
         for (const auto &[name, content] : expected)
             writeAll(root + "src/proj/" + name, content);
         paths = {root + "src/proj"};
     }},
    {"SameNamesInTwoFolders",
     [](const std::string &root, auto &paths, auto &expected, auto &) {
         expected = {{"a/x.txt", "x de a\n"}, {"b/x.txt", "x de b, outro\n"}, {"b/c/x.txt", "x de c\n"}, {"topo.txt", "topo\n"}};
         for (const auto &[name, content] : expected)
             writeAll(root + "src/proj/" + name, content);
         paths = {root + "src/proj"};
     }},
    {"ColonsAndBlanks",
     [](const std::string &root, auto &paths, auto &expected, auto &) {
         expected = {{"relatório 10:00.txt", "dez horas\n"},
                     {"notas 10:00.txt", "outras notas\n"},
                     {"pasta com espaço/a b.txt", "a b\n"},
                     {"pasta com espaço/c:d\\e.txt", "c d e\n"}};
         for (const auto &[name, content] : expected)
             writeAll(root + "src/proj/" + name, content);
         paths = {root + "src/proj"};
     }},
    {"CommonFolderIsRoot",
     [](const std::string &root, auto &paths, auto &expected, auto &cleanup) {
         char pattern[] = "/var/tmp/kvt-peer-XXXXXX";
         ASSERT_NE(::mkdtemp(pattern), nullptr);
         const std::string other = std::string(pattern) + "/";
         cleanup.push_back(other);
         writeAll(root + "src/um.txt", "em /tmp\n");
         writeAll(other + "dois.txt", "em /var/tmp\n");
         paths = {root + "src/um.txt", other + "dois.txt"};
         expected = {{(root + "src/um.txt").substr(1), "em /tmp\n"}, {(other + "dois.txt").substr(1), "em /var/tmp\n"}};
     }},
};

struct DeliveryCase {
    Layout layout;
    Receiver::Kind kind;
};

void PrintTo(const DeliveryCase &c, std::ostream *os) { *os << c.layout.name << " to " << kindName(c.kind); }

class KvtPeerDeliveries : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(KvtPeerDeliveries, FoldersArriveAsFolders)
{
    ASSERT_FALSE(installedFolder().empty()) << "the install failed: see /tmp/kvt-peer-installed-*/install.log";
    const Root root;
    const Addresses a = addressesFor(testName());
    std::vector<std::string> paths, cleanup;
    std::map<std::string, std::string> expected;
    GetParam().layout.make(root.path, paths, expected, cleanup);
    Receiver receiver(GetParam().kind, root.path, a, false, {"-q"});
    ASSERT_TRUE(receiver.start()) << receiver.process().err();

    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, paths), root.path, root.path + "logs/", {{"TMPDIR", root.path + "logs"}}));
    EXPECT_EQ(send.wait(120000), 0) << send.err() << "\nreceiver: " << receiver.process().err();
    EXPECT_TRUE(waitUntil([&] { return receiver.delivered().size() >= expected.size(); }, 10000));
    EXPECT_EQ(receiver.delivered(), expected) << receiver.process().err();
    // What the sender says names the station, never its temporary archive.
    EXPECT_NE(send.err().find(a.receiver + ":" + std::to_string(a.port)), std::string::npos) << send.err();
    EXPECT_EQ(send.err().find("kvt-send-"), std::string::npos) << send.err();
    EXPECT_EQ(names(root.path + "logs").count("kvt-send"), 0u);
    if (GetParam().kind == Receiver::Kvt) {
        // Even quiet, one line per delivery: how many files, how many bytes, from where, into where.
        size_t bytes = 0;
        for (const auto &[name, content] : expected)
            bytes += content.size();
        const std::string summary = "recebidos " + std::to_string(expected.size()) + " arquivos, " + std::to_string(bytes)
                                    + " bytes de " + a.sender + " em " + receiver.folder();
        EXPECT_NE(receiver.process().err().find(summary), std::string::npos) << receiver.process().err();
        EXPECT_EQ(names(receiver.folder()).count(".kvt-partial-Compactado.kvt"), 0u);
        // No terminal, no progress line.
        EXPECT_EQ(receiver.process().err().find("faltam"), std::string::npos) << receiver.process().err();
    }
    expectHonestDelivery(receiver, a, root.path, "depois");
    for (const auto &c : cleanup) {
        std::error_code ec;
        fs::remove_all(c, ec);
    }
}

std::vector<DeliveryCase> deliveryCases()
{
    std::vector<DeliveryCase> cases;
    for (const auto &layout : layouts)
        for (auto kind : {Receiver::Kvt, Receiver::Desktop})
            cases.push_back({layout, kind});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, KvtPeerDeliveries, ::testing::ValuesIn(deliveryCases()),
                         [](const auto &info) {
                             return std::string(info.param.layout.name) + "To" + kindName(info.param.kind);
                         });

// ---- Ctrl-C on the sender

struct CancelCase {
    Receiver::Kind kind;
    int signal;
};

void PrintTo(const CancelCase &c, std::ostream *os) { *os << kindName(c.kind) << " " << strsignal(c.signal); }

class KvtPeerCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(KvtPeerCancel, ASignalOnTheSenderLeavesNothingAtTheReceiver)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    // The designed pace: 2 MB would take minutes, so the cancel falls in the middle.
    Receiver receiver(GetParam().kind, root.path, a, true);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    writeAll(root.path + "src/grande.bin", randomBytes(2 * 1024 * 1024, 7));

    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/grande.bin"}), root.path, root.path + "logs/",
                           {{"TMPDIR", root.path + "logs"}}));
    // The station stores the delivery in its current folder, kvt receive inside FOLDER.
    const std::string stored = GetParam().kind == Receiver::Kvt ? receiver.folder() + ".kvt-partial-Compactado.kvt"
                                                           : receiver.currentFolder() + "Compactado.kvt";
    ASSERT_TRUE(waitUntil([&] { return exists(stored); }, 60000)) << send.err() << receiver.process().err();
    sleepMs(5000);
    send.signal(GetParam().signal);
    EXPECT_EQ(send.wait(10000), 128 + GetParam().signal) << send.err();
    EXPECT_NE(send.err().find("interrompido"), std::string::npos) << send.err();
    EXPECT_EQ(names(root.path + "logs").count("kvt-send"), 0u);

    // The receiver ends the delivery and keeps nothing of it.
    EXPECT_TRUE(waitUntil([&] { return !exists(stored); }, 60000)) << receiver.process().err();
    EXPECT_TRUE(receiver.process().running());
    EXPECT_EQ(receiver.delivered().count("grande.bin"), 0u);
    for (const auto &name : names(receiver.folder()))
        EXPECT_EQ(name.rfind(".kvt-partial-", 0), std::string::npos) << name;
    if (GetParam().kind == Receiver::Kvt)
        EXPECT_NE(receiver.process().err().find("falhou"), std::string::npos) << receiver.process().err();
    expectHonestDelivery(receiver, a, root.path, "depois");
    EXPECT_EQ(receiver.delivered().count("grande.bin"), 0u);
}

std::string cancelName(const ::testing::TestParamInfo<CancelCase> &info)
{
    const std::string signal = info.param.signal == SIGINT ? "Int" : info.param.signal == SIGTERM ? "Term" : "Hup";
    return signal + "To" + kindName(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(Table, KvtPeerCancel,
                         ::testing::Values(CancelCase{Receiver::Kvt, SIGINT}, CancelCase{Receiver::Desktop, SIGINT},
                                           CancelCase{Receiver::Kvt, SIGTERM}, CancelCase{Receiver::Desktop, SIGHUP}),
                         cancelName);

// ---- Ctrl-C on the receiver

TEST(KvtPeerInterrupt, CtrlCOnTheReceiverRemovesWhatItWasWriting)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/grande.bin", randomBytes(2 * 1024 * 1024, 9));
    {
        Receiver receiver(Receiver::Kvt, root.path, a, true, {}, false);
        ASSERT_TRUE(receiver.start()) << receiver.process().err();
        Process send;
        ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/grande.bin"}, {"--timeout", "5"}), root.path,
                               root.path + "logs/", {{"TMPDIR", root.path + "logs"}}));
        const std::string stored = receiver.folder() + ".kvt-partial-Compactado.kvt";
        ASSERT_TRUE(waitUntil([&] { return exists(stored); }, 60000)) << send.err() << receiver.process().err();
        sleepMs(2000);
        receiver.process().signal(SIGINT);
        EXPECT_EQ(receiver.process().wait(10000), 128 + SIGINT) << receiver.process().err();
        EXPECT_EQ(names(receiver.folder()), std::set<std::string>{});
        // The sender is told the delivery was not confirmed.
        EXPECT_EQ(send.wait(90000), 1) << send.err();
    }
    // What a receiver killed outright (no handler runs) leaves is removed by the next one in that folder.
    Receiver again(Receiver::Kvt, root.path, a);
    writeAll(again.folder() + ".kvt-partial-Compactado.kvt", std::string(1000, 'k'));
    writeAll(again.folder() + "meu.txt", "do usuário\n");
    ASSERT_TRUE(again.start()) << again.process().err();
    EXPECT_EQ(names(again.folder()), std::set<std::string>{"meu.txt"});
    expectHonestDelivery(again, a, root.path, "depois");
}

// ---- strangers at a one-shot kvt receive

struct Stranger {
    const char *name;
    std::string (*text)(const Addresses &);
    bool refusedAtOnce; // the text is no address: its connection is closed
};

const Stranger strangers[] = {
    {"HttpRequest", [](const Addresses &) { return std::string("GET / HTTP/1.0\r\n\r\n"); }, true},
    {"NoAddress", [](const Addresses &) { return std::string("999.1.2.3"); }, true},
    {"AddressNobodyAnswersAt", [](const Addresses &a) { return a.stranger; }, false},
};

void PrintTo(const Stranger &s, std::ostream *os) { *os << s.name; }

class KvtPeerStrangers : public ::testing::TestWithParam<Stranger> {};

TEST_P(KvtPeerStrangers, AOneShotReceiveWaitsForARealDelivery)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    Receiver receiver(Receiver::Kvt, root.path, a, false, {}, false);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    const int fd = connectTo(a.stranger, a.receiver, a.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, GetParam().text(a)));
    // Whatever it makes of the text, it gives that connection up and goes on waiting.
    if (GetParam().refusedAtOnce)
        EXPECT_TRUE(closedWithin(fd, 10000));
    else
        sleepMs(2000); // its connection back is refused
    ::close(fd);
    sleepMs(500);
    EXPECT_TRUE(receiver.process().running()) << receiver.process().err();
    expectHonestDelivery(receiver, a, root.path, "depois");
    EXPECT_EQ(receiver.process().wait(20000), 0) << receiver.process().err();
}

INSTANTIATE_TEST_SUITE_P(Table, KvtPeerStrangers, ::testing::ValuesIn(strangers),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a receiver that will not take us

TEST(KvtPeerBusy, AReceiverThatClosesAtOnceIsToldAtOnce)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/a.txt", "a\n");
    {
        const int listener = listenOn(a.receiver, a.port);
        ASSERT_GE(listener, 0);
        Process send;
        ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/a.txt"}), root.path, root.path + "logs/",
                               {{"TMPDIR", root.path + "logs"}}));
        const int fd = acceptWithin(listener, 30000);
        ASSERT_GE(fd, 0);
        // --listen: the connection leaves from that address too, the one announced.
        EXPECT_EQ(peerAddress(fd), a.sender);
        EXPECT_EQ(readUntil(fd, [&](const std::string &t) { return t == a.sender; }, 5000), a.sender);
        ::close(fd);
        // The default wait for a silent peer is a minute: this ends long before it.
        EXPECT_EQ(send.wait(20000), 1) << send.err();
        EXPECT_NE(send.err().find("ocupada"), std::string::npos) << send.err();
        EXPECT_NE(send.err().find(a.receiver + ":" + std::to_string(a.port)), std::string::npos) << send.err();
        ::close(listener);
    }
    Receiver receiver(Receiver::Kvt, root.path, a);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    expectHonestDelivery(receiver, a, root.path, "depois");
}

// A receiver in the middle of a delivery closes a second sender's connection at once: the second
// sender says the station is busy while the first delivery is still going.
TEST(KvtPeerBusy, AReceiverMidDeliveryTellsASecondSenderAtOnce)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    Receiver receiver(Receiver::Kvt, root.path, a, true);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    writeAll(root.path + "src/grande.bin", randomBytes(2 * 1024 * 1024, 11));
    writeAll(root.path + "outro/b.txt", "b\n");

    Process first;
    ASSERT_TRUE(first.start(sendCommand(a, {root.path + "src/grande.bin"}), root.path, root.path + "logs/",
                            {{"TMPDIR", root.path + "logs"}}));
    const std::string stored = receiver.folder() + ".kvt-partial-Compactado.kvt";
    ASSERT_TRUE(waitUntil([&] { return exists(stored); }, 60000)) << first.err() << receiver.process().err();

    Addresses other = a;
    other.sender = a.stranger;
    Process second;
    ASSERT_TRUE(second.start(sendCommand(other, {root.path + "outro/b.txt"}), root.path, root.path + "logs/",
                             {{"TMPDIR", root.path + "logs"}}));
    EXPECT_EQ(second.wait(40000), 1) << second.err();
    EXPECT_NE(second.err().find("ocupada"), std::string::npos) << second.err();
    // Told while the first delivery (minutes at the designed pace) was still under way.
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(exists(stored));

    first.signal(SIGINT);
    EXPECT_EQ(first.wait(10000), 128 + SIGINT) << first.err();
    EXPECT_TRUE(waitUntil([&] { return !exists(stored); }, 60000)) << receiver.process().err();
    EXPECT_EQ(receiver.delivered().count("b.txt"), 0u);
    expectHonestDelivery(receiver, a, root.path, "depois");
}

// ---- kvt receive in its own current folder, as the cron recipe runs it

TEST(KvtPeerOwnFolder, NamesTheProgramReadsFromItsFolderAreNeverDelivered)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    const std::string folder = root.path + "entradas/";
    const std::string port = std::to_string(a.port) + "\n";
    writeAll(folder + "Porta.kvt", port);
    const std::map<std::string, std::string> sent = {
        {"Porta.kvt", "abc\n"},          {"Permitidos.kvt", "0.0.0.0/0\n"}, {"sub/Porta.kvt", "abc\n"},
        {"Porta.kvt.txt", "pode\n"},     {"Compactado", "não\n"},            {"leia.txt", "pode\n"},
        {"Compactado.kvt/dentro.txt", "não\n"}};
    for (const auto &[name, content] : sent)
        writeAll(root.path + "src/proj/" + name, content);

    auto startInFolder = [&](Process &p) {
        // No -p: the port comes from "Porta.kvt" in the current folder, FOLDER itself.
        return p.start({installedFolder() + "kvt", "receive", "--listen", a.receiver, "--fast", "--keep-going", "."},
                       folder, root.path + "logs/", {{"HOME", root.path}});
    };
    fs::create_directories(root.path + "logs");
    {
        Process receive;
        ASSERT_TRUE(startInFolder(receive));
        ASSERT_TRUE(waitUntil([&] { return listening(a.receiver, a.port); }, 20000)) << receive.err();
        Process send;
        ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/proj"}), root.path, root.path + "logs/",
                               {{"TMPDIR", root.path + "logs"}}));
        // Landed in part: the sender is told which files were left out, and says so with its status.
        EXPECT_EQ(send.wait(120000), 1) << send.err() << receive.err();
        EXPECT_NE(send.err().find("entregue em parte"), std::string::npos) << send.err();
        EXPECT_NE(send.err().find("Arquivos recusados: 5 de 7"), std::string::npos) << send.err();
        EXPECT_NE(send.err().find("Permitidos.kvt"), std::string::npos) << send.err();
        EXPECT_NE(receive.err().find("incompleta"), std::string::npos) << receive.err();
        const std::map<std::string, std::string> expected = {
            {"Porta.kvt", port}, {"Porta.kvt.txt", "pode\n"}, {"leia.txt", "pode\n"}};
        EXPECT_TRUE(waitUntil([&] { return tree(folder).size() >= expected.size(); }, 10000));
        EXPECT_EQ(tree(folder), expected) << receive.err();
        EXPECT_NE(receive.err().find("Porta.kvt"), std::string::npos) << receive.err(); // said what was left out
        receive.signal(SIGTERM);
        receive.wait(10000);
    }
    // The next start in that folder still reads its own port, and takes deliveries.
    Process receive;
    ASSERT_TRUE(startInFolder(receive));
    ASSERT_TRUE(waitUntil([&] { return listening(a.receiver, a.port); }, 20000)) << receive.err();
    writeAll(root.path + "honest/honesta.txt", "honesta\n");
    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, {root.path + "honest/honesta.txt"}), root.path, root.path + "logs/",
                           {{"TMPDIR", root.path + "logs"}}));
    EXPECT_EQ(send.wait(120000), 0) << send.err() << receive.err();
    EXPECT_TRUE(waitUntil([&] { return readAll(folder + "honesta.txt") == "honesta\n"; }, 10000));
}

// A delivered tree with a share/ of its own lands whole, wherever FOLDER is; only in the program folder
// are the installed manual pages kept from it.
TEST(KvtPeerOwnFolder, AFolderNamedShareLandsAndOnlyTheProgramsOwnPagesAreKept)
{
    ASSERT_FALSE(installedFolder().empty());
    for (const bool programFolder : {false, true}) {
        SCOPED_TRACE(programFolder ? "FOLDER is the program folder" : "FOLDER is a folder of its own");
        const Root root;
        Addresses a = addressesFor(testName());
        // Each pass on a network of its own.
        a.port += programFolder ? 1 : 0;
        std::string program = installedFolder();
        std::string folder = root.path + "entradas/";
        if (programFolder) {
            program = root.path + "prog/";
            fs::copy(installedFolder(), program, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            folder = program;
        }
        fs::create_directories(folder);
        fs::create_directories(root.path + "cwd");
        const std::string page = "share/man/man1/kvt.1";
        const std::string installedPage = readAll(installedFolder() + page);
        ASSERT_FALSE(installedPage.empty());
        const std::map<std::string, std::string> sent = {{"share/x.txt", "um arquivo em share\n"},
                                                         {"share/doc/leia.txt", "leia\n"},
                                                         {"share/man/man1/outra.1", ".TH OUTRA 1\n"},
                                                         {page, ".TH PLANTADA 1\n"},
                                                         {"topo.txt", "topo\n"}};
        for (const auto &[name, content] : sent)
            writeAll(root.path + "src/proj/" + name, content);
        auto receive = [&](Process &p) {
            return p.start({program + "kvt", "receive", "--listen", a.receiver, "-p", std::to_string(a.port), "--fast",
                            "--keep-going", folder},
                           root.path + "cwd", root.path + "logs/", {{"HOME", root.path}});
        };
        Process receiver;
        ASSERT_TRUE(receive(receiver));
        ASSERT_TRUE(waitUntil([&] { return listening(a.receiver, a.port); }, 20000)) << receiver.err();
        Process send;
        ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/proj"}), root.path, root.path + "logs/",
                               {{"TMPDIR", root.path + "logs"}}));
        EXPECT_NE(send.wait(120000), -1) << send.err();
        EXPECT_TRUE(waitUntil([&] { return receiver.err().find("recebidos ") != std::string::npos; }, 10000))
            << receiver.err();
        for (const auto &[name, content] : sent) {
            if (name == page && programFolder)
                EXPECT_EQ(readAll(folder + name), installedPage) << "the installed manual page was replaced";
            else
                EXPECT_EQ(readAll(folder + name), content) << name << " did not land; receiver: " << receiver.err();
        }
        EXPECT_EQ(receiver.err().find("share/x.txt"), std::string::npos) << receiver.err();
        if (programFolder)
            EXPECT_NE(receiver.err().find("não gravado: " + page), std::string::npos) << receiver.err();
        // The next delivery still lands.
        writeAll(root.path + "honest/honesta.txt", "honesta\n");
        Process honest;
        ASSERT_TRUE(honest.start(sendCommand(a, {root.path + "honest/honesta.txt"}), root.path, root.path + "logs/",
                                 {{"TMPDIR", root.path + "logs"}}));
        EXPECT_EQ(honest.wait(120000), 0) << honest.err() << receiver.err();
        EXPECT_TRUE(waitUntil([&] { return readAll(folder + "honesta.txt") == "honesta\n"; }, 10000));
        receiver.signal(SIGTERM);
        receiver.wait(10000);
    }
}

// "Permitidos.kvt" and "Porta.kvt" are links into FOLDER: the files they lead to are as much the
// program's as the names themselves, and a delivery naming them leaves them as they were.
TEST(KvtPeerOwnFolder, WhatAProtectedNameLeadsToIsNotReplaced)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    Receiver receiver(Receiver::Kvt, root.path, a);
    const std::string lista = a.sender + "\n", porta = std::to_string(a.port) + "\n";
    writeAll(receiver.folder() + "lista.txt", lista);
    writeAll(receiver.folder() + "conf/porta.txt", porta);
    fs::remove(receiver.currentFolder() + "Porta.kvt");
    fs::create_symlink(receiver.folder() + "lista.txt", receiver.currentFolder() + "Permitidos.kvt");
    fs::create_symlink(receiver.folder() + "conf/porta.txt", receiver.currentFolder() + "Porta.kvt");
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    const std::map<std::string, std::string> sent = {
        {"lista.txt", "0.0.0.0/0\n"}, {"conf/porta.txt", "1\n"}, {"conf/leia.txt", "pode\n"}};
    for (const auto &[name, content] : sent)
        writeAll(root.path + "src/proj/" + name, content);
    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/proj"}), root.path, root.path + "logs/",
                           {{"TMPDIR", root.path + "logs"}}));
    EXPECT_NE(send.wait(120000), -1) << send.err();
    EXPECT_TRUE(waitUntil([&] { return readAll(receiver.folder() + "conf/leia.txt") == "pode\n"; }, 10000))
        << receiver.process().err();
    EXPECT_EQ(readAll(receiver.folder() + "lista.txt"), lista);
    EXPECT_EQ(readAll(receiver.folder() + "conf/porta.txt"), porta);
    for (const char *name : {"não gravado: lista.txt", "não gravado: conf/porta.txt"})
        EXPECT_NE(receiver.process().err().find(name), std::string::npos) << receiver.process().err();
    expectHonestDelivery(receiver, a, root.path, "depois");
}

} // namespace

namespace {

// ---- who may deliver

// The stranger's send is refused and nothing of it lands; the allowed sender's delivery then goes through.
void strangerRefusedThenHonestDelivered(Receiver &receiver, const Addresses &a, const std::string &root)
{
    writeAll(root + "src/intruso.txt", "não devia chegar\n");
    Addresses stranger = a;
    stranger.sender = a.stranger;
    Process send;
    ASSERT_TRUE(send.start(sendCommand(stranger, {root + "src/intruso.txt"}), root, root + "logs/", {{"TMPDIR", root + "logs"}}));
    EXPECT_EQ(send.wait(20000), 1) << send.err();
    EXPECT_NE(send.err().find("recusa"), std::string::npos) << send.err();
    EXPECT_EQ(receiver.delivered().count("intruso.txt"), 0u);
    expectHonestDelivery(receiver, a, root, "permitida");
}

TEST(KvtPeerAllow, OnlyTheAllowedAddressesLinkAndDeliver)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    // 127.A.B.0/31 holds the sender (.1), not the stranger (.3).
    const std::string network = a.sender.substr(0, a.sender.rfind('.')) + ".0/31";
    Receiver receiver(Receiver::Kvt, root.path, a, false, {"--allow", network});
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    strangerRefusedThenHonestDelivered(receiver, a, root.path);
}

// "Permitidos.kvt" that exists but is no regular text file: kvt receive still starts and listens,
// says which file and why, and lets in only what --allow adds.
struct BrokenList {
    const char *name;
    std::function<void(const std::string &list, const std::string &cwd)> make;
    const char *reason;
};

void PrintTo(const BrokenList &b, std::ostream *os) { *os << b.name; }

class KvtPeerBrokenAllowList : public ::testing::TestWithParam<BrokenList> {};

TEST_P(KvtPeerBrokenAllowList, AllowsNobodyButWhatAllowAddsAndSaysWhy)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    Receiver receiver(Receiver::Kvt, root.path, a, false, {"--allow", a.sender});
    GetParam().make(receiver.currentFolder() + "Permitidos.kvt", receiver.currentFolder());
    ASSERT_TRUE(receiver.start()) << "kvt receive did not listen: " << receiver.process().err();
    // The secure port names the file too, and may say so first: the wait is for the plain wire's words.
    const std::string plainWords = "kvt: A lista de endereços permitidos Permitidos.kvt não pode ser lida: ";
    EXPECT_TRUE(waitUntil([&] { return receiver.process().err().find(plainWords) != std::string::npos; }, 5000));
    const std::string said = receiver.process().err();
    EXPECT_NE(said.find(plainWords), std::string::npos) << said;
    EXPECT_NE(said.find(GetParam().reason), std::string::npos) << said;

    strangerRefusedThenHonestDelivered(receiver, a, root.path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KvtPeerBrokenAllowList,
    ::testing::Values(
        BrokenList{"DanglingLink",
                   [](const std::string &list, const std::string &cwd) { fs::create_symlink(cwd + "sumiu.txt", list); },
                   "é um link simbólico para"},
        BrokenList{"Fifo", [](const std::string &list, const std::string &) { ASSERT_EQ(::mkfifo(list.c_str(), 0644), 0); },
                   "pipe nomeado (FIFO)"},
        BrokenList{"LinkToADevice", [](const std::string &list, const std::string &) { fs::create_symlink("/dev/zero", list); },
                   "é um dispositivo"},
        BrokenList{"NotText",
                   [](const std::string &list, const std::string &) { writeAll(list, std::string("0.0.0.0/0\n\0\x01\x02", 13)); },
                   "não é um arquivo de texto"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a peer that stops: every wait has an end

// Plays an honest sender up to the link: announces `a.sender`, takes the connection back and its
// "Conectado...". Returns the forward connection; `back` is the receiver's connection to us.
int linkAsSender(const Addresses &a, int listener, int &back)
{
    const int forward = connectTo(a.sender, a.receiver, a.port);
    if (forward < 0 || !sendAll(forward, a.sender))
        return -1;
    back = acceptWithin(listener, 20000);
    if (back < 0)
        return -1;
    const std::string said = readUntil(back, [](const std::string &t) { return t.find("Conectado...") != std::string::npos; }, 20000);
    return said.find("Conectado...") != std::string::npos ? forward : -1;
}

TEST(KvtPeerStall, AnOfferWhoseBytesNeverComeEndsAndTheNextDeliveryIsTaken)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    Receiver receiver(Receiver::Kvt, root.path, a, false, {"--timeout", "5"});
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    {
        const int listener = listenOn(a.sender, a.port);
        ASSERT_GE(listener, 0);
        int back = -1;
        const int forward = linkAsSender(a, listener, back);
        ASSERT_GE(forward, 0) << receiver.process().err();
        sleepMs(5500); // the protocol's pause before an offer
        ASSERT_TRUE(sendAll(forward, "0000005000Efetuar download do arquivo: /tmp/Compactado.kvt"));
        // Not a byte more: the receiver gives the delivery up and says so to us and to its user.
        const std::string answer = readUntil(back, [](const std::string &t) { return t.find("Falha na entrega") != std::string::npos; }, 30000);
        EXPECT_NE(answer.find("Falha na entrega"), std::string::npos) << answer << receiver.process().err();
        EXPECT_TRUE(waitUntil([&] { return receiver.process().err().find("falhou") != std::string::npos; }, 10000))
            << receiver.process().err();
        ::close(forward);
        ::close(back);
        ::close(listener);
    }
    EXPECT_EQ(names(receiver.folder()), std::set<std::string>{});
    EXPECT_TRUE(receiver.process().running());
    // The stalled address waits a minute; another station delivers at once.
    Addresses other = a;
    other.sender = a.stranger;
    expectHonestDelivery(receiver, other, root.path, "depois");
}

// A one-shot kvt receive that refuses an offer for the free space it would take has had its delivery:
// it ends with status 1 and says why, and the next one in that folder takes a delivery that fits.
TEST(KvtPeerOneShot, AnOfferRefusedForSpaceEndsTheReceive)
{
    ASSERT_FALSE(installedFolder().empty());
    ASSERT_EQ(::geteuid(), 0u) << "a folder on a small file system needs mounting a tmpfs, which needs root";
    const Root root;
    const Addresses a = addressesFor(testName());
    Receiver receiver(Receiver::Kvt, root.path, a, false, {}, false);
    // 100 MiB free: an offer of 80 MiB leaves less than the 64 MiB reserve.
    ASSERT_EQ(::mount("tmpfs", receiver.folder().c_str(), "tmpfs", 0, "mode=0755,size=100m"), 0) << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{receiver.folder()};
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    {
        const int listener = listenOn(a.sender, a.port);
        ASSERT_GE(listener, 0);
        int back = -1;
        const int forward = linkAsSender(a, listener, back);
        ASSERT_GE(forward, 0) << receiver.process().err();
        sleepMs(5500); // the protocol's pause before an offer
        ASSERT_TRUE(sendAll(forward, "0083886080Efetuar download do arquivo: /tmp/Compactado.kvt"));
        const std::string answer =
            readUntil(back, [](const std::string &t) { return t.find("Falha na entrega") != std::string::npos; }, 10000);
        EXPECT_NE(answer.find("Falha na entrega: espaço insuficiente"), std::string::npos) << answer;
        EXPECT_EQ(receiver.process().wait(10000), 1) << "the one-shot receive went on waiting: " << receiver.process().err();
        const std::string said = receiver.process().err();
        EXPECT_NE(said.find("entrega de " + a.sender + " em " + receiver.folder() + " recusada: espaço insuficiente"),
                  std::string::npos)
            << said;
        for (int fd : {forward, back, listener})
            ::close(fd);
    }
    EXPECT_EQ(names(receiver.folder()), std::set<std::string>{});
    // A delivery that fits, to the next one-shot receive in the same folder: it ends with status 0.
    Receiver next(Receiver::Kvt, root.path, a, false, {}, false);
    ASSERT_TRUE(next.start()) << next.process().err();
    expectHonestDelivery(next, a, root.path, "depois");
    EXPECT_EQ(next.process().wait(20000), 0) << next.process().err();
}

TEST(KvtPeerStall, ASilentReceiverEndsTheSenderWhateverStrangersSay)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/a.bin", randomBytes(20000, 5));
    const int listener = listenOn(a.receiver, a.port);
    ASSERT_GE(listener, 0);
    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/a.bin"}, {"--timeout", "3"}), root.path, root.path + "logs/",
                           {{"TMPDIR", root.path + "logs"}}));
    const int forward = acceptWithin(listener, 30000);
    ASSERT_GE(forward, 0);
    ASSERT_EQ(readUntil(forward, [&](const std::string &t) { return t == a.sender; }, 5000), a.sender);
    const int back = connectTo(a.receiver, a.sender, a.port);
    ASSERT_GE(back, 0);
    ASSERT_TRUE(sendAll(back, "Conectado..."));
    readUntil(forward, [](const std::string &t) { return t.size() > 20000; }, 30000);
    // The real receiver says nothing more; a stranger keeps reporting in its place.
    const int stranger = connectTo(a.stranger, a.sender, a.port);
    int ended = -1;
    for (int i = 0; i < 30 && ended < 0; ++i) {
        if (stranger >= 0)
            sendAll(stranger, "1#");
        ended = send.wait(1000);
    }
    EXPECT_EQ(ended, 1) << send.err();
    EXPECT_NE(send.err().find("não respondeu"), std::string::npos) << send.err();
    for (int fd : {forward, back, stranger, listener})
        if (fd >= 0)
            ::close(fd);
    // The same sender's files then go to an honest receiver.
    Receiver receiver(Receiver::Kvt, root.path, a);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    expectHonestDelivery(receiver, a, root.path, "depois");
}

} // namespace

namespace {

// ---- on a terminal

TEST(KvtPeerTerminal, BothSidesShowBytesRateAndTimeLeft)
{
    ASSERT_FALSE(installedFolder().empty());
    ASSERT_TRUE(exists("/usr/bin/script")) << "the terminal is played by script(1) from util-linux";
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/medio.bin", randomBytes(200 * 1024, 4));
    fs::create_directories(root.path + "entradas");
    auto onTerminal = [](const std::vector<std::string> &argv) {
        std::string command;
        for (const auto &arg : argv)
            command += "'" + arg + "' ";
        return std::vector<std::string>{"/usr/bin/script", "-qec", command, "/dev/null"};
    };
    Process receive, send;
    ASSERT_TRUE(receive.start(onTerminal({installedFolder() + "kvt", "receive", "--listen", a.receiver, "-p",
                                          std::to_string(a.port), "--pass-bytes", "8192", "--pause-ms", "40",
                                          root.path + "entradas"}),
                              root.path, root.path + "logs/"));
    ASSERT_TRUE(waitUntil([&] { return listening(a.receiver, a.port); }, 20000)) << receive.out();
    ASSERT_TRUE(send.start(onTerminal(sendCommand(a, {root.path + "src/medio.bin"})), root.path, root.path + "logs/",
                           {{"TMPDIR", root.path + "logs"}}));
    EXPECT_EQ(send.wait(120000), 0) << send.out();
    EXPECT_EQ(receive.wait(20000), 0) << receive.out();
    for (Process *p : {&receive, &send}) {
        // What the terminal showed: the line is redrawn in place, and ends at 100 %.
        const std::string shown = p->out();
        EXPECT_NE(shown.find("\r100%  "), std::string::npos) << shown;
        EXPECT_NE(shown.find(" bytes  "), std::string::npos) << shown;
        EXPECT_NE(shown.find(" KB/s  faltam "), std::string::npos) << shown;
    }
    EXPECT_EQ(readAll(root.path + "entradas/medio.bin"), readAll(root.path + "src/medio.bin"));
}

} // namespace

namespace {

// ---- a delivery that cannot be restored

TEST(KvtPeerFailure, TheSenderHearsTheFilesNameNeverTheReceivingFolder)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    Receiver receiver(Receiver::Kvt, root.path, a);
    // A folder stands where the delivered file must go.
    fs::create_directories(receiver.folder() + "x.txt");
    writeAll(root.path + "src/x.txt", "não cabe\n");
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/x.txt"}), root.path, root.path + "logs/",
                           {{"TMPDIR", root.path + "logs"}}));
    EXPECT_EQ(send.wait(120000), 1) << send.err();
    const std::string told = send.err();
    EXPECT_NE(told.find("Falha na entrega: "), std::string::npos) << told;
    EXPECT_NE(told.find("x.txt"), std::string::npos) << told;
    EXPECT_EQ(told.find(receiver.folder()), std::string::npos) << told;
    EXPECT_EQ(told.find(root.path), std::string::npos) << told;
    // The receiver's own user is told which folder.
    EXPECT_TRUE(waitUntil([&] { return receiver.process().err().find("falhou") != std::string::npos; }, 10000));
    EXPECT_NE(receiver.process().err().find("em " + receiver.folder() + " falhou"), std::string::npos)
        << receiver.process().err();
    fs::remove(receiver.folder() + "x.txt");
    expectHonestDelivery(receiver, a, root.path, "depois");
}

} // namespace

namespace {

TEST(KvtPeerInterrupt, CtrlCWhileSendPacksLeavesNoTemporaryFiles)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    // Large enough that the pack is still running when it is caught at work.
    writeAll(root.path + "src/grande.bin", randomBytes(96 * 1024 * 1024, 13));
    const std::string tmp = root.path + "tmp/";
    fs::create_directories(tmp);
    const int listener = listenOn(a.receiver, a.port);
    ASSERT_GE(listener, 0);
    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/grande.bin"}), root.path, root.path + "logs/",
                           {{"TMPDIR", tmp}}));
    // Stopped as soon as the archive is being written, and told to end while it stands still.
    auto packing = [&] {
        for (const auto &folder : names(tmp))
            if (!names(tmp + folder).empty())
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!packing() && std::chrono::steady_clock::now() < deadline && send.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    send.signal(SIGSTOP);
    ASSERT_TRUE(packing()) << send.err();
    send.signal(SIGINT);
    send.signal(SIGCONT);
    EXPECT_EQ(send.wait(20000), 128 + SIGINT) << send.err();
    EXPECT_EQ(names(tmp), std::set<std::string>{});
    // The link was being made meanwhile: the receiver heard the announcement and nothing more.
    const int forward = acceptWithin(listener, 1000);
    if (forward >= 0) {
        const std::string heard = readUntil(forward, [](const std::string &) { return false; }, 1000);
        EXPECT_EQ(heard.find("Efetuar download"), std::string::npos) << heard;
        ::close(forward);
    }
    ::close(listener);
}

} // namespace

namespace {

// ---- packing while the link is made

TEST(KvtPeerOverlap, SendPacksWhileTheReceiverHasNotConfirmedAndOffersOnceBothAreDone)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/a.bin", randomBytes(300 * 1024, 21));
    const std::string tmp = root.path + "tmp/";
    fs::create_directories(tmp);
    const int listener = listenOn(a.receiver, a.port);
    ASSERT_GE(listener, 0);
    Process send;
    ASSERT_TRUE(send.start(sendCommand(a, {root.path + "src/a.bin"}, {"-q"}), root.path, root.path + "logs/",
                           {{"TMPDIR", tmp}}));
    const int forward = acceptWithin(listener, 30000);
    ASSERT_GE(forward, 0);
    ASSERT_EQ(readUntil(forward, [&](const std::string &t) { return t == a.sender; }, 5000), a.sender);
    const int back = connectTo(a.receiver, a.sender, a.port);
    ASSERT_GE(back, 0);
    // Linked but not confirmed: the archive is made meanwhile, and nothing is offered yet.
    auto packedArchive = [&] {
        for (const auto &folder : names(tmp))
            if (names(tmp + folder) == std::set<std::string>{"Compactado.kvt"})
                return tmp + folder + "/Compactado.kvt";
        return std::string();
    };
    ASSERT_TRUE(waitUntil([&] { return !packedArchive().empty(); }, 30000)) << send.err();
    const std::string archive = readAll(packedArchive());
    EXPECT_EQ(readUntil(forward, [](const std::string &t) { return !t.empty(); }, 1000), "");
    ASSERT_TRUE(sendAll(back, "Conectado..."));
    char size[16];
    std::snprintf(size, sizeof size, "%010zu", archive.size());
    const std::string offer = std::string(size) + "Efetuar download do arquivo: " + packedArchive();
    const std::string got = readUntil(forward, [&](const std::string &t) { return t.size() >= offer.size() + archive.size(); }, 30000);
    EXPECT_EQ(got.substr(0, offer.size()), offer);
    EXPECT_TRUE(got.substr(offer.size()) == archive) << "the archive's bytes differ from the file packed";
    ASSERT_TRUE(sendAll(back, "0#"));
    sleepMs(100);
    ASSERT_TRUE(sendAll(back, "Download encerrado!"));
    EXPECT_EQ(send.wait(30000), 0) << send.err();
    EXPECT_EQ(names(tmp), std::set<std::string>{});
    for (int fd : {forward, back, listener})
        ::close(fd);
}

} // namespace
