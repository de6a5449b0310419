// The main window saying what it does: drops and folders packed with their trees, the count of what was
// packed, a "Conectar" that shows its wait and can be cancelled, the progress beside the count panel, what
// arrived and from where, and a link that ended.
#include "LinkFixture.h"

#include "DeliveryProgress.h"
#include "StatusNote.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <set>

namespace {
std::unique_ptr<QMimeData> urls(const QStringList &items)
{
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> list;
    for (const QString &item : items)
        list << (item.contains(QLatin1String("://")) ? QUrl(item) : QUrl::fromLocalFile(item));
    data->setUrls(list);
    return data;
}

bool dragAccepted(QWidget &window, const QMimeData &data)
{
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.setDropAction(Qt::IgnoreAction);
    enter.ignore();
    QApplication::sendEvent(&window, &enter);
    return enter.isAccepted();
}

// A listening socket whose queue is full: a connection to it is neither taken nor refused.
struct SilentListener {
    int fd = -1;
    std::vector<int> fillers;
    SilentListener(const char *address, int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 0), 0);
        for (int i = 0; i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(c);
        }
        kalvo::waitDispatching(200);
    }
    ~SilentListener()
    {
        for (int c : fillers)
            ::close(c);
        ::close(fd);
    }
};
} // namespace

TEST_F(LinkTest, ADroppedFolderIsPackedWithItsTreeAndTheCountIsShown)
{
    const std::string src = env.dir() + "origem/";
    QDir().mkpath(QString::fromStdString(src + "projeto/sub/fundo"));
    writeFile(src + "projeto/a.txt", "alfa");
    writeFile(src + "projeto/sub/b.txt", "beta!");
    writeFile(src + "projeto/sub/fundo/c.txt", std::string(1500, 'c'));
    writeFile(src + "solto.txt", "s");
    const QString folder = QString::fromStdString(src + "projeto/"); // a trailing slash changes nothing

    // Only what is on this disk is taken: one remote item refuses the whole drop.
    EXPECT_FALSE(dragAccepted(*window, *urls({QStringLiteral("https://example.org/x.txt")})));
    EXPECT_FALSE(dragAccepted(*window, *urls({folder, QStringLiteral("https://example.org/x.txt")})));
    EXPECT_FALSE(dragAccepted(*window, QMimeData()));
    const auto data = urls({folder, QString::fromStdString(src + "solto.txt")});
    ASSERT_TRUE(dragAccepted(*window, *data));

    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &drop);
    ASSERT_TRUE(waitFor([] { return !ArchivePath.empty() && OwnsArchive(ArchivePath); }));

    std::set<std::string> names;
    for (const TArchiveEntry &e : ReadArchiveInfo(ArchivePath).Entries)
        names.insert(e.Name);
    const std::set<std::string> expected{src + "projeto/a.txt", src + "projeto/sub/b.txt",
                                         src + "projeto/sub/fundo/c.txt", src + "solto.txt"};
    EXPECT_EQ(names, expected);
    // Files from several folders: the receiver keeps the tree below the folder they share.
    EXPECT_TRUE(TFTransmissor::FromSeveralFolders(ArchivePath));
    EXPECT_EQ(window->Note->note().toStdString(), "Pronto para enviar: 4 arquivos, 1.510 bytes (1,5 KB)");
    EXPECT_TRUE(window->CPEnviar->isEnabled());
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();

    // The receiving face takes no drops.
    window->ShowReceivingFace();
    EXPECT_FALSE(dragAccepted(*window, *data));
}

TEST_F(LinkTest, ConectarShowsItsWaitAndCancelsIt)
{
    SilentListener silent("127.0.0.3", port);
    answerNextPrompt(QStringLiteral("127.0.0.3"));
    bool sawWait = false;
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (DeliveryPhase != TDeliveryPhase::Connecting || sawWait)
            return;
        sawWait = true;
        EXPECT_EQ(window->CPConectar->text(), QStringLiteral("Cancelar"));
        EXPECT_TRUE(window->CPConectar->isEnabled());
        EXPECT_TRUE(window->ContagemP->isVisible());
        EXPECT_EQ(count(), "Conectando...");
        EXPECT_TRUE(window->Progress->isVisible());
        EXPECT_TRUE(window->Progress->text().contains(QLatin1String("127.0.0.3"))) << window->Progress->text().toStdString();
        QTest::mouseClick(window->CPConectar, Qt::LeftButton);
    });
    look.start();
    window->CPConectarClick();
    look.stop();
    ASSERT_TRUE(sawWait);
    // Stopped by the user: no time-out, nothing linked, everything as before.
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
    EXPECT_EQ(DeliveryPhase, TDeliveryPhase::Idle);
    EXPECT_FALSE(window->ClientSocket1->Active());
    EXPECT_EQ(window->CPConectar->text(), QStringLiteral("Conectar"));
    EXPECT_TRUE(window->CPConectar->isEnabled());
    EXPECT_FALSE(window->ContagemP->isVisible());
    EXPECT_FALSE(window->Progress->isVisible());

    // The next "Conectar" links as ever.
    ScriptedPeer peer(port);
    linkTo(peer);
}

TEST_F(LinkTest, TheSenderShowsTheShareDoneBesideTheCountAndSaysWhenItsLinkEnds)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    packed(std::string(1000, 'x'));
    window->CPEnviarClick();
    ASSERT_TRUE(peer.receivedAtLeast(1000));
    EXPECT_FALSE(window->Progress->isVisible()); // nothing said yet by the receiver
    peer.send("750#");
    ASSERT_TRUE(waitFor([&] { return count() == "750"; }));
    EXPECT_TRUE(window->Progress->isVisible());
    EXPECT_TRUE(window->Progress->text().startsWith(QStringLiteral("25% – "))) << window->Progress->text().toStdString();
    EXPECT_EQ(window->Progress->value(), 250);
    peer.send("Download encerrado!");
    ASSERT_TRUE(waitFor([&] { return DeliveryPhase == TDeliveryPhase::Linked; }));
    EXPECT_FALSE(window->Progress->isVisible());

    // The receiver ends the link (another station took it): the sender says so.
    peer.accepted->close();
    ASSERT_TRUE(waitFor([] { return DeliveryPhase == TDeliveryPhase::Idle; }));
    EXPECT_TRUE(window->Note->note().startsWith(QStringLiteral("A estação 127.0.0.2 encerrou a conexão")))
        << window->Note->note().toStdString();
    EXPECT_TRUE(window->CPConectar->isEnabled());
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

TEST_F(LinkTest, TheReceiverShowsProgressHoldsItsButtonsAndSaysWhatArrivedFromWhere)
{
    std::string noise(4000, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13);
    const std::string archive = makeArchive(env.dir() + "src/", {{"um.txt", "1"}, {"dois.bin", noise}, {"tres.txt", "3"}});
    QDir().mkpath(QString::fromStdString(env.dir() + "cwd"));
    QDir::setCurrent(QString::fromStdString(env.dir() + "cwd"));
    ScriptedPeer peer(port);
    linkedBy(peer);

    const TReceivePace pace = ReceivePace();
    ReceivePace().pauseMs = 10; // passes that last long enough to be looked at
    struct Seen {
        bool progress = false, buttonsHeld = true, countKept = true, closeSaid = false;
    } seen;
    QTimer look;
    look.setInterval(15);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (DeliveryPhase != TDeliveryPhase::Receiving)
            return;
        const QString shown = window->Progress->text();
        if (window->Progress->isVisible() && shown.contains(QStringLiteral("% – ")))
            seen.progress = true;
        seen.buttonsHeld = seen.buttonsHeld && !window->BitBtn2->isEnabled() && !window->CPVelocidade->isEnabled()
            && !window->CPIP->isEnabled();
        // The count panel keeps its own text: the bytes still to come.
        bool number = false;
        window->ContagemT->text().toLongLong(&number);
        if (window->Progress->isVisible())
            seen.countKept = seen.countKept && (number || window->ContagemT->text() == QLatin1String("Finalizando..."));
        if (!seen.closeSaid && seen.progress) {
            window->close(); // asked for during the delivery: it waits, and says so
            seen.closeSaid = window->Note->note() == QStringLiteral("A janela será fechada quando a entrega terminar.");
        }
    });
    look.start();
    peer.received.clear();
    peer.send(QByteArray::fromStdString(offerFor("/x/Compactado.kvt", archive.size())));
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    peer.send(QByteArray::fromStdString(archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith("Download encerrado!"); }));
    look.stop();
    ReceivePace() = pace;

    EXPECT_TRUE(seen.progress);
    EXPECT_TRUE(seen.buttonsHeld);
    EXPECT_TRUE(seen.countKept);
    EXPECT_TRUE(seen.closeSaid);
    EXPECT_EQ(window->Note->note().toStdString(), "Recebidos de 127.0.0.2: um.txt, dois.bin e tres.txt");
    EXPECT_TRUE(window->Note->toolTip().contains(QLatin1String("dois.bin")));
    // The close that waited is carried out now; the buttons came back first.
    ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
    EXPECT_TRUE(window->BitBtn2->isEnabled());
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}
