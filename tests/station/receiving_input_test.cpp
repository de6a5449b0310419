// A station in the middle of a delivery: receiving, it takes no input (clicks posted as the window system posts
// them, during the receive passes and during the unpacking, start nothing, open nothing and do not stop the
// bytes); sending, closing it resets the connection.
#include "LinkFixture.h"

#include "DialUp.h"
#include "InputHold.h"
#include "VelocidadeU.h"

#include "ErrorBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QRandomGenerator>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A click (or a double click) queued as the window system queues one, for the next dispatch.
void postClick(QWidget *target, int clicks = 1)
{
    QWidget *top = target->window();
    QWindow *handle = top->windowHandle();
    ASSERT_NE(handle, nullptr);
    const QPoint centre = target->rect().center();
    const QPointF local = target->mapTo(top, centre);
    const QPointF global = target->mapToGlobal(centre);
    for (int i = 0; i < clicks; ++i) {
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            handle, local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            handle, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
    }
}

qint64 sizeOf(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? qint64(st.st_size) : -1;
}

std::string randomBytes(size_t n)
{
    std::string s(n, '\0');
    for (char &c : s)
        c = char(QRandomGenerator::global()->generate());
    return s;
}

// What the handlers would have done had a click reached them.
struct Effects {
    int dials = 0;
    int starts = 0;
    int modals = 0;
    int monitorShown = 0;
    bool any() const { return dials || starts || modals || monitorShown; }
};

struct ReceivingWindow : LinkTest {
    std::unique_ptr<TFVelocidade> monitor;
    Effects effects;
    TFTransmissor::ProgramStarter oldStarter;

    void SetUp() override
    {
        LinkTest::SetUp();
        // Slow enough that the clicks land inside the passes; the monitor reads its counters very often,
        // each read letting pending events run.
        ReceivePace() = {4096, 10};
        monitor = std::make_unique<TFVelocidade>(window->DialUp);
        monitor->Timer1->setInterval(1);
        window->FVelocidade = monitor.get();
        window->DialUp->OnDialing = [this](TDialUp *) { ++effects.dials; };
        window->DialUp->OnError = [this](TDialUp *, int, const QString &) { ++effects.dials; };
        oldStarter = TFTransmissor::StartProgram();
        TFTransmissor::StartProgram() = [this](const QString &, const QStringList &) {
            ++effects.starts;
            return true;
        };
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        TFTransmissor::StartProgram() = oldStarter;
        window->FVelocidade = nullptr;
        monitor.reset();
        LinkTest::TearDown();
    }
    // Every way in the station's windows that would open a dialog or start work.
    void clickEverything()
    {
        postClick(window->CPDiscar);
        postClick(window->Label1, 2);
        postClick(window->CPIP);
        postClick(window->CPVelocidade);
    }
};
} // namespace

TEST_F(ReceivingWindow, PostedClicksDoNothingAndTheArchiveKeepsGrowing)
{
    // The clicks themselves work: idle, the monitor button shows the monitor.
    postClick(window->CPVelocidade);
    ASSERT_TRUE(waitFor([&] { return monitor->isVisible(); }));
    monitor->hide();

    const std::string archive = makeArchive(env.dir() + "src/", {{"a.bin", randomBytes(120000)},
                                                                 {"b.bin", randomBytes(120000)},
                                                                 {"c.txt", "gamma"}});
    ScriptedPeer peer(port);
    linkedBy(peer);
    peer.received.clear();

    const std::string stored = env.dir() + kStoredArchiveName; // the current folder
    std::vector<qint64> sizesAfterClicks;
    bool clickedReceiving = false, clickedUnpacking = false;
    // Runs inside the passes (timers are dispatched there) and inside the unpacking's event pump.
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            ++effects.modals;
            modal->close();
        }
        if (monitor->isVisible()) {
            ++effects.monitorShown;
            monitor->hide();
        }
        if (DeliveryPhase == TDeliveryPhase::Receiving) {
            if (!clickedReceiving && BytesRemaining < int(archive.size()) - 8192) {
                clickedReceiving = true;
                clickEverything();
            } else if (clickedReceiving) {
                const qint64 size = sizeOf(stored);
                if (sizesAfterClicks.empty() || size != sizesAfterClicks.back())
                    sizesAfterClicks.push_back(size);
            }
        } else if (DeliveryPhase == TDeliveryPhase::Unpacking && !clickedUnpacking) {
            clickedUnpacking = true;
            clickEverything();
        }
    });
    watch.start();

    char size[11];
    std::snprintf(size, sizeof size, "%010zu", archive.size());
    peer.send(QByteArray(size) + "Efetuar download do arquivo: /x/Compactado.kvt");
    ASSERT_TRUE(waitFor([] { return ReceivingArchive; }));
    peer.send(QByteArray::fromStdString(archive));
    ASSERT_TRUE(waitFor([&] { return peer.received.endsWith("Download encerrado!"); }, 30000))
        << PhaseName(DeliveryPhase) << " " << BytesRemaining << " " << peer.received.right(80).toStdString() << " "
        << (env.errors.empty() ? std::string() : env.errors.front());
    // The clicks queued meanwhile are gone, not waiting to act after the delivery.
    waitFor([] { return false; }, 300);
    watch.stop();

    EXPECT_TRUE(clickedReceiving);
    EXPECT_TRUE(clickedUnpacking);
    ASSERT_GE(sizesAfterClicks.size(), 3u) << "the receive did not go on after the clicks";
    for (size_t i = 1; i < sizesAfterClicks.size(); ++i)
        EXPECT_GT(sizesAfterClicks[i], sizesAfterClicks[i - 1]);
    EXPECT_EQ(effects.dials, 0);
    EXPECT_EQ(effects.starts, 0);
    EXPECT_EQ(effects.modals, 0);
    EXPECT_EQ(effects.monitorShown, 0);
    EXPECT_FALSE(monitor->isVisible());
    EXPECT_GT(window->InputHold().dropped(), 0);
    EXPECT_EQ(readFile(env.dir() + "c.txt"), "gamma");
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();

    // Once the delivery is over the station takes clicks again.
    postClick(window->CPVelocidade);
    EXPECT_TRUE(waitFor([&] { return monitor->isVisible(); }));
}

// The handlers refuse on their own too, whatever way they are reached while a delivery is under way.
TEST_F(ReceivingWindow, HandlersRefuseWhileADeliveryIsUnderWay)
{
    struct Handler {
        const char *name;
        std::function<void()> run;
    };
    const Handler handlers[] = {
        {"Discar", [&] { window->CPDiscarClick(); }},
        {"title double-click", [&] { window->Label1DblClick(); }},
        {"restart", [&] { window->CPIPClick(); }},
        {"monitor", [&] { window->CPVelocidadeClick(); }},
    };
    const TDeliveryPhase phases[] = {TDeliveryPhase::Receiving, TDeliveryPhase::Unpacking,
                                     TDeliveryPhase::Offering, TDeliveryPhase::Streaming,
                                     TDeliveryPhase::AwaitingCompletion, TDeliveryPhase::Connecting};
    // A prompt that opened anyway is closed at once, and counted.
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            ++effects.modals;
            modal->close();
        }
    });
    watch.start();
    const std::string portFile = readFile(env.dir() + kPortFile);
    for (const TDeliveryPhase phase : phases)
        for (const Handler &h : handlers) {
            DeliveryPhase = phase;
            effects = {};
            kalvo::guard(h.run);
            DeliveryPhase = TDeliveryPhase::Idle;
            EXPECT_FALSE(effects.any()) << h.name << " ran during " << PhaseName(phase);
            EXPECT_FALSE(monitor->isVisible()) << h.name << " during " << PhaseName(phase);
            EXPECT_EQ(readFile(env.dir() + kPortFile), portFile) << h.name << " during " << PhaseName(phase);
        }
    // Idle, the same handlers act.
    effects = {};
    window->CPVelocidadeClick();
    EXPECT_TRUE(monitor->isVisible());
    window->CPIPClick();
    EXPECT_EQ(effects.starts, 1);
}

// Closing a station while it sends resets the connection: the receiver drops the delivery at once instead of
// taking the bytes still in transit for a whole one.
TEST_F(LinkTest, ClosingASendingStationResetsItsDelivery)
{
    ScriptedPeer peer(port);
    linkTo(peer);
    packed(std::string(4 * 1024 * 1024, 'a'));
    const int fd = int(peer.accepted->socketDescriptor());
    window->CPEnviarClick();
    ASSERT_TRUE(waitFor([] { return DeliveryPhase == TDeliveryPhase::Streaming; }));
    const int own = ::dup(fd);
    peer.accepted->setReadBufferSize(1); // the peer stops reading: bytes wait in the buffers
    EXPECT_TRUE(window->close());
    char buffer[65536];
    ssize_t n = 0;
    int error = 0;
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

// The hold covers the station's windows and what they own, except a box the delivery itself opens: that one
// must be answerable, or the station would wait on it for good.
TEST(InputHold, HoldsTheWindowsButNotABoxOpenedDuringTheHold)
{
    QWidget main;
    main.resize(200, 100);
    auto *button = new QPushButton(QStringLiteral("Discar"), &main);
    button->setGeometry(10, 10, 100, 30);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    postClick(button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clicks == 1; }, 5000)) << "posted clicks reach the window";

    TInputHold hold;
    hold.hold({&main});
    postClick(button);
    QTest::qWait(100);
    EXPECT_EQ(clicks, 1) << "a click on the held window acted";
    EXPECT_GT(hold.dropped(), 0);
    // A click queued now waits for the end of the hold, and is dropped then.
    postClick(button);
    bool boxAnswered = false, gaveUp = false;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kalvo - Receptor"), QStringLiteral("falha"),
                    QMessageBox::Ok, &main);
    QTimer::singleShot(50, [&] {
        QAbstractButton *ok = box.button(QMessageBox::Ok);
        ASSERT_NE(ok, nullptr);
        postClick(ok);
    });
    QTimer::singleShot(5000, [&] {
        gaveUp = box.isVisible();
        box.reject();
    });
    boxAnswered = box.exec() == QMessageBox::Ok;
    EXPECT_TRUE(boxAnswered);
    EXPECT_FALSE(gaveUp);
    hold.release();
    QTest::qWait(100);
    EXPECT_EQ(clicks, 1) << "a click made during the hold acted after it";
    postClick(button);
    EXPECT_TRUE(QTest::qWaitFor([&] { return clicks == 2; }, 5000)) << "released, the window takes clicks again";
}
