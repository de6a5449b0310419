#include "Commands.h"
#include "Json.h"
#include "Peer.h"
#include "PeerHost.h"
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
// A new folder of this process's own below TMPDIR (or /tmp), named PREFIX-XXXXXX.
std::string privateFolder(const std::string &prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw KalvoError(kalvo::cannotCreateFileText(pattern, errno));
    return pattern;
}

struct TSendFolder {
    std::string folder, archive;
    TSendFolder()
    {
        folder = privateFolder("kvt-send");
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

// Standard input, copied into a private folder as one file of the name given, so that it is packed
// like any other file.
struct TStandardInputFile {
    std::string folder, file;
    explicit TStandardInputFile(const std::string &name)
    {
        folder = privateFolder("kvt-stdin");
        file = folder + "/" + name;
        peersignals::removeOnSignal(folder, true);
        const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out < 0)
            throw KalvoError(kalvo::cannotCreateFileText(file, errno));
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                const int err = errno;
                ::close(out);
                throw KalvoError("não foi possível ler a entrada padrão: " + kalvo::errnoReasonWithCode(err));
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buffer + done, size_t(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0) {
                    const int err = errno;
                    ::close(out);
                    throw KalvoError("não foi possível guardar a entrada padrão em " + file + ": " + kalvo::errnoReasonWithCode(err));
                }
                done += w;
            }
        }
        ::close(out);
    }
    ~TStandardInputFile()
    {
        ::unlink(file.c_str());
        ::rmdir(folder.c_str());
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
    if (hostForm(o.args[0]) == THostForm::Neither)
        peerUsageError("não é um endereço IPv4 nem um nome de máquina: " + o.args[0]);

    // What became of the delivery, for --json: one object on standard output, whatever the end.
    std::string jsonResult = "falhou", jsonStation, jsonKey, jsonMessage;
    bool jsonSecure = false;
    long long jsonBytes = 0;
    int jsonPort = 0;
    TPeerHost host{o.args[0], std::string()};
    auto summary = [&](int status) {
        if (o.json) {
            kvt::JsonLine line;
            line.text("tipo", "entrega").text("resultado", status == 0 ? "entregue" : jsonResult)
                .text("destino", host.given);
            host.address.empty() ? line.null("endereco") : line.text("endereco", host.address);
            jsonPort ? line.number("porta", jsonPort) : line.null("porta");
            line.boolean("criptografia", jsonSecure);
            jsonStation.empty() ? line.null("estacao") : line.text("estacao", jsonStation);
            jsonKey.empty() ? line.null("impressao_digital") : line.text("impressao_digital", jsonKey);
            line.number("bytes", jsonBytes).text("mensagem", jsonMessage);
            std::fflush(stderr);
            std::printf("%s\n", line.done().c_str());
        }
        return status;
    };
    try {
        host = resolvePeerHost(o.args[0]);
    } catch (const std::exception &e) {
        jsonMessage = e.what();
        std::fprintf(stderr, "kvt: %s\n", e.what());
        return summary(1);
    }
    const std::string address = host.address;

    std::unique_ptr<TStandardInputFile> input;
    if (o.fromStandardInput) {
        peersignals::install();
        if (isatty(STDIN_FILENO) && !o.quiet)
            std::fprintf(stderr, "kvt: lendo %s da entrada padrão (o terminal); termine com Ctrl-D\n",
                         PrintableName(o.fileName).c_str());
        try {
            input = std::make_unique<TStandardInputFile>(o.fileName);
        } catch (const std::exception &e) {
            jsonMessage = e.what();
            std::fprintf(stderr, "kvt: %s\n", e.what());
            return summary(1);
        }
    }
    const std::vector<std::string> paths = input ? std::vector<std::string>{input->file}
                                                 : std::vector<std::string>(o.args.begin() + 1, o.args.end());
    // Every PATH must name something before anybody is spoken to: the pack itself runs while the link
    // is made.
    if (const auto problems = TBackupFile().CheckSources(paths); !problems.empty()) {
        for (const auto &problem : problems)
            std::fprintf(stderr, "kvt: %s: %s\n", PrintableName(problem.Line).c_str(), PrintableName(problem.Reason).c_str());
        jsonMessage = "nada foi entregue: um CAMINHO não nomeia nada";
        return summary(1);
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
        const std::string legacyStation = host.at(run.server.Port);
        jsonPort = run.server.Port;
        // Files the pack left out (each named on standard error): the rest is delivered, and the
        // run still ends with status 1.
        // Files left out of a pack that went on: the delivery goes, and the run says so and fails. Set
        // by the pack's thread before the archive is whole, so before any verdict on it.
        std::atomic<bool> leftOut{false};
        auto delivered = [&](const std::string &text) {
            if (leftOut) {
                jsonResult = "entregue em parte";
                jsonMessage = text + "; o que não foi compactado (acima) ficou de fora";
                run.failed(jsonMessage);
                return;
            }
            jsonMessage = text;
            if (!o.quiet)
                run.view.say(text);
            run.finish(0);
        };
        run.view.peer = address;
        // Link texts name no address: the user is told which station they are about.
        run.onFailure = [&](const std::string &text) { run.failed("entrega para " + legacyStation + ": " + text); };

        // The pack runs while the link is made (the connection back and the receiver's pause), and
        // the offer goes out once both are done. Every PATH was checked above, before connecting.
        bool packed = false, linkReady = false, sent = false;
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
        const std::string secureStation = host.at(securePortNumber);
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
            if (!peer.name.empty()) {
                jsonStation = peer.name;
                jsonKey = FingerprintHex(peer.key);
            }
            switch (result.outcome) {
            case TSecureOutcome::Delivered:
                jsonSecure = true;
                jsonPort = securePortNumber;
                jsonBytes = run.view.total;
                if (result.text.rfind(kSecureDelivered, 0) == 0) {
                    // The progress line ends at 100 %, as a legacy delivery's does.
                    DeliveryPhase = TDeliveryPhase::AwaitingCompletion;
                    run.view.ShowCount("Finalizando...");
                    delivered("entregue com criptografia a " + PeerShown(peer) + " em " + secureStation + " ("
                              + std::to_string(run.view.total) + " bytes)");
                } else {
                    jsonResult = "entregue em parte";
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
                run.failed("nada foi entregue a " + legacyStation + ": o pacote não pôde ser feito");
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
                TPackSteer steer;
                if (growing) {
                    if (o.storeShare >= 0)
                        growing->FixStoreShare(o.storeShare);
                    steer = [&growing](std::atomic<int> *share, std::atomic<int> *level) {
                        growing->Steer(share, level);
                    };
                } else if (o.storeShare > 0) {
                    // Nothing steers a pack sent once whole: the user's share is set once.
                    steer = [share = o.storeShare](std::atomic<int> *packShare, std::atomic<int> *) {
                        if (packShare)
                            packShare->store(share);
                    };
                }
                result = pack(paths, temp.archive, o.quiet || growing != nullptr, growing ? &growing->Writer() : nullptr,
                              steer);
            } catch (const std::exception &e) {
                failure = e.what();
            }
            if (result == PeerPackInPart)
                leftOut = true;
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
                jsonBytes = run.view.completed ? run.view.total : 0;
                if (run.view.completed && !run.view.inPart.empty()) {
                    // The receiver confirmed the delivery but left files out: not a delivery a script may trust.
                    jsonResult = "entregue em parte";
                    run.failed("entregue em parte a " + legacyStation + ": " + run.view.inPart);
                } else if (run.view.completed) {
                    delivered("entregue sem criptografia a " + legacyStation + " (" + std::to_string(run.view.total)
                              + " bytes)");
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
            if (jsonMessage.empty())
                jsonMessage = run.lastError;
            summary(status);
            std::fflush(stdout);
            peersignals::endNow(status);
        }
        packer.join();
        if (status != 0 && jsonMessage.empty())
            jsonMessage = run.lastError;
        return summary(status);
    });
}
