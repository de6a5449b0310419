// The link against a peer that misbehaves, and against a user whose clicks land inside the waits.
#include "LinkFixture.h"

#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Runs `action` once the current handler is waiting: a click that lands inside the wait.
void during(int ms, std::function<void()> action) { QTimer::singleShot(ms, std::move(action)); }

std::string offerFor(const std::string &path, size_t size)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010zu", size);
    return digits + std::string(wire::OfferKeyword) + path;
}
} // namespace

TEST_F(LinkTest, ClicksInsideTheOfferWaitNeverStartASecondDelivery)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    const std::string archive(900, 'k');
    packed(archive);
    int chooserCalls = 0;
    const auto realChooser = TFTransmissor::ChooseFiles();
    TFTransmissor::ChooseFiles() = [&](QWidget *) {
        ++chooserCalls;
        return std::optional<QStringList>();
    };
    TPeerLink::PauseMs = 300;
    bool buttonsGrey = false;
    during(50, [&] {
        buttonsGrey = !window->CPEnviar->isEnabled() && !window->CPArquivo->isEnabled()
                      && !window->CPConectar->isEnabled();
        // Clicks queued before the buttons went grey reach the handlers all the same.
        window->CPEnviarClick();
        window->CPArquivoClick();
        window->CPConectarClick();
    });
    window->CPEnviarClick();
    EXPECT_TRUE(buttonsGrey);
    const std::string once = offerFor(ArchivePath, archive.size()) + archive;
    ASSERT_TRUE(peer.receivedAtLeast(int(once.size())));
    waitFor([] { return false; }, 100);
    EXPECT_EQ(peer.received.toStdString(), once);
    EXPECT_EQ(chooserCalls, 0);
    EXPECT_EQ(readFile(ArchivePath), archive);
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();

    // The delivery ends the normal way and the buttons come back.
    peer.send("Download encerrado!");
    ASSERT_TRUE(waitFor([&] { return window->CPEnviar->isEnabled() && window->CPArquivo->isEnabled(); }));
    EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Linked);
    TFTransmissor::ChooseFiles() = realChooser;
}

TEST_F(LinkTest, FloodsOfNoticesNeverNestWaits)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    TPeerLink::PauseMs = 400;
    const int base = kalvo::waitDepth();
    kalvo::deepestWait(true);
    for (const char *notice : {"Conectado...", "Download encerrado!"}) {
        if (std::string(notice) == "Download encerrado!") {
            packed(std::string(300, 'd'));
            window->CPEnviarClick();
            ASSERT_EQ(DeliveryPhase, TDeliveryPhase::Streaming);
        }
        // From another thread, so that the notices keep coming while the station waits.
        const int fd = int(peer.out.socketDescriptor());
        std::atomic<bool> done{false};
        std::thread flood([&] {
            for (int i = 0; i < 200; ++i) {
                ::send(fd, notice, std::strlen(notice), MSG_NOSIGNAL);
                ::usleep(2000);
            }
            done = true;
        });
        waitFor([&] { return done.load(); }, 20000);
        flood.join();
        ASSERT_TRUE(waitFor([&] { return !window->ContagemP->isVisible() && window->CPEnviar->isEnabled(); }));
    }
    // The test's own wait, the notice's one, and one of another kind at most.
    EXPECT_LE(kalvo::deepestWait(), base + 3);
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

TEST_F(LinkTest, TheSenderNoticesItsPeerHasGone)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    ASSERT_NE(peer.accepted, nullptr);
    peer.accepted->close(); // the receiving station quits
    ASSERT_TRUE(waitFor([&] { return !window->ClientSocket1->Active(); }));
    ASSERT_TRUE(waitFor([&] { return window->CPConectar->isEnabled(); }));
    EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Idle);

    packed("abc");
    window->CPEnviar->click();
    ASSERT_FALSE(env.errors.empty());
    EXPECT_EQ(env.errors.back(), "Não há conexão com a estação de destino: use \"Conectar\" antes de \"Enviar\".");
    EXPECT_FALSE(window->ContagemP->isVisible());

    // A new station announcing itself is connected back.
    peer.server.close();
    ScriptedPeer next(port);
    QTcpSocket announce;
    announce.bind(QHostAddress(QStringLiteral("127.0.0.2")));
    announce.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port));
    ASSERT_TRUE(waitFor([&] { return announce.state() == QAbstractSocket::ConnectedState; }));
    announce.write("127.0.0.2");
    ASSERT_TRUE(next.receivedAtLeast(12));
    EXPECT_EQ(next.received, QByteArray("Conectado..."));
}

TEST_F(LinkTest, ADeliveryThatIsNeverConfirmedEndsWithAMessage)
{
    struct Case {
        const char *what;
        std::function<void(ScriptedPeer &)> peerDoes;
        std::string message; // the start of what the user is told
        bool linkKept;
    } cases[] = {
        {"silent receiver", [](ScriptedPeer &) {}, "A estação de destino não respondeu", true},
        {"receiver quits", [](ScriptedPeer &p) { p.accepted->close(); },
         "A conexão com a estação de destino foi encerrada", false},
        {"receiver fails", [](ScriptedPeer &p) { p.send("Falha na entrega: Não é possível gravar arquivo: /x (disco cheio)"); },
         "Falha na entrega: Não é possível gravar arquivo: /x (disco cheio)", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        env.errors.clear();
        DeliveryPhase = TDeliveryPhase::Idle;
        SetUp();
        TPeerLink::StallTimeoutMs = 400;
        ScriptedPeer peer(port);
        linkTo(peer);
        const std::string archive = packed(std::string(500, 'p'));
        window->CPEnviarClick();
        ASSERT_TRUE(peer.receivedAtLeast(int(offerFor(archive, 500).size() + 500)));
        c.peerDoes(peer);
        ASSERT_TRUE(waitFor([&] { return !env.errors.empty(); }));
        EXPECT_EQ(env.errors.back().rfind(c.message, 0), 0u) << env.errors.back();
        EXPECT_FALSE(window->ContagemP->isVisible());
        EXPECT_TRUE(window->CPEnviar->isEnabled());
        EXPECT_EQ(window->CPConectar->isEnabled(), !c.linkKept);
        EXPECT_EQ(readFile(archive), std::string(500, 'p')); // kept for a new try
    }
}

TEST_F(LinkTest, TooLongATextClosesItsConnection)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    peer.send(QByteArray(2 * 1024 * 1024, 'a'));
    ASSERT_TRUE(waitFor([&] { return peer.out.state() != QAbstractSocket::ConnectedState; }));
    EXPECT_LE(window->ContagemT->text().size(), 103);
    EXPECT_LE(LastReceivedText.size(), TPeerLink::MaxTextBytes);
    // The rest of the link is untouched.
    EXPECT_TRUE(window->ClientSocket1->Active());
}

TEST_F(LinkTest, SilentConnectionsAreLimitedAndDropped)
{
    kalvo::ServerSocket::MaxConnections = 4;
    kalvo::ServerSocket::SilentTimeoutMs = 300;
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port));
    }
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(idle.begin(), idle.end(), [](auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
    }));
    waitFor([] { return false; }, 100);
    EXPECT_LE(window->ServerSocket1->ConnectionCount(), 4);
    ASSERT_TRUE(waitFor([&] { return window->ServerSocket1->ConnectionCount() == 0; }, 5000));
    // A peer that speaks is served as usual.
    ScriptedPeer peer(port);
    ASSERT_TRUE(peer.connectTo(port));
    peer.send("127.0.0.2");
    ASSERT_TRUE(peer.receivedAtLeast(12));
    EXPECT_EQ(peer.received, QByteArray("Conectado..."));
}

TEST_F(LinkTest, AnOfferDuringADeliveryIsRefusedAndTheDeliveryKeepsItsNames)
{
    const std::string archive = makeArchive(env.dir() + "src/", {{"one.txt", "first delivery"}});
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;

    peer.received.clear();
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size())));
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    // A second sender's offer is already waiting when the archive's bytes come.
    QTcpSocket other;
    other.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port));
    ASSERT_TRUE(waitFor([&] { return other.state() == QAbstractSocket::ConnectedState; }));
    other.write(QByteArray::fromStdString(offerFor("/y/notes.txt", 10)));
    other.flush();
    kalvo::waitDispatching(50);
    ASSERT_EQ(DeliveryPhase, TDeliveryPhase::Receiving);
    peer.send(QByteArray::fromStdString(archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith("Download encerrado!"); }));
    EXPECT_EQ(readFile(env.dir() + "one.txt"), "first delivery");
    EXPECT_EQ(readFile(env.dir() + "cwd/Compactado"), archive);
    ASSERT_TRUE(waitFor([&] { return other.state() != QAbstractSocket::ConnectedState; }));
    EXPECT_FALSE(ReceivingArchive);
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

TEST_F(LinkTest, ATricklingSenderIsCutOff)
{
    TPeerLink::StallTimeoutMs = 300;
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;
    peer.received.clear();

    // The receive passes hold this thread: the trickle comes from another one.
    const int fd = ::dup(int(peer.out.socketDescriptor()));
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", 2147483647)));
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
            ::usleep(20000);
    });
    ASSERT_TRUE(waitFor([&] { return !env.errors.empty(); }, 20000));
    stop = true;
    trickle.join();
    ::close(fd);
    EXPECT_EQ(env.errors.back().rfind("A estação de origem parou de enviar o arquivo.", 0), 0u) << env.errors.back();
    EXPECT_FALSE(fileExists("Compactado.kvt"));
    ASSERT_TRUE(waitFor([&] { return peer.received.contains("Falha na entrega: A estação de origem parou"); }));
}

TEST_F(LinkTest, ReceivePassesAnswerTimersButNoSocketAndCloseWaitsForTheEnd)
{
    std::string noise(1500, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13); // does not compress: many passes
    const std::string archive = makeArchive(env.dir() + "src/", {{"paced.bin", noise}});
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;
    QTcpSocket other;
    other.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port));
    ASSERT_TRUE(waitFor([&] { return other.state() == QAbstractSocket::ConnectedState; }));

    const TReceivePace saved = ReceivePace();
    ReceivePace() = {64, 10}; // paced: many passes with pauses
    peer.received.clear();
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size())));
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    int ticksWhileReceiving = 0;
    bool otherTextTaken = false, closedEarly = false, closeAsked = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (DeliveryPhase != TDeliveryPhase::Receiving)
            return;
        ++ticksWhileReceiving;
        if (ticksWhileReceiving == 1) {
            other.write("hello");
            other.flush();
        }
        if (ticksWhileReceiving == 3) {
            closeAsked = true;
            window->close();
        }
        otherTextTaken |= window->ContagemT->text() == QStringLiteral("hello");
        closedEarly |= closeAsked && !window->isVisible();
    });
    probe.start(5);
    peer.send(QByteArray::fromStdString(archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith("Download encerrado!"); }, 20000));
    ReceivePace() = saved;
    EXPECT_GT(ticksWhileReceiving, 3); // timers of other objects run during the passes
    EXPECT_FALSE(otherTextTaken);      // socket notifications wait for the end
    EXPECT_FALSE(closedEarly);
    ASSERT_TRUE(waitFor([&] { return !window->isVisible(); })); // the close comes after the delivery
    EXPECT_EQ(readFile(env.dir() + "paced.bin"), noise);
}
