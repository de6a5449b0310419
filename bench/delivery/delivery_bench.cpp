// Two stations on loopback: this process sends (driven like a user would), a real `transmissor`
// process receives. Prints the delivery's wall time against the protocol's floor, the receiver's CPU
// time and both stations' peak RSS, and compares the unpaced receive rate with nc between the same
// two addresses, nc writing to a file; for 64 MiB and 512 MiB with the pace lifted. The tree
// delivery with kvt send / kvt receive against tar | pigz | nc is delivery_tree.sh.
#include "ErrorBox.h"
#include "Events.h"
#include "Paths.h"
#include "PeerLink.h"
#include "Sockets.h"
#include "SolicitacaoU.h"
#include "TransmissorU.h"
#include "Archive.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <sstream>
#include <unistd.h>

namespace {
// Thrown for a step that fails or runs out of time; main catches it, prints the text to stderr and
// returns 1, after the destructors on the way have run.
struct Fail : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Swaps the arguments so the condition reads first. Events are dispatched during the wait, which
// the sending station needs because it lives in this same thread; callers take false as a timeout.
bool waitFor(const std::function<bool()> &done, int ms) { return kalvo::waitDispatchingUntil(ms, done); }

// Reads one numeric line of /proc/<pid>/status, pid 0 meaning this process. The field is passed
// with its colon: for "VmHWM:" the substring starts past the tab, stol skips the padding and stops
// before " kB", so the result is in kB. Returns -1 if no line starts with the field.
long procStatus(qint64 pid, const char *field)
{
    std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field) + 1));
    return -1;
}

// User plus system time the process has used so far, in seconds. Callers subtract two readings to
// get the cost of an interval.
double cpuSeconds(qint64 pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or brackets, so parsing starts after
    // the last ')'. Skipping two characters lands on the state, which is field 3, hence the loop's
    // first index.
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15)
            stime = std::stol(f);
    }
    // Fields 14 and 15 count clock ticks: at 100 ticks a second, 150 + 50 gives 2.0 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Binding to port 0 lets the system choose the number. The probe closes as it goes out of scope,
// which frees the port for the caller to listen on.
int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Has to be called before the click that opens the prompt, since that click does not return while
// the modal window is up. The timer fires inside the window's own event loop, looks every 5 ms and
// ends itself after the first answer.
void answerPrompt(const QString &text)
{
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, text] {
        if (auto *prompt = qobject_cast<TSolicitacao *>(QApplication::activeModalWidget())) {
            // Stopped before the button is clicked, so events dispatched by the click cannot
            // answer twice; deleteLater, because this lambda belongs to the timer and is still
            // running.
            timer->stop();
            timer->deleteLater();
            prompt->ComboBox1->setEditText(text);
            prompt->BitBtn2->click();
        }
    });
    timer->start();
}

// Times are in seconds and peaks in kB as /proc gives them; receiveSeconds spans the stream alone,
// while wall also includes the offer before it.
struct Run {
    double wall = 0, floor = 0, receiveSeconds = 0, receiverCpu = 0;
    long receiverPeakKb = 0, senderPeakKb = 0;
    qint64 archiveBytes = 0;
};

// One whole delivery under root: starts the receiver, waits until it accepts connections, then
// packs, connects and sends by clicking the station's buttons. A pauseMs of 0 means unpaced.
// Throws Fail on a timeout.
Run deliver(const QString &root, qint64 payload, int passBytes, int pauseMs)
{
    const QString prog = root + "/prog/", cwd = root + "/cwd/", sender = root + "/sender/";
    for (const auto &d : {prog, cwd, sender})
        QDir().mkpath(d);
    const QString built = QStringLiteral(TRANSMISSOR_BIN);
    QFile::copy(built, prog + "transmissor");
    const int port = freePort();
    // Both working directories get the same port number; the stations do not collide because each
    // has its own loopback address.
    for (const auto &d : {cwd, sender}) {
        QFile f(d + "Porta.kvt");
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::number(port) + "\r\n");
    }

    QProcess receiver;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("TRANSMISSOR_LISTEN_ADDRESS", "127.0.0.2");
    env.insert("TRANSMISSOR_PASS_BYTES", QString::number(passBytes));
    env.insert("TRANSMISSOR_PASS_PAUSE_MS", QString::number(pauseMs));
    env.insert("TRANSMISSOR_PPP_PEERS", cwd);
    receiver.setProcessEnvironment(env);
    receiver.setWorkingDirectory(cwd);
    receiver.setProcessChannelMode(QProcess::ForwardedChannels);
    receiver.start(prog + "transmissor", {});
    if (!receiver.waitForStarted(10000))
        throw Fail("receiver did not start");
    // Started does not yet mean listening, so connections are tried, each for up to 200 ms, until
    // one succeeds or 20 s are over.
    if (!waitFor(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress("127.0.0.2"), quint16(port));
                return probe.waitForConnected(200);
            },
            20000))
        throw Fail("receiver does not listen");

    QDir::setCurrent(sender);
    kalvo::setProgramPathForTests((sender + "transmissor").toStdString());
    ArchivePath.clear();
    {
        // Written in pieces, so the sender's peak memory is the station's, not the payload's.
        QFile src(sender + "payload.bin");
        src.open(QIODevice::WriteOnly);
        // The fixed seed gives the same payload on each run, and random bytes keep compression
        // from shrinking what has to be sent.
        QRandomGenerator gen(11);
        QByteArray piece(1 << 20, '\0');
        for (qint64 done = 0; done < payload; done += piece.size()) {
            for (auto &b : piece)
                b = char(gen.generate());
            src.write(piece.constData(), std::min<qint64>(piece.size(), payload - done));
        }
    }

    Run run;
    {
        TFTransmissor station;
        station.StatusPanel1->setText(QStringLiteral("Meu IP: 127.0.0.1"));
        // Replaces the file dialog, so it must be set before the click on CPArquivo. The archive's
        // size is read straight after that click.
        TFTransmissor::ChooseFiles() = [&](QWidget *) { return std::optional<QStringList>(QStringList{sender + "payload.bin"}); };
        station.CPArquivo->click();
        run.archiveBytes = QFileInfo(QString::fromStdString(ArchivePath)).size();
        answerPrompt(QStringLiteral("127.0.0.2"));
        station.CPConectar->click();
        if (!waitFor([&] { return station.ContagemT->text() == QStringLiteral("Conectado...") && !station.ContagemP->isVisible(); },
                     20000))
            throw Fail("no connected notice");

        // Taken after the connection stands, so the receiver's start-up and the connecting are not
        // charged to the delivery.
        const double cpu0 = cpuSeconds(receiver.processId());
        QElapsedTimer clock;
        clock.start();
        station.CPEnviar->click();
        // The click returns once the offer's pause is over and the archive is handed to the socket.
        const double streamStart = clock.nsecsElapsed() / 1e9;
        const double senderCpu0 = cpuSeconds(QCoreApplication::applicationPid());
        const double receiverCpuStream0 = cpuSeconds(receiver.processId());
        // Negative until the stream has ended; the condition below is polled many times and must
        // record the end and print only once.
        double streamEnd = -1;
        const bool done = waitFor(
            [&] {
                // The last byte leaves once the receiver has taken all but what the socket buffers hold.
                if (streamEnd < 0 && !station.ClientSocket1->Sending()) {
                    streamEnd = clock.nsecsElapsed() / 1e9;
                    std::printf("  stream: sender cpu %.3f s, receiver cpu %.3f s\n",
                                cpuSeconds(QCoreApplication::applicationPid()) - senderCpu0,
                                cpuSeconds(receiver.processId()) - receiverCpuStream0);
                }
                return station.CPEnviar->isEnabled() && !station.ContagemP->isVisible();
            },
            3600 * 1000);
        if (!done)
            throw Fail("delivery did not finish");
        run.wall = clock.nsecsElapsed() / 1e9;
        run.receiverCpu = cpuSeconds(receiver.processId()) - cpu0;
        run.receiveSeconds = streamEnd - streamStart;
        // Ten seconds plus the paced transfer. With 1024 B per 200 ms the rate is 5120 B/s, so an
        // archive of 1048576 bytes takes 204.8 s and the floor is 214.8 s. Without a pause only
        // the ten seconds remain.
        run.floor = 10.0 + (pauseMs > 0 ? double(run.archiveBytes) / (passBytes * (1000.0 / pauseMs)) : 0.0);
        // VmHWM is the peak over the process's whole life, and it must be read before the receiver
        // is terminated below.
        run.receiverPeakKb = procStatus(receiver.processId(), "VmHWM:");
        run.senderPeakKb = procStatus(0, "VmHWM:");
    }
    receiver.terminate();
    receiver.waitForFinished(5000);
    return run;
}

// Sends the same number of bytes through nc and returns the seconds until the listener has exited,
// so its writing to the file is included.
double ncSeconds(const QString &root, qint64 bytes)
{
    const QString file = root + "/nc.bin";
    {
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, 'n');
        for (qint64 done = 0; done < bytes; done += block.size())
            f.write(block.constData(), std::min<qint64>(block.size(), bytes - done));
    }
    const int port = freePort();
    QProcess listener;
    listener.setStandardOutputFile(root + "/nc.out"); // to a file, as the station stores it
    listener.start("nc", {"-l", "127.0.0.2", QString::number(port)});
    listener.waitForStarted();
    // Gives the listener time to bind; the clock starts afterwards, so this pause is not measured.
    QThread::msleep(300);
    QElapsedTimer clock;
    clock.start();
    QProcess talker;
    talker.setStandardInputFile(file);
    // -N closes the sending side at the end of the input, which lets the listener finish; -s makes
    // the connection run between the same two addresses as the delivery.
    talker.start("nc", {"-N", "-s", "127.0.0.1", "127.0.0.2", QString::number(port)});
    talker.waitForFinished(600000);
    listener.waitForFinished(600000);
    return clock.nsecsElapsed() / 1e9;
}
} // namespace

int main(int argc, char **argv)
{
    // The platform is chosen when QApplication is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TRANSMISSOR_LISTEN_ADDRESS", "127.0.0.1");
    QApplication app(argc, argv);
    kalvo::setErrorReporter([](const QString &m) { std::fprintf(stderr, "error: %s\n", qPrintable(m)); });
    SetInformationHook([](const std::string &m) { std::fprintf(stderr, "info: %s\n", m.c_str()); });
    const bool skipPaced = app.arguments().contains("--skip-paced");
    const int sizeAt = int(app.arguments().indexOf("--size"));
    // Stays 0, meaning the full series, when --size is absent, has no value after it or is not
    // followed by a number.
    const int oneSize = sizeAt > 0 && sizeAt + 1 < app.arguments().size() ? app.arguments()[sizeAt + 1].toInt() : 0;
    QTemporaryDir root;
    const qint64 MiB = 1 << 20;
    try {
        if (!app.arguments().contains("--no-header"))
            std::printf("%-28s %10s %9s %9s %7s %9s %9s %9s %9s\n", "run", "archive", "wall s", "floor s", "ratio",
                        "stream s", "rcv cpu%", "rcv RSS", "snd RSS");
        auto print = [](const char *name, const Run &r) {
            std::printf("%-28s %10lld %9.2f %9.2f %7.3f %9.3f %8.2f%% %7ldMB %7ldMB\n", name, (long long)r.archiveBytes,
                        r.wall, r.floor, r.wall / r.floor, r.receiveSeconds, 100.0 * r.receiverCpu / r.wall,
                        r.receiverPeakKb / 1024, r.senderPeakKb / 1024);
            std::fflush(stdout);
        };
        if (oneSize > 0) {
            // One unpaced delivery in a process of its own: a sending window delivers once here.
            const Run r = deliver(root.path() + "/u", oneSize * MiB, 65536, 0);
            print((std::to_string(oneSize) + " MiB, 65536 B / no pause").c_str(), r);
            // nc is given the archive's size, not the payload's, so both rates cover the same
            // number of bytes.
            const double nc = ncSeconds(root.path(), r.archiveBytes);
            const double ours = double(r.archiveBytes) / r.receiveSeconds / 1e6;
            const double theirs = double(r.archiveBytes) / nc / 1e6;
            std::printf("  %lld MiB unpaced receive: %.1f MB/s, nc to a file: %.1f MB/s, ratio %.2f [>= 0.8]\n",
                        static_cast<long long>(oneSize), ours, theirs, ours / theirs);
            return 0;
        }
        if (!skipPaced)
            print("1 MiB, 1024 B / 200 ms", deliver(root.path() + "/paced", MiB, 1024, 200));
        // Unpaced runs, the pace lifted on the receiving station; 512 MiB shows whether its
        // memory stays flat.
        for (const int size : {64, 512}) {
            // A fresh process for each size also keeps the peaks apart: in a shared one, the
            // sender's figure could never drop below that of an earlier run.
            QProcess one;
            one.setProcessChannelMode(QProcess::ForwardedChannels);
            // The child writes to the same stdout; flushing first keeps the header and the paced
            // row above its lines.
            std::fflush(stdout);
            one.start(QCoreApplication::applicationFilePath(), {"--size", QString::number(size), "--no-header"});
            if (!one.waitForFinished(3600 * 1000) || one.exitCode() != 0)
                throw Fail("the " + std::to_string(size) + " MiB delivery failed");
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
