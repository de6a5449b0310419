// kvt send / kvt receive as real processes, with desktop stations and with a scripted peer: this
// process plays 127.0.0.2 (or is the desktop sender on 127.0.0.1), kvt the other side.
#include "LinkFixture.h"
#include "SecureStation.h"
#include "VerifyCode.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <sys/stat.h>

namespace {
// The output handlers capture this, so an object must stay where it was built for as long as its
// process runs.
struct KvtProcess {
    QProcess process;
    QByteArray out, err;
    // The tmpdir also holds the config folder, and an empty cwd keeps the test's own working
    // directory. A failed ASSERT in here returns from start alone, so the calling test carries on
    // and meets the failure again in finished.
    void start(const QStringList &args, const std::string &tmpdir, const std::string &cwd = std::string())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", QString::fromStdString(tmpdir));
        // A station's key and known stations stay in the test's own folder, never in the runner's home.
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(tmpdir + "/kvt-config"));
        // The desktop half of the first test sets this variable in its own process before starting
        // kvt, and the environment copied above would hand it down. kvt is given its address by
        // --listen instead.
        env.remove("TRANSMISSOR_LISTEN_ADDRESS");
        process.setProcessEnvironment(env);
        if (!cwd.empty())
            process.setWorkingDirectory(QString::fromStdString(cwd));
        // Connected before the start so that no early output is missed. The handlers run only
        // while events are dispatched, which is why tests look at err from within waitFor.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] { err += process.readAllStandardError(); });
        process.start(QStringLiteral(KVT_BIN), args);
        ASSERT_TRUE(process.waitForStarted(10000));
    }
    // Exit status once it has ended, dispatching events meanwhile; -1 if it did not end in time.
    int finished(int ms = 60000)
    {
        if (!waitFor([&] { return process.state() == QProcess::NotRunning; }, ms)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        // Picks up what arrived after the last handler ran. readAll empties the buffer it reads,
        // so nothing is appended twice.
        err += process.readAllStandardError();
        out += process.readAllStandardOutput();
        // A process ended by a crash or a signal gives -2, which cannot be taken for the 0 or 1
        // the tests expect.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }
    // A failed ASSERT can leave a test while kvt still runs. out and err are declared after
    // process and so destroyed before it; ending the process here keeps its handlers from
    // appending to strings that are gone.
    ~KvtProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// A few files of every kind a delivery meets.
std::vector<std::pair<std::string, std::string>> sampleFiles(const std::string &folder)
{
    // Names are appended directly to folder, here and in the tests, so it must end with a slash.
    QDir().mkpath(QString::fromStdString(folder));
    // The fixed seed gives the same 204800 bytes on every run. Random bytes hardly shrink when
    // packed, so the archive stays above the 100000 bytes the failure test waits for.
    QByteArray random(200 * 1024, '\0');
    QRandomGenerator gen(11);
    for (auto &b : random)
        b = char(gen.generate());
    // Three edge cases: an empty file, binary data that may hold any byte, and a name with a space
    // and a non-ASCII letter.
    std::vector<std::pair<std::string, std::string>> files = {
        {"vazio", ""}, {"aleatorio.bin", random.toStdString()}, {"texto ç.txt", std::string(5000, 't') + "\n"}};
    for (const auto &[name, content] : files)
        writeFile(folder + name, content);
    return files;
}

// Names come in QDir's default order, by name ignoring case, and hidden entries count too. An
// empty folder gives an empty string, so a comparison with "" proves that nothing was left.
std::string tempListing(const std::string &dir)
{
    return QDir(QString::fromStdString(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(",").toStdString();
}
} // namespace

TEST(KvtPeer, SendsToADesktopStationAndReceivesFromOne)
{
    StationEnv env;
    const int port = freePort();
    const std::string src = env.dir() + "src/";
    const auto files = sampleFiles(src);

    // kvt send -> a desktop station as a real process.
    {
        QTemporaryDir root;
        const std::string prog = root.path().toStdString() + "/prog/", cwd = root.path().toStdString() + "/cwd/";
        QDir().mkpath(QString::fromStdString(prog));
        QDir().mkpath(QString::fromStdString(cwd));
        // The program folder and the working folder are kept apart: the port is read from
        // Porta.kvt in the working folder, while the delivered files are looked for beside the
        // program.
        QFile::copy(QStringLiteral(TRANSMISSOR_BIN), QString::fromStdString(prog + "transmissor"));
        writeFile(cwd + "Porta.kvt", std::to_string(port) + "\r\n");
        QProcess station;
        QProcessEnvironment senv = QProcessEnvironment::systemEnvironment();
        senv.insert("QT_QPA_PLATFORM", "offscreen");
        senv.insert("TRANSMISSOR_LISTEN_ADDRESS", "127.0.0.2");
        senv.insert("TRANSMISSOR_PASS_BYTES", "65536");
        senv.insert("TRANSMISSOR_PASS_PAUSE_MS", "0");
        senv.insert("TRANSMISSOR_PPP_PEERS", QString::fromStdString(cwd));
        station.setProcessEnvironment(senv);
        station.setWorkingDirectory(QString::fromStdString(cwd));
        station.start(QString::fromStdString(prog + "transmissor"), {});
        ASSERT_TRUE(station.waitForStarted(10000));
        // A started process is not yet a listening one, and kvt would be refused if it came too
        // soon. Each try uses a new socket and waits up to 200 ms, for 20 seconds in all.
        ASSERT_TRUE(waitFor([&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), quint16(port));
            return probe.waitForConnected(200);
        }, 20000));
        KvtProcess kvt;
        kvt.start({"send", "--legacy", "-q", "-p", QString::number(port), "--listen", "127.0.0.1", "127.0.0.2",
                   QString::fromStdString(src)},
                  env.dir());
        EXPECT_EQ(kvt.finished(), 0) << kvt.err.toStdString();
        for (const auto &[name, content] : files) {
            EXPECT_EQ(readFile(prog + name), content) << name;
            // Restored times have a step of two seconds and are rounded down: a source time of
            // 1001 comes back as 1000, and 1000 stays 1000.
            const time_t source = mtimeOf(src + name);
            EXPECT_EQ(mtimeOf(prog + name), source - source % 2) << name;
        }
        // This folder also holds src, so the check looks for the temporary name rather than for an
        // empty listing.
        EXPECT_EQ(tempListing(env.dir()).find("kvt-send"), std::string::npos) << tempListing(env.dir());
        station.terminate();
        station.waitForFinished(5000);
    }

    // A desktop station (this process) -> kvt receive: over the secure port, the codes compared once.
    {
        // The sender lives in this process, so its address is set in this process's own
        // environment.
        setenv("TRANSMISSOR_LISTEN_ADDRESS", "127.0.0.1", 1);
        const std::string folder = env.dir() + "recebidos/";
        QDir().mkpath(QString::fromStdString(folder));
        KvtProcess kvt;
        kvt.start({"receive", "-v", "-p", QString::number(port), "--listen", "127.0.0.2", "--fast",
                   QString::fromStdString(folder)},
                  env.dir(), env.dir());
        ASSERT_TRUE(waitFor([&] { return kvt.err.contains("esperando"); }, 10000)) << kvt.err.toStdString();
        env.usePort(port);
        TFTransmissor::Arguments() = {QStringLiteral("transmissor"), QStringLiteral("Ativar3")};
        answerNextPrompt(QStringLiteral("127.0.0.1"));
        TFTransmissor sender;
        sender.show();
        const auto realChooser = TFTransmissor::ChooseFiles();
        TFTransmissor::ChooseFiles() = [&](QWidget *) {
            QStringList chosen;
            for (const auto &f : files)
                chosen << QString::fromStdString(src + f.first);
            return std::optional<QStringList>(chosen);
        };
        sender.CPArquivo->click();
        std::vector<TPeerIdentity> asked;
        // Each question is recorded as well as accepted, so the size of asked shows afterwards
        // that the user was asked exactly once.
        TSecureStation::Confirm() = [&](const TPeerIdentity &peer) {
            asked.push_back(peer);
            return true;
        };
        answerNextPrompt(QStringLiteral("127.0.0.2"));
        sender.CPConectar->click();
        ASSERT_TRUE(waitFor([&] { return sender.CPEnviar->isEnabled(); }, 20000)) << kvt.err.toStdString();
        EXPECT_EQ(sender.StatusPanel0->text(), QStringLiteral("Seguro: 127.0.0.2"));
        sender.CPEnviar->click();
        EXPECT_EQ(kvt.finished(), 0) << kvt.err.toStdString();
        // The handler refers to asked, which ends with this block.
        TSecureStation::Confirm() = {};
        // The user was shown the code kvt receive showed for this connection.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(kvt.err.contains(QByteArray::fromStdString("código de verificação: " + VerifyCodeText(asked[0].code))))
            << kvt.err.toStdString();
        EXPECT_TRUE(kvt.err.contains("com criptografia, da estação")) << kvt.err.toStdString();
        // kvt can exit before this process has handled the end of the delivery, so the window is
        // given time to settle before its state is checked.
        ASSERT_TRUE(waitFor([&] { return sender.CPArquivo->isEnabled() && !sender.ContagemP->isVisible(); }, 20000));
        EXPECT_FALSE(sender.CPEnviar->isEnabled()); // the delivered archive is gone
        EXPECT_TRUE(env.errors.empty()) << env.errors.front();
        for (const auto &[name, content] : files) {
            EXPECT_EQ(readFile(folder + name), content) << name;
            EXPECT_TRUE(kvt.out.contains(QByteArray::fromStdString(name))) << name; // one line per restored file
        }
        EXPECT_EQ(tempListing(folder), "aleatorio.bin,texto ç.txt,vazio"); // nothing else left behind
        TFTransmissor::ChooseFiles() = realChooser;
    }
}

TEST(KvtPeer, SendSpeaksTheStationsProtocolByteForByte)
{
    StationEnv env;
    const int port = freePort();
    const std::string src = env.dir() + "src/";
    const auto files = sampleFiles(src);
    // Both lists are built in the same order, since the archive made from paths must equal kvt's
    // byte for byte.
    std::vector<std::string> paths;
    QStringList args = {"send", "--legacy", "-q", "-p", QString::number(port), "--listen", "127.0.0.1", "127.0.0.2"};
    for (const auto &f : files) {
        paths.push_back(src + f.first);
        args << QString::fromStdString(src + f.first);
    }
    ScriptedPeer peer(port);
    KvtProcess kvt;
    kvt.start(args, env.dir());
    ASSERT_TRUE(peer.receivedAtLeast(9));
    EXPECT_EQ(peer.received, QByteArray("127.0.0.1")); // message 1: the address it is reached at
    ASSERT_TRUE(peer.connectTo(port));
    // Cleared before the confirmation goes out, because kvt may answer it at once and the offsets
    // below count from the first byte of the offer.
    peer.received.clear();
    peer.send("Conectado...");

    // The same archive as the station's packing step makes of the same files.
    TBackupFile backup;
    ASSERT_TRUE(backup.Backup(paths, env.dir() + "reference.kvt"));
    const std::string reference = readFile(env.dir() + "reference.kvt");
    const std::string keyword = wire::OfferKeyword;
    // The offer is ten digits of size, the keyword, the archive's path from offset 39, then the
    // archive itself with nothing between. So end, just past the file name, is where the content
    // begins.
    ASSERT_TRUE(waitFor([&] { return peer.received.size() > 39 && peer.received.contains("Compactado.kvt"); }, 20000));
    const std::string offer = peer.received.toStdString();
    const size_t end = offer.find("Compactado.kvt") + std::string("Compactado.kvt").size();
    char size[16];
    // Zero-padded to ten digits: an archive of 5321 bytes is announced as 0000005321.
    std::snprintf(size, sizeof size, "%010zu", reference.size());
    EXPECT_EQ(offer.substr(0, 10), size);
    EXPECT_EQ(offer.substr(10, keyword.size()), keyword);
    EXPECT_EQ(offer[39], '/'); // the full path of the archive on the sender
    // The stream arrives in pieces, so the comparison waits for header and content together.
    ASSERT_TRUE(peer.receivedAtLeast(int(end + reference.size())));
    EXPECT_EQ(peer.received.toStdString().substr(end), reference);
    peer.send("0#");
    // The condition is never true, so this is a pause of 100 ms that still dispatches events and
    // lets the first reply leave before the second is written.
    waitFor([] { return false; }, 100);
    peer.send("Download encerrado!");
    EXPECT_EQ(kvt.finished(), 0) << kvt.err.toStdString();
}

TEST(KvtPeer, SendFailuresEndWithStatusOneNameTheStationAndLeaveNothing)
{
    struct Case {
        const char *what;
        bool listen;                                    // anybody at the address at all
        // Called only when confirm is true, so the two cases without confirmation can leave it
        // null.
        std::function<void(ScriptedPeer &)> afterOffer; // what the peer does once the archive came
        bool confirm;                                   // the peer answers "Conectado..."
        const char *message;                            // part of what kvt says after the station's address
    } cases[] = {
        {"nobody listening", false, nullptr, false, ": conexão recusada (111)"},
        {"never confirms the link", true, nullptr, false, " aceitou a conexão mas não confirmou o vínculo"},
        {"refuses the offer", true, [](ScriptedPeer &p) { p.accepted->close(); }, true, "encerrada antes da confirmação"},
        {"reports a failure", true, [](ScriptedPeer &p) { p.send("Falha na entrega: disco cheio"); }, true,
         ": Falha na entrega: disco cheio"},
        {"goes silent", true, [](ScriptedPeer &) {}, true, "não respondeu em 2 segundos"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StationEnv env;
        const int port = freePort();
        const std::string src = env.dir() + "src/";
        sampleFiles(src);
        const std::string tmp = env.dir() + "tmp/";
        QDir().mkpath(QString::fromStdString(tmp));
        std::unique_ptr<ScriptedPeer> peer;
        if (c.listen)
            peer = std::make_unique<ScriptedPeer>(port);
        KvtProcess kvt;
        // The timeout of 2 is the number quoted in the last case's message, and it keeps the cases
        // with an unresponsive peer short.
        kvt.start({"send", "--legacy", "-q", "--timeout", "2", "-p", QString::number(port), "--listen", "127.0.0.1", "127.0.0.2",
                   QString::fromStdString(src)},
                  tmp);
        if (peer && c.confirm) {
            ASSERT_TRUE(peer->receivedAtLeast(9));
            ASSERT_TRUE(peer->connectTo(port));
            peer->send("Conectado...");
            // The peer acts once the offer and over 100000 bytes are in, which may be before the
            // whole archive has come.
            ASSERT_TRUE(waitFor([&] { return peer->received.contains("Compactado.kvt") && peer->received.size() > 100000; }, 20000));
            c.afterOffer(*peer);
        }
        EXPECT_EQ(kvt.finished(), 1) << kvt.err.toStdString();
        const std::string err = kvt.err.toStdString();
        // One line: the station's address and port, then what happened, in the user's language.
        EXPECT_NE(err.find("127.0.0.2:" + std::to_string(port)), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        for (const char *foreign : {"Asynchronous", "Windows socket", "\"Conectar\"", "\"Enviar\"", "kvt-send-"})
            EXPECT_EQ(err.find(foreign), std::string::npos) << foreign << " in " << err;
        // tmp is used by kvt alone, so it must be quite empty: no archive, and no kvt-config
        // folder either.
        EXPECT_EQ(tempListing(tmp), "");
    }
}

TEST(KvtPeer, SendRefusesPathsThatNameNothingBeforeConnecting)
{
    StationEnv env;
    const int port = freePort();
    writeFile(env.dir() + "existe.txt", "existe\n");
    struct Case {
        std::string path, named;
    } cases[] = {
        {"/nonexistent.txt", "/nonexistent.txt: arquivo ou pasta inexistente"},
        {env.dir() + "nada/*.txt", env.dir() + "nada/"},
        {env.dir() + "*.zzz", env.dir() + "*.zzz: nenhum arquivo corresponde ao padrão"},
    };
    // Each command also names existe.txt, which is there, so one bad path among good ones is
    // enough to stop the whole delivery.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ScriptedPeer peer(port);
        KvtProcess kvt;
        kvt.start({"send", "--legacy", "-q", "-p", QString::number(port), "--listen", "127.0.0.1", "127.0.0.2",
                   QString::fromStdString(env.dir() + "existe.txt"), QString::fromStdString(c.path)},
                  env.dir());
        EXPECT_EQ(kvt.finished(), 1) << kvt.err.toStdString();
        EXPECT_NE(kvt.err.toStdString().find(c.named), std::string::npos) << kvt.err.toStdString();
        // Nobody was spoken to.
        EXPECT_EQ(peer.accepted, nullptr);
        // A connection made before kvt ended would be noticed only once events are dispatched, so
        // the peer gets 300 ms for it. Running out of time is the expected result.
        EXPECT_FALSE(waitFor([&] { return peer.accepted != nullptr; }, 300));
    }
}
