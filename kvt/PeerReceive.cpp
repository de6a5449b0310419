#include "Commands.h"
#include "Json.h"
#include "Peer.h"
#include "PeerRun.h"
#include "PeerSignals.h"
#include "PeerSecure.h"
#include "PeerText.h"
#include "OwnFiles.h"

#include "Address.h"
#include "Archive.h"
#include "Errors.h"
#include "ErrorBox.h"
#include "Paths.h"
#include "ResolvedPath.h"
#include "SecureAdmission.h"
#include "SecureReceiver.h"
#include "SecureStore.h"
#include "VerifyCode.h"

#include <QCoreApplication>
#include <QTimer>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// FOLDER as the user gave it, and its absolute form with a trailing '/'.
struct TReceiveFolder {
    std::string given, absolute;
};

TReceiveFolder receiveFolder(const std::string &given)
{
    // Made when missing, with the folders above it, as restore makes its FOLDER.
    if (const std::string problem = kvt::targetFolderProblem(given); !problem.empty()) {
        kvt::say(problem);
        std::exit(1);
    }
    char real[PATH_MAX];
    if (!::realpath(given.c_str(), real)) {
        std::fprintf(stderr, "kvt: a pasta %s não pode ser usada: %s\n", given.c_str(),
                     kalvo::errnoReasonWithCode(errno).c_str());
        std::exit(1);
    }
    TReceiveFolder folder{given, real};
    if (folder.absolute.back() != '/')
        folder.absolute += '/';
    if (folder.given.back() != '/')
        folder.given += '/';
    return folder;
}

// Who may deliver on the secure port: "Permitidos.kvt" in the current folder (addresses, networks
// and keys), then --allow. Off when neither says anything.
TSecureAllowList secureAllowList(const std::vector<std::string> &given)
{
    const TSecureAllowFile file = ReadSecureAllowList();
    TSecureAllowList list = file.list;
    for (const auto &[number, line] : file.badLines)
        std::fprintf(stderr, "kvt: %s, linha %d ignorada na porta com criptografia: não é endereço, rede nem "
                             "impressão digital: %s\n",
                     kalvo::kAllowListFile, number, ShownText(line, 80).c_str());
    if (!file.problem.empty())
        std::fprintf(stderr, "kvt: %s não pode ser lido como uma lista (%s): nenhuma entrega com criptografia será "
                             "aceita\n",
                     kalvo::kAllowListFile, file.problem.c_str());
    for (const std::string &entry : given)
        AddSecureAllowEntry(list, entry);
    return list;
}

} // namespace

int PeerReceive(int argc, char **argv)
{
    const TPeerOptions o = parsePeerOptions(argc, argv, true);
    if (o.args.size() > 1)
        peerUsageError("receive aceita no máximo uma pasta");
    const TReceiveFolder folder = receiveFolder(o.args.empty() ? std::string(".") : o.args[0]);
    // The delivery is stored inside FOLDER under the restore's own prefix: never outside what the
    // user named, and swept away like any half-written file if the process is killed.
    const std::string stored = folder.absolute + kPartialPrefix + kStoredArchiveName;
    peersignals::install();
    peersignals::removeOnSignal(stored);

    return runEventLoop([&] {
        TPeerRun run(o);
        if (!o.allow.empty()) {
            // --allow adds to what "Permitidos.kvt" in the current folder allows. A key allows nothing
            // on the legacy port, where no key is shown: a list of keys only takes no plain delivery.
            kalvo::AllowList allowed = run.link.AllowList();
            allowed.activate();
            for (const std::string &rule : o.allow)
                if (const auto parsed = kalvo::parseAllowRule(rule))
                    allowed.add(*parsed);
            run.link.SetAllowList(allowed);
        }
        RemovePartialRestores(folder.absolute);
        TPeerLink::StoredArchive = stored;

        // What one delivery brought.
        int files = 0, replaced = 0, kept = 0;
        long long bytes = 0;
        bool replacing = false; // the file being restored is there already
        bool unpacked = false;  // the whole archive of the delivery under way arrived
        // One line per delivery on standard output with --json; `secure` with the station's name and key.
        auto jsonDelivery = [&](const std::string &result, const std::string &source, bool secure, const std::string &station,
                                const std::string &key, const std::vector<std::string> &refused, const std::string &message) {
            if (!o.json)
                return;
            kvt::JsonLine line;
            line.text("tipo", "entrega").text("resultado", result).text("de", source).text("pasta", folder.absolute)
                .number("arquivos", files).number("bytes", bytes).number("substituidos", replaced).number("mantidos", kept)
                .boolean("criptografia", secure);
            station.empty() ? line.null("estacao") : line.text("estacao", station);
            key.empty() ? line.null("impressao_digital") : line.text("impressao_digital", key);
            line.texts("deixados_de_fora", refused).text("mensagem", message);
            std::printf("%s\n", line.done().c_str());
            std::fflush(stdout);
        };
        TBackupFile backup;
        backup.RestoreMode = o.mode;
        backup.FreeSpaceReserve = o.reserve;
        TLinkTimes::StoredReserveBytes = o.reserve;
        backup.RestoreFullPath = false;
        backup.RestoreRelative = true;
        backup.SingleVolume = true;
        backup.RestoredFileStream = false; // only each file's size is counted
        // FOLDER is this program's current folder in the usual recipe: what the program reads there is
        // never taken from a peer, at any depth, nor the program's own files where FOLDER is its folder,
        // nor whatever one of them leads to through a link.
        const bool programFolder = folder.absolute == kalvo::resolvedPath(kalvo::programFolder()) + "/";
        std::unique_ptr<ownfiles::TProtectedPlaces> protectedPlaces;
        backup.OnRestoreFile = [&](TBackupFile *restore, std::string &file, int32_t, bool &doRestore) {
            const bool modeRestores = doRestore;
            const std::string relative = peertext::relativeTo(file, folder.absolute);
            // A name from the peer is printed with its control characters escaped: it reaches a terminal.
            const std::string shown = PrintableName(relative.empty() ? file : relative);
            struct stat st {};
            bool seen = false;
            if (relative.empty() || ownfiles::takesReservedName(relative, programFolder)) {
                doRestore = false;
                run.view.unpacked.refused.push_back(shown + " (nome reservado ao programa na pasta de destino)");
                run.view.say("não gravado: " + shown + " (nome reservado ao programa na pasta de destino)");
            } else if (protectedPlaces) {
                seen = true; // what is at the name is looked at once, for both questions
                if (protectedPlaces->reaches(file, &st, restore->TargetIsNew())) {
                    doRestore = false;
                    run.view.unpacked.refused.push_back(shown + " (leva a um arquivo que o programa lê ou a um dos seus)");
                    run.view.say("não gravado: " + shown + " (leva a um arquivo que o programa lê ou a um dos seus)");
                }
            }
            if (!seen && (restore->TargetIsNew() || ::lstat(file.c_str(), &st) != 0))
                st.st_mode = 0;
            const bool there = st.st_mode != 0 && !S_ISDIR(st.st_mode);
            replacing = doRestore && there;
            if (!modeRestores) {
                // The restore mode keeps what is there (-m no-overwrite, newer, ...), or creates nothing new
                // (-m existing): only a file left as it was counts as kept.
                kept += there ? 1 : 0;
                if (o.verbose && o.json)
                    std::printf("%s\n", kvt::JsonLine().text("tipo", "arquivo").text("nome", relative)
                                             .text("resultado", there ? "mantido" : "nao_criado").done().c_str());
            }
        };
        backup.OnFileRestored = [&](TBackupFile *restore, std::string &file, kalvo::TFileStream *&) {
            ++files;
            replaced += replacing ? 1 : 0;
            ++run.view.unpacked.landed;
            const long long size = restore->RestoredSize();
            bytes += size;
            if (o.verbose && o.json) {
                std::printf("%s\n", kvt::JsonLine().text("tipo", "arquivo").text("nome", peertext::relativeTo(file, folder.absolute))
                                         .text("resultado", replacing ? "substituido" : "criado").number("bytes", size)
                                         .done().c_str());
            } else if (o.verbose) {
                run.view.endLine();
                std::printf("%s\n", PrintableName(peertext::relativeTo(file, folder.absolute)).c_str());
            }
        };
        backup.OnFileSkipped = [&](TBackupFile *, const std::string &file, const std::string &why) {
            run.view.unpacked.refused.push_back(peertext::withoutFolder(file, folder.absolute) + " (" + why + ")");
            run.view.say("não gravado: " + PrintableName(peertext::withoutFolder(file, folder.absolute)) + " (" + why + ")");
        };
        backup.OnWarning = [&](TBackupFile *, const std::string &, const std::string &text) {
            run.view.say(peertext::withoutFolder(text, folder.absolute));
        };
        run.view.target = {folder.absolute, backup.FreeSpaceReserve};
        run.view.onUnpack = [&] {
            unpacked = true;
            std::string failure = StageFailure;
            backup.OnError = [&](TBackupFile *, int32_t, const std::string &text) { failure = text; };
            backup.StagedFolder = StagedDelivery;
            // Where the protected files lead is seen anew for each delivery: links may have changed.
            protectedPlaces = std::make_unique<ownfiles::TProtectedPlaces>();
            const bool ok = failure.empty() && backup.Restore(ArchivePath, folder.absolute);
            std::fflush(stdout);
            RemoveOwnedArchive(ArchivePath);
            if (!ok || !failure.empty()) {
                // What the peer is told names files by their place in FOLDER, never FOLDER itself.
                std::string why = failure.empty() ? backup.LastErrorMessage() : failure;
                if (why.empty())
                    why = "a entrega não pôde ser restaurada inteira";
                throw KalvoError(peertext::withoutFolder(peertext::withoutFolder(why, folder.absolute), folder.given));
            }
        };

        // A delivery runs from its offer to the phase after unpacking; every other failure is a stranger's
        // (a stray text, an announcement refused, an address that never answered) and is only noted.
        bool delivering = false, ending = false;
        std::string from;
        std::string deliveryFailed;
        // What the link reports before the first connection is about its start (an allow list that
        // cannot be read): said as it is, not as a stranger's failure.
        bool starting = true;
        QTimer::singleShot(0, [&] { starting = false; });
        // An offer the linked peer made that was refused before a byte came (too large for the free
        // space): a one-shot receive has had its delivery.
        bool refusedOffer = false;
        run.server.OnClientRead = [&](kalvo::AcceptedConnection &c) {
            kalvo::guard([&] {
                // A receiver keeps no text between reads: an offer seen afterwards came with this one.
                LastReceivedText.clear();
                try {
                    run.link.ClientRead(c);
                } catch (...) {
                    refusedOffer = wire::offerSize(LastReceivedText).has_value() && !delivering
                                   && DeliveryPhase != TDeliveryPhase::Receiving;
                    throw;
                }
            });
        };
        run.onFailure = [&](const std::string &text) {
            if (delivering || ending) {
                deliveryFailed = text;
                return;
            }
            if (starting) {
                run.view.say(text);
                return;
            }
            if (std::exchange(refusedOffer, false)) {
                run.view.say("entrega de " + run.client.Address + " em " + folder.absolute + " recusada: " + text);
                if (!o.keepGoing)
                    run.finish(1);
                return;
            }
            run.view.say("ignorado: " + text);
        };
        bool secureDelivery = false; // the phases are a secure delivery's, told by its own end
        run.view.onPhase = [&](TDeliveryPhase phase) {
            if (secureDelivery)
                return;
            if (phase == TDeliveryPhase::Receiving || phase == TDeliveryPhase::Unpacking) {
                if (!delivering) {
                    files = replaced = kept = 0;
                    bytes = 0;
                    unpacked = false;
                    run.view.unpacked = {};
                    deliveryFailed.clear();
                    from = run.client.Address;
                }
                delivering = true;
                peersignals::setDelivering(true);
                return;
            }
            if (!delivering)
                return;
            delivering = false;
            peersignals::setDelivering(false);
            ending = true;
            QTimer::singleShot(0, [&] {
                ending = false;
                run.view.endLine();
                const std::string source = from.empty() ? std::string("?") : from;
                const auto &refused = run.view.unpacked.refused;
                const std::string counts = peertext::receiveSummary(files, bytes, source, folder.absolute)
                                           + peertext::replacedKeptText(replaced, kept);
                if (deliveryFailed.empty() && !unpacked) {
                    // The sender went away after its offer, before the archive was whole: nothing came.
                    deliveryFailed = "o remetente fechou a conexão antes de enviar o pacote inteiro; nada foi gravado";
                }
                if (deliveryFailed.empty() && !refused.empty()) {
                    // Landed in part: a script must not take it for a whole delivery.
                    run.view.say("recebidos " + counts);
                    const std::string text = "entrega de " + source + " em " + folder.absolute + " incompleta: "
                                             + wire::refusedText(run.view.unpacked.landed, refused);
                    run.view.say(text);
                    jsonDelivery("incompleta", source, false, "", "", refused, text);
                    deliveryFailed = "incompleta";
                } else if (deliveryFailed.empty()) {
                    run.view.say("recebidos " + counts + ", sem criptografia");
                    jsonDelivery("recebida", source, false, "", "", refused, "");
                } else {
                    const std::string text = "entrega de " + source + " em " + folder.absolute + " falhou: " + deliveryFailed;
                    run.view.say(text);
                    jsonDelivery("falhou", source, false, "", "", refused, text);
                }
                if (!o.keepGoing)
                    run.finish(deliveryFailed.empty() ? 0 : 1);
            });
        };
        // The secure port, beside the legacy one: the same folder, the same store, one delivery at a time.
        std::unique_ptr<TPeerStation> station;
        std::unique_ptr<TSecureStore> store;
        std::unique_ptr<TSecureReceivingPort> securePort;
        TSecureAllowList allowKeys;
        try {
            station = std::make_unique<TPeerStation>(o.name);
            for (const std::string &problem : station->known.Problems())
                run.view.say(problem);
            allowKeys = secureAllowList(o.allow);
        } catch (const std::exception &e) {
            run.view.say(e.what());
            return 1;
        }
        store = std::make_unique<TSecureStore>(run.view);
        TSecureReceiveView secure;
        store->Fill(secure);
        secure.admit = [&](const TPeerIdentity &peer) { return AdmissionRefusal(allowKeys, peer.address, peer.key); };
        secure.shown = [&](const TPeerIdentity &peer) {
            // A first contact: the sending user compares this code with the one its side shows.
            if (peer.trust.verdict != TTrustCheck::Known)
                run.view.say("primeiro contato com " + PeerShown(peer) + " em " + peer.address
                             + "; código de verificação: " + VerifyCodeText(peer.code) + " (impressão digital "
                             + FingerprintText(peer.key) + ")");
            else if (!o.quiet)
                run.view.say("entrega com criptografia de " + PeerShown(peer) + " em " + peer.address
                             + "; código " + VerifyCodeText(peer.code));
        };
        const auto begin = secure.begin;
        secure.begin = [&, begin](const TPeerIdentity &peer, std::uint64_t size) {
            secureDelivery = true;
            files = replaced = kept = 0;
            bytes = 0;
            run.view.unpacked = {};
            peersignals::setDelivering(true);
            begin(peer, size);
        };
        secure.finished = [&](const TPeerIdentity &peer, const TSecureResult &result) {
            const bool began = secureDelivery;
            secureDelivery = false;
            peersignals::setDelivering(false);
            std::string text = result.text;
            if (text.rfind(kDeliveryFailed, 0) == 0)
                text.erase(0, std::string(kDeliveryFailed).size());
            const std::string source = peer.address + " com criptografia, da estação "
                                       + (peer.name.empty() ? std::string("?") : PeerShown(peer));
            if (!began) {
                // Never offered a delivery: a stranger refused, or a connection that was no sender.
                run.view.say((result.outcome == TSecureOutcome::Refused ? "recusado: " : "ignorado: ") + text);
                return;
            }
            const auto &refused = store->Unpacked().refused;
            bool failed = true;
            const std::string counts = peertext::receiveSummary(files, bytes, peer.address, folder.absolute)
                                       + peertext::replacedKeptText(replaced, kept);
            const std::string key = FingerprintHex(peer.key);
            if (result.outcome == TSecureOutcome::Delivered && refused.empty()) {
                run.view.say("recebidos " + counts + ", com criptografia, da estação " + PeerShown(peer));
                jsonDelivery("recebida", peer.address, true, peer.name, key, refused, "");
                failed = false;
            } else if (result.outcome == TSecureOutcome::Delivered) {
                run.view.say("recebidos " + counts + ", com criptografia, da estação " + PeerShown(peer));
                const std::string incomplete = "entrega de " + source + " em " + folder.absolute + " incompleta: "
                                               + wire::refusedText(store->Unpacked().landed, refused);
                run.view.say(incomplete);
                jsonDelivery("incompleta", peer.address, true, peer.name, key, refused, incomplete);
            } else {
                const std::string failure = "entrega de " + source + " em " + folder.absolute + " falhou: " + text;
                run.view.say(failure);
                jsonDelivery("falhou", peer.address, true, peer.name, key, refused, failure);
            }
            if (!o.keepGoing)
                run.finish(failed ? 1 : 0);
        };
        try {
            run.server.Open();
            const int port = peerSecurePort(o, run.server.Port);
            const std::uint32_t on = o.listen.empty() ? 0 : kalvo::parseIPv4(o.listen).value_or(0);
            securePort = std::make_unique<TSecureReceivingPort>(station->tls, station->known, on, port, station->name,
                                                                secure);
        } catch (const std::exception &e) {
            run.view.say(e.what());
            return 1;
        }
        if (!o.quiet) {
            const std::string listening = kalvo::listenAddress();
            const std::string where = listening.empty() ? std::string("todos os endereços") : listening;
            run.view.say("esperando uma entrega em " + where + ", porta " + std::to_string(run.server.Port)
                         + " (sem criptografia) e " + std::to_string(securePort->Port()) + " (com criptografia), para "
                         + folder.absolute);
            run.view.say("esta estação: " + station->name + " (" + ShortFingerprint(station->key.Fingerprint()) + ")");
        }
        return QCoreApplication::exec();
    });
}
