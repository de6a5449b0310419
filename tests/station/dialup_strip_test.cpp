// The main window's dial-up strip, driven as a user drives it: the entry list filled from a peers
// folder, the dial button, and the progress shown on the window, over the real dial-up module with a
// scripted stand-in for pppd.
#include "StationFixture.h"

#include "Address.h"
#include "DialUp.h"
#include "Events.h"
#include "Sockets.h"
#include "TransmissorU.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

// Readable failures.
void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

namespace {
// Alive and not merely waiting to be reaped.
bool running(pid_t pid)
{
    // Signal 0 delivers nothing and only tests that the process exists. Zero and negative numbers
    // are refused first, because kill() takes them as groups of processes.
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain blanks or parentheses, hence the search from the end. In "123 (sh) S" the last ")"
    // is at 7 and the state at 9.
    const int close = text.lastIndexOf(')');
    // "Z" marks a process that has ended but is not yet reaped. Text without a ")" counts as
    // running.
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

// By its absolute path: the compiler's __FILE__ is relative to the build folder, the test runs elsewhere.
const QByteArray kFakePppd = QByteArrayLiteral(KALVO_SOURCE_DIR "/tests/dialup/fake-pppd.sh");

const char *const kGoodDial = "#fake say Serial connection established.\n"
                              "#fake say Using interface ppp0\n"
                              "#fake say Connect: ppp0 <--> /dev/ttyUSB0\n"
                              "#fake say CHAP authentication succeeded\n"
                              "#fake say local  IP address 10.64.64.64\n"
                              "#fake say remote IP address 10.112.112.112\n"
                              "#fake hold\n";
const char *const kBusyDial = "#fake say abort on (BUSY)\n#fake say BUSY\n#fake say Connect script failed\n#fake exit 8\n";

// A peers folder and the stand-in pppd for one test; the environment is put back afterwards.
class DialUpStrip : public ::testing::Test {
protected:
    // The window is not built here: its entry list is filled during construction, so each test
    // writes its peers first.
    void SetUp() override
    {
        ASSERT_TRUE(peers.isValid());
        ASSERT_TRUE(state.isValid());
        qputenv("TRANSMISSOR_PPP_PEERS", peers.path().toUtf8());
        qputenv("TRANSMISSOR_PPPD", kFakePppd);
        qputenv("FAKE_PPPD_STATE", state.path().toUtf8());
        // A port of its own, so that the window opens its socket while other stations run.
        env->usePort(freePort());
    }
    void TearDown() override
    {
        // The window may be missing, or may have no dial-up object or no link, so each is tested
        // before the hang-up.
        if (window && window->DialUp && window->DialUp->RasConn())
            window->DialUp->HangUp();
        // Destroyed while the variables are still set, so that its shutdown runs under the same
        // settings as the test.
        window.reset();
        qunsetenv("TRANSMISSOR_PPP_PEERS");
        qunsetenv("TRANSMISSOR_PPPD");
        qunsetenv("FAKE_PPPD_STATE");
        qunsetenv("TRANSMISSOR_PPPD_GRACE_MS");
        // Nothing a test started may go on running.
        for (const char *what : {"pids", "children"})
            for (const QString &file : QDir(state.path()).entryList({QStringLiteral("*.") + what}, QDir::Files))
                for (const pid_t pid : runsOf(file.chopped(int(std::strlen(what)) + 1).toUtf8().constData(), what))
                    if (running(pid))
                        ::kill(pid, SIGKILL);
    }
    void peer(const char *name, const char *text)
    {
        // Opening for writing empties an existing file, so a second call for the same name
        // replaces the entry. A failed ASSERT leaves only this helper, not the calling test.
        QFile f(peers.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QStringList items() const
    {
        QStringList list;
        for (int i = 0; i < window->ComboBox1->count(); ++i)
            list << window->ComboBox1->itemText(i);
        return list;
    }
    // Every text Label2 shows after a report of the dial, in order.
    void watchLabel()
    {
        // The window's own handler runs first, so the label already holds the new text when it is
        // recorded. Call this once for each window, after building it: a second call would wrap
        // the wrapper and record every report twice.
        auto original = window->DialUp->OnAsyncEvent;
        window->DialUp->OnAsyncEvent = [this, original](TDialUp *s, int state, int error, const QString &text) {
            original(s, state, error, text);
            shown << window->Label2->text();
        };
    }
    pid_t pppdOf(const char *name)
    {
        QFile f(state.filePath(QString(name) + ".pid"));
        return f.open(QIODevice::ReadOnly) ? pid_t(f.readAll().trimmed().toInt()) : -1;
    }
    // Every stand-in pppd started for the entry, and the children they started, in order.
    std::vector<pid_t> runsOf(const char *name, const char *what = "pids")
    {
        std::vector<pid_t> pids;
        // A missing file gives an empty list, so this can be polled before anything has started.
        // TearDown gets the entry name by cutting the ending: "Casa.children" less 8 + 1
        // characters is "Casa".
        QFile f(state.filePath(QString(name) + "." + what));
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &line : f.readAll().split('\n'))
                if (!line.trimmed().isEmpty())
                    pids.push_back(pid_t(line.trimmed().toInt()));
        return pids;
    }

    QTemporaryDir peers;
    QTemporaryDir state;
    // Declared ahead of the window, so that the environment and the two folders outlive it when
    // the fixture is destroyed.
    std::unique_ptr<StationEnv> env = std::make_unique<StationEnv>();
    std::unique_ptr<TFTransmissor> window;
    QStringList shown;
};
} // namespace

TEST_F(DialUpStrip, ListsThePeersInNameOrderWithTheFirstSelected)
{
    // Written out of order, so that the sorted list cannot come from the order of creation.
    for (const char *name : {"Trabalho", "Casa", "Provedor"})
        peer(name, "noauth\n");
    window = std::make_unique<TFTransmissor>();
    // The text after << is evaluated only when the check fails, and then the list has a first
    // element.
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();
    // All eight steps ran; without the dial-up module the count stays at seven.
    EXPECT_EQ(window->FormCreateStepsDone(), 8);
    EXPECT_EQ(items(), (QStringList{"Casa", "Provedor", "Trabalho"}));
    EXPECT_EQ(window->ComboBox1->currentIndex(), 0);
    EXPECT_EQ(window->DialUp->DialMode(), dmAsync);
    EXPECT_EQ(window->DialUp->Language(), Portuguese);
}

TEST_F(DialUpStrip, NoEntriesLeavesTheListEmpty)
{
    window = std::make_unique<TFTransmissor>();
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();
    EXPECT_EQ(window->ComboBox1->count(), 0);
    EXPECT_EQ(window->ComboBox1->currentIndex(), -1);
}

TEST_F(DialUpStrip, DialingShowsTheProgressThenTheNewAddress)
{
    peer("Casa", kGoodDial);
    peer("Ocupado", kBusyDial);
    window = std::make_unique<TFTransmissor>();
    window->show();
    watchLabel();
    ASSERT_EQ(window->ComboBox1->currentText(), "Casa");
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    // The wait dispatches events, without which no report would arrive. Seven reports make up a
    // successful dial, and the last one shows the address because the label is read after the
    // window's handler has run.
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return shown.size() >= 7; }));
    // Looked up at run time, since it depends on the machine running the test.
    const QString address = QString::fromStdString("IP: " + kalvo::discoverLocalAddress());
    EXPECT_EQ(shown, (QStringList{"Abrindo a porta", "Porta aberta", "Componente conenctado",
                                  "Iniciando autenticaçao", "Autenticado", "Enviando", address}));
    EXPECT_EQ(window->Label2->text(), address);
    EXPECT_EQ(window->StatusPanel1->text(), "Meu " + address);
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();

    // Dialing again ends the first link before the next one starts.
    const pid_t first = pppdOf("Casa");
    // The number goes to kill() below, where -1 would mean every process.
    ASSERT_GT(first, 0);
    shown.clear();
    // Names are sorted, so index 1 is "Ocupado", the entry that fails.
    window->ComboBox1->setCurrentIndex(1);
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    // Checked straight after the click: the handler returns only when the old process has ended.
    // An unreaped process would still accept signal 0.
    EXPECT_NE(::kill(first, 0), 0); // gone, not even waiting to be reaped
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return shown.size() >= 2; }));
    EXPECT_EQ(shown.back(), "Erro! Sem sinal de linha.");
    EXPECT_EQ(window->Label2->text(), "Erro! Sem sinal de linha.");
    // A failed dial changes the label but leaves the last known address in the panel.
    EXPECT_EQ(window->StatusPanel1->text(), "Meu " + address);
}

TEST_F(DialUpStrip, AFailedDialShowsTheLineError)
{
    peer("Ocupado", kBusyDial);
    window = std::make_unique<TFTransmissor>();
    // Kept from before the dial, to show that a failure does not touch it.
    const QString panel = window->StatusPanel1->text();
    watchLabel();
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return shown.size() >= 2; }));
    EXPECT_EQ(shown, (QStringList{"Abrindo a porta", "Erro! Sem sinal de linha."}));
    EXPECT_EQ(window->StatusPanel1->text(), panel);
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();
}

TEST_F(DialUpStrip, ConnectedInManualAddressModeAsksForTheAddressAgain)
{
    peer("Casa", kGoodDial);
    // Both the argument and the first answer must be in place before the window is built, because
    // its construction already asks for the address.
    TFTransmissor::Arguments() = {QStringLiteral("transmissor"), QStringLiteral("Ativar3")};
    answerNextPrompt(QStringLiteral("10.1.1.1"));
    window = std::make_unique<TFTransmissor>();
    ASSERT_EQ(window->Label2->text(), "IP: 10.1.1.1");
    watchLabel();
    // One armed answer serves one prompt, so the question that follows the connection needs its
    // own.
    answerNextPrompt(QStringLiteral("10.9.8.7"));
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return shown.size() >= 7; }));
    EXPECT_EQ(shown.back(), "IP: 10.9.8.7");
    EXPECT_EQ(window->StatusPanel1->text(), "Meu IP: 10.9.8.7");
}

// A link that comes up while a delivery is received asks for the address only once the delivery has ended:
// a prompt inside the receive would stop it.
TEST_F(DialUpStrip, ConnectedDuringADeliveryAsksForTheAddressAfterIt)
{
    peer("Casa", kGoodDial);
    TFTransmissor::Arguments() = {QStringLiteral("transmissor"), QStringLiteral("Ativar3")};
    answerNextPrompt(QStringLiteral("10.1.1.1"));
    window = std::make_unique<TFTransmissor>();
    watchLabel();
    int promptsDuringDelivery = 0;
    QTimer watch;
    // Fires whenever the event loop is idle, so a prompt that opens too early is noticed at once.
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // A prompt during the receive is counted and closed, so that a failure shows as a number
        // and not as a hang.
        if (QWidget *modal = QApplication::activeModalWidget(); modal && DeliveryPhase == TDeliveryPhase::Receiving) {
            ++promptsDuringDelivery;
            modal->close();
        }
    });
    watch.start();
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    // No real delivery runs; the phase is set by hand before the wait that lets the connection
    // report in.
    DeliveryPhase = TDeliveryPhase::Receiving;
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return shown.contains(QStringLiteral("Conectado")); }));
    // Gives a prompt that comes late the time to appear before the count is checked.
    kalvo::waitDispatching(100);
    EXPECT_EQ(promptsDuringDelivery, 0);
    // The link is up but the question is still pending, so the label shows the state and the panel
    // the old address.
    EXPECT_EQ(window->Label2->text(), "Conectado");
    EXPECT_EQ(window->StatusPanel1->text(), "Meu IP: 10.1.1.1");

    // Armed first, because the change of phase is what releases the postponed question.
    answerNextPrompt(QStringLiteral("10.9.8.7"));
    DeliveryPhase = TDeliveryPhase::Linked;
    window->PhaseChanged(DeliveryPhase);
    ASSERT_TRUE(kalvo::waitDispatchingUntil(5000, [&] { return window->Label2->text() == "IP: 10.9.8.7"; }));
    EXPECT_EQ(window->StatusPanel1->text(), "Meu IP: 10.9.8.7");
    EXPECT_EQ(promptsDuringDelivery, 0);
}

TEST_F(DialUpStrip, DialingAnEntryThePhoneBookLacksChangesNothing)
{
    peer("Casa", kGoodDial);
    window = std::make_unique<TFTransmissor>();
    // The list was filled when the window was built, so "Casa" is still selected although its file
    // is gone.
    ASSERT_TRUE(QFile::remove(peers.filePath("Casa")));
    const QString label = window->Label2->text(), panel = window->StatusPanel1->text();
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    kalvo::waitDispatching(50);
    EXPECT_EQ(window->Label2->text(), label);
    EXPECT_EQ(window->StatusPanel1->text(), panel);
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();
    // No process number was written, so nothing was started.
    EXPECT_EQ(pppdOf("Casa"), -1);
}

TEST_F(DialUpStrip, DialingWithAnEmptyListChangesNothing)
{
    window = std::make_unique<TFTransmissor>();
    const QString label = window->Label2->text();
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    EXPECT_EQ(window->DialUp->Entry(), "");
    EXPECT_EQ(window->Label2->text(), label);
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();
}

TEST_F(DialUpStrip, WithoutTheModuleTheStationWorksOnWithoutDialUp)
{
    QTemporaryDir nowhere;
    // The loader is reset and pointed at an empty folder before the window is built, since
    // construction already tries to open the module.
    dialup::resetRasLoaderForTests();
    dialup::setRasModuleFolder(nowhere.path().toStdString());
    peer("Casa", kGoodDial);
    window = std::make_unique<TFTransmissor>();
    EXPECT_EQ(env->errors, std::vector<std::string>{"Error opening rasapi.dll"});
    // One step short of the full eight, yet the later checks find the server socket open: the
    // failure stays confined to dial-up.
    EXPECT_EQ(window->FormCreateStepsDone(), 7);
    EXPECT_TRUE(window->ServerSocket1->Active());
    EXPECT_EQ(window->ComboBox1->count(), 0);

    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    // The click tries to open the module again and reports again, so the same text stands twice.
    EXPECT_EQ(env->errors, (std::vector<std::string>{"Error opening rasapi.dll", "Error opening rasapi.dll"}));
    EXPECT_TRUE(window->CPConectar->isEnabled());
    // The window goes before the loader is reset, so that none is left using it and later tests do
    // not inherit the empty folder.
    window.reset();
    dialup::resetRasLoaderForTests();
}

TEST_F(DialUpStrip, ADiscarClickDuringTheHangUpWaitStartsNothingAndNoPppdOutlivesTheWindow)
{
    // The first pppd shrugs off the hang-up, so the next dial waits for the kill, dispatching events.
    qputenv("TRANSMISSOR_PPPD_GRACE_MS", "300");
    peer("Casa", (QByteArray("#fake ignore-term\n") + kGoodDial).constData());
    window = std::make_unique<TFTransmissor>();
    window->show();
    watchLabel();
    window->CPDiscar->click();
    // The child is recorded apart from the label reports, so both are waited for.
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] {
        return shown.size() >= 7 && runsOf("Casa", "children").size() == 1;
    }));
    const pid_t first = pppdOf("Casa");
    // Kept so that the number of dials made later can be read from the difference.
    const ras::HRASCONN firstHandle = window->DialUp->RasConn();

    // Inside the wait: the button is off, a click on it and the handler itself start nothing, and
    // the user closes the window.
    bool insideTheDial = false, buttonOff = false;
    // Queued before the click below, whose handler blocks in the hang-up wait. This runs only
    // because that wait dispatches events; otherwise both flags would stay false.
    QTimer::singleShot(0, window.get(), [&] {
        insideTheDial = window->DialUp->DialInProgress();
        buttonOff = !window->CPDiscar->isEnabled();
        QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
        // Called directly, this bypasses the disabled button, so the handler itself must refuse to
        // start while a dial is in progress.
        window->CPDiscarClick();
        window->CPDiscar->click();
        // Only closes the window; the object stays alive, since the dial further up the call stack
        // is still using it.
        window->close();
    });
    window->CPDiscar->click();
    EXPECT_TRUE(insideTheDial);
    EXPECT_TRUE(buttonOff);
    // It ignored the polite request, so it was killed after the 300 ms grace, before the click
    // returned.
    EXPECT_FALSE(running(first));
    // The module numbers its dials: the outer click made the one dial after the first.
    EXPECT_EQ(window->DialUp->RasConn(), firstHandle + 1);
    EXPECT_TRUE(window->CPDiscar->isEnabled());
    EXPECT_FALSE(window->DialUp->DialInProgress());
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return runsOf("Casa", "children").size() == 2; }));
    // Two runs in total: the three attempts inside the wait added none.
    EXPECT_EQ(runsOf("Casa").size(), 2u);

    // The program ends with its window: every pppd it started, and what they started, ends too.
    window.reset();
    // The number files lie in the fixture's folder and can still be read after the window is gone.
    for (const pid_t pid : runsOf("Casa"))
        EXPECT_FALSE(running(pid)) << pid;
    for (const pid_t pid : runsOf("Casa", "children")) {
        // The pppd processes must be gone at once, but their children may take a moment longer.
        // The check below gives the verdict, so the result of the wait is not used.
        kalvo::waitDispatchingUntil(5000, [&] { return !running(pid); });
        EXPECT_FALSE(running(pid)) << pid;
    }
}

TEST_F(DialUpStrip, ClosingTheStationEndsTheDialledPppd)
{
    struct Case {
        const char *name;
        const char *before; // script lines ahead of the dial's own
    };
    for (const Case c : {Case{"obeys the hang-up", ""}, Case{"ignores the hang-up", "#fake ignore-term\n"}}) {
        SCOPED_TRACE(c.name);
        qputenv("TRANSMISSOR_PPPD_GRACE_MS", "200");
        // A file left from the first round would satisfy the wait too early and yield the old
        // child's number.
        QFile::remove(state.filePath("Casa.children"));
        peer("Casa", (QByteArray(c.before) + kGoodDial).constData());
        window = std::make_unique<TFTransmissor>();
        // Belongs to the fixture and keeps the first round's seven texts, which would end the wait
        // at once.
        shown.clear();
        watchLabel();
        window->CPDiscar->click();
        ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] {
            return shown.size() >= 7 && QFile::exists(state.filePath("Casa.children"));
        }));
        const pid_t pppd = pppdOf("Casa"), child = runsOf("Casa", "children").front();
        ASSERT_TRUE(running(pppd));
        window->close();
        window.reset();
        // No wait here: destroying the window returns only after pppd has ended, whether it obeyed
        // or had to be killed.
        EXPECT_FALSE(running(pppd));
        kalvo::waitDispatchingUntil(5000, [&] { return !running(child); });
        EXPECT_FALSE(running(child));
    }
}
