#include "Peer.h"
#include "PeerRun.h"
#include "PeerSecure.h"
#include "PeerSignals.h"

#include "Address.h"
#include "Archive.h"
#include "Errors.h"
#include "ErrorBox.h"
#include "Paths.h"
#include "GrowingArchive.h"
#include "SecureSender.h"
#include "VerifyCode.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <thread>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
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

// Whether a person may be asked: the terminal that controls this process, with the user at it
// (standard input or error is that terminal).
bool askingOnTerminal()
{
    if (!isatty(STDIN_FILENO) && !isatty(STDERR_FILENO))
        return false;
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// First contact with a key: the station, its fingerprint and the code, and the user's answer.
bool confirmOnTerminal(const TPeerIdentity &peer, TTerminalView &view)
{
    view.endLine();
    std::FILE *tty = std::fopen("/dev/tty", "r+e");
    if (!tty)
        return false;
    std::fprintf(tty,
                 "kvt: primeiro contato com a estação %s em %s: esta estação não conhece a sua chave.\n"
                 "  Impressão digital: %s\n"
                 "  Código de verificação: %s\n"
                 "  A estação de destino mostra o código dela ao receber esta conexão; se os dois forem iguais,\n"
                 "  ninguém está no meio. A chave é lembrada para as próximas entregas.\n"
                 "Os códigos conferem? [s/N] ",
                 peer.name.c_str(), peer.address.c_str(), FingerprintText(peer.key).c_str(),
                 VerifyCodeText(peer.code).c_str());
    std::fflush(tty);
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, tty) != nullptr;
    std::fclose(tty);
    if (!read)
        return false;
    const std::string answer = kalvo::trim(line);
    return answer == "s" || answer == "S" || answer == "sim" || answer == "Sim" || answer == "SIM";
}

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
    // The key and the stations this one knows, before anything is packed or anyone spoken to: a
    // damaged key is said at once.
    std::unique_ptr<TPeerStation> station;
    if (!o.legacyOnly) {
        station = std::make_unique<TPeerStation>(o.name);
        for (const std::string &problem : station->known.Problems())
            std::fprintf(stderr, "kvt: %s\n", problem.c_str());
    }
    peersignals::install();
    peersignals::setDelivering(true);
    const TSendFolder temp;

    return runEventLoop([&] {
        TPeerRun run(o);
        const std::string legacyStation = run.at(address);
        run.view.peer = address;
        // Link texts name no address: the user is told which station they are about.
        run.onFailure = [&](const std::string &text) { run.failed("entrega para " + legacyStation + ": " + text); };

        // The pack runs while the link is made (the connection back and the receiver's pause), and
        // the offer goes out once both are done. Every PATH was checked above, before connecting.
        bool packed = false, linkReady = false, sent = false;
        // Files left out of a pack that went on: the delivery goes, and the run says so and fails.
        std::atomic<bool> packedInPart{false};
        // The secure port is tried at once; the legacy wire only when it answers nothing.
        int securePortNumber = 0;
        if (station) {
            try {
                securePortNumber = peerSecurePort(o, run.server.Port);
            } catch (const std::exception &e) {
                run.view.say(e.what());
                return 1;
            }
        }
        const std::string secureStation = address + ":" + std::to_string(securePortNumber);
        std::unique_ptr<TSecureSender> secure;
        // A station of this project is sent the archive while it is packed; a legacy one once it is whole.
        std::shared_ptr<TGrowingArchive> growing;
        if (station) {
            try {
                growing = TGrowingArchive::Create(temp.archive);
            } catch (const std::exception &e) {
                run.view.say(e.what());
                return 1;
            }
        }
        std::function<void()> startLegacy;
        auto secureFinished = [&](const TSecureResult &result) {
            if (run.status >= 0)
                return;
            const TPeerIdentity &peer = secure->Peer();
            std::string text = result.text;
            if (text.rfind(kDeliveryFailed, 0) == 0)
                text.erase(0, std::string(kDeliveryFailed).size());
            switch (result.outcome) {
            case TSecureOutcome::Delivered:
                if (result.text.rfind(kSecureDelivered, 0) == 0 && packedInPart) {
                    run.failed("entregue com criptografia a " + PeerShown(peer) + " em " + secureStation
                               + ", mas sem os arquivos que não foram compactados (ditos acima)");
                } else if (result.text.rfind(kSecureDelivered, 0) == 0) {
                    // The progress line ends at 100 %, as a legacy delivery's does.
                    DeliveryPhase = TDeliveryPhase::AwaitingCompletion;
                    run.view.ShowCount("Finalizando...");
                    if (!o.quiet)
                        run.view.say("entregue com criptografia a " + PeerShown(peer) + " em " + secureStation + " ("
                                     + std::to_string(run.view.total) + " bytes)");
                    run.finish(0);
                } else {
                    // The receiver confirmed the delivery but left files out: not one a script may trust.
                    run.failed("entregue em parte, com criptografia, a " + PeerShown(peer) + " em " + secureStation
                               + ": " + result.text);
                }
                return;
            case TSecureOutcome::NoAnswer:
                break;
            case TSecureOutcome::Refused:
                if (peer.trust.verdict == TTrustCheck::Unknown && !o.expect && !peer.name.empty()
                    && !askingOnTerminal())
                    run.failed(text + " Sem um terminal para perguntar, confira a impressão digital com 'kvt id' "
                               "na estação de destino e passe-a com --expect IMPRESSÃO.");
                else
                    run.failed("entrega com criptografia para " + secureStation + ": " + text);
                return;
            default:
                run.failed("entrega com criptografia para " + secureStation + ": " + text);
                return;
            }
            // Nothing answered on the secure port: a legacy station, unless this address is known by its key.
            if (o.secureOnly) {
                run.failed("a estação em " + secureStation + " não respondeu na porta com criptografia ("
                           + result.text + "); com --secure nada é entregue sem criptografia.");
                return;
            }
            for (const TKnownStation &known : station->known.Stations())
                if (known.address == address) {
                    run.failed("a estação " + known.name + " (" + ShortFingerprint(known.key) + ") em " + address
                               + " já entregou com criptografia, mas não respondeu agora na porta com criptografia ("
                               + result.text + "). Nada foi enviado: ela pode estar desligada, com a porta "
                               "bloqueada, ou alguém pode estar se passando por ela. Para entregar a esse endereço "
                               "sem criptografia mesmo assim, escolha isso com --legacy.");
                    return;
                }
            run.view.say("a estação em " + secureStation + " não respondeu na porta com criptografia; a entrega segue "
                         "sem criptografia pela porta " + std::to_string(run.server.Port)
                         + " (o conteúdo e os nomes dos arquivos passam abertos pela rede)");
            QTimer::singleShot(0, [&] { startLegacy(); });
        };
        auto startSecure = [&] {
            TSecureSendView view;
            if (askingOnTerminal())
                view.confirmNewStation = [&](const TPeerIdentity &peer) { return confirmOnTerminal(peer, run.view); };
            view.connected = [&](const TPeerIdentity &peer) {
                if (!o.quiet)
                    run.view.say("conectado com criptografia a " + PeerShown(peer) + " em " + secureStation);
                // The progress line follows the phases a legacy delivery takes.
                DeliveryPhase = TDeliveryPhase::Streaming;
                run.view.PhaseChanged(DeliveryPhase);
            };
            view.progress = [&](std::uint64_t remaining) {
                if (remaining == 0)
                    DeliveryPhase = TDeliveryPhase::AwaitingCompletion;
                run.view.ShowCount(std::to_string(remaining));
            };
            view.finished = [&](const TSecureResult &result) {
                const TSecureResult kept = result;
                QTimer::singleShot(0, [&, kept] { secureFinished(kept); });
            };
            secure = std::make_unique<TSecureSender>(
                station->tls, station->known,
                TSecureSendOptions{address, securePortNumber, temp.archive, station->name, o.expect, growing}, view);
            try {
                secure->Start();
            } catch (const std::exception &e) {
                run.failed(e.what());
            }
        };
        auto offerWhenBothDone = [&] {
            if (sent || !packed || !linkReady || run.status >= 0)
                return;
            sent = true;
            QTimer::singleShot(0, [&] { kalvo::guard([&] { run.link.Enviar(); }); });
        };
        auto packFinished = [&](int result, const std::string &failure) {
            if (!failure.empty())
                run.view.say(failure);
            if (result != PeerPackDone && result != PeerPackInPart) {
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
            int result = PeerPackFailed;
            std::string failure;
            try {
                // The delivery's own line tells the progress of a pack that is sent as it goes.
                result = pack(paths, temp.archive, o.quiet || growing != nullptr, growing ? &growing->Writer() : nullptr);
            } catch (const std::exception &e) {
                failure = e.what();
            }
            if (result == PeerPackInPart)
                packedInPart = true;
            if (growing)
                growing->Finish(result == PeerPackDone || result == PeerPackInPart
                                    ? std::string()
                                    : failure.empty() ? std::string("a compactação dos arquivos falhou") : failure);
            packing = false;
            QMetaObject::invokeMethod(QCoreApplication::instance(), [&, result, failure] { packFinished(result, failure); },
                                      Qt::QueuedConnection);
        });
        if (station)
            QTimer::singleShot(0, [&] { startSecure(); });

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
                        run.failed("a estação em " + legacyStation + (run.view.linkConfirmed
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
                    run.failed("entregue em parte a " + legacyStation + ": " + run.view.inPart);
                } else if (run.view.completed && packedInPart) {
                    run.failed("entregue sem criptografia a " + legacyStation
                               + ", mas sem os arquivos que não foram compactados (ditos acima)");
                } else if (run.view.completed) {
                    if (!o.quiet)
                        run.view.say("entregue sem criptografia a " + legacyStation + " (" + std::to_string(run.view.total)
                                     + " bytes)");
                    run.finish(0);
                } else {
                    run.failed("a entrega para " + legacyStation + " terminou sem a confirmação do destino");
                }
            });
        };
        startLegacy = [&] {
            try {
                // The address the receiver connects back to: the one listened on, when there is one.
                const std::string listening = kalvo::listenAddress();
                run.view.announced = listening.empty() ? addressTowards(address, run.server.Port) : listening;
                run.server.Open();
                run.link.Conectar();
            } catch (const std::exception &e) {
                const int err = run.client.LastError();
                if (err != 0)
                    run.failed(kalvo::socketErrorText(err, "connect", legacyStation));
                else if (DeliveryPhase == TDeliveryPhase::Idle && !run.client.Active() && !run.client.Address.empty())
                    run.failed("a estação em " + legacyStation + " não respondeu em "
                               + secondsText(TPeerLink::ConnectTimeoutMs));
                else
                    run.failed(e.what());
                return;
            }
            if (run.status >= 0)
                return;
            if (DeliveryPhase == TDeliveryPhase::Idle) {
                run.failed("não foi possível conectar a " + legacyStation);
                return;
            }
            linked = true;
            // A receiver that accepts the announcement but never confirms it.
            QTimer::singleShot(o.timeoutMs, [&] {
                if (!run.view.linkConfirmed && run.status < 0)
                    run.failed("a estação em " + legacyStation + " aceitou a conexão mas não confirmou o vínculo em "
                               + secondsText(o.timeoutMs) + " (pode estar ocupada com outra entrega)");
            });
        };
        if (!station)
            QTimer::singleShot(0, [&] { startLegacy(); });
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
