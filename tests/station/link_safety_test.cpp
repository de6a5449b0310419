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
} // namespace

// A timer set for 50 ms fires inside the 300 ms pause of the first CPEnviarClick and calls the
// three handlers directly, past the greyed buttons. The proof is in what the peer got: exactly one
// offer and one archive, with the chooser not asked and the archive file unchanged.
TEST_F(LinkTest, ClicksInsideTheOfferWaitNeverStartASecondDelivery)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    const std::string archive(900, 'k');
    packed(archive);
    int chooserCalls = 0;
    // A copy of the real chooser, put back at the end because ChooseFiles() is static state and
    // not part of this test's window. The replacement picks nothing and counts its calls, so a
    // click on "Arquivo" that gets through shows as a number above zero.
    const auto realChooser = TFTransmissor::ChooseFiles();
    TFTransmissor::ChooseFiles() = [&](QWidget *) {
        ++chooserCalls;
        return std::optional<QStringList>();
    };
    // Must be longer than the 50 ms of the timer below, so that the clicks land inside the pause.
    // With a shorter pause the handler could return first and the clicks would test another moment
    // of the delivery.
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
    // Read right after the handler returns, with no wait in between: it is true only if the timer
    // ran while CPEnviarClick was still on the stack and found the three buttons disabled.
    EXPECT_TRUE(buttonsGrey);
    const std::string once = offerFor(ArchivePath, archive.size()) + archive;
    ASSERT_TRUE(peer.receivedAtLeast(int(once.size())));
    // A condition that stays false turns waitFor into a plain 100 ms of event handling.
    // receivedAtLeast is content with more bytes than asked for, so a second offer gets this time
    // to arrive before the exact comparison.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(peer.received.toStdString(), once);
    EXPECT_EQ(chooserCalls, 0);
    EXPECT_EQ(readFile(ArchivePath), archive);
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();

    // The delivery ends the normal way and the buttons come back; "Enviar" waits for files picked again.
    peer.send("Download encerrado!");
    ASSERT_TRUE(waitFor([&] { return window->CPArquivo->isEnabled(); }));
    EXPECT_FALSE(window->CPEnviar->isEnabled());
    EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Linked);
    TFTransmissor::ChooseFiles() = realChooser;
}

// The first round floods an idle link, the second one a link with a delivery under way. If each
// notice opened its wait inside the wait of the notice before it, the depth would grow with the
// flood, up to 200; it has to stay within a fixed distance of the depth at the start.
TEST_F(LinkTest, FloodsOfNoticesNeverNestWaits)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    TPeerLink::PauseMs = 400;
    // Waits already open around the test count in the depth, so the limit is relative: with a base
    // of 0 a deepest wait of 3 passes and 4 fails.
    const int base = kalvo::waitDepth();
    kalvo::deepestWait(true);
    for (const char *notice : {"Conectado...", "Download encerrado!"}) {
        // A completion notice needs a delivery to complete, so this round starts one. The phase is
        // checked before the thread runs, while the peer has confirmed nothing yet.
        if (std::string(notice) == "Download encerrado!") {
            packed(std::string(300, 'd'));
            window->CPEnviarClick();
            ASSERT_EQ(DeliveryPhase, TDeliveryPhase::Streaming);
        }
        // From another thread, so that the notices keep coming while the station waits.
        const int fd = int(peer.out.socketDescriptor());
        // Set by the flooding thread and read by this one, hence atomic. 200 sends with 2 ms after
        // each take at least 400 ms, as long as PauseMs, so notices keep arriving throughout a
        // pause.
        std::atomic<bool> done{false};
        // Writes to the raw descriptor, since a QTcpSocket may be used only from its own thread.
        // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
        // SIGPIPE, which would end the whole test process.
        std::thread flood([&] {
            for (int i = 0; i < 200; ++i) {
                ::send(fd, notice, std::strlen(notice), MSG_NOSIGNAL);
                ::usleep(2000);
            }
            done = true;
        });
        // The station runs on this thread, so events are handled until the flood is over and
        // join() comes after. Joining at once would block the thread, and the station would read
        // nothing while the notices arrive.
        waitFor([&] { return done.load(); }, 20000);
        flood.join();
        ASSERT_TRUE(waitFor([&] { return !window->ContagemP->isVisible() && window->CPArquivo->isEnabled(); }));
        // Nothing picked yet "Enviar" asks for files; a delivered archive is gone and it waits for new ones.
        EXPECT_EQ(window->CPEnviar->isEnabled(), std::string(notice) == "Conectado...");
    }
    // The test's own wait, the notice's one, and one of another kind at most.
    EXPECT_LE(kalvo::deepestWait(), base + 3);
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

// The station's outgoing connection tells it that the peer has left: when its far end closes,
// ClientSocket1 goes inactive, "Conectar" comes back and the phase returns to Idle, all without a
// delivery being tried. The rest shows both ways on from there: a send that is refused with a
// message, and a new link.
TEST_F(LinkTest, TheSenderNoticesItsPeerHasGone)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    ASSERT_NE(peer.accepted, nullptr);
    peer.accepted->close(); // the receiving station quits
    ASSERT_TRUE(waitFor([&] { return !window->ClientSocket1->Active(); }));
    ASSERT_TRUE(waitFor([&] { return window->CPConectar->isEnabled(); }));
    EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Idle);

    // An archive is ready, so the missing link is the one thing left for the click to complain
    // about. click() does nothing on a disabled button, unlike a direct call of the handler, so
    // the message also shows that "Enviar" is enabled here.
    packed("abc");
    window->CPEnviar->click();
    ASSERT_FALSE(env.errors.empty());
    EXPECT_EQ(env.errors.back(), "Não há conexão com a estação de destino: use \"Conectar\" antes de \"Enviar\".");
    EXPECT_FALSE(window->ContagemP->isVisible());

    // A new station announcing itself is connected back.
    peer.server.close();
    // Listens where the first peer did, which is why that peer's server is closed beforehand. The
    // socket below is bound to the address it announces, and the answer arrives on the station's
    // connection back: "Conectado..." is 12 bytes.
    ScriptedPeer next(port);
    QTcpSocket announce;
    announce.bind(QHostAddress(QStringLiteral("127.0.0.2")));
    announce.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port));
    ASSERT_TRUE(waitFor([&] { return announce.state() == QAbstractSocket::ConnectedState; }));
    announce.write("127.0.0.2");
    ASSERT_TRUE(next.receivedAtLeast(12));
    EXPECT_EQ(next.received, QByteArray("Conectado..."));
}

// Whatever the reason a sent archive goes unconfirmed, the user gets one kind of ending: a
// message, the panel hidden, "Enviar" enabled and the archive still on disk. The link is what
// differs: it survives silence and a reported failure, but not the peer's leaving.
TEST_F(LinkTest, ADeliveryThatIsNeverConfirmedEndsWithAMessage)
{
    struct Case {
        const char *what;
        std::function<void(ScriptedPeer &)> peerDoes;
        std::string message; // the start of what the user is told
        // Also decides "Conectar": with the link kept it stays disabled, and with the link gone it
        // is enabled so that the user can link again.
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
        // The fixture is taken down and set up again for each case, the first included. The error
        // list is emptied by hand, since a message left from the case before would satisfy the
        // wait for a new one at once.
        TearDown();
        env.errors.clear();
        DeliveryPhase = TDeliveryPhase::Idle;
        SetUp();
        TPeerLink::StallTimeoutMs = 400;
        ScriptedPeer peer(port);
        linkTo(peer);
        const std::string archive = packed(std::string(500, 'p'));
        window->CPEnviarClick();
        // The peer acts only after the offer and all 500 bytes have reached it, so in each case
        // the verdict is what is missing and not a part of the archive.
        ASSERT_TRUE(peer.receivedAtLeast(int(offerFor(archive, 500).size() + 500)));
        c.peerDoes(peer);
        ASSERT_TRUE(waitFor([&] { return !env.errors.empty(); }));
        // rfind(text, 0) == 0 means "begins with text". The table holds only the start of each
        // message, so what follows it may change without breaking the test.
        EXPECT_EQ(env.errors.back().rfind(c.message, 0), 0u) << env.errors.back();
        EXPECT_FALSE(window->ContagemP->isVisible());
        EXPECT_TRUE(window->CPEnviar->isEnabled());
        EXPECT_EQ(window->CPConectar->isEnabled(), !c.linkKept);
        EXPECT_EQ(readFile(archive), std::string(500, 'p')); // kept for a new try
    }
}

// The link is two connections: peer.out, which the peer opened, and ClientSocket1, which the
// station opened. The 2 MiB of text arrive on the first and close it, while the second stays up.
// What the station keeps and shows of that text has a ceiling as well.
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

// Two rules meet here: at most 4 connections are held at a time, and one that says nothing is
// dropped after 300 ms. A client's connect succeeds in the kernel whatever the station does with
// it next, so the limit is read from ConnectionCount() and not from the ten sockets.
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
    // None of the ten has spoken, so the list has to empty by itself. This also makes room for the
    // peer below, which would otherwise come on top of the 4 connections allowed.
    ASSERT_TRUE(waitFor([&] { return window->ServerSocket1->ConnectionCount() == 0; }, 5000));
    // A peer that speaks is served as usual.
    ScriptedPeer peer(port);
    ASSERT_TRUE(peer.connectTo(port));
    peer.send("127.0.0.2");
    ASSERT_TRUE(peer.receivedAtLeast(12));
    EXPECT_EQ(peer.received, QByteArray("Conectado..."));
}

// The first delivery is already accepted when the second offer arrives. The second one must lose
// its connection without leaving a trace: no changed file name or size, no message to the user,
// and no ReceivingArchive still set at the end.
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
    // Name and size both differ from the first offer. Had they replaced the values in use, the
    // archive would be stored under another name or cut at 10 bytes, which the two readFile checks
    // below would show.
    other.write(QByteArray::fromStdString(offerFor("/y/notes.txt", 10)));
    other.flush();
    kalvo::waitDispatching(50);
    ASSERT_EQ(DeliveryPhase, TDeliveryPhase::Receiving);
    peer.send(QByteArray::fromStdString(archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith("Download encerrado!"); }));
    EXPECT_EQ(readFile(env.dir() + "one.txt"), "first delivery");
    // The archive itself is stored in the current folder, without the offer's folder and without
    // the .kvt extension, while the file unpacked from it is found in env.dir().
    EXPECT_EQ(readFile(env.dir() + "cwd/Compactado"), archive);
    ASSERT_TRUE(waitFor([&] { return other.state() != QAbstractSocket::ConnectedState; }));
    EXPECT_FALSE(ReceivingArchive);
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

// A byte every 20 ms is far inside the 300 ms limit, so a rule that looked only for silence would
// not fire. The sender has to be cut off for its pace, with a message to the user, a failure text
// to the peer and no partial file left.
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
    // The largest 32-bit signed size. At about 50 bytes a second it would take some 497 days to
    // arrive, so the delivery can end only by being cut off.
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", 2147483647)));
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    std::atomic<bool> stop{false};
    // Ends in either of two ways: by the flag, or by a send that no longer returns 1 because the
    // station has closed the connection. The thread has a duplicate descriptor, which stays valid
    // even if the peer's socket closes its own.
    std::thread trickle([&] {
        while (!stop && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
            ::usleep(20000);
    });
    ASSERT_TRUE(waitFor([&] { return !env.errors.empty(); }, 20000));
    // The flag comes before join(), or the loop could go on for good; the descriptor is closed
    // only after join(), when the thread can no longer use it.
    stop = true;
    trickle.join();
    ::close(fd);
    EXPECT_EQ(env.errors.back().rfind("A estação de origem parou de enviar o arquivo ou o envia devagar demais.", 0), 0u)
        << env.errors.back();
    EXPECT_FALSE(fileExists("Compactado.kvt"));
    ASSERT_TRUE(waitFor([&] { return peer.received.contains("Falha na entrega: A estação de origem parou"); }));
}

// A 5 ms timer acts as the observer. In the middle of the archive it writes a text from another
// connection and asks the window to close, then records whether either took effect too early. Both
// have to wait until the delivery is over.
TEST_F(LinkTest, ReceivePassesAnswerTimersButNoSocketAndCloseWaitsForTheEnd)
{
    std::string noise(1500, '\0');
    // A fixed multiplicative pattern instead of random numbers, so each run packs the same bytes.
    // For i = 1 the product shifted right by 13 is 324027, whose low byte is 187.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13); // does not compress: many passes
    const std::string archive = makeArchive(env.dir() + "src/", {{"paced.bin", noise}});
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;
    // Connected before the delivery starts, so that during the passes only its text is waiting and
    // not its acceptance too.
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
    // Ticks outside the Receiving phase are ignored, so the flags describe only what happened
    // while the archive was coming in. The lambda holds references to the locals above, all of
    // which outlive the timer's use here.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (DeliveryPhase != TDeliveryPhase::Receiving)
            return;
        ++ticksWhileReceiving;
        // The two actions are tied to tick numbers and not to times, so they fall inside the
        // reception however fast the machine is: the text on the first tick, the close on the
        // third.
        if (ticksWhileReceiving == 1) {
            other.write("hello");
            other.flush();
        }
        if (ticksWhileReceiving == 3) {
            closeAsked = true;
            window->close();
        }
        // The flags are gathered with |=, so an effect seen on a single tick is kept even if the
        // label or the window has changed again by the next one.
        otherTextTaken |= window->ContagemT->text() == QStringLiteral("hello");
        closedEarly |= closeAsked && !window->isVisible();
    });
    probe.start(5);
    peer.send(QByteArray::fromStdString(archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith("Download encerrado!"); }, 20000));
    ReceivePace() = saved;
    // More than 3 ticks means that the close was really asked for and that a later tick looked at
    // the window again. Without this the two EXPECT_FALSE below could pass because nothing had
    // been tried.
    EXPECT_GT(ticksWhileReceiving, 3); // timers of other objects run during the passes
    EXPECT_FALSE(otherTextTaken);      // socket notifications wait for the end
    EXPECT_FALSE(closedEarly);
    ASSERT_TRUE(waitFor([&] { return !window->isVisible(); })); // the close comes after the delivery
    EXPECT_EQ(readFile(env.dir() + "paced.bin"), noise);
}

// ---- the texts read as pure functions

TEST(AllowList, RulesAreAnAddressOrANetwork)
{
    struct Row {
        const char *text;
        std::optional<kalvo::AllowRule> rule;
    } rows[] = {
        {"10.0.0.7", kalvo::AllowRule{0x0A000007, 32}},
        {"  10.0.0.7\t", kalvo::AllowRule{0x0A000007, 32}},
        {"192.168.1.77/24", kalvo::AllowRule{0xC0A80100, 24}},
        {"10.1.2.3/8", kalvo::AllowRule{0x0A000000, 8}},
        {"0.0.0.0/0", kalvo::AllowRule{0, 0}},
        {"127.0.0.1/32", kalvo::AllowRule{0x7F000001, 32}},
        {"10.0.0.7/33", std::nullopt},
        {"10.0.0.7/", std::nullopt},
        {"10.0.0.7/-1", std::nullopt},
        {"10.0.0.7/+8", std::nullopt},
        {"10.0.0.7/008", std::nullopt},
        {"10.0.0", std::nullopt},
        {"10.0.0.256", std::nullopt},
        {"0x0a.0.0.1", std::nullopt},
        {"estacao.local", std::nullopt},
        {"10.0.0.7 10.0.0.8", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &r : rows)
        EXPECT_EQ(kalvo::parseAllowRule(r.text), r.rule) << r.text;
}

TEST(AllowList, FileLinesCommentsAndBadLines)
{
    struct Row {
        const char *content;
        std::vector<kalvo::AllowRule> rules;
        std::vector<std::pair<int, std::string>> bad;
    } rows[] = {
        {"", {}, {}},
        {"# só comentários\n\n   \n", {}, {}},
        {"10.0.0.7\n192.168.0.0/16 # a rede de casa\r\n", {{0x0A000007, 32}, {0xC0A80000, 16}}, {}},
        {"10.0.0.7\nfoo\n  # nada\n10.0.0.300\n172.16.0.1/12", {{0x0A000007, 32}, {0xAC100000, 12}},
         {{2, "foo"}, {4, "10.0.0.300"}}},
        {"10.0.0.7#sem espaço", {{0x0A000007, 32}}, {}},
        {"\xEF\xBB\xBF" "10.0.0.7\n", {{0x0A000007, 32}}, {}}, // an editor's byte order mark
        {"10.0.0.7\n# ação, não é endereço\f\n\t10.0.0.8\t\n", {{0x0A000007, 32}, {0x0A000008, 32}}, {}},
        // A key admits over the secure port only: the plain wire leaves it aside, grouped or not; a
        // digit short is a bad line.
        {"10.0.0.7\nAB12 CD34 EF56 7890 AB12 CD34 EF56 7890 AB12 CD34 EF56 7890 AB12 CD34 EF56 7890\n"
         "ab12cd34ef567890ab12cd34ef567890ab12cd34ef567890ab12cd34ef567890\n"
         "ab12cd34ef567890ab12cd34ef567890ab12cd34ef567890ab12cd34ef56789\n",
         {{0x0A000007, 32}},
         {{4, "ab12cd34ef567890ab12cd34ef567890ab12cd34ef567890ab12cd34ef56789"}}},
    };
    for (const auto &r : rows) {
        const kalvo::AllowListText parsed = kalvo::parseAllowListText(r.content);
        EXPECT_EQ(parsed.rules, r.rules) << r.content;
        EXPECT_EQ(parsed.badLines, r.bad) << r.content;
        EXPECT_EQ(parsed.notText, "") << r.content;
    }
    // Content that is no text holds no rules, whatever lines of it would read as addresses.
    const struct {
        // The first content holds a zero byte, so its length is given: 9 + 1 + 1 + 9 = 20. Built
        // from the literal alone, the string would stop at that byte and read as a valid list with
        // one address.
        std::string content;
        const char *reason;
    } binary[] = {
        {std::string("10.0.0.7\n\0\n10.0.0.8\n", 20), "byte de controle 0x00 na linha 2"},
        {"10.0.0.7\x1b[31m\n", "byte de controle 0x1b na linha 1"},
        {"\n\n10.0.0.7\x7f", "byte de controle 0x7f na linha 3"},
    };
    // One control byte discards the whole content, even the valid addresses on the lines before
    // it, and the reason gives the byte and its line. Tab, carriage return and form feed are
    // accepted in the table above; 0x00, 0x1b and 0x7f are not.
    for (const auto &b : binary) {
        const kalvo::AllowListText parsed = kalvo::parseAllowListText(b.content);
        EXPECT_TRUE(parsed.rules.empty()) << b.content;
        EXPECT_EQ(parsed.notText, std::string("não é um arquivo de texto (") + b.reason + ")");
    }
}

TEST(AllowList, WhoIsAllowed)
{
    kalvo::AllowList off;
    EXPECT_TRUE(off.allows("203.0.113.9"));
    EXPECT_TRUE(off.allows("não é endereço"));

    kalvo::AllowList nobody;
    nobody.activate();
    EXPECT_FALSE(nobody.allows("10.0.0.7"));

    kalvo::AllowList list;
    list.add(*kalvo::parseAllowRule("10.0.0.7"));
    list.add(*kalvo::parseAllowRule("192.168.4.0/22"));
    struct Row {
        const char *address;
        bool allowed;
    } rows[] = {{"10.0.0.7", true},        {"10.0.0.8", false},      {"192.168.4.0", true},
                {"192.168.7.255", true},   {"192.168.8.0", false},   {"192.168.3.255", false},
                {"127.0.0.1", false},      {"0.0.0.0", false},       {"10.0.0.7 ", false}};
    for (const auto &r : rows)
        EXPECT_EQ(list.allows(r.address), r.allowed) << r.address;
}

// An absent file leaves the list inactive without any problem reported, so a station without the
// file accepts everyone. Once the file exists the list is active, and a bad line is reported with
// the path and its number while the good lines stay in force.
TEST(AllowList, TheFileIsOffWhenAbsentAndClosedWhenUnreadable)
{
    StationEnv env;
    const std::string path = env.dir() + "Permitidos.kvt";
    const kalvo::AllowListFile none = kalvo::readAllowListFile(path);
    EXPECT_FALSE(none.list.active());
    EXPECT_TRUE(none.problems.empty());

    writeFile(path, "127.0.0.2\nvizinho\n");
    const kalvo::AllowListFile read = kalvo::readAllowListFile(path);
    EXPECT_TRUE(read.list.active());
    EXPECT_TRUE(read.list.allows("127.0.0.2"));
    EXPECT_FALSE(read.list.allows("127.0.0.3"));
    ASSERT_EQ(read.problems.size(), 1u);
    EXPECT_EQ(read.problems[0], path + ", linha 2: 'vizinho' não é um endereço IPv4 nem uma rede (endereço/prefixo); a linha foi ignorada.");

    // A link to a regular text file is read through.
    const std::string lista = env.dir() + "lista.txt";
    // symlink() fails if the name exists, so the earlier file goes first. The remove() at the end
    // takes away the link and not the file it points to.
    std::remove(path.c_str());
    writeFile(lista, "127.0.0.2\n");
    ASSERT_EQ(::symlink(lista.c_str(), path.c_str()), 0);
    const kalvo::AllowListFile linked = kalvo::readAllowListFile(path);
    EXPECT_TRUE(linked.list.allows("127.0.0.2"));
    EXPECT_FALSE(linked.list.allows("127.0.0.3"));
    EXPECT_TRUE(linked.problems.empty()) << linked.problems.front();
    std::remove(path.c_str());
}

// Whatever stands at the list's place that is no regular text file: nobody is allowed rather than
// everybody, the reason is said naming the file, and nothing blocks on the way.
TEST(AllowList, AListInAnyOtherFormAllowsNobodyAndSaysWhy)
{
    StationEnv env;
    const std::string path = env.dir() + "Permitidos.kvt";
    const std::string fifo = env.dir() + "fifo";
    // Each row puts something else at the list's path, and the reason is a part of the one message
    // expected. A link to itself fails with ELOOP, which is 40 on Linux. A FIFO opened plainly for
    // reading waits for a writer and /dev/zero has no end, so a reader that did not look at the
    // type first would hang the test.
    struct Row {
        const char *what;
        std::function<void()> make;
        const char *reason;
    } rows[] = {
        {"dangling link", [&] { ASSERT_EQ(::symlink((env.dir() + "sumiu.txt").c_str(), path.c_str()), 0); },
         "é um link simbólico para"},
        {"link loop", [&] { ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0); }, "(40)"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "pipe nomeado (FIFO)"},
        {"link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
             ASSERT_EQ(::symlink(fifo.c_str(), path.c_str()), 0);
         },
         "pipe nomeado (FIFO)"},
        {"link to a device", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, "é um dispositivo"},
        {"folder", [&] { QDir().mkpath(QString::fromStdString(path)); }, "é uma pasta"},
        {"binary", [&] { writeFile(path, std::string("127.0.0.2\n\x7f" "ELF\x02\x01\x01\0\0", 19)); },
         "não é um arquivo de texto (byte de controle 0x7f na linha 2)"},
        {"too long", [&] { writeFile(path, std::string(size_t(kalvo::kAllowListMaxBytes) + 1, '\n')); }, "1048577 bytes"},
    };
    // All rows use the same path, so it is emptied before each one and after the last. The folder
    // needs removeRecursively(); remove() handles files, FIFOs and links, and takes the link
    // itself without following it.
    auto clear = [&] {
        QDir(QString::fromStdString(path)).removeRecursively();
        std::remove(path.c_str());
        std::remove(fifo.c_str());
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        clear();
        row.make();
        const kalvo::AllowListFile file = kalvo::readAllowListFile(path);
        // Active and refusing at once is the point: an inactive list would allow everyone, so a
        // list that cannot be read must still count as switched on.
        EXPECT_TRUE(file.list.active());
        EXPECT_FALSE(file.list.allows("127.0.0.2"));
        ASSERT_EQ(file.problems.size(), 1u);
        EXPECT_EQ(file.problems[0].rfind("A lista de endereços permitidos " + path + " não pode ser lida: ", 0), 0u)
            << file.problems[0];
        EXPECT_NE(file.problems[0].find(row.reason), std::string::npos) << file.problems[0];
    }
    clear();
}

TEST(OwnAddress, AnnouncementsThatWouldLinkTheStationToItself)
{
    const std::uint32_t own = 0xC0A80005; // 192.168.0.5 on an interface
    const std::vector<std::uint32_t> interfaces = {0x7F000001, own};
    struct Row {
        const char *address;
        const char *listen; // "" = every address
        bool self;
    } rows[] = {
        {"0.0.0.0", "", true},           {"127.0.0.1", "", true},         {"127.8.9.10", "", true},
        {"192.168.0.5", "", true},       {"192.168.0.6", "", false},      {"0.0.0.0", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.2", true}, {"127.0.0.1", "127.0.0.2", false}, {"192.168.0.5", "127.0.0.2", false},
    };
    for (const auto &r : rows) {
        // An empty listen text becomes 0, for all addresses. The parsed values are dereferenced
        // unchecked, so the addresses in the table have to be valid ones.
        const std::uint32_t listen = *r.listen ? *kalvo::parseIPv4(r.listen) : 0;
        EXPECT_EQ(kalvo::listensOn(*kalvo::parseIPv4(r.address), listen, interfaces), r.self) << r.address << " on " << r.listen;
    }
}

// The result is a count of bytes from the start of the offer, not of characters: "/a b/ç.kvt" has
// 10 characters but 11 bytes, since ç takes two in UTF-8. Without a control character, or without
// the keyword, it is the length of the whole text.
TEST(WireTexts, AnArchiveGluedToItsOfferBeginsAtTheFirstControlCharacter)
{
    const std::string head = "0000000900" + std::string(wire::OfferKeyword);
    struct Row {
        std::string offer;
        size_t end;
    } rows[] = {
        {head + "/home/x/Compactado.kvt", head.size() + 22},
        {head + "C:\\Kalvo\\Compactado.kvt" + std::string("\0\0\0\0\x05\0\0\0", 8), head.size() + 23},
        {head + "/a b/ç.kvt" + std::string("\x05\0\0\0titulo", 10), head.size() + 11},
        {head + std::string("\0", 1), head.size()},
        {head, head.size()},
        {"0000000900", 10},
    };
    for (const auto &r : rows)
        EXPECT_EQ(wire::offerPathEnd(r.offer), r.end) << r.offer;
}

// The size is exactly ten decimal digits directly followed by the keyword. Ten digits reach
// 9999999999, beyond 32 bits, hence the 64-bit result; 2147483648 is the first value that a signed
// 32-bit number could not hold. Signs, spaces and hexadecimal forms, which common number readers
// let through, give no size at all.
TEST(WireTexts, TheOfferSizeIsTenDigits)
{
    const std::string k = wire::OfferKeyword;
    struct Row {
        std::string offer;
        std::optional<std::int64_t> size;
    } rows[] = {
        {"0000000900" + k + "/home/x/Compactado.kvt", 900},
        {"0000000000" + k, 0},
        {"2147483647" + k + "C:\\x.kvt", 2147483647},
        {"2147483648" + k, 2147483648LL},
        {"9999999999" + k, 9999999999LL},
        {"0x80000000" + k, std::nullopt},
        {"$7FFFFFFF0" + k, std::nullopt},
        {"-000000900" + k, std::nullopt},
        {"+000000900" + k, std::nullopt},
        {" 000000900" + k, std::nullopt},
        {"000000900" + k, std::nullopt},
        {"00000009000" + k, std::nullopt},
        {"0000000900", std::nullopt},
        {"0000000900 " + k, std::nullopt},
        {"xx0000000900" + k, std::nullopt},
    };
    for (const auto &r : rows)
        EXPECT_EQ(wire::offerSize(r.offer), r.size) << r.offer;
}

namespace {
using Events = std::vector<wire::TReportEvent>;
// Feeds the pieces to one stream and joins the events. The flush() at the end matters: an
// unfinished start such as "Fal" might still become a notice, so its event can come out only once
// it is known that nothing follows.
Events readAll(const std::vector<std::string> &pieces)
{
    wire::TReportStream stream;
    Events all;
    for (const std::string &p : pieces) {
        const Events e = stream.feed(p);
        all.insert(all.end(), e.begin(), e.end());
    }
    const Events e = stream.flush();
    all.insert(all.end(), e.begin(), e.end());
    return all;
}
// Used only in failure messages: an event reads as kind, count and text, so a report of 900 ends
// in ":900: | ".
std::string describe(const Events &events)
{
    std::string out;
    for (const auto &e : events)
        out += std::to_string(int(e.kind)) + ":" + std::to_string(e.count) + ":" + e.text + " | ";
    return out;
}
} // namespace

// Expected events are the same for the whole stream, for any cut in two and for single bytes.
// Plain text therefore has to come out as one event and not piece by piece. A failure takes all
// that follows it, "#" included, and a number of 12 digits is text rather than a report.
TEST(WireTexts, TheReportStreamReadsTheSameHoweverItIsSplit)
{
    using E = wire::TReportEvent;
    struct Row {
        std::string stream;
        Events events;
    } rows[] = {
        {"12913239#12908119#9722426#9488954#Falha na entrega: espaço insuficiente para receber Compactado.kvt (12913239 bytes)",
         {{E::Report, 12913239, {}}, {E::Report, 12908119, {}}, {E::Report, 9722426, {}}, {E::Report, 9488954, {}},
          {E::Failed, 0, "espaço insuficiente para receber Compactado.kvt (12913239 bytes)"}}},
        {"5000#3976#2952#1928#904#-120#Download encerrado!",
         {{E::Report, 5000, {}}, {E::Report, 3976, {}}, {E::Report, 2952, {}}, {E::Report, 1928, {}},
          {E::Report, 904, {}}, {E::Report, -120, {}}, {E::Finished, 0, {}}}},
        {"Conectado...900#0#Download encerrado!",
         {{E::Connected, 0, {}}, {E::Report, 900, {}}, {E::Report, 0, {}}, {E::Finished, 0, {}}}},
        {"hello 12#Download encerrado#Fal",
         {{E::Text, 0, "hello "}, {E::Report, 12, {}}, {E::Text, 0, "Download encerrado#Fal"}}},
        {"123456789012#7#", {{E::Text, 0, "123456789012#"}, {E::Report, 7, {}}}},
        {"Falha na entrega: 1# Download encerrado!", {{E::Failed, 0, "1# Download encerrado!"}}},
    };
    for (const auto &r : rows) {
        const Events whole = readAll({r.stream});
        EXPECT_EQ(whole, r.events) << r.stream << "\n  got " << describe(whole);
        // The cut runs from 0 to the full length, both included, so an empty piece at the start
        // and at the end is tested as well. The ASSERT stops at the first wrong cut instead of
        // repeating the failure for each later one.
        for (size_t cut = 0; cut <= r.stream.size(); ++cut) {
            const Events split = readAll({r.stream.substr(0, cut), r.stream.substr(cut)});
            ASSERT_EQ(split, r.events) << r.stream << " split at " << cut << "\n  got " << describe(split);
        }
        std::vector<std::string> bytes;
        for (char c : r.stream)
            bytes.emplace_back(1, c);
        EXPECT_EQ(readAll(bytes), r.events) << r.stream << " byte by byte";
    }
}

// ---- one link, one peer

namespace {

// A listening address whose queue is full: connections to it get no answer.
struct Blackhole {
    // The listener accepts nothing and its queue is as short as possible. Linux still lets a
    // connection in with a backlog of 0, so three fillers are used to take up the room. After that
    // a new connection gets neither an acceptance nor a refusal, which is what makes the station's
    // attempt hang.
    int fd = -1;
    std::vector<int> fillers;
    Blackhole(const char *address, int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 0), 0);
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because a filler that finds the queue full would otherwise hold the
            // constructor in connect(). The short sleep after the loop gives the kernel time to
            // settle them before the test connects.
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(c);
        }
        ::usleep(50000);
    }
    ~Blackhole()
    {
        for (int c : fillers)
            ::close(c);
        ::close(fd);
    }
};
} // namespace

// If it accepted either address, the station would connect to its own port. The announcement costs
// the sender its connection but shows the user no message, and the station stays Idle, so a real
// peer can link right after it.
TEST_F(LinkTest, AnnouncementsNamingTheStationItselfAreRefused)
{
    ScriptedPeer peer(port);
    for (const char *self : {"127.0.0.1", "0.0.0.0"}) {
        auto s = speak(port, "127.0.0.2", self);
        EXPECT_TRUE(closedByStation(*s)) << self;
        EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Idle) << self;
        EXPECT_FALSE(window->ClientSocket1->Active()) << self;
    }
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
    // Another station on this machine, on its own address, still links.
    linkedBy(peer);
}

TEST_F(LinkTest, ANewerAnnouncementTakesAnIdleLinkOnceItsHoldIsOver)
{
    TPeerLink::LinkHoldMs = 600;
    ScriptedPeer first(port, "127.0.0.2");
    linkedBy(first);
    if (HasFatalFailure())
        return;
    ScriptedPeer second(port, "127.0.0.3");
    ASSERT_TRUE(second.connectTo(port));
    second.send("127.0.0.3");
    // The first link is kept for its offer a moment; then the newest announcement wins.
    EXPECT_TRUE(waitFor([&] { return second.received.startsWith("Conectado..."); }, 200) == false);
    ASSERT_TRUE(second.receivedAtLeast(12));
    EXPECT_EQ(second.received, QByteArray("Conectado..."));
    EXPECT_TRUE(closedByStation(first.out)) << "the former peer's connection stayed";
    ASSERT_TRUE(waitFor([&] { return first.accepted->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(window->ClientSocket1->Address, "127.0.0.3");

    // The former peer no longer speaks for the link: its offer is refused.
    auto late = speak(port, "127.0.0.2", QByteArray::fromStdString(offerFor("/x/Compactado.kvt", 100)));
    EXPECT_TRUE(closedByStation(*late));
    EXPECT_FALSE(ReceivingArchive);

    // The first link was never used, so taking it cost the newcomer nothing: its own link is held, and
    // a third station waits its turn.
    TPeerLink::LinkHoldMs = 60000;
    // The hold is now 60 seconds and the wait below only 400 ms, so an answer to this peer within
    // that time would mean that the second peer's link had not been held.
    ScriptedPeer third(port, "127.0.0.4");
    ASSERT_TRUE(third.connectTo(port));
    third.send("127.0.0.4");
    kalvo::waitDispatching(400);
    EXPECT_TRUE(third.received.isEmpty());
    EXPECT_EQ(window->ClientSocket1->Address, "127.0.0.3");
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

TEST_F(LinkTest, AConnectBackHasAShortLeashAndANewerAnnouncementReplacesIt)
{
    // The connection back runs inside a wait of its own: a timer sees the phases it goes through.
    bool connecting = false;
    // Connecting comes and goes inside the station's own wait, where the test's code is not
    // running. The timer notes that the phase was seen, and |= keeps the note after it has passed.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { connecting |= DeliveryPhase == TDeliveryPhase::Connecting; });
    watch.start(5);
    TPeerLink::ConnectBackTimeoutMs = 400;
    Blackhole silent("127.0.0.6", port);
    auto stranger = speak(port, "127.0.0.5", "127.0.0.6");
    // Both parts are needed: the phase is Idle before the attempt too, so Idle alone would be true
    // without any connection having been tried.
    ASSERT_TRUE(waitFor([&] { return connecting && DeliveryPhase == TDeliveryPhase::Idle; }, 3000))
        << "the connection back was never given up";
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();

    // Pending again, with a long leash: an honest announcement does not wait for it.
    TPeerLink::ConnectBackTimeoutMs = 30000;
    // Cleared so that the check inside the timer speaks of this second attempt and not of the
    // first one, which has already set it.
    connecting = false;
    auto again = speak(port, "127.0.0.5", "127.0.0.6");
    ScriptedPeer peer(port);
    QTimer::singleShot(200, [&] {
        ASSERT_TRUE(connecting);
        ASSERT_TRUE(peer.connectTo(port));
        peer.send("127.0.0.2");
    });
    // Five seconds is well under the 30 second limit of the pending attempt. An answer within that
    // time shows that the attempt was dropped for the new announcement and had not simply run out.
    ASSERT_TRUE(waitFor([&] { return peer.received.size() >= 12; }, 5000));
    EXPECT_EQ(peer.received, QByteArray("Conectado..."));
    EXPECT_EQ(window->ClientSocket1->Address, "127.0.0.2");
}

TEST_F(LinkTest, OnlyTheLinkedPeerSpeaksForTheDelivery)
{
    // Has to outlast the four forged exchanges below, during which no error may appear, and still
    // be short enough for the silence check at the end.
    TPeerLink::StallTimeoutMs = 600;
    ScriptedPeer peer(port);
    linkTo(peer);
    const std::string archive = packed(std::string(500, 'p'));
    window->CPEnviarClick();
    ASSERT_TRUE(peer.receivedAtLeast(int(offerFor(archive, 500).size() + 500)));
    // A stranger's verdicts, both ways, and its reports change nothing and cost it its connection.
    for (const char *forged : {"Download encerrado!", "Falha na entrega: forjada", "1#", "0#Download encerrado!"}) {
        auto s = speak(port, "127.0.0.3", forged);
        EXPECT_TRUE(closedByStation(*s)) << forged;
        // Two phases are accepted because the peer can have all the bytes before or after the
        // station notes that it has sent them; in both the delivery is still open.
        EXPECT_TRUE(DeliveryPhase == TDeliveryPhase::Streaming || DeliveryPhase == TDeliveryPhase::AwaitingCompletion)
            << forged << ": " << PhaseName(DeliveryPhase);
        EXPECT_TRUE(fileExists(archive)) << forged;
    }
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
    // The peer repeating one count is silence all the same.
    QTimer same;
    // At one report every 100 ms the line is hardly quiet for the 600 ms limit, yet the delivery
    // must end as unanswered. The first "400#" may count as progress from 500; its repeats must
    // not.
    QObject::connect(&same, &QTimer::timeout, [&] { peer.send("400#"); });
    same.start(100);
    ASSERT_TRUE(waitFor([&] { return !env.errors.empty(); }, 5000));
    same.stop();
    EXPECT_EQ(env.errors.back().rfind("A estação de destino não respondeu", 0), 0u) << env.errors.back();
}

// One peer and one link serve all the cases, so each case also shows that the one before it left
// the link usable. Cuts fall inside a verdict and inside a number: "400#30" and "0#Download ence"
// have to read as 400 and 300.
TEST_F(LinkTest, TheReceiversVerdictIsReadWhereverItFallsAndAFailureKeepsTheLink)
{
    struct Case {
        std::vector<QByteArray> pieces;
        std::string error; // empty: completed; the box leaves the peer's error number out
    } cases[] = {
        {{"9722426#9488954#Falha na entrega: disco cheio (28)"}, "Falha na entrega: disco cheio"},
        {{"9722426#9488954#Falha na en", "trega: disco ", "cheio (28)"}, "Falha na entrega: disco cheio"},
        {{"400#30", "0#Download ence", "rrado!"}, ""},
    };
    ScriptedPeer peer(port);
    linkTo(peer);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pieces.front().toStdString());
        env.errors.clear();
        const std::string archive = packed(std::string(500, 'q'));
        peer.received.clear();
        window->CPEnviarClick();
        ASSERT_TRUE(peer.receivedAtLeast(int(offerFor(archive, 500).size() + 500)));
        // The pause after each piece lets the station read it by itself. Sent back to back, the
        // pieces could be joined by TCP and arrive as one, and the split would not be tested.
        for (const QByteArray &p : c.pieces) {
            peer.send(p);
            kalvo::waitDispatching(30);
        }
        if (c.error.empty()) {
            ASSERT_TRUE(waitFor([&] { return DeliveryPhase == TDeliveryPhase::Linked && !window->ContagemP->isVisible(); }));
            EXPECT_FALSE(fileExists(archive));
            EXPECT_TRUE(env.errors.empty()) << env.errors.front();
        } else {
            ASSERT_TRUE(waitFor([&] { return !env.errors.empty(); }));
            EXPECT_EQ(env.errors.back(), c.error);
            EXPECT_TRUE(fileExists(archive)); // kept for a new try
        }
        EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Linked);
        EXPECT_TRUE(window->ClientSocket1->Active());
        EXPECT_FALSE(window->CPConectar->isEnabled());
        // A failed delivery keeps its archive for a new try; a completed one leaves "Enviar" for new files.
        EXPECT_EQ(window->CPEnviar->isEnabled(), !c.error.empty());
    }
}

TEST_F(LinkTest, AnOfferBeyondTheFreeSpaceIsRefusedAtOnceAndAFailureMidStreamKeepsTheLink)
{
    const std::string archive = makeArchive(env.dir() + "src/", {{"depois.txt", std::string(20000, 'd')}});
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;
    peer.received.clear();
    // 2 to the power of 60 bytes kept in reserve is more than a test disk has free, so the space
    // check fails on any machine without a disk having to be filled. The offer itself asks for
    // only 5000 bytes.
    TPeerLink::StoredReserveBytes = std::int64_t(1) << 60;
    peer.send(QByteArray::fromStdString(offerFor("/home/remetente/pasta/Compactado.kvt", 5000)));
    ASSERT_TRUE(waitFor([&] { return !peer.received.isEmpty(); }));
    waitFor([] { return false; }, 100);
    const std::string answer = peer.received.toStdString();
    EXPECT_EQ(answer.rfind("Falha na entrega: espaço insuficiente para receber Compactado.kvt (5000 bytes)", 0), 0u) << answer;
    EXPECT_EQ(answer.find('/'), std::string::npos) << "a folder went to the peer: " << answer;
    EXPECT_FALSE(ReceivingArchive);
    EXPECT_EQ(peer.out.state(), QAbstractSocket::ConnectedState);

    // The space goes while the archive comes: the delivery fails, its rest is read and dropped, and the
    // link takes the next delivery on the same connection.
    TPeerLink::StoredReserveBytes = 0;
    peer.received.clear();
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size())));
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; })) << peer.received.toStdString() << " " << PhaseName(DeliveryPhase)
                                                          << (env.errors.empty() ? "" : env.errors.back());
    // Raised only after the offer was accepted, so this time the failure comes while the bytes are
    // being stored and not at the offer.
    TPeerLink::StoredReserveBytes = std::int64_t(1) << 60;
    peer.send(QByteArray::fromStdString(archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.contains("Falha na entrega: espaço insuficiente"); }));
    EXPECT_FALSE(fileExists("Compactado.kvt"));
    TPeerLink::StoredReserveBytes = 0;
    // Time for the station to read and drop what is left of the failed archive. Left in the
    // connection, those bytes would stand in front of the next offer and be taken for part of it.
    waitFor([] { return false; }, 200);
    EXPECT_EQ(peer.out.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Linked);
    peer.received.clear();
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size())));
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    peer.send(QByteArray::fromStdString(archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith("Download encerrado!"); }));
    EXPECT_EQ(readFile(env.dir() + "depois.txt"), std::string(20000, 'd'));
}

TEST_F(LinkTest, AnAbortResetsTheConnectionAndTheReceiverDropsTheDelivery)
{
    // Sender: the abort is a reset, seen as such by the peer.
    {
        ScriptedPeer peer(port);
        linkTo(peer);
        // Nothing being sent: nothing to abort, the link stays.
        window->Link->Abort();
        EXPECT_TRUE(window->ClientSocket1->Active());
        EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Linked);
        // 4 MiB, so that sending is still in progress when the abort comes; a small archive could
        // be handed over whole and the phase would have moved on.
        packed(std::string(4 * 1024 * 1024, 'a'));
        const int fd = int(peer.accepted->socketDescriptor());
        window->CPEnviarClick();
        ASSERT_TRUE(waitFor([] { return DeliveryPhase == TDeliveryPhase::Streaming; }));
        // A second descriptor for the same connection: the peer's QTcpSocket may notice the reset
        // and close its own, and the test still has to read how the connection ended.
        const int own = ::dup(fd);
        peer.accepted->setReadBufferSize(1); // the peer stops reading: bytes wait in the buffers
        window->Link->Abort();
        EXPECT_FALSE(window->ClientSocket1->Active());
        EXPECT_TRUE(DeliveryPhase == TDeliveryPhase::Idle) << PhaseName(DeliveryPhase);
        char buffer[65536];
        ssize_t n = 0;
        int error = 0;
        // Data already received is read away first, since the ending shows only after it. EAGAIN
        // means nothing yet and is retried after 1 ms; 0 would be an ordinary close. errno is
        // saved right after recv(), before another call can change it.
        for (int i = 0; i < 1000; ++i) {
            n = ::recv(own, buffer, sizeof buffer, MSG_DONTWAIT);
            error = errno;
            if (n == 0 || (n < 0 && error != EAGAIN))
                break;
            if (n < 0)
                ::usleep(1000);
        }
        EXPECT_TRUE(n < 0 && error == ECONNRESET) << "n=" << n << " " << std::strerror(error);
        ::close(own);
    }
    // Receiver: a reset mid-archive ends the delivery, keeps nothing, and says why.
    TearDown();
    env.errors.clear();
    SetUp();
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;
    peer.received.clear();
    const TReceivePace saved = ReceivePace();
    ReceivePace() = {64, 10};
    // Only 5000 of the 100000 bytes offered are sent, so the delivery cannot complete by itself,
    // and the slow pace keeps it busy until the timer fires at 300 ms.
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", 100000)));
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    // The passes hold this thread but run timers: the reset comes from one, mid-archive.
    bool resetSent = false;
    QTimer::singleShot(300, [&] {
        // Lingering switched on with a time of 0 makes the close send a reset and drop unsent
        // data. An ordinary close would look like a sender that has merely finished writing.
        const linger reset{1, 0};
        ::setsockopt(int(peer.out.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        peer.out.abort();
        resetSent = true;
    });
    peer.send(QByteArray(5000, 'z'));
    ASSERT_TRUE(waitFor([&] { return peer.received.contains("Falha na entrega: "); }, 5000));
    EXPECT_TRUE(resetSent);
    // A "#" comes from a progress report, so the station had begun to take the archive before the
    // reset. The peer can still receive after it, because the answers travel on the station's own
    // connection to the peer.
    EXPECT_TRUE(peer.received.contains("#")) << "the delivery had not begun";
    ReceivePace() = saved;
    EXPECT_NE(peer.received.indexOf("A estação de origem cancelou a entrega."), -1) << peer.received.toStdString();
    EXPECT_FALSE(fileExists("Compactado.kvt"));
}

// The list is applied at three points: when a connection is accepted, when an announcement names
// an address to connect back to, and when the user types one. The last check links an allowed
// peer, to show that the refusals left the station working.
TEST_F(LinkTest, TheAllowListClosesOthersAtAcceptAndIsNeverConnectedOutside)
{
    kalvo::AllowList list;
    list.add(*kalvo::parseAllowRule("127.0.0.2/32"));
    window->Link->SetAllowList(list);
    // Says nothing at all, so it is the address that closes this connection and not something it
    // sent.
    auto outsider = speak(port, "127.0.0.3", "");
    EXPECT_TRUE(closedByStation(*outsider));
    // An allowed host naming an address outside the list is not connected back.
    ScriptedPeer elsewhere(port, "127.0.0.3");
    auto naming = speak(port, "127.0.0.2", "127.0.0.3");
    EXPECT_TRUE(closedByStation(*naming));
    // Time for a connection back to arrive at the listening peer. Without it, accepted could be
    // null only because it was looked at too early.
    kalvo::waitDispatching(300);
    EXPECT_EQ(elsewhere.accepted, nullptr) << "the station connected to an address outside its list";
    EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Idle);
    // The user's own "Conectar" outside it is refused with a reason.
    answerNextPrompt(QStringLiteral("127.0.0.3"));
    window->CPConectar->click();
    ASSERT_FALSE(env.errors.empty());
    EXPECT_EQ(env.errors.back(), "O endereço 127.0.0.3 não está na lista de endereços permitidos (Permitidos.kvt).");
    ScriptedPeer peer(port);
    linkedBy(peer);
}

TEST_F(LinkTest, OnlyTheLinksOwnConnectionsOutliveTheSilenceRule)
{
    ScriptedPeer peer(port);
    linkedBy(peer);
    if (HasFatalFailure())
        return;
    kalvo::ServerSocket::SilentTimeoutMs = 300;
    window->ServerSocket1->Close();
    window->ServerSocket1->Open(); // the sweep takes the shorter time
    // A stranger whose announcement waits its turn behind the held link has spoken, then stays silent.
    TPeerLink::LinkHoldMs = 60000;
    // With a hold of 60 seconds this announcement cannot win the link during the test. Having
    // spoken once does not exempt it from the silence limit; belonging to the link would.
    auto waiting = speak(port, "127.0.0.3", "127.0.0.3");
    auto silent = speak(port, "127.0.0.4", "");
    EXPECT_TRUE(closedByStation(*waiting, 5000)) << "a spoken connection outside the link stayed";
    EXPECT_TRUE(closedByStation(*silent, 5000));
    // Twice the 300 ms limit, in which the link's own connection has been just as silent as the
    // two that were closed, and still has to be up.
    kalvo::waitDispatching(600);
    EXPECT_EQ(peer.out.state(), QAbstractSocket::ConnectedState) << "the link's own connection was closed";
    EXPECT_EQ(window->ClientSocket1->Address, "127.0.0.2");
}
