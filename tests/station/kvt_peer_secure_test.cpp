// Installed `kvt send` and `kvt receive` over the secure port, each with a configuration folder of its
// own: a delivery byte for byte that a capture cannot read, keys remembered and checked, a legacy
// station still reached in plain text and told, and every way around the key refused.
#include "KvtPeerProcess.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kvtpeer;
namespace fs = std::filesystem;

namespace {

// "AB12 CD34 EF56 7890": the short form the lines show.
std::string shortForm(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i < 16 && i < hex.size(); i += 4)
        out += (out.empty() ? "" : " ") + hex.substr(i, 4);
    for (char &c : out)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A sending station: its configuration folder and what every run of it is given.
struct Sender {
    std::string root, config;
    Sender(const std::string &r, const std::string &name) : root(r), config(r + name + "-config") {}
    std::map<std::string, std::string> env() const { return {{"XDG_CONFIG_HOME", config}, {"TMPDIR", root + "logs"}}; }
    // Runs kvt send to `a.receiver` (or `to`) and gives its exit status.
    int send(Process &p, const Addresses &a, const std::vector<std::string> &paths, const std::vector<std::string> &extra,
             int ms = 60000)
    {
        if (!p.start(secureSendCommand(a, paths, extra), root, root + "logs/", env()))
            return -1;
        return p.wait(ms);
    }
    std::string known() const { return readAll(config + "/kalvo-transmissor/conhecidas"); }
};

// Stands between the sender and the receiver's secure port, passing every byte on and keeping a copy:
// what anyone on the path sees.
class Capture {
public:
    Capture(const std::string &at, int port, const std::string &to, int toPort)
        : m_listener(listenOn(at, port)), m_at(at), m_to(to), m_toPort(toPort)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~Capture()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    bool listening() const { return m_listener >= 0; }
    // Once the connection has ended.
    std::string bytes()
    {
        waitUntil([&] { return m_done.load(); }, 20000);
        return m_bytes;
    }

private:
    void run()
    {
        int in = -1;
        for (int i = 0; i < 300 && in < 0 && !m_stop; ++i)
            in = acceptWithin(m_listener, 100);
        const int out = in < 0 ? -1 : connectTo(m_at, m_to, m_toPort);
        bool inOpen = in >= 0 && out >= 0, outOpen = inOpen;
        while ((inOpen || outOpen) && !m_stop) {
            pollfd fds[2] = {{in, short(inOpen ? POLLIN : 0), 0}, {out, short(outOpen ? POLLIN : 0), 0}};
            if (::poll(fds, 2, 100) <= 0)
                continue;
            for (int k = 0; k < 2; ++k) {
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int from = k == 0 ? in : out, to = k == 0 ? out : in;
                char buffer[65536];
                const ssize_t n = ::read(from, buffer, sizeof buffer);
                if (n > 0) {
                    m_bytes.append(buffer, size_t(n));
                    sendAll(to, std::string(buffer, size_t(n)));
                } else {
                    // An end (or a reset) goes on as an end of this direction.
                    ::shutdown(to, SHUT_WR);
                    (k == 0 ? inOpen : outOpen) = false;
                }
            }
        }
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
        m_done = true;
    }
    int m_listener;
    std::string m_at, m_to;
    int m_toPort;
    std::string m_bytes;
    std::atomic<bool> m_stop{false}, m_done{false};
    std::thread m_thread;
};

// The receiver's secure port, by the port rule.
int securePort(const Addresses &a) { return a.port + 1; }

TEST(KvtPeerSecure, SendToReceiveIsEncryptedByteForByteAndTheKeysAreRemembered)
{
    ASSERT_FALSE(installedFolder().empty()) << "the install failed: see /tmp/kvt-peer-installed-*/install.log";
    const Root root;
    const Addresses a = addressesFor(testName());
    const std::map<std::string, std::string> expected = {{"segredo-nome-um.txt", "conteúdo secreto\n" + std::string(5000, 's')},
                                                         {"pasta/segredo-nome-dois.bin", randomBytes(700 * 1024, 5)}};
    for (const auto &[name, content] : expected)
        writeAll(root.path + "src/proj/" + name, content);
    Receiver receiver(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe"});
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    const std::string receiverKey = receiver.fingerprint();
    ASSERT_EQ(receiverKey.size(), 64u);
    Sender sender(root.path, "envia");
    const std::string senderKey = stationFingerprint(sender.config);
    ASSERT_EQ(senderKey.size(), 64u);

    // The first delivery goes through a capture standing at another address: the bytes on the path.
    {
        Capture capture(a.stranger, securePort(a), a.receiver, securePort(a));
        ASSERT_TRUE(capture.listening());
        const Addresses viaCapture{a.sender, a.stranger, a.receiver, a.port};
        Process send;
        EXPECT_EQ(sender.send(send, viaCapture, {root.path + "src/proj"}, {"--name", "envia", "--expect", receiverKey}), 0)
            << send.err() << "\nreceiver: " << receiver.process().err();
        EXPECT_TRUE(waitUntil([&] { return receiver.delivered().size() >= expected.size(); }, 10000));
        EXPECT_EQ(receiver.delivered(), expected) << receiver.process().err();
        EXPECT_NE(send.err().find("entregue com criptografia a recebe (" + shortForm(receiverKey) + ")"), std::string::npos)
            << send.err();
        EXPECT_EQ(send.err().find("sem criptografia"), std::string::npos) << send.err();
        const std::string seen = capture.bytes();
        EXPECT_GT(seen.size(), 700u * 1024) << "the delivery did not pass the capture";
        for (const auto &[name, content] : expected) {
            const std::string base = name.substr(name.find_last_of('/') + 1);
            EXPECT_EQ(seen.find(base), std::string::npos) << base << " is readable on the path";
            for (size_t at = 0; at + 32 <= content.size(); at += content.size() / 7 + 1)
                EXPECT_EQ(seen.find(content.substr(at, 32)), std::string::npos) << name << " at " << at;
        }
    }
    // The receiver's line says it was secure, and from whom.
    EXPECT_TRUE(waitUntil([&] { return receiver.process().err().find("com criptografia") != std::string::npos; }, 5000));
    EXPECT_NE(receiver.process().err().find("com criptografia, da estação envia (" + shortForm(senderKey) + ")"),
              std::string::npos)
        << receiver.process().err();
    // Both ends remember the other by its key.
    EXPECT_NE(sender.known().find(receiverKey + " recebe " + a.stranger), std::string::npos) << sender.known();
    EXPECT_NE(readAll(receiver.configFolder() + "/kalvo-transmissor/conhecidas").find(senderKey + " envia"),
              std::string::npos);

    // Known now: straight to the receiver's own address, no --expect, no terminal, no question.
    writeAll(root.path + "src/segunda.txt", "segunda entrega\n");
    Process second;
    EXPECT_EQ(sender.send(second, a, {root.path + "src/segunda.txt"}, {"--name", "envia", "--secure"}), 0)
        << second.err() << "\nreceiver: " << receiver.process().err();
    EXPECT_TRUE(waitUntil([&] { return receiver.delivered().count("segunda.txt") == 1; }, 10000));
    EXPECT_EQ(receiver.delivered()["segunda.txt"], "segunda entrega\n");
    EXPECT_NE(second.err().find("entregue com criptografia"), std::string::npos) << second.err();
}

// kvt send to an installed desktop station: the archive streamed while it is packed, restored whole.
TEST(KvtPeerSecure, KvtSendDeliversATreeToTheDesktopStationWhileItPacks)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 40; ++i)
        expected["pasta" + std::to_string(i % 4) + "/arquivo" + std::to_string(i) + ".txt"] =
            "linha " + std::to_string(i) + "\n" + std::string(size_t(i) * 997, char('a' + i % 26));
    expected["aleatorio.bin"] = randomBytes(3 * 1024 * 1024 + 11, 9);
    for (const auto &[name, content] : expected)
        writeAll(root.path + "src/arvore/" + name, content);
    Receiver receiver(Receiver::Desktop, root.path, a);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    Sender sender(root.path, "envia");
    Process send;
    EXPECT_EQ(sender.send(send, a, {root.path + "src/arvore"}, {"--name", "envia", "--expect", receiver.fingerprint()}), 0)
        << send.err() << "\nreceiver: " << receiver.process().err();
    EXPECT_NE(send.err().find("entregue com criptografia"), std::string::npos) << send.err();
    EXPECT_TRUE(waitUntil([&] { return receiver.delivered().size() >= expected.size(); }, 10000));
    EXPECT_EQ(receiver.delivered(), expected);
}

// A legacy station played byte by byte: nothing on the secure port, the plain wire on the other.
TEST(KvtPeerSecure, ALegacyOnlyReceiverIsReachedInPlainTextAndTheSenderSaysSo)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/a.txt", "para uma estação antiga\n");
    const int listener = listenOn(a.receiver, a.port);
    ASSERT_GE(listener, 0);
    Sender sender(root.path, "envia");
    Process send;
    ASSERT_TRUE(send.start(secureSendCommand(a, {root.path + "src/a.txt"}, {"-q"}), root.path, root.path + "logs/",
                           sender.env()));
    const int forward = acceptWithin(listener, 30000);
    ASSERT_GE(forward, 0) << send.err();
    ASSERT_EQ(readUntil(forward, [&](const std::string &t) { return t == a.sender; }, 5000), a.sender);
    const int back = connectTo(a.receiver, a.sender, a.port);
    ASSERT_GE(back, 0);
    ASSERT_TRUE(sendAll(back, "Conectado..."));
    const std::string offerKeyword = "Efetuar download do arquivo: ";
    std::string got = readUntil(forward, [&](const std::string &t) { return t.find(offerKeyword) != std::string::npos; }, 30000);
    ASSERT_GE(got.size(), 10u) << send.err();
    const size_t size = std::stoul(got.substr(0, 10));
    got += readUntil(forward, [&](const std::string &t) { return got.size() + t.size() >= size + 10 + offerKeyword.size(); }, 30000);
    ASSERT_TRUE(sendAll(back, "0#"));
    sleepMs(100);
    ASSERT_TRUE(sendAll(back, "Download encerrado!"));
    EXPECT_EQ(send.wait(30000), 0) << send.err();
    // Told plainly, even with -q: the delivery went without encryption.
    EXPECT_NE(send.err().find("não respondeu na porta com criptografia"), std::string::npos) << send.err();
    EXPECT_NE(send.err().find("sem criptografia"), std::string::npos) << send.err();
    for (int fd : {forward, back, listener})
        ::close(fd);
}

TEST(KvtPeerSecure, AKnownStationIsNeverReachedInPlainTextWithoutLegacyAndSecureRefusesItOutright)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/a.txt", "a\n");
    Sender sender(root.path, "envia");
    {
        Receiver receiver(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe"});
        ASSERT_TRUE(receiver.start()) << receiver.process().err();
        Process first;
        ASSERT_EQ(sender.send(first, a, {root.path + "src/a.txt"}, {"--expect", receiver.fingerprint()}), 0) << first.err();
        receiver.process().signal(SIGTERM);
        receiver.process().wait(10000);
    }
    // Now only the plain port answers at that address (the secure one blocked, or a stranger there).
    const int listener = listenOn(a.receiver, a.port);
    ASSERT_GE(listener, 0);
    Process refused;
    EXPECT_EQ(sender.send(refused, a, {root.path + "src/a.txt"}, {}, 30000), 1) << refused.err();
    EXPECT_NE(refused.err().find("recebe"), std::string::npos) << refused.err();
    EXPECT_NE(refused.err().find(a.receiver), std::string::npos) << refused.err();
    EXPECT_NE(refused.err().find("--legacy"), std::string::npos) << refused.err();
    EXPECT_LT(acceptWithin(listener, 300), 0) << "a known station was reached in plain text";

    // --secure, whatever the station: nothing answers on the secure port, so nothing is sent.
    const Addresses unknown{a.sender, a.stranger, a.receiver, a.port};
    const int strangerListener = listenOn(a.stranger, a.port);
    ASSERT_GE(strangerListener, 0);
    Process secureOnly;
    EXPECT_EQ(sender.send(secureOnly, unknown, {root.path + "src/a.txt"}, {"--secure"}, 30000), 1) << secureOnly.err();
    EXPECT_NE(secureOnly.err().find("--secure"), std::string::npos) << secureOnly.err();
    EXPECT_LT(acceptWithin(strangerListener, 300), 0) << "--secure spoke plain text";

    // The explicit choice reaches the known address in plain text.
    Process legacy;
    ASSERT_TRUE(legacy.start(secureSendCommand(a, {root.path + "src/a.txt"}, {"--legacy", "--timeout", "2"}), root.path,
                             root.path + "logs/", sender.env()));
    const int fd = acceptWithin(listener, 20000);
    EXPECT_GE(fd, 0) << legacy.err();
    if (fd >= 0)
        ::close(fd);
    legacy.wait(20000);
    for (int l : {listener, strangerListener})
        ::close(l);
}

TEST(KvtPeerSecure, AKeyThatIsNotTheOneExpectedOrAllowedIsRefusedAndNothingLands)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/a.txt", "a\n");
    Sender allowed(root.path, "permitida"), stranger(root.path, "estranha");
    const std::string allowedKey = stationFingerprint(allowed.config);
    ASSERT_EQ(allowedKey.size(), 64u);
    std::string receiverKey;
    {
        // No allow list: the receiver would take any key; the sender's own check refuses.
        Receiver open(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe"}, false);
        ASSERT_TRUE(open.start()) << open.process().err();
        receiverKey = open.fingerprint();

        // A sender expecting another key than the one shown: refused, remembered nowhere.
        std::string wrong = receiverKey;
        wrong[0] = wrong[0] == '0' ? '1' : '0';
        Process expectWrong;
        EXPECT_EQ(stranger.send(expectWrong, a, {root.path + "src/a.txt"}, {"--expect", wrong}), 1) << expectWrong.err();
        EXPECT_NE(expectWrong.err().find("não é a esperada"), std::string::npos) << expectWrong.err();
        EXPECT_EQ(stranger.known().find(receiverKey), std::string::npos) << stranger.known();

        // Without --expect and without a terminal: refused, saying how to go on.
        Process noTerminal;
        EXPECT_EQ(stranger.send(noTerminal, a, {root.path + "src/a.txt"}, {}), 1) << noTerminal.err();
        EXPECT_NE(noTerminal.err().find("--expect"), std::string::npos) << noTerminal.err();
        EXPECT_NE(noTerminal.err().find("kvt id"), std::string::npos) << noTerminal.err();
        EXPECT_TRUE(open.delivered().empty());
        // Neither was a delivery: the one-shot receive still waits for one.
        EXPECT_TRUE(open.process().running()) << open.process().err();
        open.process().signal(SIGTERM);
        open.process().wait(10000);
    }

    // The receiver takes only the allowed key; a one-shot receive outlives the refusals.
    Receiver receiver(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe", "--allow", allowedKey}, false);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    ASSERT_EQ(receiver.fingerprint(), receiverKey);

    // The right key expected, but the receiver's list names another: refused by the receiver.
    Process notAllowed;
    EXPECT_EQ(stranger.send(notAllowed, a, {root.path + "src/a.txt"}, {"--expect", receiverKey}), 1) << notAllowed.err();
    EXPECT_NE(notAllowed.err().find("Permitidos.kvt"), std::string::npos) << notAllowed.err();
    EXPECT_TRUE(receiver.delivered().empty());
    EXPECT_TRUE(receiver.process().running()) << receiver.process().err();
    EXPECT_NE(receiver.process().err().find("recusado"), std::string::npos) << receiver.process().err();

    // The allowed key delivers, and the one-shot receive ends with it.
    Process honest;
    EXPECT_EQ(allowed.send(honest, a, {root.path + "src/a.txt"}, {"--expect", receiverKey}), 0) << honest.err();
    EXPECT_EQ(receiver.process().wait(10000), 0) << receiver.process().err();
    EXPECT_EQ(receiver.delivered(), (std::map<std::string, std::string>{{"a.txt", "a\n"}}));
}

TEST(KvtPeerSecure, AChangedKeyIsRefusedLoudlyUntilTheUserForgetsTheStation)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/a.txt", "a\n");
    Sender sender(root.path, "envia");
    std::string oldKey;
    {
        Receiver receiver(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe"});
        ASSERT_TRUE(receiver.start()) << receiver.process().err();
        oldKey = receiver.fingerprint();
        Process first;
        ASSERT_EQ(sender.send(first, a, {root.path + "src/a.txt"}, {"--expect", oldKey}), 0) << first.err();
        receiver.process().signal(SIGTERM);
        receiver.process().wait(10000);
    }
    // The station is reinstalled: a new key under the same name at the same address.
    fs::remove_all(root.path + "home/.config/kalvo-transmissor");
    Receiver reinstalled(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe"});
    ASSERT_TRUE(reinstalled.start()) << reinstalled.process().err();
    const std::string newKey = reinstalled.fingerprint();
    ASSERT_NE(newKey, oldKey);
    Process changed;
    EXPECT_EQ(sender.send(changed, a, {root.path + "src/a.txt"}, {"--expect", newKey}), 1) << changed.err();
    EXPECT_NE(changed.err().find("MUDOU"), std::string::npos) << changed.err();
    EXPECT_NE(changed.err().find("kvt forget recebe"), std::string::npos) << changed.err();
    EXPECT_NE(sender.known().find(oldKey), std::string::npos) << "the old key was replaced silently";

    // Forgotten on purpose, the new key is taken at the next delivery.
    Process forget;
    ASSERT_TRUE(forget.start({installedFolder() + "kvt", "forget", "recebe"}, root.path, root.path + "logs/", sender.env()));
    EXPECT_EQ(forget.wait(20000), 0) << forget.err();
    EXPECT_EQ(sender.known().find(oldKey), std::string::npos) << sender.known();
    Process again;
    EXPECT_EQ(sender.send(again, a, {root.path + "src/a.txt"}, {"--expect", newKey}), 0) << again.err();
    EXPECT_NE(sender.known().find(newKey + " recebe"), std::string::npos) << sender.known();
    // Nothing left to forget: said, exit 1.
    Process none;
    ASSERT_TRUE(none.start({installedFolder() + "kvt", "forget", "ninguem"}, root.path, root.path + "logs/", sender.env()));
    EXPECT_EQ(none.wait(20000), 1) << none.err();
}

TEST(KvtPeerSecure, ADamagedKeyIsAClearErrorAndIsLeftAsItIs)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/a.txt", "a\n");
    Sender sender(root.path, "quebrada");
    const std::string folder = sender.config + "/kalvo-transmissor";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const std::string damaged = "-----BEGIN PRIVATE KEY-----\nnão é uma chave\n-----END PRIVATE KEY-----\n";
    writeAll(folder + "/estacao.pem", damaged);
    ::chmod((folder + "/estacao.pem").c_str(), 0600);
    const int legacyListener = listenOn(a.receiver, a.port);
    const int secureListener = listenOn(a.receiver, securePort(a));
    ASSERT_GE(legacyListener, 0);
    ASSERT_GE(secureListener, 0);

    Process send;
    EXPECT_EQ(sender.send(send, a, {root.path + "src/a.txt"}, {}, 20000), 1) << send.err();
    EXPECT_NE(send.err().find(folder + "/estacao.pem"), std::string::npos) << send.err();
    for (int l : {legacyListener, secureListener})
        EXPECT_LT(acceptWithin(l, 300), 0) << "a station with a damaged key spoke to someone";

    Process receive;
    ASSERT_TRUE(receive.start({installedFolder() + "kvt", "receive", "--listen", a.stranger, "-p", std::to_string(a.port),
                               root.path + "src"},
                              root.path, root.path + "logs/", sender.env()));
    EXPECT_EQ(receive.wait(20000), 1) << receive.err();
    EXPECT_NE(receive.err().find(folder + "/estacao.pem"), std::string::npos) << receive.err();
    EXPECT_EQ(readAll(folder + "/estacao.pem"), damaged);
    for (int l : {legacyListener, secureListener})
        ::close(l);
}

// ---- scripted peers on Python's own TLS stack

// A self-signed certificate of the script's own in `folder` (c.pem, k.pem); gives its fingerprint,
// the SHA-256 of its public key, as the stations compute it.
std::string scriptCertificate(const std::string &folder)
{
    fs::create_directories(folder);
    const std::string make = "openssl req -x509 -newkey ed25519 -nodes -subj /CN=py -days 1 -keyout '" + folder
                             + "/k.pem' -out '" + folder + "/c.pem' 2>/dev/null && openssl pkey -in '" + folder
                             + "/k.pem' -pubout -outform DER | sha256sum > '" + folder + "/fp'";
    if (std::system(make.c_str()) != 0)
        return {};
    return readAll(folder + "/fp").substr(0, 64);
}

std::string script() { return std::string(KALVO_TEST_SOURCE_DIR) + "/secure_peer.py"; }

// `files` written below ROOT/src/ and packed by the installed kvt, with `options`, into
// ROOT/enviado.kvt, for a scripted sender; what kvt said when it failed.
std::string packForScript(const std::string &root, const std::map<std::string, std::string> &files,
                          std::vector<std::string> options)
{
    std::vector<std::string> args = {installedFolder() + "kvt", "pack", "-q"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(root + "enviado.kvt");
    for (const auto &[name, content] : files) {
        writeAll(root + "src/" + name, content);
        args.push_back(root + "src/" + name);
    }
    Process pack;
    if (!pack.start(args, root, root + "logs/"))
        return "kvt pack did not start";
    return pack.wait(30000) == 0 ? std::string() : "kvt pack failed: " + pack.err();
}

TEST(KvtPeerSecure, AScriptedSecureSenderDeliversToKvtReceive)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    ASSERT_EQ(scriptCertificate(root.path + "py").size(), 64u);
    const std::map<std::string, std::string> expected = {{"um.txt", "do script\n"}, {"dois.bin", randomBytes(300 * 1024, 8)}};
    ASSERT_EQ(packForScript(root.path, expected, {}), "");

    Receiver receiver(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe"}, false);
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    Process py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", script(), "send", a.receiver, std::to_string(securePort(a)), root.path + "py",
                          "roteiro", root.path + "enviado.kvt"},
                         root.path, root.path + "logs/"));
    EXPECT_EQ(py.wait(60000), 0) << py.out() << py.err() << receiver.process().err();
    EXPECT_NE(py.out().find("hello recebe"), std::string::npos) << py.out();
    EXPECT_NE(py.out().find("verdict 0 Download encerrado!"), std::string::npos) << py.out();
    EXPECT_EQ(receiver.process().wait(10000), 0) << receiver.process().err();
    EXPECT_EQ(receiver.delivered(), expected);
    EXPECT_NE(receiver.process().err().find("com criptografia, da estação roteiro"), std::string::npos)
        << receiver.process().err();
}

// A sender of the third version packs the archive on the wire: kvt receive restores it whole, and
// refuses a stream that unpacks to more than its offer's most or asks for a window beyond its own,
// keeping nothing of either; an honest packed delivery still lands after them.
TEST(KvtPeerSecure, APackedStreamIsRestoredWholeAndAHostileOneIsRefused)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    ASSERT_EQ(scriptCertificate(root.path + "py").size(), 64u);
    const std::map<std::string, std::string> expected = {{"um.txt", "do script\n"}, {"dois.bin", randomBytes(300 * 1024, 9)}};
    ASSERT_EQ(packForScript(root.path, expected, {"-l", "none"}), "");
    const std::string archive = readAll(root.path + "enviado.kvt");
    // The zstd streams, made by the zstd tool: the archive; 8 MiB of zeros; the archive with a 128 MiB window.
    writeAll(root.path + "zeros.bin", std::string(8 * 1024 * 1024, '\0'));
    for (const auto &[command, out] : std::vector<std::pair<std::string, std::string>>{
             {"zstd -q -1 -c enviado.kvt", "enviado.zst"},
             {"zstd -q -1 -c zeros.bin", "zeros.zst"},
             {"cat enviado.kvt | zstd -q -1 --long=27 -c", "janela.zst"}}) {
        Process z;
        ASSERT_TRUE(z.start({"/bin/sh", "-c", command + " > " + out}, root.path, root.path + "logs/"));
        ASSERT_EQ(z.wait(30000), 0) << z.err();
    }
    const struct {
        const char *what, *packed;
        size_t size, most;
        const char *verdict;
    } runs[] = {
        {"more than the most", "zeros.zst", 8 * 1024 * 1024, 1024 * 1024, "mais bytes"},
        {"a window beyond the receiver's", "janela.zst", archive.size(), 1024 * 1024, "não se leem"},
        {"honest", "enviado.zst", archive.size(), 1024 * 1024, "Download encerrado!"},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        Receiver receiver(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe"}, false);
        ASSERT_TRUE(receiver.start()) << receiver.process().err();
        Process py;
        ASSERT_TRUE(py.start({"/usr/bin/python3", script(), "packed-send", a.receiver, std::to_string(securePort(a)),
                              root.path + "py", "roteiro", root.path + run.packed, std::to_string(run.size),
                              std::to_string(run.most)},
                             root.path, root.path + "logs/"));
        const bool honest = std::string(run.what) == "honest";
        EXPECT_EQ(py.wait(60000), honest ? 0 : 1) << py.out() << py.err() << receiver.process().err();
        EXPECT_NE(py.out().find(run.verdict), std::string::npos) << py.out();
        EXPECT_EQ(receiver.process().wait(10000), honest ? 0 : 1) << receiver.process().err();
        if (honest)
            EXPECT_EQ(receiver.delivered(), expected);
        else
            EXPECT_TRUE(receiver.delivered().empty());
    }
}

TEST(KvtPeerSecure, KvtSendDeliversToAScriptedSecureReceiver)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    const std::string scriptKey = scriptCertificate(root.path + "py");
    ASSERT_EQ(scriptKey.size(), 64u);
    Sender sender(root.path, "envia");
    ASSERT_EQ(stationFingerprint(sender.config).size(), 64u); // the key is there for the script to take
    const std::map<std::string, std::string> expected = {{"a.txt", "para o script\n"}, {"b.bin", randomBytes(400 * 1024, 9)}};
    for (const auto &[name, content] : expected)
        writeAll(root.path + "src/proj/" + name, content);

    Process py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", script(), "receive", a.receiver, std::to_string(securePort(a)),
                          root.path + "py", "roteiro", sender.config + "/kalvo-transmissor/estacao.pem",
                          root.path + "chegou.kvt"},
                         root.path, root.path + "logs/"));
    ASSERT_TRUE(waitUntil([&] { return listening(a.receiver, securePort(a)) || !py.running(); }, 20000)) << py.out();
    Process send;
    EXPECT_EQ(sender.send(send, a, {root.path + "src/proj"}, {"--name", "envia", "--expect", scriptKey}), 0)
        << send.err() << py.out();
    EXPECT_EQ(py.wait(20000), 0) << py.out();
    EXPECT_NE(py.out().find("hello envia"), std::string::npos) << py.out();
    EXPECT_NE(send.err().find("entregue com criptografia a roteiro (" + shortForm(scriptKey) + ")"), std::string::npos)
        << send.err();
    // What the script stored is the archive of what was sent.
    Process restore;
    ASSERT_TRUE(restore.start({installedFolder() + "kvt", "restore", "-q", "-R", root.path + "chegou.kvt", root.path + "dest"},
                              root.path, root.path + "logs/"));
    EXPECT_EQ(restore.wait(30000), 0) << restore.err();
    EXPECT_EQ(tree(root.path + "dest"), expected);
}

// ---- first contact on a terminal

// The six digits after `label` in `text`, "123 456"; empty when there are none.
std::string codeAfter(const std::string &text, const std::string &label)
{
    const size_t at = text.find(label);
    return at == std::string::npos ? std::string() : text.substr(at + label.size(), 7);
}

TEST(KvtPeerSecure, OnATerminalTheFirstContactShowsTheCodeTheReceiverShowsAndAsks)
{
    ASSERT_FALSE(installedFolder().empty());
    ASSERT_TRUE(exists("/usr/bin/script")) << "the terminal is played by script(1) from util-linux";
    const Root root;
    const Addresses a = addressesFor(testName());
    writeAll(root.path + "src/a.txt", "conferido\n");
    Receiver receiver(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe"});
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    const std::string receiverKey = receiver.fingerprint();

    struct Answer {
        const char *typed;
        int status;
        bool delivered;
    };
    int round = 0;
    for (const Answer answer : {Answer{"n", 1, false}, Answer{"s", 0, true}}) {
        SCOPED_TRACE(answer.typed);
        Sender sender(root.path, "tty" + std::to_string(round++));
        std::string command;
        for (const auto &arg : secureSendCommand(a, {root.path + "src/a.txt"}, {"--name", "terminal"}))
            command += "'" + arg + "' ";
        // The user types the answer once the question is on the screen.
        const std::string typed = std::string("(sleep 2; printf '") + answer.typed + "\\n') | /usr/bin/script -qec \""
                                  + command + "\" /dev/null";
        Process send;
        ASSERT_TRUE(send.start({"/bin/sh", "-c", typed}, root.path, root.path + "logs/", sender.env()));
        EXPECT_EQ(send.wait(60000), answer.status) << send.out() << send.err();
        const std::string shown = send.out();
        EXPECT_NE(shown.find("Os códigos conferem? [s/N]"), std::string::npos) << shown;
        EXPECT_NE(shown.find("recebe"), std::string::npos) << shown;
        std::string grouped;
        for (size_t i = 0; i < 64; i += 4)
            grouped += (grouped.empty() ? "" : " ") + receiverKey.substr(i, 4);
        for (char &c : grouped)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(shown.find(grouped), std::string::npos) << "the whole fingerprint is shown\n" << shown;
        // The code the sender's user reads is the one the receiver shows for this connection.
        const std::string code = codeAfter(shown, "Código de verificação: ");
        ASSERT_EQ(code.size(), 7u) << shown;
        EXPECT_TRUE(waitUntil([&] { return receiver.process().err().find(code) != std::string::npos; }, 5000))
            << code << "\n" << receiver.process().err();
        EXPECT_EQ(receiver.delivered().count("a.txt"), answer.delivered ? 1u : 0u);
        EXPECT_EQ(sender.known().find(receiverKey) != std::string::npos, answer.delivered) << sender.known();
    }
}

// ---- cancel

TEST(KvtPeerSecure, CtrlCEndsASecureDeliveryAtOnceOnEitherSideAndLeavesNothing)
{
    ASSERT_FALSE(installedFolder().empty());
    const Root root;
    const Addresses a = addressesFor(testName());
    const std::string scriptKey = scriptCertificate(root.path + "py");
    ASSERT_EQ(scriptKey.size(), 64u);
    writeAll(root.path + "src/grande.bin", randomBytes(4 * 1024 * 1024, 12));
    Sender sender(root.path, "envia");
    ASSERT_EQ(stationFingerprint(sender.config).size(), 64u);

    // The sender, while a receiver that stopped reading holds its bytes.
    {
        Process py;
        ASSERT_TRUE(py.start({"/usr/bin/python3", script(), "stall-receive", a.receiver, std::to_string(securePort(a)),
                              root.path + "py", "roteiro", sender.config + "/kalvo-transmissor/estacao.pem"},
                             root.path, root.path + "logs/"));
        ASSERT_TRUE(waitUntil([&] { return listening(a.receiver, securePort(a)) || !py.running(); }, 20000)) << py.out();
        Process send;
        ASSERT_TRUE(send.start(secureSendCommand(a, {root.path + "src/grande.bin"}, {"--expect", scriptKey}), root.path,
                               root.path + "logs/", sender.env()));
        ASSERT_TRUE(waitUntil([&] { return py.out().find("stalled") != std::string::npos || !py.running(); }, 30000))
            << py.out() << send.err();
        send.signal(SIGINT);
        EXPECT_EQ(send.wait(10000), 128 + SIGINT) << send.err();
        EXPECT_EQ(py.wait(10000), 0) << py.out();
        // The connection ended at once (the reset the signal leaves, or the end of the process).
        EXPECT_NE(py.out().find("ended: "), std::string::npos) << py.out();
        EXPECT_NE(send.err().find("interrompido"), std::string::npos) << send.err();
        for (const auto &name : names(root.path + "logs"))
            EXPECT_NE(name.rfind("kvt-send-", 0), 0u) << name << " was left";
    }

    // The receiver, while a sender that stopped sending holds its delivery open.
    Receiver receiver(Receiver::Kvt, root.path, a, false, {"-q", "--name", "recebe"});
    ASSERT_TRUE(receiver.start()) << receiver.process().err();
    Process py;
    ASSERT_TRUE(py.start({"/usr/bin/python3", script(), "stall-send", a.receiver, std::to_string(securePort(a)),
                          root.path + "py", "roteiro", std::to_string(10 * 1024 * 1024)},
                         root.path, root.path + "logs/"));
    ASSERT_TRUE(waitUntil([&] { return py.out().find("stalled") != std::string::npos || !py.running(); }, 30000))
        << py.out() << receiver.process().err();
    ASSERT_TRUE(waitUntil([&] { return names(receiver.folder()).count(".kvt-partial-Compactado.kvt") == 1; }, 10000))
        << receiver.process().err();
    receiver.process().signal(SIGINT);
    EXPECT_EQ(receiver.process().wait(10000), 128 + SIGINT) << receiver.process().err();
    EXPECT_EQ(py.wait(10000), 0) << py.out();
    EXPECT_NE(py.out().find("ended: "), std::string::npos) << py.out();
    EXPECT_NE(receiver.process().err().find("interrompido"), std::string::npos) << receiver.process().err();
    EXPECT_EQ(names(receiver.folder()), std::set<std::string>{});
}

} // namespace
