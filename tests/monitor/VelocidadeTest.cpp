// The throughput monitor window driven through its handlers, fed by a made-up statistics source.
#include "DialUpStatistics.h"
#include "Events.h"
#include "FakeRegistry.h"
#include "Monitor.h"
#include "QtPrinters.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace reg = kalvo::reg;

namespace {
// The same value names sit under both paths. The ticks change the values under DataPath, and
// CreationStartsTheStatistics looks for a query under StartPath.
const char StartPath[] = "PerfStats\\StartStat";
const char DataPath[] = "PerfStats\\StatData";

// Enters a single name, alpha, and sets its counts to 0 under both paths: two paths times three
// names make six values. failingTick runs it again to put back the path it removed.
void addAlpha(FakeRegistry &r)
{
    r.addKey(reg::LocalMachine, "System\\CurrentControlSet\\Control\\PerfStats\\Enum");
    r.addSubKey(reg::LocalMachine, "System\\CurrentControlSet\\Control\\PerfStats\\Enum", "alpha");
    for (const char *path : {StartPath, DataPath})
        for (const char *stat : {"TotalBytesXmit", "TotalBytesRecvd", "ConnectSpeed"})
            r.setDword(reg::DynData, path, std::string("alpha\\") + stat, 0);
}

// Each TEST_F gets its own registry, statistics and window, and mostly plays the seconds by
// calling the timer handlers directly. A tick shows what the earlier reads left and takes in its
// own reading for the next one: a reading of 100 appears in the last-second rate one tick later
// and as the total two ticks later.
class Monitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The thousands separator comes from the default locale, and the expected texts are
        // written with the Brazilian point, as in "1.000 bytes".
        QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
        addAlpha(registry);
        // The window comes after addAlpha so that its start read finds alpha with counts of 0.
        window = std::make_unique<TFVelocidade>(&stats);
    }
    void TearDown() override
    {
        // The window goes first, while the Brazilian locale is still set and the statistics it
        // points to still exist.
        window.reset();
        QLocale::setDefault(QLocale::system());
    }
    // One second tick whose read sees these raw counts (the start read 0 and 0).
    void tick(std::uint32_t sent, std::uint32_t received = 0)
    {
        // Both counts are written on every call, so leaving out the second argument sets the
        // received count to 0 instead of keeping its last value.
        registry.setDword(reg::DynData, DataPath, "alpha\\TotalBytesXmit", sent);
        registry.setDword(reg::DynData, DataPath, "alpha\\TotalBytesRecvd", received);
        window->Timer1Timer();
    }
    // A tick whose read finds no data: the whole DataPath key is gone while the handler runs.
    void failingTick()
    {
        registry.removeKey(reg::DynData, DataPath);
        window->Timer1Timer();
        // The values come back as 0, not as they were. tick() writes both byte counts before its
        // read, so a following tick() does not see these zeros.
        addAlpha(registry);
    }
    // Copies of the four texts of one direction, so a test can hold the state before a step and
    // compare it with the state after.
    struct Texts {
        QString total, seconds, minutes, partial;
    };
    Texts sent() const
    {
        return {window->E_Total->text(), window->E_Segundos->text(), window->E_Minutos->text(), window->E_Parcial->text()};
    }
    Texts received() const
    {
        return {window->R_Total->text(), window->R_Segundos->text(), window->R_Minutos->text(), window->R_Parcial->text()};
    }

    // The order matters: scope takes the address of registry, and the window is handed the address
    // of stats. Destruction runs the other way round, so each goes before what it was given.
    FakeRegistry registry{reg::PlatformWin9x};
    ProviderScope scope{&registry};
    TDialUpStatistics stats;
    std::unique_ptr<TFVelocidade> window;
};

// Takes the three expected texts first and then the three found, both as total, seconds, partial.
// All six are QStrings, so the compiler won't notice a swap. The minute text is left out because
// it moves with Timer2, not with these ticks.
void expectTexts(const QString &total, const QString &seconds, const QString &partial, const QString &gotTotal,
                 const QString &gotSeconds, const QString &gotPartial, int tickNo)
{
    EXPECT_EQ(gotTotal, total) << "tick " << tickNo;
    EXPECT_EQ(gotSeconds, seconds) << "tick " << tickNo;
    EXPECT_EQ(gotPartial, partial) << "tick " << tickNo;
}
} // namespace

TEST_F(Monitor, WindowLayout)
{
    TFVelocidade &w = *window;
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Taxa de conexão"));
    // Minimum and maximum equal the size, which is what keeps the user from resizing the window.
    EXPECT_EQ(w.size(), QSize(236, 295));
    EXPECT_EQ(w.minimumSize(), QSize(236, 295));
    EXPECT_EQ(w.maximumSize(), QSize(236, 295));
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    // Qt leaves a window without this attribute out of its count when it decides whether closing
    // the last window ends the application.
    EXPECT_FALSE(w.testAttribute(Qt::WA_QuitOnClose));
    EXPECT_EQ(w.font().pixelSize(), 11);

    EXPECT_EQ(w.GroupBox2->geometry(), QRect(10, 5, 217, 120));
    EXPECT_EQ(w.GroupBox2->title(), " Enviados ");
    EXPECT_EQ(w.GroupBox1->geometry(), QRect(10, 132, 217, 120));
    EXPECT_EQ(w.GroupBox1->title(), " Recebidos ");

    // One row for each label. Both boxes use the same four tops, so the two directions line up,
    // and only the partial counts are bold.
    struct L {
        QLabel *label;
        QGroupBox *box;
        int top;
        const char *text;
        bool bold;
    };
    const L labels[] = {
        {w.E_Total, w.GroupBox2, 20, "0 bytes", false},   {w.E_Segundos, w.GroupBox2, 45, "0 bytes/segundos", false},
        {w.E_Minutos, w.GroupBox2, 70, "0 bytes/minuto", false}, {w.E_Parcial, w.GroupBox2, 95, "0 bytes", true},
        {w.R_Total, w.GroupBox1, 20, "0 bytes", false},   {w.R_Segundos, w.GroupBox1, 45, "0 bytes/segundos", false},
        {w.R_Minutos, w.GroupBox1, 70, "0 bytes/minuto", false}, {w.R_Parcial, w.GroupBox1, 95, "0 bytes", true},
    };
    for (const L &l : labels) {
        EXPECT_EQ(l.label->parentWidget(), l.box) << l.label->objectName().toStdString();
        EXPECT_EQ(l.label->pos(), QPoint(15, l.top)) << l.label->objectName().toStdString();
        EXPECT_EQ(l.label->text(), l.text) << l.label->objectName().toStdString();
        EXPECT_EQ(l.label->font().bold(), l.bold) << l.label->objectName().toStdString();
        // The label is exactly as large as its text needs, so a longer text has to bring a new
        // size with it or it would be cut.
        EXPECT_EQ(l.label->size(), l.label->sizeHint()) << l.label->objectName().toStdString();
    }

    EXPECT_EQ(w.BitBtn1->geometry(), QRect(10, 261, 103, 25));
    EXPECT_EQ(w.BitBtn1->text(), "Analizar");
    EXPECT_FALSE(w.BitBtn1->icon().isNull());
    EXPECT_EQ(w.BitBtn2->geometry(), QRect(124, 261, 103, 25));
    EXPECT_EQ(w.BitBtn2->text(), "Bytes");
    EXPECT_FALSE(w.BitBtn2->icon().isNull());

    EXPECT_TRUE(w.Timer1->isActive());
    EXPECT_EQ(w.Timer1->interval(), 1000);
    EXPECT_TRUE(w.Timer2->isActive());
    EXPECT_EQ(w.Timer2->interval(), 60000);
    // The unit is the piece between the number and "bytes": a space gives "0 bytes", and " K"
    // gives "0 Kbytes".
    EXPECT_EQ(w.Unidade, " ");
    EXPECT_EQ(w.Divisor, 1);
}

TEST_F(Monitor, CreationStartsTheStatistics)
{
    // The statistics were built while the registry was still empty, so the name alpha can only
    // have been picked up after SetUp filled it.
    EXPECT_EQ(stats.DUNA_Key(), "alpha");
    const FakeRegistry::Query first{StartPath, "alpha\\TotalBytesXmit", false};
    EXPECT_NE(std::find(registry.queries.begin(), registry.queries.end(), first), registry.queries.end());
}

// The readings are 100, 300 and 600. The third tick shows the total from the first reading (100),
// the rate between the first two (300 - 100 = 200) and the partial up to the second (300). The 600
// is on no label yet.
TEST_F(Monitor, LabelsLagTheReadingsByOneTick)
{
    const char *totals[] = {"0 bytes", "0 bytes", "100 bytes"};
    const char *seconds[] = {"0 bytes/segundos", "100 bytes/segundos", "200 bytes/segundos"};
    const char *partials[] = {"0 bytes", "100 bytes", "300 bytes"};
    const std::uint32_t readings[] = {100, 300, 600};
    for (int i = 0; i < 3; ++i) {
        // The received count is kept at twice the sent one, so a label filled from the wrong
        // direction would show a wrong number.
        tick(readings[i], 2 * readings[i]);
        const Texts s = sent();
        expectTexts(totals[i], seconds[i], partials[i], s.total, s.seconds, s.partial, i + 1);
    }
    // Labels size themselves to their new texts.
    for (QLabel *l : {window->E_Total, window->E_Segundos, window->E_Parcial, window->R_Total})
        EXPECT_EQ(l->size(), l->sizeHint()) << l->objectName().toStdString();
    const Texts r = received();
    EXPECT_EQ(r.total, "200 bytes");
    EXPECT_EQ(r.seconds, "400 bytes/segundos");
    EXPECT_EQ(r.partial, "600 bytes");
    EXPECT_EQ(r.minutes, "0 bytes/minuto");
}

// The click sets the running partial to 0 and leaves the totals and the labels alone, so its
// effect is seen one tick later.
TEST_F(Monitor, AnalizarRestartsThePartialCount)
{
    tick(100, 50);
    tick(300, 150);
    window->BitBtn1Click();
    EXPECT_EQ(sent().partial, "100 bytes"); // the labels wait for the next tick
    tick(600, 300);
    EXPECT_EQ(sent().partial, "0 bytes");
    EXPECT_EQ(received().partial, "0 bytes");
    // The tick to 600 wrote its labels first and then added 600 - 300 = 300 to the cleared
    // partial. This tick shows that 300, and 300 - 150 = 150 for the received side.
    tick(900, 450);
    EXPECT_EQ(sent().partial, "300 bytes");
    EXPECT_EQ(received().partial, "150 bytes");
}

TEST_F(Monitor, ButtonsAreWiredToTheirHandlers)
{
    tick(100);
    tick(300);
    QTest::mouseClick(window->BitBtn1, Qt::LeftButton);
    // The two ticks had brought this to 300, so 0 means the click went through to the handler.
    EXPECT_EQ(window->E_Acumulado, 0);
    QTest::mouseClick(window->BitBtn2, Qt::LeftButton);
    EXPECT_EQ(window->BitBtn2->text(), "KBytes");
}

TEST(MonitorFormat, CountText)
{
    struct Case {
        std::int32_t count, divisor;
        const char *text;
    };
    // Halves round away from zero: 2560 / 1024 = 2.5 gives 3, and -512 / 1024 = -0.5 gives -1. A
    // negative count that rounds to nothing loses its sign, as -511 does. The smallest 32-bit
    // value is written as a subtraction because 2147483648 alone does not fit an int, and for the
    // same reason its sign cannot simply be dropped in 32 bits.
    const Case cases[] = {
        {0, 1, "0"},
        {1, 1, "1"},
        {999, 1, "999"},
        {1000, 1, "1.000"},
        {1234, 1, "1.234"},
        {1234567, 1, "1.234.567"},
        {-1, 1, "-1"},
        {-1234567, 1, "-1.234.567"},
        {2147483647, 1, "2.147.483.647"},
        {-2147483647 - 1, 1, "-2.147.483.648"},
        {511, 1024, "0"},
        {512, 1024, "1"},
        {1536, 1024, "2"},
        {2560, 1024, "3"},
        {1048576, 1024, "1.024"},
        {-511, 1024, "0"},
        {-512, 1024, "-1"},
        {-1536, 1024, "-2"},
        {-2147483647 - 1, 1024, "-2.097.152"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TFVelocidade::FormatCount(c.count, c.divisor, "."), c.text) << c.count << " / " << c.divisor;
    EXPECT_EQ(TFVelocidade::FormatCount(1234567, 1, ","), "1,234,567");
}

// The separator follows the default locale at the time of the call, so changing the locale changes
// the next answer.
TEST(MonitorFormat, SeparatorComesFromTheLocale)
{
    QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
    EXPECT_EQ(TFVelocidade::ThousandsSeparator(), ".");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(TFVelocidade::ThousandsSeparator(), ",");
    // The default locale belongs to the whole process, so it is put back for the tests that run
    // after this one.
    QLocale::setDefault(QLocale::system());
}

TEST_F(Monitor, KilobyteModeDividesEveryNumber)
{
    window->BitBtn2Click();
    tick(511);
    // 1049088 is 1024.5 times 1024, chosen to land on a half. The rate to it from 511 is 1048577,
    // just over 1024 Kbytes, and shows as 1.024.
    tick(1049088);
    tick(1049088 + 1536);
    const Texts s = sent();
    EXPECT_EQ(s.total, "0 Kbytes"); // 511 rounds to nothing
    EXPECT_EQ(s.seconds, "1.024 Kbytes/segundos");
    EXPECT_EQ(s.partial, "1.025 Kbytes"); // 1024.5 rounds up
    // Now the rate on show is 1536 / 1024 = 1.5, rounded up to 2, and the total has caught up with
    // 1049088.
    tick(1049088 + 1536 + 512);
    EXPECT_EQ(sent().seconds, "2 Kbytes/segundos");
    EXPECT_EQ(sent().total, "1.025 Kbytes");
    // The minute does not lag: it takes the newest reading, 1051136, which is 1026.5 times 1024.
    window->Timer2Timer();
    EXPECT_EQ(sent().minutes, "1.027 Kbytes/minuto"); // 1026.5 rounds up
}

// A click on the unit button rewrites every number on show at once, the per-minute ones too, and the counts
// behind them stay as they were.
TEST_F(Monitor, UnitFollowsTheButtonAtOnce)
{
    window->show();
    tick(2048, 1024);
    tick(4096, 3072);
    window->Timer2Timer(); // last minute: 4096 sent, 3072 received
    // Shown: totals 0, last second 2048 and 1024, partials 2048 and 1024.
    EXPECT_EQ(sent().minutes, "4.096 bytes/minuto");
    EXPECT_EQ(window->BitBtn2->text(), "Bytes");

    // The labels are rewritten from the numbers on show, not from the newer counts behind them:
    // the partial goes from 2048 bytes to 2 Kbytes although E_Acumulado already holds 4096.
    QTest::mouseClick(window->BitBtn2, Qt::LeftButton);
    EXPECT_EQ(window->BitBtn2->text(), "KBytes");
    EXPECT_EQ(window->Unidade, " K");
    EXPECT_EQ(window->Divisor, 1024);
    struct Row {
        const char *what;
        QString shown, expected;
    } rows[] = {
        {"sent total", sent().total, "0 Kbytes"},
        {"sent second", sent().seconds, "2 Kbytes/segundos"},
        {"sent minute", sent().minutes, "4 Kbytes/minuto"},
        {"sent partial", sent().partial, "2 Kbytes"},
        {"received total", received().total, "0 Kbytes"},
        {"received second", received().seconds, "1 Kbytes/segundos"},
        {"received minute", received().minutes, "3 Kbytes/minuto"},
        {"received partial", received().partial, "1 Kbytes"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.shown, r.expected) << r.what;
    // A label that grew keeps its whole text.
    EXPECT_EQ(window->E_Minutos->size(), window->E_Minutos->sizeHint());
    EXPECT_EQ(window->E_Atual, 4096);
    EXPECT_EQ(window->E_Acumulado, 4096);

    // Later ticks keep the chosen unit. The sent rate is 4096 - 2048 and the received rate 3072 -
    // 1024, both 2 Kbytes.
    tick(6144, 3072);
    EXPECT_EQ(sent().seconds, "2 Kbytes/segundos");
    EXPECT_EQ(sent().partial, "4 Kbytes");
    EXPECT_EQ(received().seconds, "2 Kbytes/segundos");

    QTest::mouseClick(window->BitBtn2, Qt::LeftButton);
    EXPECT_EQ(window->BitBtn2->text(), "Bytes");
    EXPECT_EQ(window->Divisor, 1);
    EXPECT_EQ(sent().seconds, "2.048 bytes/segundos");
    EXPECT_EQ(sent().partial, "4.096 bytes");
    EXPECT_EQ(sent().minutes, "4.096 bytes/minuto");
    // The total on show is the reading of two ticks back, the 1024 of the first tick, and not the
    // newest 3072.
    EXPECT_EQ(received().total, "1.024 bytes");
    EXPECT_EQ(window->E_Atual, 6144);
}

// The window is born with zeros in the unit's words: a switch before any tick changes the unit only.
TEST_F(Monitor, UnitSwitchBeforeAnyTick)
{
    QTest::mouseClick(window->BitBtn2, Qt::LeftButton);
    EXPECT_EQ(sent().total, "0 Kbytes");
    EXPECT_EQ(sent().seconds, "0 Kbytes/segundos");
    EXPECT_EQ(received().minutes, "0 Kbytes/minuto");
}

// A failed read leaves the labels and the counts as they were, so the next good tick goes on as if
// the failed one had not happened.
TEST_F(Monitor, FailedReadChangesNothing)
{
    tick(100);
    tick(300);
    const Texts before = sent();
    const std::int32_t atual = window->E_Atual, anterior = window->E_Anterior, acumulado = window->E_Acumulado;
    failingTick();
    const Texts after = sent();
    EXPECT_EQ(after.total, before.total);
    EXPECT_EQ(after.seconds, before.seconds);
    EXPECT_EQ(after.partial, before.partial);
    EXPECT_EQ(window->E_Atual, atual);
    EXPECT_EQ(window->E_Anterior, anterior);
    EXPECT_EQ(window->E_Acumulado, acumulado);
    // With the failed tick left out, the readings are 100, 300, 600, and the texts are those of a
    // third tick. Had the failure counted as a reading of 0, the rate would be -300.
    tick(600);
    EXPECT_EQ(sent().total, "100 bytes");
    EXPECT_EQ(sent().seconds, "200 bytes/segundos");
    EXPECT_EQ(sent().partial, "300 bytes");
}

// Each minute is the newest reading less the one at the minute before: 400 - 0, then 700 - 400 =
// 300, then 0 because no tick came in between.
TEST_F(Monitor, MinuteTicksShowTheLastMinute)
{
    tick(400, 40);
    window->Timer2Timer();
    EXPECT_EQ(sent().minutes, "400 bytes/minuto");
    EXPECT_EQ(received().minutes, "40 bytes/minuto");
    tick(700, 70);
    window->Timer2Timer();
    EXPECT_EQ(sent().minutes, "300 bytes/minuto");
    EXPECT_EQ(received().minutes, "30 bytes/minuto");
    window->Timer2Timer();
    EXPECT_EQ(sent().minutes, "0 bytes/minuto");
}

// Counts are kept in signed 32 bits, so a reading from 2^31 up shows as itself less 2^32:
// 2147484000 - 4294967296 = -2147483296. Differences stay right across the border.
TEST_F(Monitor, ReadingsPast31BitsShowNegative)
{
    tick(2147483000u);
    tick(2147484000u); // crosses 2^31: the difference still wraps to 1000
    tick(2147484000u);
    const Texts s = sent();
    EXPECT_EQ(s.total, "2.147.483.000 bytes");
    EXPECT_EQ(s.seconds, "1.000 bytes/segundos");
    EXPECT_EQ(s.partial, "-2.147.483.296 bytes");
    tick(2147484000u);
    EXPECT_EQ(sent().total, "-2.147.483.296 bytes");
    EXPECT_EQ(sent().seconds, "0 bytes/segundos");
}

TEST_F(Monitor, CounterGoingBackwardsShowsOneNegativeSecond)
{
    tick(500);
    tick(800);
    tick(100); // a new connection: the counts start again
    tick(150);
    // The rate on show is 100 - 800. The negative step lasts one tick, and the next rate is 150 -
    // 100 = 50.
    EXPECT_EQ(sent().seconds, "-700 bytes/segundos");
    EXPECT_EQ(sent().partial, "100 bytes"); // 800 before, dropped by the same 700
    tick(250);
    EXPECT_EQ(sent().seconds, "50 bytes/segundos");
    EXPECT_EQ(sent().partial, "150 bytes");
}

// Closing hides the window without stopping the count, so it shows current numbers when it is
// opened again.
TEST_F(Monitor, ClosingOnlyHidesAndTheTimersGoOn)
{
    window->show();
    ASSERT_TRUE(window->isVisible());
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->Timer1->isActive());
    EXPECT_TRUE(window->Timer2->isActive());
    tick(100);
    tick(300);
    window->show();
    window->raise();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(sent().seconds, "100 bytes/segundos");
    window->close();
    window->show();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(Monitor, TimerTicksReachTheHandler)
{
    registry.setDword(reg::DynData, DataPath, "alpha\\TotalBytesXmit", 100);
    // The real timer is shortened from one second to 5 ms, so the connection to the handler is
    // tested without a long wait. Further ticks read the same 100, so E_Atual stays there once it
    // is reached.
    window->Timer1->setInterval(5);
    const bool moved = kalvo::waitDispatchingUntil(5000, [this] { return window->E_Atual == 100; });
    EXPECT_TRUE(moved);
    window->Timer2->setInterval(5);
    // No minute has ended yet, so the first Timer2 tick counts from 0 and gives 100.
    const bool shown = kalvo::waitDispatchingUntil(5000, [this] { return sent().minutes == "100 bytes/minuto"; });
    EXPECT_TRUE(shown);
}

// With no platform to read from, the labels must still hold a number and its unit. Three ticks are
// enough to outlast the lag, so a bad value from the first read would have reached the total.
TEST(MonitorWithoutCounters, ShowsZerosNeverBlanks)
{
    FakeRegistry registry(reg::PlatformNone);
    ProviderScope scope(&registry);
    TDialUpStatistics stats;
    TFVelocidade w(&stats);
    for (int i = 0; i < 3; ++i)
        w.Timer1Timer();
    EXPECT_EQ(w.E_Total->text(), "0 bytes");
    EXPECT_EQ(w.R_Segundos->text(), "0 bytes/segundos");
    EXPECT_EQ(w.E_Parcial->text(), "0 bytes");
    w.Timer2Timer();
    EXPECT_EQ(w.E_Minutos->text(), "0 bytes/minuto");
    EXPECT_EQ(w.R_Minutos->text(), "0 bytes/minuto");
}

TEST(MonitorOnNT, ClickDuringTheReadCountsBeforeTheDisplay)
{
    TDialUpStatistics::PerfBufferSize = 0;
    FakeRegistry registry(reg::PlatformNT);
    ProviderScope scope(&registry);
    // Set before the window is built, because its start read already needs data.
    registry.perfData = buildPerf({PerfObjectSpec{{872, 874}, -1, {{100, 10}}}}).bytes;
    TDialUpStatistics stats;
    TFVelocidade w(&stats);
    registry.perfData = buildPerf({PerfObjectSpec{{872, 874}, -1, {{100, 10}}}}).bytes;
    w.Timer1Timer();
    registry.perfData = buildPerf({PerfObjectSpec{{872, 874}, -1, {{300, 30}}}}).bytes;
    w.Timer1Timer();
    // The start read of 100 is not taken off: the first tick adds 100 and the second 200.
    EXPECT_EQ(w.E_Acumulado, 300);
    // A click waiting in the queue runs inside the next read, before that tick shows the partial.
    QMetaObject::invokeMethod(&w, [&w] { w.BitBtn1Click(); }, Qt::QueuedConnection);
    // The reading is still 300, so this tick adds nothing after the click. Had the click run after
    // the display, the label would read "300 bytes".
    w.Timer1Timer();
    EXPECT_EQ(w.E_Parcial->text(), "0 bytes");
    EXPECT_EQ(w.E_Acumulado, 0);
}
