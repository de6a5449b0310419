#include "StationFixture.h"

#include <random>

#include "ErrorBox.h"
#include "Paths.h"
#include "RasLoader.h"
#include "SolicitacaoU.h"
#include "TransmissorU.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/stat.h>

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

time_t mtimeOf(const std::string &path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtime;
}

int freePort()
{
    // Below the kernel's ephemeral range and the kvt peer tests' ports: a port the kernel handed out
    // would be taken again by another test's outgoing connection or scripted peer, and a station
    // listening on every address would then find it in use.
    static std::mt19937 pick(std::random_device{}());
    for (int tries = 0; tries < 200; ++tries) {
        const int port = 13000 + 2 * int(pick() % 4000);
        // The station's secure port is the next one: both must be free.
        QTcpServer any, secure;
        if (any.listen(QHostAddress::AnyIPv4, quint16(port)) && secure.listen(QHostAddress::AnyIPv4, quint16(port + 1)))
            return port;
    }
    return 0;
}

StationEnv::StationEnv()
{
    m_oldCwd = QDir::currentPath();
    QDir::setCurrent(m_dir.path());
    // The station's key and the stations it knows: the test's own, never the user's.
    m_oldConfig = qEnvironmentVariable("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir() + "config"));
    kalvo::setProgramPathForTests(dir() + "transmissor");
    dialup::setRasModuleFolder(QCoreApplication::applicationDirPath().toStdString()); // the built dial-up module
    kalvo::setErrorReporter([this](const QString &m) { errors.push_back(m.toStdString()); });
    m_oldArgs = TFTransmissor::Arguments();
    TFTransmissor::Arguments() = {QStringLiteral("transmissor")};
    ArchivePath.clear();
    LastReceivedText.clear();
    BytesRemaining = 0;
    ReceivingArchive = false;
    DeliveryPhase = TDeliveryPhase::Idle;
}

StationEnv::~StationEnv()
{
    kalvo::setErrorReporter({});
    kalvo::setProgramPathForTests({});
    TFTransmissor::Arguments() = m_oldArgs;
    QDir::setCurrent(m_oldCwd);
    qputenv("XDG_CONFIG_HOME", m_oldConfig.toUtf8());
    ArchivePath.clear();
}

void StationEnv::usePort(int port) { writeFile(dir() + "Porta.kvt", std::to_string(port) + "\r\n"); }

void answerNextPrompt(const QString &text, const QString &action, QString *question)
{
    auto *tries = new int(0);
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [=] {
        auto *prompt = qobject_cast<TSolicitacao *>(QApplication::activeModalWidget());
        if (!prompt) {
            if (++*tries > 500) {
                ADD_FAILURE() << "no prompt appeared";
                timer->stop();
                timer->deleteLater();
                delete tries;
            }
            return;
        }
        timer->stop();
        timer->deleteLater();
        delete tries;
        if (question)
            *question = prompt->Label1->text();
        prompt->ComboBox1->setEditText(text);
        if (action == QLatin1String("enter"))
            QTest::keyClick(prompt->ComboBox1->lineEdit(), Qt::Key_Return);
        else if (action == QLatin1String("escape"))
            QTest::keyClick(prompt->ComboBox1->lineEdit(), Qt::Key_Escape);
        else if (action == QLatin1String("fechar"))
            QTest::mouseClick(prompt->Label5, Qt::LeftButton);
        else {
            QTest::mouseClick(prompt->Label4, Qt::LeftButton);
            // A label click that refused a blank text leaves it open: close it for the test.
            if (prompt->isVisible())
                prompt->done(0);
        }
    });
    timer->start();
}
