// The default error box: one at a time whatever floods in, above the window that raised it, plain text,
// and every message in the error log when one is named.
#include "ErrorBox.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <algorithm>

namespace {
// Only boxes on screen count; one that exists but is hidden is passed over. A box with a parent is
// found too, since a dialog is a top-level window.
QList<QMessageBox *> visibleBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes << box;
    return boxes;
}

// Calls `act` once a box is open, from inside its event loop.
void whenBoxOpen(const std::function<void(QMessageBox *)> &act)
{
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        const auto boxes = visibleBoxes();
        if (boxes.isEmpty())
            return;
        // Stopped before act runs, so act is called once even if it takes long or lets events
        // through. The timer is deleted later because its own handler is still running here.
        poll->stop();
        poll->deleteLater();
        act(boxes.first());
    });
    poll->start();
}

// Brings back the default box for the length of a test by taking out the installed reporter, and
// puts that reporter back at the end of the scope, also when an ASSERT leaves early.
struct NoReporter {
    kalvo::ErrorReporter saved = kalvo::setErrorReporter(nullptr);
    ~NoReporter() { kalvo::setErrorReporter(saved); }
};
} // namespace

TEST(ErrorBox, FloodFromInsideTheOpenBoxNeverNestsAndIsShownInTurn)
{
    NoReporter plain;
    int depth = 0;
    int maxDepth = 0;
    int maxBoxes = 0;
    QStringList shown;
    // 2000 reports from inside the open box: 40 different messages, 50 times each.
    whenBoxOpen([&](QMessageBox *) {
        for (int i = 0; i < 2000; ++i) {
            ++depth;
            maxDepth = std::max(maxDepth, depth);
            // The box is open while this runs, so the call has to queue or count the message and
            // return at once. If it opened a box here, its event loop would hold up the rest of
            // the loop.
            kalvo::reportError(QStringLiteral("falha %1").arg(i % 40));
            maxBoxes = std::max<int>(maxBoxes, int(visibleBoxes().size()));
            --depth;
        }
        // Then the user clicks each box away.
        auto *clicker = new QTimer;
        clicker->setInterval(5);
        QObject::connect(clicker, &QTimer::timeout, clicker, [&, clicker] {
            // Each tick closes one box, so the queued messages come up one after the other and
            // their texts are collected in the order shown.
            const auto boxes = visibleBoxes();
            maxBoxes = std::max<int>(maxBoxes, int(boxes.size()));
            if (boxes.isEmpty())
                return;
            EXPECT_EQ(kalvo::openErrorBoxes(), 1);
            shown << boxes.first()->text();
            boxes.first()->accept();
            if (shown.size() > 100)
                clicker->stop(); // never reached when the queue is bounded
        });
        clicker->start();
        auto *stop = new QTimer;
        QObject::connect(stop, &QTimer::timeout, stop, [clicker, stop] {
            if (kalvo::openErrorBoxes() == 0) {
                clicker->stop();
                clicker->deleteLater();
                stop->deleteLater();
            }
        });
        stop->start(5);
    });
    // Returns only after the last queued box is closed, which is why the results can be checked
    // straight after it.
    kalvo::reportError(QStringLiteral("primeira"));

    EXPECT_EQ(maxDepth, 1);
    EXPECT_EQ(maxBoxes, 1);
    EXPECT_EQ(kalvo::openErrorBoxes(), 0);
    // The first box, then the 16 messages the queue kept, one box each; repeats and overflow only counted.
    ASSERT_EQ(shown.size(), 1 + kalvo::kErrorQueueLimit);
    // All 2000 reports count as other errors here, including the 24 messages of 50 each that found
    // no room in the queue. Those 1200 are told in this box only: 2000 - 1200 = 800 are left for
    // the next, less the one it shows, 799.
    EXPECT_EQ(shown[0], QStringLiteral("primeira\n\n(+2000 outros erros)"));
    // "falha 0" came 50 times; 15 other kept messages of 50 each still wait behind it.
    EXPECT_EQ(shown[1], QStringLiteral("falha 0\n\n(+799 outros erros)"));
    EXPECT_EQ(shown.last(), QStringLiteral("falha 15\n\n(+49 outros erros)"));
    // Gives the stop timer time to end the clicker while the local variables that the clicker
    // refers to still exist.
    QTest::qWait(20);
}

TEST(ErrorBox, OneMessageOneBoxWithoutCount)
{
    NoReporter plain;
    QString text;
    whenBoxOpen([&](QMessageBox *box) {
        text = box->text();
        box->accept();
    });
    kalvo::reportError(QStringLiteral("Não foi possível abrir o arquivo /x: arquivo ou pasta inexistente (2)"));
    EXPECT_EQ(text, QStringLiteral("Não foi possível abrir o arquivo /x: arquivo ou pasta inexistente (2)"));
    // A second failure after the box closed opens a box of its own.
    whenBoxOpen([&](QMessageBox *box) {
        text = box->text();
        box->accept();
    });
    kalvo::reportError(QStringLiteral("segunda"));
    EXPECT_EQ(text, QStringLiteral("segunda"));
}

TEST(ErrorBox, AboveTheWindowThatRaisedItAndPlainText)
{
    NoReporter plain;
    QWidget main(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    main.resize(329, 239);
    main.show();
    main.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));

    // The starting values differ from the expected ones, and parent is cleared before each later
    // round, so a box that never opened cannot pass on an old result.
    QWidget *parent = nullptr;
    bool onTop = false;
    Qt::TextFormat format = Qt::AutoText;
    QString text;
    whenBoxOpen([&](QMessageBox *box) {
        parent = box->parentWidget();
        // The main window stays on top, so a box without the same hint could open behind it and
        // seem to be missing.
        onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        format = box->textFormat();
        text = box->text();
        box->accept();
    });
    // A failing handler of the main window.
    QTimer::singleShot(0, &main, [] {
        // Qt would by default guess from the tags that this is rich text and treat the img as a
        // file to load. As plain text the tags are shown as written, and the control character is
        // spelled out.
        kalvo::guard([] { throw std::runtime_error("<img src=\"/dev/zero\"><b>x</b>\x01"); });
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return parent != nullptr; }, 5000));
    EXPECT_EQ(parent, &main);
    EXPECT_TRUE(onTop);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(text, QStringLiteral("<img src=\"/dev/zero\"><b>x</b>\\x01"));

    // The monitor, when it is the active window, owns the box.
    QWidget monitor(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    monitor.resize(236, 295);
    monitor.show();
    monitor.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&monitor));
    parent = nullptr;
    whenBoxOpen([&](QMessageBox *box) {
        parent = box->parentWidget();
        box->accept();
    });
    kalvo::reportError(QStringLiteral("monitor"));
    EXPECT_EQ(parent, &monitor);

    // No active window: the registered main window.
    monitor.hide();
    main.hide();
    main.show();
    // With no window active, the box falls back to the one registered here.
    kalvo::setErrorBoxOwner(&main);
    QApplication::setActiveWindow(nullptr);
    parent = nullptr;
    whenBoxOpen([&](QMessageBox *box) {
        parent = box->parentWidget();
        box->accept();
    });
    kalvo::reportError(QStringLiteral("sem janela ativa"));
    EXPECT_EQ(parent, &main);
    // The main window is local to this test, so the registration must not outlive it.
    kalvo::setErrorBoxOwner(nullptr);
}

// Line breaks stay, and other control characters are written as escapes: \r and \t by name, small
// codes as two hex digits, U+2028 as four. The text is cut by length and by lines: of 30 lines, 19
// stay whole and the 20th ends in "...".
TEST(ErrorBox, TextIsCutAndControlsEscaped)
{
    struct Case {
        QString message;
        QString shown;
    } cases[] = {
        {QStringLiteral("a\nb"), QStringLiteral("a\nb")},
        {QStringLiteral("a\rb\tc\x1b"), QStringLiteral("a\\rb\\tc\\x1b")},
        {QString(QChar(0x7f)) + QChar(0x85) + QChar(0x2028), QStringLiteral("\\x7f\\x85\\u2028")},
        {QString(1500, QLatin1Char('x')), QString(kalvo::kErrorBoxTextLimit, QLatin1Char('x')) + QStringLiteral("...")},
        {QStringLiteral("l\n").repeated(30), QStringLiteral("l\n").repeated(19) + QStringLiteral("l...")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kalvo::errorBoxText(c.message), c.shown) << c.message.toStdString();
}

// The log is written even with a reporter installed, so the three reports go both to collected and
// to the file. Unlike in the box, a line break is escaped, which keeps one report to one line, and
// a backslash is doubled so that it cannot be taken for an escape.
TEST(ErrorLog, EveryReportIsOneEscapedLine)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("erros.log"));
    qputenv("KALVO_ERROR_LOG", QFile::encodeName(log));
    QStringList collected;
    auto saved = kalvo::setErrorReporter([&](const QString &m) { collected << m; });
    kalvo::reportError(QStringLiteral("Falha na conexão com 10.0.0.7: conexão recusada (111)"));
    kalvo::reportError(QStringLiteral("linha1\nlinha2\\fim\r\x01"));
    kalvo::guard([] { throw std::runtime_error("Não foi possível abrir o arquivo Conexão.kvt"); });
    // Undone before the first ASSERT, which leaves the function on failure: the reporter refers to
    // the local list, and the variable would send later reports to this log.
    kalvo::setErrorReporter(saved);
    qunsetenv("KALVO_ERROR_LOG");

    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()),
              QStringLiteral("Falha na conexão com 10.0.0.7: conexão recusada (111)\n"
                             "linha1\\nlinha2\\\\fim\\r\\x01\n"
                             "Não foi possível abrir o arquivo Conexão.kvt\n"));
    EXPECT_EQ(collected.size(), 3);
}
