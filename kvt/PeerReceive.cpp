#include "Peer.h"
#include "PeerRun.h"
#include "PeerSignals.h"
#include "PeerText.h"
#include "OwnFiles.h"

#include "Address.h"
#include "Archive.h"
#include "Errors.h"
#include "ErrorBox.h"
#include "Paths.h"
#include "ResolvedPath.h"

#include <QCoreApplication>
#include <QTimer>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// FOLDER as the user gave it, and its absolute form with a trailing '/'.
struct TReceiveFolder {
    std::string given, absolute;
};

TReceiveFolder receiveFolder(const std::string &given)
{
    struct stat st {};
    if (::stat(given.c_str(), &st) != 0) {
        std::fprintf(stderr, "kvt: a pasta %s não pode ser usada: %s\n", given.c_str(),
                     kalvo::errnoReasonWithCode(errno).c_str());
        std::exit(1);
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kvt: %s não é uma pasta\n", given.c_str());
        std::exit(1);
    }
    if (::access(given.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "kvt: a pasta %s não pode ser usada: %s\n", given.c_str(),
                     kalvo::errnoReasonWithCode(errno).c_str());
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
            // --allow adds to what "Permitidos.kvt" in the current folder allows.
            kalvo::AllowList allowed = run.link.AllowList();
            for (const std::string &rule : o.allow)
                allowed.add(*kalvo::parseAllowRule(rule));
            run.link.SetAllowList(allowed);
        }
        RemovePartialRestores(folder.absolute);
        TPeerLink::StoredArchive = stored;

        // What one delivery brought.
        int files = 0;
        long long bytes = 0;
        TBackupFile backup;
        backup.RestoreMode = rmAll;
        backup.RestoreFullPath = false;
        backup.RestoreRelative = true;
        backup.SingleVolume = true;
        // FOLDER is this program's current folder in the usual recipe: what the program reads there is
        // never taken from a peer, at any depth, nor the program's own files where FOLDER is its folder,
        // nor whatever one of them leads to through a link.
        const bool programFolder = folder.absolute == kalvo::resolvedPath(kalvo::programFolder()) + "/";
        std::unique_ptr<ownfiles::TProtectedPlaces> protectedPlaces;
        backup.OnRestoreFile = [&](TBackupFile *, std::string &file, int32_t, bool &doRestore) {
            const std::string relative = peertext::relativeTo(file, folder.absolute);
            const std::string shown = relative.empty() ? file : relative;
            if (relative.empty() || ownfiles::takesReservedName(relative, programFolder)) {
                doRestore = false;
                run.view.unpacked.refused.push_back(shown + " (nome reservado ao programa na pasta de destino)");
                run.view.say("não gravado: " + shown + " (nome reservado ao programa na pasta de destino)");
            } else if (protectedPlaces && protectedPlaces->reaches(file)) {
                doRestore = false;
                run.view.unpacked.refused.push_back(shown + " (leva a um arquivo que o programa lê ou a um dos seus)");
                run.view.say("não gravado: " + shown + " (leva a um arquivo que o programa lê ou a um dos seus)");
            }
        };
        backup.OnFileRestored = [&](TBackupFile *, std::string &file, kalvo::TFileStream *&stream) {
            ++files;
            ++run.view.unpacked.landed;
            struct stat st {};
            if (stream && ::fstat(stream->Handle(), &st) == 0)
                bytes += st.st_size;
            if (o.verbose) {
                run.view.endLine();
                std::printf("%s\n", peertext::relativeTo(file, folder.absolute).c_str());
            }
        };
        backup.OnFileSkipped = [&](TBackupFile *, const std::string &file, const std::string &why) {
            run.view.unpacked.refused.push_back(peertext::withoutFolder(file, folder.absolute) + " (" + why + ")");
            run.view.say("não gravado: " + peertext::withoutFolder(file, folder.absolute) + " (" + why + ")");
        };
        backup.OnWarning = [&](TBackupFile *, const std::string &, const std::string &text) {
            run.view.say(peertext::withoutFolder(text, folder.absolute));
        };
        run.view.target = {folder.absolute, backup.FreeSpaceReserve};
        run.view.onUnpack = [&] {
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
        run.view.onPhase = [&](TDeliveryPhase phase) {
            if (phase == TDeliveryPhase::Receiving || phase == TDeliveryPhase::Unpacking) {
                if (!delivering) {
                    files = 0;
                    bytes = 0;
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
                if (deliveryFailed.empty() && !refused.empty()) {
                    // Landed in part: a script must not take it for a whole delivery.
                    run.view.say("recebidos " + peertext::receiveSummary(files, bytes, source, folder.absolute));
                    run.view.say("entrega de " + source + " em " + folder.absolute + " incompleta: "
                                 + wire::refusedText(run.view.unpacked.landed, refused));
                    deliveryFailed = "incompleta";
                } else if (deliveryFailed.empty()) {
                    run.view.say("recebidos " + peertext::receiveSummary(files, bytes, source, folder.absolute));
                } else {
                    run.view.say("entrega de " + source + " em " + folder.absolute + " falhou: " + deliveryFailed);
                }
                if (!o.keepGoing)
                    run.finish(deliveryFailed.empty() ? 0 : 1);
            });
        };
        try {
            run.server.Open();
        } catch (const std::exception &e) {
            run.view.say(e.what());
            return 1;
        }
        if (!o.quiet) {
            const std::string listening = kalvo::listenAddress();
            const std::string where = listening.empty() ? std::string("todos os endereços") : listening;
            run.view.say("esperando uma entrega em " + where + ", porta " + std::to_string(run.server.Port)
                         + ", para " + folder.absolute);
        }
        return QCoreApplication::exec();
    });
}
