#include "Peer.h"
#include "PeerRun.h"
#include "PeerSignals.h"

#include "Address.h"
#include "Archive.h"
#include "Errors.h"
#include "ErrorBox.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <thread>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    int err = 0;
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        err = errno;
    } else {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        address = text;
    }
    if (s >= 0)
        ::close(s);
    if (address.empty() || address == "0.0.0.0")
        throw KalvoError(kalvo::socketErrorText(err ? err : ENETUNREACH, "connect", peer + ":" + std::to_string(port)));
    return address;
}

std::string secondsText(int ms)
{
    const int s = ms / 1000;
    return std::to_string(s) + (s == 1 ? " segundo" : " segundos");
}

// The private folder the archive is packed into: it carries the station's own name, as the offer says.
struct TSendFolder {
    std::string folder, archive;
    TSendFolder()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        std::string pattern = base + "/kvt-send-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw KalvoError(kalvo::cannotCreateFileText(pattern, errno));
        folder = pattern;
        archive = folder + "/" + kStoredArchiveName;
        peersignals::removeOnSignal(archive);
        peersignals::removeOnSignal(folder, true);
    }
    ~TSendFolder()
    {
        ::unlink(archive.c_str());
        ::rmdir(folder.c_str());
        peersignals::forget();
    }
};

} // namespace

int PeerSend(int argc, char **argv, const TPeerPacker &pack)
{
    const TPeerOptions o = parsePeerOptions(argc, argv, false);
    if (o.args.size() < 2)
        peerUsageError("send precisa de um endereço e de pelo menos um caminho");
    const std::string address = o.args[0];
    if (!kalvo::isIPv4Literal(address))
        peerUsageError("não é um endereço IPv4: " + address);

    const std::vector<std::string> paths(o.args.begin() + 1, o.args.end());
    // Every PATH must name something before anybody is spoken to: the pack itself runs while the link
    // is made.
    if (const auto problems = TBackupFile().CheckSources(paths); !problems.empty()) {
        for (const auto &problem : problems)
            std::fprintf(stderr, "kvt: %s: %s\n", problem.Line.c_str(), problem.Reason.c_str());
        return 1;
    }
    peersignals::install();
    peersignals::setDelivering(true);
    const TSendFolder temp;

    return runEventLoop([&] {
        TPeerRun run(o);
        const std::string station = run.at(address);
        run.view.peer = address;
        // Link texts name no address: the user is told which station they are about.
        run.onFailure = [&](const std::string &text) { run.failed("entrega para " + station + ": " + text); };

        // The pack runs while the link is made (the connection back and the receiver's pause), and
        // the offer goes out once both are done. Every PATH was checked above, before connecting.
        bool packed = false, linkReady = false, sent = false;
        auto offerWhenBothDone = [&] {
            if (sent || !packed || !linkReady || run.status >= 0)
                return;
            sent = true;
            QTimer::singleShot(0, [&] { kalvo::guard([&] { run.link.Enviar(); }); });
        };
        auto packFinished = [&](int result, const std::string &failure) {
            if (!failure.empty())
                run.view.say(failure);
            if (result != 0) {
                run.finish(result);
                return;
            }
            struct stat st {};
            if (::stat(temp.archive.c_str(), &st) != 0) {
                run.failed(kalvo::cannotOpenFileText(temp.archive, errno));
                return;
            }
            if (st.st_size >= INT32_MAX) {
                run.failed("o pacote (" + std::to_string(st.st_size)
                           + " bytes) é grande demais para uma entrega (no máximo 2 GiB - 1)");
                return;
            }
            ArchivePath = temp.archive;
            ClaimArchive(ArchivePath);
            run.view.total = st.st_size;
            packed = true;
            offerWhenBothDone();
        };
        std::atomic<bool> packing{true};
        std::thread packer([&] {
            int result = 1;
            std::string failure;
            try {
                result = pack(paths, temp.archive, o.quiet);
            } catch (const std::exception &e) {
                failure = e.what();
            }
            packing = false;
            QMetaObject::invokeMethod(QCoreApplication::instance(), [&, result, failure] { packFinished(result, failure); },
                                      Qt::QueuedConnection);
        });

        bool linked = false;
        run.view.onReady = [&] {
            linkReady = true;
            offerWhenBothDone();
        };
        run.view.onPhase = [&](TDeliveryPhase phase) {
            if (!linked || PhaseBusy(phase))
                return;
            if (phase == TDeliveryPhase::Idle && !sent) {
                // Closed before the offer: a receiver busy with another delivery, or one that refuses us.
                QTimer::singleShot(0, [&] {
                    if (run.status < 0)
                        run.failed("a estação em " + station + (run.view.linkConfirmed
                                       ? " fechou a conexão antes da entrega"
                                       : " fechou a conexão sem confirmar o vínculo: está ocupada com outra "
                                         "entrega ou recusa este endereço"));
                });
                return;
            }
            if (!sent)
                return;
            QTimer::singleShot(0, [&] {
                if (run.status >= 0)
                    return;
                if (run.view.completed && !run.view.inPart.empty()) {
                    // The receiver confirmed the delivery but left files out: not a delivery a script may trust.
                    run.failed("entregue em parte a " + station + ": " + run.view.inPart);
                } else if (run.view.completed) {
                    if (!o.quiet)
                        run.view.say("entregue a " + station + " (" + std::to_string(run.view.total) + " bytes)");
                    run.finish(0);
                } else {
                    run.failed("a entrega para " + station + " terminou sem a confirmação do destino");
                }
            });
        };
        QTimer::singleShot(0, [&] {
            try {
                // The address the receiver connects back to: the one listened on, when there is one.
                const std::string listening = kalvo::listenAddress();
                run.view.announced = listening.empty() ? addressTowards(address, run.server.Port) : listening;
                run.server.Open();
                run.link.Conectar();
            } catch (const std::exception &e) {
                const int err = run.client.LastError();
                if (err != 0)
                    run.failed(kalvo::socketErrorText(err, "connect", station));
                else if (DeliveryPhase == TDeliveryPhase::Idle && !run.client.Active() && !run.client.Address.empty())
                    run.failed("a estação em " + station + " não respondeu em "
                               + secondsText(TPeerLink::ConnectTimeoutMs));
                else
                    run.failed(e.what());
                return;
            }
            if (run.status >= 0)
                return;
            if (DeliveryPhase == TDeliveryPhase::Idle) {
                run.failed("não foi possível conectar a " + station);
                return;
            }
            linked = true;
            // A receiver that accepts the announcement but never confirms it.
            QTimer::singleShot(o.timeoutMs, [&] {
                if (!run.view.linkConfirmed && run.status < 0)
                    run.failed("a estação em " + station + " aceitou a conexão mas não confirmou o vínculo em "
                               + secondsText(o.timeoutMs) + " (pode estar ocupada com outra entrega)");
            });
        });
        const int status = QCoreApplication::exec();
        // The run ended before the pack did (the receiver was not there, or refused): nothing is left
        // to wait for, and what the pack has written goes with the process.
        if (packing) {
            std::fflush(stdout);
            peersignals::endNow(status);
        }
        packer.join();
        return status;
    });
}
