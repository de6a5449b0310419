// Two stations end to end: this process is the sender, a real `transmissor` process the receiver.
// The sender listens on 127.0.0.1, the receiver on 127.0.0.2, both on one port: two stations of this
// project deliver over TLS, each with a key of its own, the codes compared once.
#include "StationFixture.h"

#include "Archive.h"
#include "Events.h"
#include "PeerLink.h"
#include "SecureStation.h"
#include "Sockets.h"
#include "TransmissorU.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace {
// The sender lives in this process, so a wait has to keep its events running or the delivery would
// stall.
bool waitFor(const std::function<bool()> &done, int ms) { return kalvo::waitDispatchingUntil(ms, done); }

// Runs the built station as a separate process in temporary folders. program() holds the binary
// and takes in the delivered files, while cwd() holds the port setting and the kept archive. The
// root folder is declared before the process and so outlives it.
struct Receiver {
    QTemporaryDir root;
    QProcess process;
    std::string program() const { return root.path().toStdString() + "/prog/"; }
    std::string cwd() const { return root.path().toStdString() + "/cwd/"; }

    bool start(int port)
    {
        QDir().mkpath(QString::fromStdString(program()));
        QDir().mkpath(QString::fromStdString(cwd()));
        const QString built = QStringLiteral(TRANSMISSOR_BIN);
        const QString builtDir = QFileInfo(built).absolutePath();
        // Run from a copy, because delivered files are unpacked beside the program and would
        // otherwise land in the build folder.
        QFile::copy(built, QString::fromStdString(program()) + "transmissor");
        QFile::copy(builtDir + "/librasapi32.so", QString::fromStdString(program()) + "librasapi32.so");
        // Must exist before the start, since the station takes its port from the working
        // directory.
        writeFile(cwd() + "Porta.kvt", std::to_string(port) + "\r\n");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TRANSMISSOR_LISTEN_ADDRESS", "127.0.0.2");
        env.insert("TRANSMISSOR_PASS_BYTES", "65536");
        env.insert("TRANSMISSOR_PASS_PAUSE_MS", "0");
        env.insert("TRANSMISSOR_PPP_PEERS", QString::fromStdString(cwd()));
        env.insert("XDG_CONFIG_HOME", root.path() + "/config");
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(QString::fromStdString(cwd()));
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QString::fromStdString(program()) + "transmissor", {});
        // Shows only that the process runs, not that it listens yet, hence the probing below.
        if (!process.waitForStarted(10000))
            return false;
        // Both ports: the secure one opens once the station's key is read, after the legacy one.
        return waitFor(
            [&] {
                // A refused port ends this attempt, and the next one begins again with both. For
                // port 5000 the probes go to 5000 and 5001.
                for (const int p : {port, port + 1}) {
                    QTcpSocket probe;
                    probe.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), quint16(p));
                    if (!probe.waitForConnected(200))
                        return false;
                }
                return true;
            },
            20000);
    }
    ~Receiver()
    {
        // Asks first and kills after five seconds. The last wait makes sure the process is gone
        // before its folder is removed.
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }
};
} // namespace

TEST(TwoStations, DeliverTwiceEndToEnd)
{
    setenv("TRANSMISSOR_LISTEN_ADDRESS", "127.0.0.1", 1);
    StationEnv env;
    const int port = freePort();
    Receiver receiver;
    ASSERT_TRUE(receiver.start(port));

    // The sender announces 127.0.0.1 through the manual address mode.
    env.usePort(port);
    TFTransmissor::Arguments() = {QStringLiteral("transmissor"), QStringLiteral("Ativar3")};
    // Armed before the sender is built, because its construction opens the address prompt.
    answerNextPrompt(QStringLiteral("127.0.0.1"));
    TFTransmissor sender;
    sender.show();
    ASSERT_TRUE(sender.ServerSocket1->Active());
    // Notices are collected among the errors, so an unexpected one fails the checks that the list
    // is empty.
    SetInformationHook([&](const std::string &m) { env.errors.push_back("info: " + m); });

    const std::string src = env.dir() + "src/";
    QDir().mkpath(QString::fromStdString(src));
    QByteArray random(100 * 1024, '\0');
    // The fixed seed gives the same bytes on each run. Random data hardly compresses, so these
    // 102400 bytes stay above the 65536 set for the receiver.
    QRandomGenerator gen(7);
    for (auto &b : random)
        b = char(gen.generate());
    // An empty file, a binary one, and a name with blanks and accents.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"vazio.txt", ""}, {"aleatorio.bin", random.toStdString()}, {"relatório de junho ç.txt", "olá, mundo\n"}};
    for (const auto &[name, content] : files)
        writeFile(src + name, content);
    const auto realChooser = TFTransmissor::ChooseFiles();
    // Stands in for the file dialog, which would block the click on "Arquivo".
    TFTransmissor::ChooseFiles() = [&](QWidget *) {
        QStringList chosen;
        for (const auto &f : files)
            chosen << QString::fromStdString(src + f.first);
        return std::optional<QStringList>(chosen);
    };

    sender.CPArquivo->click();
    // Read now, because the delivery removes the archive and the receiver's kept copy is compared
    // with it later.
    const std::string firstArchive = readFile(env.dir() + "Compactado.kvt");
    ASSERT_FALSE(firstArchive.empty());

    int compared = 0;
    // Takes the place of the user comparing the codes, and counts how often that is asked.
    TSecureStation::Confirm() = [&](const TPeerIdentity &peer) {
        ++compared;
        return peer.code.size() == 6;
    };
    answerNextPrompt(QStringLiteral("127.0.0.2"));
    sender.CPConectar->click();
    ASSERT_TRUE(env.errors.empty()) << env.errors.front();
    EXPECT_EQ(sender.StatusPanel0->text(), QStringLiteral("Seguro: 127.0.0.2"));
    ASSERT_TRUE(sender.CPEnviar->isEnabled());

    auto deliver = [&] {
        sender.CPEnviar->click();
        EXPECT_FALSE(sender.CPEnviar->isEnabled());
        // The closing text is awaited first, so that the controls are not taken for finished
        // before the delivery has reached its end.
        EXPECT_TRUE(waitFor([&] { return sender.ContagemT->text() == QStringLiteral("Finalizando..."); }, 30000));
        EXPECT_TRUE(waitFor([&] { return sender.CPArquivo->isEnabled() && !sender.ContagemP->isVisible(); }, 20000));
        // The delivered archive is gone: "Enviar" waits for files picked again with "Arquivo".
        EXPECT_FALSE(sender.CPEnviar->isEnabled());
        EXPECT_TRUE(env.errors.empty()) << env.errors.front();
    };
    deliver();
    EXPECT_EQ(compared, 1);
    EXPECT_TRUE(sender.StatusPanel0->text().startsWith(QStringLiteral("Seguro: "))) << sender.StatusPanel0->text().toStdString();
    for (const auto &[name, content] : files) {
        EXPECT_EQ(readFile(receiver.program() + name), content) << name;
        // Times arrive rounded down to an even second: 1001 becomes 1000.
        const time_t source = mtimeOf(src + name);
        EXPECT_EQ(mtimeOf(receiver.program() + name), source - source % 2) << name;
    }
    EXPECT_EQ(readFile(receiver.cwd() + "Compactado"), firstArchive);
    EXPECT_FALSE(fileExists(receiver.cwd() + "Compactado.kvt"));
    EXPECT_FALSE(fileExists(env.dir() + "Compactado.kvt"));

    // Second delivery, with a changed file: the kept copy stays the first one.
    writeFile(src + "vazio.txt", "agora não");
    // The first archive is gone, so the files have to be picked again, which packs the changed
    // one.
    sender.CPArquivo->click();
    deliver();
    EXPECT_EQ(readFile(receiver.program() + "vazio.txt"), "agora não");
    EXPECT_EQ(readFile(receiver.cwd() + "Compactado"), firstArchive);
    EXPECT_FALSE(sender.CPEnviar->isEnabled());
    EXPECT_EQ(receiver.process.state(), QProcess::Running);
    EXPECT_EQ(compared, 1) << "the codes were asked for again for a known key";
    // This hook and the two below are shared by the whole program and refer to local variables, so
    // they are put back before those go away.
    TSecureStation::Confirm() = {};

    TFTransmissor::ChooseFiles() = realChooser;
    SetInformationHook({});
}
