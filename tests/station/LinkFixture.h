#pragma once
// The peer link over real loopback sockets, against a scripted peer: this process's station listens
// on 127.0.0.1, the scripted peer on 127.0.0.2, both on the same port.
#include "StationFixture.h"

#include "Archive.h"
#include "Errors.h"
#include "Events.h"
#include "PeerLink.h"
#include "Sockets.h"
#include "TransmissorU.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdlib>
#include <memory>

namespace linkfixture {
// Set before the first receive reads the pace.
inline const bool paceSet = [] {
    setenv("TRANSMISSOR_LISTEN_ADDRESS", "127.0.0.1", 1);
    setenv("TRANSMISSOR_PASS_BYTES", "100", 1);
    setenv("TRANSMISSOR_PASS_PAUSE_MS", "0", 1);
    return true;
}();

inline bool waitFor(const std::function<bool()> &done, int ms = 10000) { return kalvo::waitDispatchingUntil(ms, done); }

// A peer station played by the test.
struct ScriptedPeer {
    QTcpServer server;
    QTcpSocket *accepted = nullptr; // what the station sends us
    QTcpSocket out;                 // what we send the station
    QByteArray received;
    QString address;

    explicit ScriptedPeer(int port, const char *own = "127.0.0.2") : address(QString::fromLatin1(own))
    {
        EXPECT_TRUE(server.listen(QHostAddress(address), quint16(port)));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            accepted = server.nextPendingConnection();
            QObject::connect(accepted, &QTcpSocket::readyRead, [this] { received += accepted->readAll(); });
        });
    }
    bool connectTo(int port)
    {
        out.bind(QHostAddress(address));
        out.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port));
        return waitFor([this] { return out.state() == QAbstractSocket::ConnectedState; });
    }
    void send(const QByteArray &bytes)
    {
        out.write(bytes);
        out.flush();
    }
    bool receivedAtLeast(int n)
    {
        return waitFor([&] { return received.size() >= n; });
    }
};

struct LinkTest : ::testing::Test {
    StationEnv env;
    int port = freePort();
    std::unique_ptr<TFTransmissor> window;
    void SetUp() override
    {
        TPeerLink::PauseMs = 20;
        TPeerLink::ConnectTimeoutMs = 3000;
        TPeerLink::LinkGoneGraceMs = 50;
        env.usePort(port);
        TFTransmissor::Arguments() = {QStringLiteral("transmissor"), QStringLiteral("Ativar3")};
        answerNextPrompt(QStringLiteral("127.0.0.1"));
        window = std::make_unique<TFTransmissor>();
        window->show();
        SetInformationHook([this](const std::string &m) { env.errors.push_back("info: " + m); });
        ASSERT_TRUE(window->ServerSocket1->Active());
    }
    void TearDown() override
    {
        window.reset();
        TPeerLink::PauseMs = 5000;
        TPeerLink::ConnectTimeoutMs = 30000;
        TPeerLink::StallTimeoutMs = 60000;
        TPeerLink::LinkGoneGraceMs = 1000;
        kalvo::ServerSocket::SilentTimeoutMs = 60000;
        kalvo::ServerSocket::MaxConnections = 64;
        TPeerLink::ConnectBackTimeoutMs = 5000;
        TPeerLink::LinkHoldMs = 8000;
        TPeerLink::LinkRetakeMs = 60000;
        TPeerLink::StoredReserveBytes = -1;
        SetInformationHook({});
    }
    std::string count() const { return window->ContagemT->text().toStdString(); }
    // This station connects out to the peer, which connects back and confirms.
    void linkTo(ScriptedPeer &peer)
    {
        answerNextPrompt(QStringLiteral("127.0.0.2"));
        window->CPConectarClick();
        ASSERT_TRUE(peer.receivedAtLeast(9));
        ASSERT_TRUE(peer.connectTo(port));
        peer.send("Conectado...");
        ASSERT_TRUE(waitFor([&] { return count() == "Conectado..." && !window->ContagemP->isVisible(); }));
        ASSERT_EQ(DeliveryPhase, TDeliveryPhase::Linked);
        peer.received.clear();
    }
    // The peer announces itself, this station connects back and finishes its "Conectado..." display.
    void linkedBy(ScriptedPeer &peer)
    {
        ASSERT_TRUE(peer.connectTo(port));
        peer.send(peer.address.toLatin1());
        ASSERT_TRUE(peer.receivedAtLeast(12));
        ASSERT_TRUE(waitFor([&] { return DeliveryPhase == TDeliveryPhase::Linked && !window->ContagemP->isVisible(); }));
    }
    // An archive of its own, as the packing step leaves it.
    std::string packed(const std::string &content)
    {
        ArchivePath = env.dir() + "Compactado.kvt";
        writeFile(ArchivePath, content);
        ClaimArchive(ArchivePath);
        return ArchivePath;
    }
};

inline std::string offerFor(const std::string &path, size_t size)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010zu", size);
    return digits + std::string(wire::OfferKeyword) + path;
}

// A connection from `from` to the station that says `text`.
inline std::unique_ptr<QTcpSocket> speak(int port, const char *from, const QByteArray &text)
{
    auto s = std::make_unique<QTcpSocket>();
    s->bind(QHostAddress(QString::fromLatin1(from)));
    s->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port));
    EXPECT_TRUE(waitFor([&] { return s->state() == QAbstractSocket::ConnectedState; })) << from;
    if (!text.isEmpty()) {
        s->write(text);
        s->flush();
    }
    return s;
}

inline bool closedByStation(QTcpSocket &s, int ms = 5000)
{
    return waitFor([&] { return s.state() == QAbstractSocket::UnconnectedState; }, ms);
}

// An archive of the given files made by the component itself.
inline std::string makeArchive(const std::string &folder, const std::vector<std::pair<std::string, std::string>> &files)
{
    QDir().mkpath(QString::fromStdString(folder));
    std::vector<std::string> paths;
    for (const auto &[name, content] : files) {
        writeFile(folder + name, content);
        paths.push_back(folder + name);
    }
    TBackupFile backup;
    EXPECT_TRUE(backup.Backup(paths, folder + "Compactado.kvt"));
    return readFile(folder + "Compactado.kvt");
}
} // namespace linkfixture
using namespace linkfixture;
