// The main window's dial-up strip, driven as a user drives it: the entry list filled from a peers
// folder, the dial button, and the progress shown on the window, over the real dial-up module with a
// scripted stand-in for pppd.
#include "StationFixture.h"

#include "Address.h"
#include "DialUp.h"
#include "Events.h"
#include "Sockets.h"
#include "TransmissorU.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <csignal>
#include <memory>

// Readable failures.
void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

namespace {
const QByteArray kFakePppd = QFileInfo(QStringLiteral(__FILE__)).dir().filePath("../dialup/fake-pppd.sh").toUtf8();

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
        if (window && window->DialUp && window->DialUp->RasConn())
            window->DialUp->HangUp();
        window.reset();
        qunsetenv("TRANSMISSOR_PPP_PEERS");
        qunsetenv("TRANSMISSOR_PPPD");
        qunsetenv("FAKE_PPPD_STATE");
    }
    void peer(const char *name, const char *text)
    {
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

    QTemporaryDir peers;
    QTemporaryDir state;
    std::unique_ptr<StationEnv> env = std::make_unique<StationEnv>();
    std::unique_ptr<TFTransmissor> window;
    QStringList shown;
};
} // namespace

TEST_F(DialUpStrip, ListsThePeersInNameOrderWithTheFirstSelected)
{
    for (const char *name : {"Trabalho", "Casa", "Provedor"})
        peer(name, "noauth\n");
    window = std::make_unique<TFTransmissor>();
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();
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
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return shown.size() >= 7; }));
    const QString address = QString::fromStdString("IP: " + kalvo::discoverLocalAddress());
    EXPECT_EQ(shown, (QStringList{"Abrindo a porta", "Porta aberta", "Componente conenctado",
                                  "Iniciando autenticaçao", "Autenticado", "Enviando", address}));
    EXPECT_EQ(window->Label2->text(), address);
    EXPECT_EQ(window->StatusPanel1->text(), "Meu " + address);
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();

    // Dialing again ends the first link before the next one starts.
    const pid_t first = pppdOf("Casa");
    ASSERT_GT(first, 0);
    shown.clear();
    window->ComboBox1->setCurrentIndex(1);
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    EXPECT_NE(::kill(first, 0), 0); // gone, not even waiting to be reaped
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return shown.size() >= 2; }));
    EXPECT_EQ(shown.back(), "Erro! Sem sinal de linha.");
    EXPECT_EQ(window->Label2->text(), "Erro! Sem sinal de linha.");
    EXPECT_EQ(window->StatusPanel1->text(), "Meu " + address);
}

TEST_F(DialUpStrip, AFailedDialShowsTheLineError)
{
    peer("Ocupado", kBusyDial);
    window = std::make_unique<TFTransmissor>();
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
    TFTransmissor::Arguments() = {QStringLiteral("transmissor"), QStringLiteral("Ativar3")};
    answerNextPrompt(QStringLiteral("10.1.1.1"));
    window = std::make_unique<TFTransmissor>();
    ASSERT_EQ(window->Label2->text(), "IP: 10.1.1.1");
    watchLabel();
    answerNextPrompt(QStringLiteral("10.9.8.7"));
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return shown.size() >= 7; }));
    EXPECT_EQ(shown.back(), "IP: 10.9.8.7");
    EXPECT_EQ(window->StatusPanel1->text(), "Meu IP: 10.9.8.7");
}

TEST_F(DialUpStrip, DialingAnEntryThePhoneBookLacksChangesNothing)
{
    peer("Casa", kGoodDial);
    window = std::make_unique<TFTransmissor>();
    ASSERT_TRUE(QFile::remove(peers.filePath("Casa")));
    const QString label = window->Label2->text(), panel = window->StatusPanel1->text();
    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    kalvo::waitDispatching(50);
    EXPECT_EQ(window->Label2->text(), label);
    EXPECT_EQ(window->StatusPanel1->text(), panel);
    EXPECT_TRUE(env->errors.empty()) << env->errors.front();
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
    dialup::resetRasLoaderForTests();
    dialup::setRasModuleFolder(nowhere.path().toStdString());
    peer("Casa", kGoodDial);
    window = std::make_unique<TFTransmissor>();
    EXPECT_EQ(env->errors, std::vector<std::string>{"Error opening rasapi.dll"});
    EXPECT_EQ(window->FormCreateStepsDone(), 7);
    EXPECT_TRUE(window->ServerSocket1->Active());
    EXPECT_EQ(window->ComboBox1->count(), 0);

    QTest::mouseClick(window->CPDiscar, Qt::LeftButton);
    EXPECT_EQ(env->errors, (std::vector<std::string>{"Error opening rasapi.dll", "Error opening rasapi.dll"}));
    EXPECT_TRUE(window->CPConectar->isEnabled());
    window.reset();
    dialup::resetRasLoaderForTests();
}
