#include "Peer.h"

#include "Archive.h"
#include "Link.h"
#include "Platform.h"
#include "Address.h"
#include "Sockets.h"

#include <QCoreApplication>
#include <QTimer>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const PeerUsage =
    "  kvt send [options] ADDRESS PATH...   pack PATH... (as pack does) and deliver it to the station at ADDRESS\n"
    "  kvt receive [options] [FOLDER]       wait for a delivery and unpack it into FOLDER (default: .)\n"
    "      -p, --port N           the stations' port (default: Porta.kvt in the current folder, else 12121)\n"
    "      --listen ADDRESS       the one address to listen on (default: all)\n"
    "      --pass-bytes N, --pause-ms N   receive pace (default 1024 bytes every 200 ms, as a station)\n"
    "      --fast                 receive at full speed (--pass-bytes 65536 --pause-ms 0)\n"
    "      --keep-going           receive: wait for the next delivery after each one\n"
    "      --timeout SECONDS      how long a silent peer is waited for (default 60)\n"
    "      -q, --quiet            no progress line, no list of restored files\n";

namespace {

[[noreturn]] void peerUsageError(const std::string &message)
{
    std::fprintf(stderr, "kvt: %s\n%s", message.c_str(), PeerUsage);
    std::exit(2);
}

struct TPeerOptions {
    int port = -1;
    std::string listen;
    TReceivePace pace = ReceivePace();
    bool quiet = false;
    bool keepGoing = false;
    int timeoutMs = 60000;
    std::vector<std::string> args;
};

int number(const std::string &text, int minimum, int maximum, const std::string &what)
{
    int value = 0;
    if (!kalvo::tryStrToInt(text, value) || value < minimum || value > maximum)
        peerUsageError(what + " must be a number from " + std::to_string(minimum) + " to " + std::to_string(maximum)
                       + ": " + text);
    return value;
}

TPeerOptions parsePeer(int argc, char **argv, bool receiving)
{
    enum { optListen = 256, optPassBytes, optPauseMs, optFast, optKeepGoing, optTimeout };
    static const option longOptions[] = {
        {"port", required_argument, nullptr, 'p'},        {"listen", required_argument, nullptr, optListen},
        {"pass-bytes", required_argument, nullptr, optPassBytes}, {"pause-ms", required_argument, nullptr, optPauseMs},
        {"fast", no_argument, nullptr, optFast},          {"keep-going", no_argument, nullptr, optKeepGoing},
        {"timeout", required_argument, nullptr, optTimeout}, {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},              {nullptr, 0, nullptr, 0}};
    TPeerOptions o;
    optind = 1;
    opterr = 0;
    for (;;) {
        const int ch = getopt_long(argc, argv, ":p:qh", longOptions, nullptr);
        if (ch == -1)
            break;
        const std::string v = optarg ? optarg : "";
        switch (ch) {
        case 'p': o.port = number(v, 1, 65535, "the port"); break;
        case optListen:
            if (!kalvo::isIPv4Literal(v))
                peerUsageError("not an IPv4 address: " + v);
            o.listen = v;
            break;
        case optPassBytes: o.pace.passBytes = number(v, 1, 1 << 24, "--pass-bytes"); break;
        case optPauseMs: o.pace.pauseMs = number(v, 0, 60000, "--pause-ms"); break;
        case optFast: o.pace = {65536, 0}; break;
        case optKeepGoing:
            if (!receiving)
                peerUsageError("--keep-going is for receive");
            o.keepGoing = true;
            break;
        case optTimeout: o.timeoutMs = number(v, 1, INT_MAX / 1000, "--timeout") * 1000; break;
        case 'q': o.quiet = true; break;
        case 'h': std::fputs(PeerUsage, stdout); std::exit(0);
        case ':': peerUsageError(std::string("missing value after ") + argv[optind - 1]);
        default:
            peerUsageError(std::string("unknown option: ") +
                           (optopt ? std::string("-") + char(optopt) : std::string(argv[optind - 1])));
        }
    }
    for (int i = optind; i < argc; ++i)
        o.args.push_back(argv[i]);
    return o;
}

// The address this machine reaches `peer` from: what a station there sees as our address.
std::string addressTowards(const std::string &peer, int port)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, peer.c_str(), &to.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    std::string address;
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0
        && ::getsockname(s, reinterpret_cast<sockaddr *>(&local), &length) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        address = text;
    }
    if (s >= 0)
        ::close(s);
    if (address.empty() || address == "0.0.0.0")
        throw KalvoError("Sem rota para " + peer + ".");
    return address;
}

// The temporary archive of `kvt send` goes whatever ends the process.
char g_tempArchive[PATH_MAX + 32];
char g_tempFolder[PATH_MAX];
void removeTemporary()
{
    if (g_tempArchive[0])
        ::unlink(g_tempArchive);
    if (g_tempFolder[0])
        ::rmdir(g_tempFolder);
}
extern "C" void onSignal(int signal)
{
    removeTemporary();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// What the link shows, on a terminal: the progress line of the sender, the restored files of the
// receiver, and every failure as one line on standard error.
class TTerminalView : public TLinkView {
public:
    explicit TTerminalView(bool quiet) : m_quiet(quiet), m_tty(!quiet && isatty(STDERR_FILENO)) {}
    ~TTerminalView() override { endLine(); }

    std::function<void()> onReady;                    // sender: the receiver confirmed the link
    std::function<void(TDeliveryPhase)> onPhase;
    std::function<void()> onUnpack;
    long long total = 0;
    bool completed = false;
    bool linkConfirmed = false;

    void ShowCount(const std::string &text) override
    {
        if (text == wire::Connected)
            linkConfirmed = true;
        if (DeliveryPhase == TDeliveryPhase::AwaitingCompletion && text == "Finalizando...") {
            completed = true;
            progress(0);
            return;
        }
        if (DeliveryPhase != TDeliveryPhase::Streaming && DeliveryPhase != TDeliveryPhase::AwaitingCompletion)
            return;
        int remaining = 0;
        if (kalvo::tryStrToInt(text, remaining))
            progress(remaining);
    }
    void SetCountVisible(bool) override {}
    void Repaint() override {}
    void SetConectarEnabled(bool) override {}
    void SetEnviarEnabled(bool enabled) override
    {
        if (enabled && onReady)
            onReady();
    }
    void ShowReceivingFace() override {}
    void PhaseChanged(TDeliveryPhase phase) override
    {
        if (phase == TDeliveryPhase::Streaming)
            m_start = Clock::now();
        if (onPhase)
            onPhase(phase);
    }
    std::string AskPeerAddress() override { return peer; }
    std::string AnnouncedAddress() override { return announced; }
    bool Pack() override { return false; } // packed before linking
    void Unpack() override
    {
        if (onUnpack)
            onUnpack();
    }
    void endLine()
    {
        if (m_dirty)
            std::fputc('\n', stderr);
        m_dirty = false;
    }

    std::string peer, announced;

private:
    using Clock = std::chrono::steady_clock;
    void progress(long long remaining)
    {
        if (!m_tty || total <= 0)
            return;
        const long long done = std::clamp(total - remaining, 0LL, total);
        const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        const double rate = seconds > 0 ? double(done) / seconds : 0.0;
        const double left = rate > 0 ? double(total - done) / rate : 0.0;
        std::fprintf(stderr, "\r%3lld%%  %12lld / %lld bytes  %9.1f KB/s  %5.0f s left ", done * 100 / total, done, total,
                     rate / 1024.0, left);
        m_dirty = true;
    }
    bool m_quiet, m_tty;
    bool m_dirty = false;
    Clock::time_point m_start = Clock::now();
};

// What both commands set up: the event loop, the sockets on the port, and failures as exit 1.
struct TPeerRun {
    TPeerOptions options;
    TTerminalView view;
    kalvo::ServerSocket server;
    kalvo::ClientSocket client;
    TPeerLink link;
    int status = -1;
    std::string lastError;

    explicit TPeerRun(const TPeerOptions &o) : options(o), view(o.quiet), link(view, server, client)
    {
        if (!o.listen.empty())
            qputenv("TRANSMISSOR_LISTEN_ADDRESS", QByteArray::fromStdString(o.listen));
        const int port = o.port > 0 ? o.port : ReadPortFile();
        server.Port = port;
        client.Port = port;
        ReceivePace() = o.pace;
        TPeerLink::StallTimeoutMs = o.timeoutMs;
        server.OnClientRead = [this](kalvo::AcceptedConnection &c) { kalvo::guard([this, &c] { link.ClientRead(c); }); };
        kalvo::setErrorReporter([this](const QString &message) { failed(message.toStdString()); });
    }
    ~TPeerRun() { kalvo::setErrorReporter({}); }
    void failed(const std::string &message)
    {
        view.endLine();
        std::fprintf(stderr, "kvt: %s\n", message.c_str());
        lastError = message;
        finish(1);
    }
    // Decided from the event loop, so that a failure raised right after a phase change is seen first.
    void finish(int code)
    {
        if (status < 0)
            status = code;
        QCoreApplication::exit(status);
    }
};

} // namespace

int PeerSend(int argc, char **argv, const TPeerPacker &pack)
{
    const TPeerOptions o = parsePeer(argc, argv, false);
    if (o.args.size() < 2)
        peerUsageError("send needs an address and at least one path");
    if (!kalvo::isIPv4Literal(o.args[0]))
        peerUsageError("not an IPv4 address: " + o.args[0]);

    const char *tmp = std::getenv("TMPDIR");
    std::snprintf(g_tempFolder, sizeof g_tempFolder, "%s/kvt-send-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!::mkdtemp(g_tempFolder)) {
        std::fprintf(stderr, "kvt: %s\n", kalvo::cannotCreateFileText(g_tempFolder).c_str());
        g_tempFolder[0] = 0;
        return 1;
    }
    std::snprintf(g_tempArchive, sizeof g_tempArchive, "%s/%s", g_tempFolder, kStoredArchiveName);
    std::atexit(removeTemporary);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        std::signal(s, onSignal);

    const std::vector<std::string> paths(o.args.begin() + 1, o.args.end());
    if (const int packed = pack(paths, g_tempArchive, o.quiet); packed != 0)
        return packed;
    struct stat st {};
    ::stat(g_tempArchive, &st);
    if (st.st_size >= INT32_MAX) {
        std::fprintf(stderr, "kvt: the archive (%lld bytes) is too large for a delivery (at most 2 GiB - 1)\n",
                     static_cast<long long>(st.st_size));
        return 1;
    }

    int argcQt = 1;
    char name[] = "kvt";
    char *argvQt[] = {name, nullptr};
    kalvo::chooseEventDispatcher();
    QCoreApplication app(argcQt, argvQt);
    int status = 1;
    {
        TPeerRun run(o);
        ArchivePath = g_tempArchive;
        ClaimArchive(ArchivePath);
        run.view.total = st.st_size;
        run.view.peer = o.args[0];
        bool sent = false;
        run.view.onReady = [&] {
            if (sent)
                return;
            sent = true;
            QTimer::singleShot(0, [&] { kalvo::guard([&] { run.link.Enviar(); }); });
        };
        run.view.onPhase = [&](TDeliveryPhase phase) {
            if (sent && !PhaseBusy(phase))
                QTimer::singleShot(0, [&] {
                    if (run.view.completed) {
                        run.view.endLine();
                        if (!o.quiet)
                            std::fprintf(stderr, "kvt: delivered to %s\n", o.args[0].c_str());
                        run.finish(0);
                    } else {
                        run.failed("the delivery ended without the receiver's confirmation");
                    }
                });
        };
        QTimer::singleShot(0, [&] {
            kalvo::guard([&] {
                run.view.announced = o.listen.empty() ? addressTowards(o.args[0], run.server.Port) : o.listen;
                run.link.Conectar();
            });
            if (run.status >= 0)
                return;
            if (DeliveryPhase == TDeliveryPhase::Idle) {
                run.failed("no link to " + o.args[0]);
                return;
            }
            // A receiver that accepts the announcement but never confirms it.
            QTimer::singleShot(o.timeoutMs, [&] {
                if (!run.view.linkConfirmed)
                    run.failed("the station at " + o.args[0] + " did not confirm the link");
            });
        });
        status = app.exec();
    }
    removeTemporary();
    return status;
}

int PeerReceive(int argc, char **argv)
{
    const TPeerOptions o = parsePeer(argc, argv, true);
    if (o.args.size() > 1)
        peerUsageError("receive takes at most one folder");
    std::string folder = o.args.empty() ? std::string(".") : o.args[0];
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kvt: not a folder: %s\n", folder.c_str());
        return 1;
    }
    if (folder.back() != '/')
        folder += '/';

    int argcQt = 1;
    char name[] = "kvt";
    char *argvQt[] = {name, nullptr};
    kalvo::chooseEventDispatcher();
    QCoreApplication app(argcQt, argvQt);
    TPeerRun run(o);
    // The delivery is stored inside FOLDER under the restore's own prefix: never outside what the
    // user named, and swept away like any half-written file if the process is killed.
    RemovePartialRestores(folder);
    TPeerLink::StoredArchive = folder + kPartialPrefix + kStoredArchiveName;

    TBackupFile backup;
    backup.RestoreMode = rmAll;
    backup.RestoreFullPath = false;
    backup.SingleVolume = true;
    run.view.onUnpack = [&] {
        std::string failure;
        backup.OnError = [&](TBackupFile *, int32_t, const std::string &text) { failure = text; };
        // Only when the names are wanted: a handler for the open file makes every file be written
        // one after another on this thread.
        if (!o.quiet)
            backup.OnFileRestored = [&](TBackupFile *, std::string &file, kalvo::TFileStream *&) {
                std::printf("%s\n", file.c_str());
            };
        const bool ok = backup.Restore(ArchivePath, folder);
        std::fflush(stdout);
        RemoveOwnedArchive(ArchivePath);
        if (!ok || !failure.empty())
            throw KalvoError(failure.empty() ? backup.LastErrorMessage() : failure);
    };
    bool delivering = false;
    run.view.onPhase = [&](TDeliveryPhase phase) {
        if (phase == TDeliveryPhase::Receiving || phase == TDeliveryPhase::Unpacking) {
            delivering = true;
            run.lastError.clear();
            return;
        }
        if (!delivering)
            return;
        delivering = false;
        QTimer::singleShot(0, [&] {
            if (!o.keepGoing)
                run.finish(run.lastError.empty() ? 0 : 1);
        });
    };
    if (o.keepGoing)
        kalvo::setErrorReporter([&](const QString &message) {
            run.view.endLine();
            std::fprintf(stderr, "kvt: %s\n", message.toUtf8().constData());
            run.lastError = message.toStdString();
        });
    if (!kalvo::guard([&] { run.server.Open(); }))
        return 1;
    if (!o.quiet)
        std::fprintf(stderr, "kvt: waiting for a delivery on port %d\n", run.server.Port);
    return app.exec();
}
