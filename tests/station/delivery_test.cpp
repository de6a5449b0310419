// The peer link over real loopback sockets, against a scripted peer: this process's station listens
// on 127.0.0.1, the scripted peer on 127.0.0.2, both on the same port.
#include "LinkFixture.h"

#include <QDir>
#include <QGuiApplication>
#include <QTest>

TEST_F(LinkTest, SenderSpeaksTheProtocolAndHandlesEveryReply)
{
    ScriptedPeer peer(port);
    answerNextPrompt(QStringLiteral("127.0.0.2"));
    window->CPConectarClick();
    ASSERT_TRUE(peer.receivedAtLeast(9));
    EXPECT_EQ(peer.received, QByteArray("127.0.0.1")); // message 1: status panel 1 from its 9th character
    EXPECT_FALSE(window->CPConectar->isEnabled());

    ASSERT_TRUE(peer.connectTo(port));
    window->CPEnviar->setEnabled(false); // to see the notice enable it
    peer.send("Conectado...");
    ASSERT_TRUE(waitFor([&] { return window->CPEnviar->isEnabled(); }));
    EXPECT_EQ(count(), "Conectado...");
    EXPECT_FALSE(window->ContagemP->isVisible());

    // An archive of 900 bytes is offered with seven zeros, then streamed byte for byte.
    std::string archive(900, '\0');
    for (size_t i = 0; i < archive.size(); ++i)
        archive[i] = char(i * 7);
    ArchivePath = env.dir() + "Compactado.kvt";
    writeFile(ArchivePath, archive);
    ClaimArchive(ArchivePath); // as the packing step does
    peer.received.clear();
    window->CPEnviarClick();
    EXPECT_FALSE(window->CPEnviar->isEnabled());
    const std::string offer = "0000000900Efetuar download do arquivo: " + ArchivePath;
    ASSERT_TRUE(peer.receivedAtLeast(int(offer.size() + archive.size())));
    EXPECT_EQ(peer.received.toStdString(), offer + archive);

    struct Reply {
        const char *text;
        const char *shown;
    } replies[] = {
        {"800#700#", "700"},          // two reports in one read: each is read, the last one stays
        {"5#", "5"},                  // numbers below 100 are shown too
        {"hello there", "hello there"}, // no "#", no keyword: shown whole
    };
    for (const auto &r : replies) {
        peer.send(r.text);
        ASSERT_TRUE(waitFor([&] { return count() == r.shown; })) << r.text << " -> " << count();
    }
    // A report glued to the completion notice is the completion notice.
    peer.send("12#Download encerrado!");
    ASSERT_TRUE(waitFor([&] { return count() == "Finalizando..."; }));
    EXPECT_FALSE(fileExists(ArchivePath));
    ASSERT_TRUE(waitFor([&] { return !window->ContagemP->isVisible(); }));

    // The delivered archive is gone: "Enviar" waits for files picked again with "Arquivo", and a click on
    // it neither sends nor complains.
    EXPECT_FALSE(window->CPEnviar->isEnabled());
    EXPECT_TRUE(window->CPArquivo->isEnabled());
    peer.received.clear();
    QTest::mouseClick(window->CPEnviar, Qt::LeftButton);
    kalvo::waitDispatchingUntil(100, [] { return false; });
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
    EXPECT_FALSE(window->ContagemP->isVisible());

    // A cancelled "Arquivo" changes nothing; files picked again make "Enviar" usable.
    const auto realChooser = TFTransmissor::ChooseFiles();
    TFTransmissor::ChooseFiles() = [](QWidget *) { return std::optional<QStringList>(); };
    QTest::mouseClick(window->CPArquivo, Qt::LeftButton);
    EXPECT_FALSE(window->CPEnviar->isEnabled());
    writeFile(env.dir() + "again.txt", "outra vez");
    TFTransmissor::ChooseFiles() = [&](QWidget *) {
        return std::optional<QStringList>(QStringList{QString::fromStdString(env.dir() + "again.txt")});
    };
    QTest::mouseClick(window->CPArquivo, Qt::LeftButton);
    TFTransmissor::ChooseFiles() = realChooser;
    EXPECT_TRUE(fileExists(ArchivePath));
    EXPECT_TRUE(window->CPEnviar->isEnabled());
    EXPECT_TRUE(env.errors.empty());
    EXPECT_TRUE(peer.received.isEmpty());
}

TEST_F(LinkTest, ReceiverConnectsBackStoresRestoresAndReports)
{
    const std::string archive = makeArchive(env.dir() + "src/", {{"a.txt", "alpha"},
                                                                 {"vazio", ""},
                                                                 {"librasapi32.so", "planted"},
                                                                 {"big.bin", std::string(700, 'z')}});
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    writeFile(env.dir() + "cwd/Compactado", "kept before");

    ScriptedPeer peer(port);
    ASSERT_TRUE(peer.connectTo(port));
    peer.send("127.0.0.2");
    ASSERT_TRUE(peer.receivedAtLeast(12));
    EXPECT_EQ(peer.received, QByteArray("Conectado..."));
    EXPECT_FALSE(window->CPConectar->isEnabled());
    ASSERT_TRUE(waitFor([&] { return window->CPCliente->isVisible(); }));
    EXPECT_FALSE(window->CPServidor->isVisible());
    EXPECT_EQ(window->Label1->text(), QStringLiteral("Kalvo - Receptor"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Kalvo - Receptor")); // the title bar and the task bar
    ASSERT_TRUE(waitFor([&] { return !window->ContagemP->isVisible(); }));

    char size[11];
    std::snprintf(size, sizeof size, "%010zu", archive.size());
    peer.received.clear();
    peer.send(QByteArray(size) + "Efetuar download do arquivo: /home/x/prog\\dir:Compactado.kvt");
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    EXPECT_EQ(BytesRemaining, int(archive.size()));
    EXPECT_EQ(ArchivePath, "Compactado.kvt");
    peer.send(QByteArray::fromStdString(archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith("Download encerrado!"); }));

    // One report after the first read, then one every fifth pass of 100 bytes.
    std::string expected;
    const int total = int(archive.size());
    for (int pass = 0; pass * 100 < total; pass += 5)
        expected += std::to_string(std::max(0, total - (pass + 1) * 100)) + "#";
    // The planted name was left out, and the sender is told so before the notice.
    EXPECT_EQ(peer.received.toStdString(),
              expected + "Arquivos recusados: 1 de 4: librasapi32.so (nome reservado ao programa). Download encerrado!");

    EXPECT_EQ(readFile(env.dir() + "a.txt"), "alpha");
    EXPECT_TRUE(fileExists(env.dir() + "vazio"));
    EXPECT_EQ(readFile(env.dir() + "big.bin"), std::string(700, 'z'));
    EXPECT_FALSE(fileExists(env.dir() + "librasapi32.so")); // the program's own files are never replaced
    EXPECT_FALSE(fileExists(env.dir() + "cwd/Compactado.kvt"));
    EXPECT_EQ(readFile(env.dir() + "cwd/Compactado"), "kept before");
    EXPECT_FALSE(window->ContagemP->isVisible());
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

TEST_F(LinkTest, ReceiverRefusesBadOffersAndSurvivesAnEarlyClose)
{
    ScriptedPeer peer(port);
    ASSERT_TRUE(peer.connectTo(port));
    peer.send("127.0.0.2");
    ASSERT_TRUE(peer.receivedAtLeast(12));
    ASSERT_TRUE(waitFor([&] { return !window->ContagemP->isVisible() && window->CPCliente->isVisible(); }));

    // Anything but ten digits and the keyword is no offer: its connection is closed, nothing is taken.
    // Ten digits beyond what a delivery carries are answered as a failure.
    struct Case {
        const char *offer;
        const char *answer; // nullptr: the connection is closed unanswered
    } cases[] = {
        {"abcdefghijEfetuar download do arquivo: Compactado.kvt", nullptr},
        {"0x80000000Efetuar download do arquivo: Compactado.kvt", nullptr},
        {"$7FFFFFFF Efetuar download do arquivo: Compactado.kvt", nullptr},
        {"-000000900Efetuar download do arquivo: Compactado.kvt", nullptr},
        {" 000000900Efetuar download do arquivo: Compactado.kvt", nullptr},
        {"000000900Efetuar download do arquivo: Compactado.kvt", nullptr},
        {"00000009000Efetuar download do arquivo: Compactado.kvt", nullptr},
        {"2147483648Efetuar download do arquivo: Compactado.kvt",
         "Falha na entrega: o arquivo anunciado (2147483648 bytes) passa do limite de 2147483647 bytes de uma entrega."},
        {"9999999999Efetuar download do arquivo: Compactado.kvt",
         "Falha na entrega: o arquivo anunciado (9999999999 bytes) passa do limite de 2147483647 bytes de uma entrega."},
    };
    for (const auto &c : cases) {
        // Offers come on the sender's own connection; one closed for a bad offer is linked anew.
        if (peer.out.state() != QAbstractSocket::ConnectedState) {
            peer.out.abort();
            ASSERT_TRUE(peer.connectTo(port));
            peer.received.clear();
            peer.send("127.0.0.2");
            ASSERT_TRUE(peer.receivedAtLeast(12)) << c.offer;
            ASSERT_TRUE(waitFor([] { return DeliveryPhase == TDeliveryPhase::Linked; })) << c.offer;
        }
        peer.received.clear();
        peer.send(c.offer);
        if (c.answer) {
            ASSERT_TRUE(waitFor([&] { return peer.received == QByteArray(c.answer); })) << c.offer << ": " << peer.received.toStdString();
            EXPECT_EQ(peer.out.state(), QAbstractSocket::ConnectedState) << c.offer;
        } else {
            EXPECT_TRUE(waitFor([&] { return peer.out.state() == QAbstractSocket::UnconnectedState; })) << c.offer;
            EXPECT_TRUE(peer.received.isEmpty()) << c.offer;
        }
        EXPECT_FALSE(ReceivingArchive) << c.offer;
        EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Linked) << c.offer;
    }
    // A later text is again a text, not archive bytes.
    peer.send("hello");
    ASSERT_TRUE(waitFor([&] { return window->ContagemT->text() == QStringLiteral("hello"); }));

    // Whatever the offer names, the delivery is stored under the station's own name; then the peer
    // goes away half way, and is told the delivery failed.
    writeFile("fora.kvt", "user's own");
    peer.received.clear();
    peer.send("0000005000Efetuar download do arquivo: ../../fora.kvt");
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    EXPECT_EQ(ArchivePath, "Compactado.kvt");
    peer.send(QByteArray(300, 'x'));
    peer.out.disconnectFromHost();
    const size_t before = env.errors.size();
    ASSERT_TRUE(waitFor([&] { return env.errors.size() > before; }));
    const std::string why =
        "A estação de origem fechou a conexão antes do fim do arquivo. Faltavam 4700 bytes; nada foi gravado.";
    EXPECT_EQ(env.errors.back(), why);
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith(QByteArray::fromStdString(why)); }));
    EXPECT_TRUE(peer.received.contains(QByteArray("Falha na entrega: ") + QByteArray::fromStdString(why)));
    EXPECT_FALSE(ReceivingArchive);
    EXPECT_FALSE(fileExists("Compactado.kvt"));
    EXPECT_EQ(readFile("fora.kvt"), "user's own");
    EXPECT_FALSE(window->ContagemP->isVisible());
}

TEST_F(LinkTest, AnnouncementThatIsNoAddressIsRefusedAndConnectFailuresAreReported)
{
    // A first text that is no address is no announcement: its connection is closed, silently (a
    // stranger's texts must not be able to raise boxes on the station).
    ScriptedPeer peer(port);
    ASSERT_TRUE(peer.connectTo(port));
    peer.send("peer.example.com");
    ASSERT_TRUE(waitFor([&] { return peer.out.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(env.errors.empty());
    EXPECT_TRUE(window->CPConectar->isEnabled());
    EXPECT_TRUE(window->CPServidor->isVisible());

    // Nobody listens on 127.0.0.3: the wait ends with the socket's error, "Conectar" stays usable.
    answerNextPrompt(QStringLiteral("127.0.0.3"));
    window->CPConectar->click();
    ASSERT_FALSE(env.errors.empty());
    EXPECT_EQ(env.errors.back(), "Não foi possível conectar a 127.0.0.3: " + kalvo::errnoReason(ECONNREFUSED));
    EXPECT_TRUE(window->CPConectar->isEnabled());
    // "Enviar" without a link says so and changes nothing.
    window->CPEnviar->click();
    EXPECT_EQ(env.errors.back(), "Não há conexão com a estação de destino: use \"Conectar\" antes de \"Enviar\".");
    EXPECT_TRUE(window->CPEnviar->isEnabled());
    EXPECT_FALSE(window->ContagemP->isVisible());
}

TEST(PeerTexts, ShownEscapedAndCut)
{
    EXPECT_EQ(ShownText("1234#"), "1234#");
    EXPECT_EQ(ShownText(std::string("a\0b\r\n\x7f", 6)), "a\\x00b\\x0D\\x0A\\x7F");
    EXPECT_EQ(ShownText(std::string(5000, 'x'), 10), std::string(10, 'x') + "...");
}

TEST_F(LinkTest, PackingStepFollowsTheSelection)
{
    const std::string archive = env.dir() + "Compactado.kvt";
    const auto realChooser = TFTransmissor::ChooseFiles();
    // Cancel: silent, nothing changed, and "Enviar" ends with it.
    TFTransmissor::ChooseFiles() = [](QWidget *) { return std::optional<QStringList>(); };
    window->CPArquivo->click();
    EXPECT_TRUE(ArchivePath.empty());
    EXPECT_FALSE(window->ContagemP->isVisible());

    writeFile(env.dir() + "one.txt", "1");
    writeFile(env.dir() + "two words.txt", "22");
    writeFile(env.dir() + "three.txt", "333");
    for (const auto &selection : {QStringList{"one.txt", "two words.txt"}, QStringList{"three.txt"}}) {
        TFTransmissor::ChooseFiles() = [&](QWidget *) {
            QStringList full;
            for (const auto &s : selection)
                full << QString::fromStdString(env.dir()) + s;
            return std::optional<QStringList>(full);
        };
        window->CPArquivo->click();
        EXPECT_EQ(ArchivePath, archive);
        EXPECT_FALSE(window->ContagemP->isVisible());
    }
    // Only the second selection is in the archive.
    TBackupFile reader;
    std::vector<std::string> restored;
    reader.OnRestoreFile = [&](TBackupFile *, std::string &name, int32_t, bool &doRestore) {
        restored.push_back(name.substr(name.rfind('/') + 1));
        doRestore = false;
    };
    reader.Restore(archive, env.dir() + "out/");
    EXPECT_EQ(restored, std::vector<std::string>{"three.txt"});
    EXPECT_TRUE(env.errors.empty());
    TFTransmissor::ChooseFiles() = realChooser;
}
