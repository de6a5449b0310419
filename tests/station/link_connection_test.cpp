// A peer is the connection it linked on: strangers on other connections, even from the peer's own
// address, can neither redirect, take, stall nor speak for a delivery.
#include "LinkFixture.h"

#include "Admission.h"
#include "Receiving.h"

#include <QTimer>
#include <sys/socket.h>

namespace {
// The peer's connection ends with a reset, as a sender told to stop ends it.
void resetConnection(QTcpSocket &s)
{
    const linger reset{1, 0};
    ::setsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    s.abort();
}
} // namespace

TEST_F(LinkTest, AStationLinkedByItsUserTakesNoAnnouncementUntilThatLinkEnds)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    if (HasFatalFailure())
        return;
    // A stranger that listens (a connection back to it would succeed) announces itself, while the
    // link is idle and while it carries a delivery.
    ScriptedPeer stranger(port, "127.0.0.3");
    auto idle = speak(port, "127.0.0.3", "127.0.0.3");
    EXPECT_TRUE(closedByStation(*idle));
    const std::string archive = packed(std::string(3000, 's'));
    window->CPEnviarClick();
    ASSERT_TRUE(waitFor([] { return DeliveryPhase == TDeliveryPhase::Streaming || DeliveryPhase == TDeliveryPhase::AwaitingCompletion; }));
    auto sending = speak(port, "127.0.0.3", "127.0.0.3");
    EXPECT_TRUE(closedByStation(*sending));
    kalvo::waitDispatching(200);
    EXPECT_EQ(stranger.accepted, nullptr) << "the station connected back to a stranger";
    EXPECT_EQ(window->ClientSocket1->Address, "127.0.0.2");
    // The chosen peer got the whole delivery and its verdict ends it.
    ASSERT_TRUE(peer.receivedAtLeast(int(offerFor(archive, 3000).size() + 3000)));
    EXPECT_TRUE(peer.received.endsWith(QByteArray(3000, 's')));
    peer.send("Download encerrado!");
    ASSERT_TRUE(waitFor([&] { return !fileExists(archive) && DeliveryPhase == TDeliveryPhase::Linked; }));
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

TEST_F(LinkTest, OnlyTheConnectionBackSpeaksForTheReceiverEvenFromItsAddress)
{
    TPeerLink::StallTimeoutMs = 2000;
    ScriptedPeer peer(port);
    linkTo(peer);
    if (HasFatalFailure())
        return;
    const std::string archive = packed(std::string(500, 'p'));
    window->CPEnviarClick();
    ASSERT_TRUE(peer.receivedAtLeast(int(offerFor(archive, 500).size() + 500)));
    // A third process bound to the receiver's own address forges its texts on a connection of its own.
    for (const char *forged : {"Download encerrado!", "Conectado...", "0#Download encerrado!", "Falha na entrega: x"}) {
        auto s = speak(port, "127.0.0.2", forged);
        EXPECT_TRUE(closedByStation(*s)) << forged;
        EXPECT_TRUE(fileExists(archive)) << forged;
        EXPECT_TRUE(SendingPhase(DeliveryPhase)) << forged << ": " << PhaseName(DeliveryPhase);
    }
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
    peer.send("0#Download encerrado!");
    ASSERT_TRUE(waitFor([&] { return !fileExists(archive) && DeliveryPhase == TDeliveryPhase::Linked; }));
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

TEST_F(LinkTest, OffersComeOnTheSendersOwnConnectionAndNoStrangerBecomesACoPeer)
{
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    const std::string archive = makeArchive(env.dir() + "src/", {{"honesto.txt", "from the peer"}});
    const std::string forged = makeArchive(env.dir() + "forged/", {{"forjado.txt", "from a stranger"}});
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;
    // A stranger announcing the peer's address is refused while the peer's connection is up, and an
    // offer on any connection but the peer's own (its address included) is no offer.
    ScriptedPeer stranger(port, "127.0.0.3");
    auto naming = speak(port, "127.0.0.3", "127.0.0.2");
    EXPECT_TRUE(closedByStation(*naming));
    for (const char *from : {"127.0.0.3", "127.0.0.2"}) {
        auto offer = speak(port, from, QByteArray::fromStdString(offerFor("/x/Compactado.kvt", forged.size()) + forged));
        EXPECT_TRUE(closedByStation(*offer)) << from;
        EXPECT_FALSE(ReceivingArchive) << from;
    }
    kalvo::waitDispatching(200);
    EXPECT_FALSE(fileExists(env.dir() + "forjado.txt"));
    EXPECT_EQ(window->ClientSocket1->Address, "127.0.0.2");
    peer.received.clear();
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size()) + archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith("Download encerrado!"); })) << peer.received.toStdString();
    EXPECT_EQ(readFile(env.dir() + "honesto.txt"), "from the peer");
    EXPECT_FALSE(fileExists(env.dir() + "forjado.txt"));
}

TEST_F(LinkTest, TheHoldGoesBackToThePeerThatHeldTheLinkLast)
{
    TPeerLink::LinkHoldMs = 400;
    ScriptedPeer first(port, "127.0.0.2");
    linkedBy(first);
    if (HasFatalFailure())
        return;
    // The peer delivers; a stranger takes the idle link once the hold after that delivery is over...
    QDir::setCurrent(QString::fromStdString(env.dir()));
    const std::string first_ = makeArchive(env.dir() + "src1/", {{"antes.txt", "first"}});
    first.received.clear();
    first.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", first_.size()) + first_));
    ASSERT_TRUE(waitFor([&] { return first.received.endsWith("Download encerrado!"); })) << first.received.toStdString();
    ScriptedPeer second(port, "127.0.0.3");
    ASSERT_TRUE(second.connectTo(port));
    second.send("127.0.0.3");
    ASSERT_TRUE(second.receivedAtLeast(12));
    ASSERT_EQ(window->ClientSocket1->Address, "127.0.0.3");
    // ...without a hold of its own, since it took a link in use: the peer takes it back at once, with its
    // hold, and this time the stranger waits it out.
    TPeerLink::LinkHoldMs = 60000;
    ScriptedPeer &again = first;
    again.out.abort();
    again.received.clear();
    ASSERT_TRUE(again.connectTo(port));
    again.send("127.0.0.2");
    ASSERT_TRUE(again.receivedAtLeast(12));
    ASSERT_EQ(window->ClientSocket1->Address, "127.0.0.2");
    second.received.clear();
    auto retake = speak(port, "127.0.0.3", "127.0.0.3");
    kalvo::waitDispatching(500);
    EXPECT_EQ(window->ClientSocket1->Address, "127.0.0.2") << "the stranger took the peer's hold";
    EXPECT_TRUE(second.received.isEmpty());
    // The hold runs from the peer's last text, and the peer delivers.
    const std::string archive = makeArchive(env.dir() + "src/", {{"depois.txt", "held"}});
    again.received.clear();
    again.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size()) + archive));
    ASSERT_TRUE(waitFor([&] { return again.received.endsWith("Download encerrado!"); })) << again.received.toStdString();
    EXPECT_EQ(readFile(env.dir() + "depois.txt"), "held");
}

TEST_F(LinkTest, AStalledOrTricklingOfferCostsTheLinkAndTheAddressWaits)
{
    TPeerLink::StallTimeoutMs = 300;
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    const std::string archive = makeArchive(env.dir() + "src/", {{"colado.txt", "glued to its offer"}});
    struct Case {
        const char *from;
        std::string glued;
        std::string why;
    } cases[] = {
        {"127.0.0.2", std::string(), "A estação de origem anunciou um arquivo e não o enviou"},
        {"127.0.0.3", archive.substr(0, archive.size() / 2), "A estação de origem parou de enviar o arquivo"},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer(port, c.from);
        linkedBy(peer);
        if (HasFatalFailure())
            return;
        peer.received.clear();
        const size_t before = env.errors.size();
        peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size()) + c.glued));
        ASSERT_TRUE(waitFor([&] { return env.errors.size() > before; })) << peer.received.toStdString() << " " << PhaseName(DeliveryPhase) << ReceivingArchive;
        EXPECT_EQ(env.errors.back().rfind(c.why, 0), 0u) << env.errors.back();
        EXPECT_TRUE(waitFor([&] { return peer.received.contains(QByteArray("Falha na entrega: ") + QByteArray::fromStdString(c.why)); }))
            << peer.received.toStdString();
        // The stranger's turn is over: no link, its connection closed, its next announcement refused.
        EXPECT_TRUE(closedByStation(peer.out));
        EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Idle);
        EXPECT_FALSE(window->ClientSocket1->Active());
        EXPECT_FALSE(fileExists("Compactado.kvt"));
        auto again = speak(port, c.from, c.from);
        EXPECT_TRUE(closedByStation(*again));
        EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Idle);
    }
    // Another station is not held up by it, and delivers a small archive glued to its offer.
    ScriptedPeer honest(port, "127.0.0.4");
    linkedBy(honest);
    if (HasFatalFailure())
        return;
    honest.received.clear();
    honest.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size()) + archive));
    ASSERT_TRUE(waitFor([&] { return honest.received.endsWith("Download encerrado!"); })) << honest.received.toStdString();
    EXPECT_EQ(readFile(env.dir() + "colado.txt"), "glued to its offer");
}

TEST_F(LinkTest, AResetEndsTheDeliveryEvenWhenEveryByteIsInTheBuffers)
{
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    std::string content;
    for (int i = 0; content.size() < 60000; ++i)
        content += std::to_string(i * 7919) + ' ';
    const std::string archive = makeArchive(env.dir() + "src/", {{"cancelado.txt", content}});
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;
    peer.received.clear();
    const TReceivePace saved = ReceivePace();
    ReceivePace() = {256, 5};
    // The whole archive goes out with its offer, then the sender is stopped: every byte is in this
    // station's buffers when the reset comes.
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size()) + archive));
    ASSERT_TRUE(waitFor([] { return DeliveryPhase == TDeliveryPhase::Receiving; }));
    resetConnection(peer.out);
    ASSERT_TRUE(waitFor([&] { return peer.received.contains("Falha na entrega: "); }, 5000)) << peer.received.toStdString();
    ReceivePace() = saved;
    EXPECT_NE(peer.received.indexOf("cancelou a entrega"), -1) << peer.received.toStdString();
    EXPECT_FALSE(fileExists(env.dir() + "cancelado.txt"));
    EXPECT_FALSE(fileExists("Compactado.kvt"));
    EXPECT_FALSE(PhaseBusy(DeliveryPhase));
}

TEST_F(LinkTest, TheOfferedSizeIsTheMostAPassReads)
{
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;
    // Offers smaller than what follows them, glued and in a later write.
    for (bool glued : {true, false}) {
        peer.received.clear();
        const QByteArray offer = QByteArray::fromStdString(offerFor("/x/Compactado.kvt", 115));
        peer.send(glued ? offer + QByteArray(400, '\x01') : offer);
        if (!glued) {
            ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
            peer.send(QByteArray(400, '\x01'));
        }
        ASSERT_TRUE(waitFor([&] { return peer.received.contains("Falha na entrega: "); })) << peer.received.toStdString();
        EXPECT_EQ(peer.received.indexOf("-"), -1) << "a count below zero: " << peer.received.toStdString();
        ASSERT_TRUE(waitFor([] { return DeliveryPhase == TDeliveryPhase::Linked; }));
    }
}
