/*
 * Runs the station's main window and its helpers for ports, addresses, packing and unpacking
 * against a program folder of their own. A window test prepares that folder first and constructs
 * TFTransmissor afterwards, because construction already reads the port file, finds the address
 * and opens the listening socket. Errors are collected in env.errors instead of being shown, so a
 * test can compare their exact text. Prompts are modal and block their caller, so the answer is
 * queued before the call that opens one. ArchivePath, the program arguments, the file chooser and
 * the reserve are shared by the whole process, which is why tests set them for themselves and why
 * order within a test matters.
 */
#include "StationFixture.h"

#include "Address.h"
#include "ErrorBox.h"
#include "Errors.h"
#include "Sockets.h"
#include "Program.h"
#include "TransmissorU.h"

#include "SolicitacaoU.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QTimer>
#include <QAbstractButton>
#include <QLineEdit>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <csignal>
#include <sys/resource.h>
#include "Backup.h"
#include "Reserve.h"
#include <optional>
#include <memory>

namespace {
// The file where the port prompt keeps accepted entries. A refused entry does not even create it,
// which the port tests rely on.
std::string history(const StationEnv &env) { return env.dir() + "transmissor.kvt"; }

std::uint32_t ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}
} // namespace

// Only the first line counts: "4001\nabc\n" gives 4001 although the second line is no number. The
// line may end in CR LF, in LF alone or not at all, and without a file the port is 12121.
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
        std::string message; // after the port file's full path
    } cases[] = {
        {"12.5\r\n", ": '12.5' não é um número inteiro válido"},
        {"", ": '' não é um número inteiro válido"},
        {"abc", ": 'abc' não é um número inteiro válido"},
        {"70000", ": a porta 70000 não é válida: use um número de 1 a 65535."},
        {"99999\r\n", ": a porta 99999 não é válida: use um número de 1 a 65535."},
        {"0", ": a porta 0 não é válida: use um número de 1 a 65535."},
        {"-5", ": a porta -5 não é válida: use um número de 1 a 65535."},
    };
    for (const auto &c : cases) {
        StationEnv env;
        writeFile(env.dir() + "Porta.kvt", c.content);
        // The failure does not leave the constructor as an exception: the window exists afterwards
        // and the text is found in env.errors.
        TFTransmissor window;
        ASSERT_EQ(env.errors.size(), 1u) << c.content;
        EXPECT_EQ(env.errors[0], env.dir() + "Porta.kvt" + c.message);
        // The window itself says that nobody can reach this station.
        EXPECT_EQ(window.StatusPanel0->text(), QStringLiteral("Não está recebendo")) << c.content;
        // Creation runs in counted steps and stops at the one that fails. A bad port file ends it
        // after four, while a port that cannot be opened ends it after six, as the listening
        // failure test shows.
        EXPECT_EQ(window.FormCreateStepsDone(), 4);
        EXPECT_FALSE(window.ServerSocket1->Active());
        // The socket still holds 21, a number that none of the cases contains, so nothing from the
        // refused file reached it.
        EXPECT_EQ(window.ServerSocket1->Port, 21);
        // The earlier steps did run: the address is shown.
        EXPECT_TRUE(window.StatusPanel1->text().startsWith(QStringLiteral("Meu IP: ")));
    }
}

// A port another program holds: the station opens its window, says that it is not receiving, and a later
// "Conectar" that opens the port brings the start time back.
TEST(PortSetting, APortInUseLeavesTheStationSayingItIsNotReceiving)
{
    StationEnv env;
    const int port = freePort();
    env.usePort(port);
    // Held by pointer so that the port can be released halfway through the test, while the window
    // stays open.
    auto blocker = std::make_unique<QTcpServer>();
    ASSERT_TRUE(blocker->listen(QHostAddress::Any, quint16(port)));
    TFTransmissor window;
    ASSERT_EQ(env.errors.size(), 1u);
    EXPECT_FALSE(window.ServerSocket1->Active());
    EXPECT_EQ(window.StatusPanel0->text(), QStringLiteral("Não está recebendo"));
    EXPECT_TRUE(window.StatusPanel0->font().bold());

    blocker.reset();
    // "Conectar" first tries again to open the station's own port and then asks for an address.
    // Escape declines only the address, so the test sees the reopened port without making a link.
    answerNextPrompt(QString(), QStringLiteral("escape"));
    window.CPConectarClick();
    ASSERT_TRUE(window.ServerSocket1->Active());
    // The dots accept any separator, since date and time separators follow the system's settings.
    // Only the digits and their places are fixed, as in "01/02/2024 10:20:30".
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d.\\d\\d.\\d{4} \\d\\d.\\d\\d.\\d\\d$"))
                    .match(window.StatusPanel0->text())
                    .hasMatch())
        << window.StatusPanel0->text().toStdString();
    EXPECT_FALSE(window.StatusPanel0->font().bold());
}

TEST(PortSetting, AListeningStationShowsItsStartTime)
{
    StationEnv env;
    env.usePort(freePort());
    TFTransmissor window;
    EXPECT_TRUE(window.ServerSocket1->Active());
    EXPECT_NE(window.StatusPanel0->text(), QStringLiteral("Não está recebendo"));
}

TEST(PortSetting, AnUnreadablePortFileIsNamedWithTheSystemsReason)
{
    StationEnv env;
    // A folder in the file's place makes the read fail with EISDIR for every user, where file
    // permissions would not stop root.
    QDir().mkpath(QString::fromStdString(env.dir() + "Porta.kvt"));
    TFTransmissor window;
    ASSERT_EQ(env.errors.size(), 1u);
    // The reason in words; its number goes to the log.
    EXPECT_EQ(env.errors[0], kalvo::cannotOpenFileText(env.dir() + "Porta.kvt") + ": " + kalvo::errnoReason(EISDIR));
    EXPECT_FALSE(window.ServerSocket1->Active());
}

// The port prompt takes a whole number from 1 to 65535 only; anything else is refused with a message while the
// prompt stays open, and the port file and the history keep what they held.
TEST(PortSetting, DoubleClickWritesOnlyAPortThatCanWork)
{
    // Both the value and the length are limited: "00080" is taken as port 80 with its five
    // characters, while "000080" is the same number and is refused for having six. 65535 and 65536
    // mark the upper edge, 1 and 0 the lower.
    struct Case {
        const char *typed;
        bool taken;
    } cases[] = {
        {"2000", true}, {"1", true}, {"65535", true}, {"00080", true},
        {"99999", false}, {"65536", false}, {"0", false}, {"12.5", false}, {".", false}, {"000080", false},
    };
    for (const auto &c : cases) {
        StationEnv env;
        env.usePort(freePort());
        const std::string before = readFile(env.dir() + "Porta.kvt");
        TFTransmissor window;
        ASSERT_TRUE(env.errors.empty());
        QString question;
        bool stayedOpen = false;
        size_t messages = 0;
        // Queued before the double click, because Label1DblClick does not return until the prompt
        // closes. The timer fires inside the prompt's own event loop, where the prompt is the
        // active modal widget.
        QTimer::singleShot(0, [&] {
            auto *prompt = qobject_cast<TSolicitacao *>(QApplication::activeModalWidget());
            ASSERT_NE(prompt, nullptr);
            question = prompt->Label1->text();
            prompt->ComboBox1->setEditText(QString::fromLatin1(c.typed));
            QTest::keyClick(prompt->ComboBox1->lineEdit(), Qt::Key_Return);
            // Read while the prompt is still there: Return closes it for a good port and leaves it
            // open for a refused one. The number of messages is taken at the same moment, so it
            // counts only what Return caused.
            stayedOpen = prompt->isVisible();
            messages = env.errors.size();
            // A refused prompt has to be closed by the test, or the double click below would never
            // return.
            if (stayedOpen) // the user gives up
                QTest::keyClick(prompt->ComboBox1->lineEdit(), Qt::Key_Escape);
        });
        window.Label1DblClick();
        EXPECT_EQ(question, QStringLiteral("Informe a porta de comunicação!"));
        EXPECT_EQ(stayedOpen, !c.taken) << c.typed;
        if (c.taken) {
            // The file receives the text as typed and not the number read from it, so "00080"
            // keeps its zeros.
            EXPECT_EQ(readFile(env.dir() + "Porta.kvt"), std::string(c.typed) + "\r\n");
            EXPECT_TRUE(env.errors.empty()) << env.errors.front();
            EXPECT_EQ(readFile(history(env)), std::string(c.typed) + "\r\n");
        } else {
            EXPECT_EQ(readFile(env.dir() + "Porta.kvt"), before) << c.typed;
            ASSERT_EQ(messages, 1u) << c.typed;
            EXPECT_EQ(env.errors[0], "A porta '" + std::string(c.typed) + "' não é válida: use um número de 1 a 65535. "
                                         + env.dir() + "Porta.kvt não foi alterado.");
            EXPECT_FALSE(fileExists(history(env))) << c.typed;
        }
    }
}

TEST(PortSetting, DoubleClickWritesTheTypedTextWithCrLf)
{
    StationEnv env;
    env.usePort(freePort());
    TFTransmissor window;
    answerNextPrompt(QStringLiteral("2500"), QStringLiteral("enter"));
    window.Label1DblClick();
    EXPECT_EQ(readFile(env.dir() + "Porta.kvt"), "2500\r\n");
    // Declining leaves the file alone.
    answerNextPrompt(QStringLiteral("999"), QStringLiteral("escape"));
    window.Label1DblClick();
    EXPECT_EQ(readFile(env.dir() + "Porta.kvt"), "2500\r\n");
    // The running station keeps its port and hint.
    EXPECT_EQ(window.Label1->toolTip().toStdString(), "Versão 2.2 - Porta: " + std::to_string(window.ServerSocket1->Port));
}

TEST(PortSetting, APortFileThatCannotBeWrittenIsNamedWithTheSystemsReason)
{
    StationEnv env;
    env.usePort(freePort());
    TFTransmissor window;
    // The port file's folder refuses new files only when the file is gone and the folder is read-only;
    // a folder in the file's place refuses it for everyone, root included.
    ::unlink((env.dir() + "Porta.kvt").c_str());
    QDir().mkpath(QString::fromStdString(env.dir() + "Porta.kvt"));
    answerNextPrompt(QStringLiteral("2500"), QStringLiteral("enter"));
    // The handler is called directly, so its exception has to be caught here. The guard puts the
    // text in env.errors and returns false, as it does for a failing handler in the running
    // program.
    EXPECT_FALSE(kalvo::guard([&] { window.Label1DblClick(); }));
    ASSERT_EQ(env.errors.size(), 1u);
    // The reason in words; its number goes to the log.
    EXPECT_EQ(env.errors[0], kalvo::cannotCreateFileText(env.dir() + "Porta.kvt") + ": " + kalvo::errnoReason(EISDIR));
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
    // The address depends on the machine that runs the test, so only its form can be checked.
    EXPECT_TRUE(kalvo::isIPv4Literal(found)) << found;
}

TEST(Address, ManualModeOnlyWithExactFirstArgument)
{
    StationEnv env;
    env.usePort(freePort());
    const std::string discovered = kalvo::discoverLocalAddress();
    {
        // Set before the window is made, because the constructor itself looks at the arguments and
        // asks for the address.
        TFTransmissor::Arguments() = {QStringLiteral("transmissor"), QStringLiteral("Ativar3")};
        QString question;
        answerNextPrompt(QStringLiteral("10.9.8.7"), QStringLiteral("enter"), &question);
        TFTransmissor window;
        EXPECT_EQ(question, QStringLiteral("Informe o IP origem!"));
        EXPECT_EQ(window.Label2->text(), QStringLiteral("IP: 10.9.8.7"));
        EXPECT_EQ(window.StatusPanel1->text(), QStringLiteral("Meu IP: 10.9.8.7"));
        // Declining keeps the discovered address.
        answerNextPrompt(QStringLiteral("10.1.1.1"), QStringLiteral("fechar"));
        // In manual mode GetLocalIP asks again at each call, so this one needs its own answer,
        // queued just before it.
        EXPECT_EQ(window.GetLocalIP(), discovered);
    }
    // Three near misses: another case, the right word in second place, and a trailing space. None
    // of them may turn manual mode on.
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
    // One second earlier than now, because the window shows whole seconds and could otherwise seem
    // to have started before the test did.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    TFTransmissor window;
    window.show();
    EXPECT_TRUE(env.errors.empty());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Kalvo - Transmissor"));
    EXPECT_EQ(window.size(), QSize(329, 239));
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    // Places are relative to each widget's parent, so the same 15, 15 appears in several panels.
    // CPServidor and CPCliente take the same rectangle: only one of them is visible at a time, and
    // at start it is CPServidor.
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
            // Labels and buttons share no base class with a text() of its own, so the type is
            // found at run time. A new control with a caption has to be one of the two, or the
            // second cast gives null.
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
    // Positions 2 and 5 in the date and 13 and 16 in the time are overwritten with fixed
    // separators, so the text can be parsed whatever the system's settings put there. Position 10
    // is the space between the two.
    const QDateTime shown = QDateTime::fromString(
        QString(started).replace(2, 1, '/').replace(5, 1, '/').replace(13, 1, ':').replace(16, 1, ':'),
        QStringLiteral("dd/MM/yyyy hh:mm:ss"));
    // The milliseconds are cut from the lower bound, as they are from the shown time. For a start
    // at 10:00:05.900, before is 10:00:04.900 and the bound 10:00:04.000, which the shown 10:00:05
    // passes.
    EXPECT_GE(shown, before.addMSecs(-before.time().msec()));
    EXPECT_LE(shown, QDateTime::currentDateTime());
    EXPECT_EQ(window.StatusPanel1->text(), QStringLiteral("Meu ") + window.Label2->text());

    // Both sockets carry the station's port and the listening one accepts connections.
    EXPECT_EQ(window.ClientSocket1->Port, port);
    ASSERT_TRUE(window.ServerSocket1->Active());
    // The system completes the connection from the listen queue, so this succeeds although the
    // window handles no events during the blocking wait.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(port));
    EXPECT_TRUE(probe.waitForConnected(5000));
}

TEST(MainWindow, ListeningFailureIsShownAndTheWindowStays)
{
    StationEnv env;
    QTcpServer holder;
    // Port 0 lets the system pick a free port, and holder keeps it until the test ends, so the
    // window is sure to find it taken.
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    env.usePort(holder.serverPort());
    TFTransmissor window;
    ASSERT_EQ(env.errors.size(), 1u);
    // Named by the address and port it could not take, with the system's reason in words.
    EXPECT_EQ(env.errors[0], "Não foi possível escutar em 0.0.0.0:" + std::to_string(holder.serverPort()) + ": "
                                 + kalvo::errnoReason(EADDRINUSE));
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
        // The claim is on the file that now has this name, not on the name, so it has to follow
        // the write. The two blocks below show the difference: one makes no claim, the other
        // replaces the file after it.
        ClaimArchive(archive); // as the packing step does
        window->BitBtn2->click(); // "Fechar"
        EXPECT_FALSE(window->isVisible());
    }
    EXPECT_FALSE(fileExists(archive));
    {
        // The name is taken by a file the station did not make: it stays.
        TFTransmissor window;
        // Written after the window is made, because a starting window removes a stored archive
        // that it finds.
        writeFile(archive, "not ours");
        ArchivePath = archive;
    }
    EXPECT_EQ(readFile(archive), "not ours");
    {
        // Made, then replaced by somebody else under the same name: it stays too.
        TFTransmissor window;
        // A second file moved over the claimed one: the path is the same as before, but the file
        // behind it is another, and that is what the window has to notice when it closes.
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
    // The guard returns true only if the call ended without throwing. An exception's text goes to
    // the error list unchanged, and the next call runs as usual.
    EXPECT_FALSE(kalvo::guard([] { throw KalvoError("Não foi possível abrir o arquivo x"); }));
    EXPECT_TRUE(kalvo::guard([&] { after = true; }));
    ASSERT_EQ(env.errors.size(), 1u);
    EXPECT_EQ(env.errors[0], "Não foi possível abrir o arquivo x");
    EXPECT_TRUE(after);
    // A leading space and a sign are accepted. The limit is that of a 32-bit int: 2147483647 is
    // taken, and one more throws instead of wrapping round to a negative number.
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
    // With this attribute set, Qt would count an open monitor among the windows that keep the
    // program running after the main one is closed.
    EXPECT_FALSE(windows.FVelocidade->testAttribute(Qt::WA_QuitOnClose));
    windows.FTransmissor->show();
    // The second round is the real check: had closing destroyed the monitor, the button would have
    // nothing left to show.
    for (int i = 0; i < 2; ++i) {
        windows.FTransmissor->CPVelocidade->click();
        EXPECT_TRUE(windows.FVelocidade->isVisible());
        windows.FVelocidade->close(); // closing only hides it
        EXPECT_FALSE(windows.FVelocidade->isVisible());
    }
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

namespace {
// Limits the size of the files this process writes; a write past it fails with EFBIG instead of a signal.
struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Ignored before the limit is set, since the signal's default action ends the process.
        // With it ignored, the write itself fails and the code under test can handle that.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit now = old;
        // Only the soft limit is lowered. The hard one stays as it was, so the destructor can
        // raise the soft limit again without special rights.
        now.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
};

// Finds the temporary files a pack may leave behind. Their names begin with a dot, so QDir lists
// them only with the Hidden flag.
std::vector<std::string> partialsIn(const std::string &folder)
{
    std::vector<std::string> found;
    for (const QString &name : QDir(QString::fromStdString(folder)).entryList({QStringLiteral(".kvt-partial-*")},
                                                                              QDir::Files | QDir::Hidden))
        found.push_back(name.toStdString());
    return found;
}

// Repeatable bytes that hardly compress: the generator always starts from the same number, so two
// calls with the same n give the same content. This keeps the archive of 600000 bytes well above
// the 100000 limit, which a run of equal letters would not.
std::string noise(size_t n)
{
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char &c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    return s;
}
} // namespace

// "Arquivo" writes the archive whole or not at all: a pack that cannot be written leaves no "Compactado.kvt"
// and no temporary file, and "Enviar" then has nothing half-written to send.
TEST(Packing, AFailedPackLeavesNoHalfWrittenArchive)
{
    StationEnv env;
    env.usePort(freePort());
    writeFile(env.dir() + "grande.bin", noise(600000));
    // The earlier archive has to be gone after the failed pack as well; otherwise "Enviar" could
    // send old content as if it were the new selection.
    writeFile(env.dir() + "Compactado.kvt", "an earlier archive");
    const auto oldChooser = TFTransmissor::ChooseFiles();
    TFTransmissor::ChooseFiles() = [&](QWidget *) {
        return std::optional<QStringList>(QStringList{QString::fromStdString(env.dir() + "grande.bin")});
    };
    TFTransmissor window;
    std::vector<std::string> shown;
    SetInformationHook([&](const std::string &m) { shown.push_back(m); });
    {
        // The limit holds for the whole process, so it lives only as long as the pack and is
        // lifted before the checks.
        const FileSizeLimit limit(100000);
        kalvo::guard([&] { window.CPArquivoClick(); });
    }
    EXPECT_FALSE(fileExists(env.dir() + "Compactado.kvt"));
    EXPECT_EQ(partialsIn(env.dir()), std::vector<std::string>{});
    EXPECT_TRUE(ArchivePath.empty());
    EXPECT_FALSE(window.ContagemP->isVisible());
    // The failure may be told through the information hook or through the error list, so the two
    // are added up: one message in total, neither silence nor the same news twice.
    EXPECT_EQ(shown.size() + env.errors.size(), 1u) << "the user is told once";

    // The same selection with room to write: a whole archive under the name "Enviar" sends.
    shown.clear();
    env.errors.clear();
    kalvo::guard([&] { window.CPArquivoClick(); });
    EXPECT_TRUE(shown.empty() && env.errors.empty());
    EXPECT_EQ(ArchivePath, env.dir() + "Compactado.kvt");
    EXPECT_EQ(partialsIn(env.dir()), std::vector<std::string>{});
    TBackupFile reader;
    QDir().mkpath(QString::fromStdString(env.dir() + "out"));
    EXPECT_TRUE(reader.Restore(ArchivePath, env.dir() + "out/"));
    EXPECT_EQ(readFile(env.dir() + "out/grande.bin"), noise(600000));
    // The hook holds a reference to the local list shown, and the chooser one to env. Both are put
    // back before those objects go away.
    SetInformationHook({});
    TFTransmissor::ChooseFiles() = oldChooser;
}

TEST(Reserve, TheVariableIsAWholeNumberOfMegabytes)
{
    // Only digits are taken, seven at most: 9999999 is accepted and 10000000 is not. A leading
    // space is refused here, although strToInt allows one. An empty text gives no value, which is
    // different from an explicit 0.
    struct Case {
        const char *text;
        std::optional<std::int64_t> mb;
    } cases[] = {
        {"0", 0}, {"64", 64}, {"1024", 1024}, {"9999999", 9999999},
        {"", std::nullopt}, {"-1", std::nullopt}, {"12.5", std::nullopt}, {" 5", std::nullopt},
        {"5MB", std::nullopt}, {"10000000", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ParseReserveMb(c.text), c.mb) << c.text;
}

// A delivery refused for the reserve says how much must stay free, why, and how to change it; with the reserve
// lifted the same delivery lands.
TEST(Reserve, ARefusalForTheReserveExplainsItself)
{
    // Sets the variable for one block. It has to be declared before the window, which reads the
    // reserve while it is being made.
    struct EnvScope {
        explicit EnvScope(const char *value) { setenv(kReserveVariable, value, 1); }
        ~EnvScope() { unsetenv(kReserveVariable); }
    };
    StationEnv env;
    env.usePort(freePort());
    QDir().mkpath(QString::fromStdString(env.dir() + "src"));
    writeFile(env.dir() + "src/pequeno.txt", "8.9 KB, say");
    {
        TBackupFile writer;
        ASSERT_TRUE(writer.Backup({env.dir() + "src/pequeno.txt"}, env.dir() + "Compactado.kvt"));
    }
    // Kept in memory because each window made below removes a stored archive at its start, so the
    // file is written again after each one.
    const std::string archive = readFile(env.dir() + "Compactado.kvt");
    {
        const EnvScope reserve("9999999");
        // A megabyte is 1000000 bytes here, so the reserve is 9999999000000 bytes, more than the
        // test expects any disk to have free. The LL suffix makes the product 64 bits wide.
        TFTransmissor window; // removes a stored archive it finds: a killed receive's
        // The link refuses offers above the same reserve.
        EXPECT_EQ(TPeerLink::StoredReserveBytes, 9999999LL * 1000000);
        writeFile(env.dir() + "Compactado.kvt", archive);
        ArchivePath = "Compactado.kvt";
        std::string message;
        // The refusal leaves UnpackDelivery as an exception, caught here by hand so that its text
        // can be searched for the reason, the amount and the variable's name.
        try {
            window.UnpackDelivery();
        } catch (const KalvoError &e) {
            message = e.what();
        }
        EXPECT_NE(message.find("(espaço reservado)"), std::string::npos)
            << message << " | " << (env.errors.empty() ? "" : env.errors.front());
        EXPECT_NE(message.find("9999999.0 MB livres no disco de " + env.dir()), std::string::npos) << message;
        EXPECT_NE(message.find("TRANSMISSOR_RESERVE_MB"), std::string::npos) << message;
        EXPECT_FALSE(fileExists(env.dir() + "pequeno.txt"));
    }
    {
        // An explicit 0 means that nothing is held back. The archive and the folder are the same
        // as before, so the reserve alone made the difference.
        const EnvScope reserve("0");
        TFTransmissor window;
        writeFile(env.dir() + "Compactado.kvt", archive);
        ArchivePath = "Compactado.kvt";
        EXPECT_TRUE(kalvo::guard([&] { window.UnpackDelivery(); }));
        EXPECT_EQ(readFile(env.dir() + "pequeno.txt"), "8.9 KB, say");
    }
    {
        // A value that is no number is said at start, and the default reserve holds.
        const EnvScope reserve("muito");
        env.errors.clear();
        TFTransmissor window;
        // -1 says that no reserve was given and the default applies; 0 could not say this, being a
        // valid setting.
        EXPECT_EQ(TPeerLink::StoredReserveBytes, -1);
        ASSERT_EQ(env.errors.size(), 1u);
        EXPECT_EQ(env.errors[0], "TRANSMISSOR_RESERVE_MB='muito' não é um número inteiro de megabytes; a reserva "
                                 "padrão (64 MiB ou 1 % do disco) vale.");
    }
}

TEST(Unpacking, NoPartOfARestoredPathTakesAProgramName)
{
    StationEnv env;
    const std::string p = env.dir();
    // The rule looks at every part of the path below the program folder and not only at the last:
    // "transmissor.kvt/a" is refused for its first part, and "proj/librasapi32.so" although it
    // lies one folder down. Outside the program folder the same names are free.
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {p + "a.txt", true},
        {p + "proj/src/a.c", true},
        {p + "Porta.kvt", false},
        {p + "Porta.kvt/a.txt", false},
        {p + "proj/librasapi32.so", false},
        {p + "transmissor.kvt/a", false},
        {p + "transmissor/a", false},
        {p + "proj/.kvt-partial-x/a", false},
        {p + "Compactado/a.txt", false},
        {"/elsewhere/Porta.kvt", true}, // not the program folder's
        // The manual pages' folder is a common name: only the pages themselves are the program's.
        {p + "share/x.txt", true},
        {p + "proj/share/leia.txt", true},
        {p + "share/man/man1/transmissor.1", false},
        {p + "share/man/man1/kvt.1", false},
    };
    const ownfiles::TProtectedPlaces places;
    for (const auto &c : cases)
        EXPECT_EQ(TFTransmissor::MayRestore(c.path, places), c.allowed) << c.path;
}

// A delivery picked in several folders keeps them: same-named files no longer overwrite each other. One picked
// in one folder lands in the program folder directly, as always.
TEST(Unpacking, FilesFromSeveralFoldersKeepTheirFolders)
{
    StationEnv env;
    env.usePort(freePort());
    const std::string src = env.dir() + "origem/";
    // What is packed from below src and where it has to land. For um/ and dois/ the shared parent
    // is origem, so both names are kept; when all files lie in tres/, that folder is itself the
    // shared parent and drops out, leaving a.txt and b.txt directly in the program folder.
    struct Delivery {
        std::vector<std::pair<std::string, std::string>> files; // below src
        std::vector<std::pair<std::string, std::string>> landed; // below the program folder
        std::vector<std::string> absent;
    } deliveries[] = {
        {{{"um/x.txt", "primeiro"}, {"dois/x.txt", "segundo"}, {"dois/sub/y.txt", "fundo"}},
         {{"um/x.txt", "primeiro"}, {"dois/x.txt", "segundo"}, {"dois/sub/y.txt", "fundo"}},
         {"x.txt"}},
        {{{"tres/a.txt", "alfa"}, {"tres/b.txt", "beta"}}, {{"a.txt", "alfa"}, {"b.txt", "beta"}}, {"tres"}},
        // A folder named like a file of the program's own is never made.
        {{{"quatro/Porta.kvt/z.txt", "z"}, {"quatro/ok/w.txt", "w"}}, {{"ok/w.txt", "w"}}, {}},
    };
    // Compared after each delivery: the folder named Porta.kvt in the third one must not replace
    // or change the station's real port file.
    const std::string port = readFile(env.dir() + "Porta.kvt");
    for (const Delivery &d : deliveries) {
        TFTransmissor window;
        std::vector<std::string> paths;
        for (const auto &[name, content] : d.files) {
            QDir().mkpath(QFileInfo(QString::fromStdString(src + name)).path());
            writeFile(src + name, content);
            paths.push_back(src + name);
        }
        TBackupFile writer;
        ASSERT_TRUE(writer.Backup(paths, env.dir() + "Compactado.kvt"));
        ArchivePath = "Compactado.kvt";
        // True for the third delivery too: the file with a forbidden name is left out, and the
        // rest lands without an exception.
        EXPECT_TRUE(kalvo::guard([&] { window.UnpackDelivery(); }));
        for (const auto &[name, content] : d.landed)
            EXPECT_EQ(readFile(env.dir() + name), content) << name;
        for (const std::string &name : d.absent)
            EXPECT_FALSE(fileExists(env.dir() + name)) << name;
        EXPECT_EQ(readFile(env.dir() + "Porta.kvt"), port);
        // The sources are removed so that the next delivery starts with an empty origem folder.
        QDir(QString::fromStdString(src)).removeRecursively();
        ::unlink((env.dir() + "Compactado").c_str());
    }
}
