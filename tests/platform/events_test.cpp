// The dispatch of a step that must not be interrupted: window-system work goes on, user input and
// socket notifications wait; a close request waits for the step.
#include "Events.h"
#include "Signals.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <qpa/qwindowsysteminterface.h>

namespace {
class KeyCounter : public QWidget {
public:
    int keys = 0;
    int closes = 0;
    kalvo::CloseGate *gate = nullptr;
protected:
    void keyPressEvent(QKeyEvent *) override { ++keys; }
    void closeEvent(QCloseEvent *event) override
    {
        if (gate && gate->holdBack(this, event))
            return;
        ++closes;
        QWidget::closeEvent(event);
    }
};

// A connected pair on loopback.
struct Pair {
    QTcpServer server;
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> accepted;
    Pair()
    {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        EXPECT_TRUE(client.waitForConnected(5000));
        EXPECT_TRUE(server.waitForNewConnection(5000));
        accepted.reset(server.nextPendingConnection());
    }
};

void showAndActivate(QWidget &w)
{
    w.setFocusPolicy(Qt::StrongFocus);
    w.resize(100, 100);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.setFocus();
}
} // namespace

TEST(NonInputDispatch, HoldsUserInputAndSocketNotificationsButRunsTimers)
{
    KeyCounter window;
    showAndActivate(window);
    ASSERT_NE(window.windowHandle(), nullptr);

    Pair pair;
    int readyReads = 0;
    QObject::connect(pair.accepted.get(), &QTcpSocket::readyRead, [&] { ++readyReads; });

    // A key as the window system delivers it, queued for the next dispatch.
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
        window.windowHandle(), QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    // Bytes on another connection.
    pair.client.write("hello");
    ASSERT_TRUE(pair.client.waitForBytesWritten(5000));
    // A timer of another object.
    QObject other;
    int ticks = 0;
    QTimer timer(&other);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);

    kalvo::waitNonInput(300);
    kalvo::dispatchNonInput();
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(window.keys, 0);
    EXPECT_EQ(readyReads, 0);

    // An ordinary dispatch hands over what waited.
    QTest::qWait(200);
    EXPECT_EQ(window.keys, 1);
    EXPECT_EQ(readyReads, 1);
    EXPECT_EQ(pair.accepted->readAll(), QByteArray("hello"));
}

TEST(NonInputDispatch, RepaintsWhileHolding)
{
    int paints = 0;
    class Painted : public QWidget {
    public:
        int *count = nullptr;
    protected:
        void paintEvent(QPaintEvent *) override { ++*count; }
    } window;
    window.count = &paints;
    showAndActivate(window);
    QTest::qWait(50);
    const int before = paints;
    window.update();
    kalvo::dispatchNonInput();
    kalvo::waitNonInput(50);
    EXPECT_GT(paints, before);
}

TEST(CloseGate, WindowManagerCloseRequestWaitsForTheStep)
{
    KeyCounter window;
    showAndActivate(window);
    // The window manager's close request is window-system input: it waits like a click.
    QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::AsynchronousDelivery>(window.windowHandle());
    kalvo::waitNonInput(100);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.closes, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 2000));
    EXPECT_EQ(window.closes, 1);
}

TEST(CloseGate, CloseDuringTheStepClosesAfterIt)
{
    kalvo::CloseGate gate;
    KeyCounter window;
    window.gate = &gate;
    showAndActivate(window);
    {
        kalvo::CloseGate::Hold hold(gate);
        // A close asked for by a timer while the step runs.
        QTimer::singleShot(0, &window, [&] { window.close(); });
        kalvo::waitNonInput(100);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.closes, 0);
        EXPECT_TRUE(gate.closeWaiting());
        // Nested steps: only the last to end lets the close through.
        gate.hold();
        gate.release();
        QTest::qWait(50);
        EXPECT_TRUE(window.isVisible());
    }
    EXPECT_FALSE(gate.held());
    EXPECT_TRUE(window.isVisible()); // carried out from the event loop, not inside the step's end
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 2000));
    EXPECT_EQ(window.closes, 1);
}

TEST(CloseGate, WithoutAHoldACloseGoesThrough)
{
    kalvo::CloseGate gate;
    KeyCounter window;
    window.gate = &gate;
    showAndActivate(window);
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.closes, 1);
    EXPECT_FALSE(gate.closeWaiting());
}

// A termination signal reaches a step that holds the event loop (it ends its wait at once) and, from
// the event loop, the station's handler and every watcher still registered. Run in a process of its
// own: the signal stays noted for the rest of a process.
[[noreturn]] void signalledProcess()
{
    bool told = false;
    bool watched = false;
    int unwatchedCalls = 0;
    kalvo::onTerminationSignal([&] { told = true; });
    kalvo::watchTermination([&] { watched = true; });
    const int gone = kalvo::watchTermination([&] { ++unwatchedCalls; });
    kalvo::unwatchTermination(gone);
    // A watchdog, not a measure: a wait that never heard the signal would sleep for good.
    ::alarm(20);
    ::raise(SIGTERM);
    kalvo::waitNonInput(24 * 3600 * 1000);
    const bool pending = kalvo::terminationPending();
    const bool heardInsideTheStep = told || watched;
    kalvo::waitDispatchingUntil(10000, [&] { return told && watched; });
    std::exit(pending && !heardInsideTheStep && told && watched && unwatchedCalls == 0 ? 0 : 1);
}

TEST(TerminationSignal, EndsANonInputWaitAndReachesHandlerAndWatchers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(signalledProcess(), ::testing::ExitedWithCode(0), "");
}
