#include "StationFixture.h"

#include "Address.h"
#include "ErrorBox.h"
#include "Errors.h"
#include "Sockets.h"
#include "Program.h"
#include "TransmissorU.h"

#include <QDateTime>
#include <QAbstractButton>
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <memory>

namespace {
std::uint32_t ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}
} // namespace

TEST(PortSetting, ReadsFirstLineOrDefault)
{
    struct Case {
        const char *content; // nullptr: no port file
        int port;
    } cases[] = {{nullptr, 12121}, {"2000\r\n3000\r\n", 2000}, {"2000", 2000}, {"4001\nabc\n", 4001}};
    for (const auto &c : cases) {
        StationEnv env;
        if (c.content)
            writeFile(env.dir() + "Porta.kvt", c.content);
        TFTransmissor window;
        EXPECT_EQ(window.ReadPortSetting(), c.port) << (c.content ? c.content : "(none)");
        EXPECT_EQ(window.Label1->toolTip(), QStringLiteral("Versão 2.2 - Porta: %1").arg(c.port));
    }
}

TEST(PortSetting, BadPortFileStopsCreationBeforeTheSocketOpens)
{
    struct Case {
        const char *content;
        const char *message;
    } cases[] = {
        {"12.5\r\n", "'12.5' is not a valid integer value"},
        {"", "'' is not a valid integer value"},
        {"abc", "'abc' is not a valid integer value"},
        {"70000", "A porta 70000 de Porta.kvt não é válida: use um número de 1 a 65535."},
        {"0", "A porta 0 de Porta.kvt não é válida: use um número de 1 a 65535."},
    };
    for (const auto &c : cases) {
        StationEnv env;
        writeFile(env.dir() + "Porta.kvt", c.content);
        TFTransmissor window;
        ASSERT_EQ(env.errors.size(), 1u) << c.content;
        EXPECT_EQ(env.errors[0], c.message);
        EXPECT_EQ(window.FormCreateStepsDone(), 4);
        EXPECT_FALSE(window.ServerSocket1->Active());
        EXPECT_EQ(window.ServerSocket1->Port, 21);
        // The earlier steps did run: the address is shown.
        EXPECT_TRUE(window.StatusPanel1->text().startsWith(QStringLiteral("Meu IP: ")));
    }
}

TEST(PortSetting, DoubleClickWritesTheTypedTextWithCrLf)
{
    StationEnv env;
    env.usePort(freePort());
    TFTransmissor window;
    QString question;
    answerNextPrompt(QStringLiteral("12.5"), QStringLiteral("enter"), &question);
    window.Label1DblClick();
    EXPECT_EQ(question, QStringLiteral("Informe a porta de comunicação!"));
    EXPECT_EQ(readFile(env.dir() + "Porta.kvt"), "12.5\r\n");
    // Declining leaves the file alone.
    answerNextPrompt(QStringLiteral("999"), QStringLiteral("escape"));
    window.Label1DblClick();
    EXPECT_EQ(readFile(env.dir() + "Porta.kvt"), "12.5\r\n");
    // The running station keeps its port and hint.
    EXPECT_EQ(window.Label1->toolTip().toStdString(), "Versão 2.2 - Porta: " + std::to_string(window.ServerSocket1->Port));
}

TEST(Address, FormatsAndNeverAnnouncesLoopback)
{
    const unsigned char bytes[4] = {10, 0, 200, 7};
    EXPECT_EQ(kalvo::formatIPv4(bytes), "10.0.200.7");
    struct Case {
        std::vector<std::uint32_t> entry, interfaces;
        const char *expected;
    } cases[] = {
        {{ip("192.168.1.5"), ip("10.0.0.1")}, {}, "192.168.1.5"},
        {{ip("127.0.1.1"), ip("10.0.0.1")}, {}, "10.0.0.1"},
        {{ip("127.0.1.1")}, {ip("127.0.0.1"), ip("172.16.3.4")}, "172.16.3.4"},
        {{}, {ip("127.0.0.1"), ip("172.16.3.4")}, "172.16.3.4"},
        {{ip("127.0.1.1")}, {ip("127.0.0.1")}, "127.0.0.1"},
        {{}, {}, "127.0.0.1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kalvo::chooseLocalAddress(c.entry, c.interfaces), c.expected);
    const std::string found = kalvo::discoverLocalAddress();
    EXPECT_TRUE(kalvo::isIPv4Literal(found)) << found;
}

TEST(Address, ManualModeOnlyWithExactFirstArgument)
{
    StationEnv env;
    env.usePort(freePort());
    const std::string discovered = kalvo::discoverLocalAddress();
    {
        TFTransmissor::Arguments() = {QStringLiteral("transmissor"), QStringLiteral("Ativar3")};
        QString question;
        answerNextPrompt(QStringLiteral("10.9.8.7"), QStringLiteral("enter"), &question);
        TFTransmissor window;
        EXPECT_EQ(question, QStringLiteral("Informe o IP origem!"));
        EXPECT_EQ(window.Label2->text(), QStringLiteral("IP: 10.9.8.7"));
        EXPECT_EQ(window.StatusPanel1->text(), QStringLiteral("Meu IP: 10.9.8.7"));
        // Declining keeps the discovered address.
        answerNextPrompt(QStringLiteral("10.1.1.1"), QStringLiteral("fechar"));
        EXPECT_EQ(window.GetLocalIP(), discovered);
    }
    for (const QStringList &args : {QStringList{"transmissor", "ativar3"}, QStringList{"transmissor", "x", "Ativar3"},
                                    QStringList{"transmissor", "Ativar3 "}}) {
        TFTransmissor::Arguments() = args;
        TFTransmissor window; // a prompt here would never be answered and fail the test
        EXPECT_EQ(window.Label2->text().toStdString(), "IP: " + discovered);
    }
}

TEST(MainWindow, StartsWithItsLayoutAndListens)
{
    StationEnv env;
    const int port = freePort();
    env.usePort(port);
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    TFTransmissor window;
    window.show();
    EXPECT_TRUE(env.errors.empty());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Kalvo Desenvolvimento de Software"));
    EXPECT_EQ(window.size(), QSize(329, 239));
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    struct Control {
        QWidget *widget;
        QRect place;
        QString caption;
    } controls[] = {
        {window.Panel1, {0, 0, 329, 40}, {}},
        {window.Label1, {17, 6, 296, 28}, "Kalvo - Transmissor"},
        {window.CPIP, {304, 5, 20, 20}, {}},
        {window.Panel2, {0, 40, 329, 100}, {}},
        {window.ComboBox1, {15, 15, 150, 24}, {}},
        {window.CPDiscar, {165, 15, 126, 24}, "Discar"},
        {window.CPVelocidade, {291, 15, 24, 24}, {}},
        {window.CPServidor, {0, 140, 329, 80}, {}},
        {window.CPConectar, {15, 15, 100, 50}, "Conectar"},
        {window.CPArquivo, {115, 15, 100, 50}, "Arquivo"},
        {window.CPEnviar, {215, 15, 100, 50}, "Enviar"},
        {window.CPCliente, {0, 140, 329, 80}, {}},
        {window.BitBtn2, {15, 15, 300, 50}, "Fechar"},
        {window.ContagemP, {35, 94, 259, 50}, {}},
        {window.ContagemT, {7, 10, 244, 30}, "Aguarde..."},
        {window.StatusBar1, {0, 220, 329, 19}, {}},
    };
    for (const auto &c : controls) {
        EXPECT_EQ(c.widget->geometry(), c.place) << c.widget->objectName().toStdString();
        if (!c.caption.isEmpty()) {
            const QString text = qobject_cast<QLabel *>(c.widget) ? qobject_cast<QLabel *>(c.widget)->text()
                                                                  : qobject_cast<QAbstractButton *>(c.widget)->text();
            EXPECT_EQ(text, c.caption);
        }
    }
    EXPECT_TRUE(window.CPServidor->isVisible());
    EXPECT_FALSE(window.CPCliente->isVisible());
    EXPECT_FALSE(window.ContagemP->isVisible());
    EXPECT_TRUE(window.CPEnviar->isEnabled());
    EXPECT_EQ(window.StatusPanel0->width(), 150);

    // Start time: the moment of start, in DD/MM/YYYY HH:MM:SS shape.
    const QString started = window.StatusPanel0->text();
    ASSERT_EQ(started.size(), 19) << started.toStdString();
    const QDateTime shown = QDateTime::fromString(
        QString(started).replace(2, 1, '/').replace(5, 1, '/').replace(13, 1, ':').replace(16, 1, ':'),
        QStringLiteral("dd/MM/yyyy hh:mm:ss"));
    EXPECT_GE(shown, before.addMSecs(-before.time().msec()));
    EXPECT_LE(shown, QDateTime::currentDateTime());
    EXPECT_EQ(window.StatusPanel1->text(), QStringLiteral("Meu ") + window.Label2->text());

    // Both sockets carry the station's port and the listening one accepts connections.
    EXPECT_EQ(window.ClientSocket1->Port, port);
    ASSERT_TRUE(window.ServerSocket1->Active());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(port));
    EXPECT_TRUE(probe.waitForConnected(5000));
}

TEST(MainWindow, ListeningFailureIsShownAndTheWindowStays)
{
    StationEnv env;
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    env.usePort(holder.serverPort());
    TFTransmissor window;
    ASSERT_EQ(env.errors.size(), 1u);
    EXPECT_EQ(env.errors[0], kalvo::socketErrorText(EADDRINUSE, "bind", "0.0.0.0:" + std::to_string(holder.serverPort())));
    EXPECT_FALSE(window.ServerSocket1->Active());
    EXPECT_EQ(window.FormCreateStepsDone(), 6);
}

TEST(MainWindow, ClosingDeletesOnlyTheArchiveItMadeAndStillOwns)
{
    StationEnv env;
    env.usePort(freePort());
    const std::string archive = env.dir() + "Compactado.kvt";
    {
        auto window = std::make_unique<TFTransmissor>();
        writeFile(archive, "x");
        ArchivePath = archive;
        ClaimArchive(archive); // as the packing step does
        window->BitBtn2->click(); // "Fechar"
        EXPECT_FALSE(window->isVisible());
    }
    EXPECT_FALSE(fileExists(archive));
    {
        // The name is taken by a file the station did not make: it stays.
        TFTransmissor window;
        writeFile(archive, "not ours");
        ArchivePath = archive;
    }
    EXPECT_EQ(readFile(archive), "not ours");
    {
        // Made, then replaced by somebody else under the same name: it stays too.
        TFTransmissor window;
        writeFile(env.dir() + "other", "replaced");
        writeFile(archive, "ours");
        ArchivePath = archive;
        ClaimArchive(archive);
        ::rename((env.dir() + "other").c_str(), archive.c_str());
    }
    EXPECT_EQ(readFile(archive), "replaced");
    {
        // Empty (or blank) path: nothing is deleted, nothing fails.
        TFTransmissor window;
        writeFile(env.dir() + "keep", "x");
        ArchivePath = "  ";
    }
    EXPECT_TRUE(fileExists(env.dir() + "keep"));
    EXPECT_TRUE(env.errors.empty());
}

TEST(ErrorBox, AFailingHandlerIsReportedAndTheProgramGoesOn)
{
    StationEnv env;
    bool after = false;
    EXPECT_FALSE(kalvo::guard([] { throw KalvoError("Cannot open file x"); }));
    EXPECT_TRUE(kalvo::guard([&] { after = true; }));
    ASSERT_EQ(env.errors.size(), 1u);
    EXPECT_EQ(env.errors[0], "Cannot open file x");
    EXPECT_TRUE(after);
    EXPECT_EQ(kalvo::strToInt(" -42"), -42);
    EXPECT_THROW(kalvo::strToInt("2147483648"), KalvoError);
    EXPECT_EQ(kalvo::strToInt("2147483647"), 2147483647);
}

TEST(Program, EntryCreatesTheMonitorHiddenAndTheButtonShowsItAgainAndAgain)
{
    StationEnv env;
    env.usePort(freePort());
    TStationWindows windows;
    CreateStationWindows(windows);
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Kalvo - Transmissor"));
    ASSERT_TRUE(windows.FVelocidade);
    EXPECT_FALSE(windows.FVelocidade->isVisible());
    EXPECT_FALSE(windows.FVelocidade->testAttribute(Qt::WA_QuitOnClose));
    windows.FTransmissor->show();
    for (int i = 0; i < 2; ++i) {
        windows.FTransmissor->CPVelocidade->click();
        EXPECT_TRUE(windows.FVelocidade->isVisible());
        windows.FVelocidade->close(); // closing only hides it
        EXPECT_FALSE(windows.FVelocidade->isVisible());
    }
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}
