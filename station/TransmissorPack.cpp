// The packing step: files and folders picked with "Arquivo" or dropped on the window, packed into the
// archive "Enviar" sends.
#include "TransmissorU.h"

#include "Archive.h"
#include "FileSystem.h"
#include "Platform.h"
#include "StatusNote.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void TFTransmissor::CPArquivoClick()
{
    // Never re-pack an archive that is being announced or sent.
    if (PhaseBusy(DeliveryPhase))
        return;
    // A failed or cancelled packing may have taken the earlier archive with it.
    struct RefreshEnviar {
        TFTransmissor *window;
        ~RefreshEnviar() { window->CPEnviar->setEnabled(!PhaseBusy(DeliveryPhase) && HasSomethingToSend()); }
    } refresh{this};
    Pack();
}

bool TFTransmissor::Pack()
{
    const std::optional<QStringList> chosen = ChooseFiles()(this);
    if (!chosen)
        return false;
    return PackPaths(*chosen);
}

std::vector<std::string> TFTransmissor::PackLines(const QStringList &paths)
{
    // A folder goes with everything in it and below it, as kvt send takes it.
    std::vector<std::string> lines;
    for (const QString &path : paths) {
        std::string line = path.toStdString();
        if (kalvo::directoryExists(line)) {
            while (line.size() > 1 && line.back() == '/')
                line.pop_back();
            line += line == "/" ? "* /s" : "/* /s";
        }
        lines.push_back(line);
    }
    return lines;
}

bool TFTransmissor::PackPaths(const QStringList &paths)
{
    const std::string archive = kalvo::programFolder() + "Compactado.kvt";
    std::remove(archive.c_str());
    ShowCount("Compactando...");
    SetCountVisible(true);
    const std::vector<std::string> files = PackLines(paths);
    Note->Clear();

    // Packed under a temporary name beside it and renamed when whole: a pack that fails (a full disk, a
    // crash) never leaves a half-written "Compactado.kvt" that "Enviar" would send. A killed station's
    // leftover carries the partial prefix and goes at the next start.
    std::string temp = kalvo::programFolder() + kPartialPrefix + "Compactado.kvt.XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        SetCountVisible(false);
        throw KalvoError(kalvo::cannotCreateFileText(archive, errno));
    }
    ::close(fd);
    struct RemoveUnlessKept {
        const std::string &path;
        bool kept = false;
        ~RemoveUnlessKept()
        {
            if (!kept)
                ::unlink(path.c_str());
        }
    } cleanup{temp};
    bool packed = false;
    m_packLeftOut = 0;
    m_packing = true;
    try {
        packed = BackupFile1->Backup(files, temp);
    } catch (...) {
        m_packing = false;
        SetCountVisible(false);
        throw;
    }
    m_packing = false;
    const int32_t error = BackupFile1->LastError();
    if (!packed && (error == TBackupFile::errWriteFile || error == TBackupFile::errCompression || error == 0)) {
        // The component has told the user why; what it wrote is not an archive to send.
        SetCountVisible(false);
        return false;
    }
    if (::rename(temp.c_str(), archive.c_str()) != 0) {
        const int err = errno;
        SetCountVisible(false);
        throw KalvoError(kalvo::cannotCreateFileText(archive, err));
    }
    cleanup.kept = true;
    ArchivePath = archive;
    ClaimArchive(archive);
    SetCountVisible(false);
    // What went in, at once: a user sees when something is missing before sending it.
    const QString summary = QString::fromStdString(
        notetext::packedText(BackupFile1->StoredFiles(), BackupFile1->StoredBytes(), m_packLeftOut));
    Note->Show(summary);
    CPEnviar->setToolTip(summary);
    return true;
}


QStringList TFTransmissor::DroppedPaths(const QMimeData *data)
{
    // Only what is on this machine's disk can be packed: one remote or unnamed item refuses the drop.
    QStringList paths;
    if (!data || !data->hasUrls())
        return {};
    for (const QUrl &url : data->urls()) {
        if (!url.isLocalFile() || url.toLocalFile().isEmpty())
            return {};
        paths << url.toLocalFile();
    }
    return paths;
}

bool TFTransmissor::TakesDrops() const
{
    return CPServidor->isVisible() && CPArquivo->isEnabled() && !PhaseBusy(DeliveryPhase);
}

void TFTransmissor::dragEnterEvent(QDragEnterEvent *event)
{
    if (TakesDrops() && !DroppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TFTransmissor::dragMoveEvent(QDragMoveEvent *event)
{
    if (TakesDrops() && !DroppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TFTransmissor::dropEvent(QDropEvent *event)
{
    const QStringList paths = DroppedPaths(event->mimeData());
    if (!TakesDrops() || paths.isEmpty())
        return;
    event->acceptProposedAction();
    // Packed once the drop has returned: the program the files came from is not kept waiting.
    QTimer::singleShot(0, this, [this, paths] {
        kalvo::guard([this, &paths] {
            if (!TakesDrops())
                return;
            struct RefreshEnviar {
                TFTransmissor *window;
                ~RefreshEnviar() { window->CPEnviar->setEnabled(!PhaseBusy(DeliveryPhase) && HasSomethingToSend()); }
            } refresh{this};
            PackPaths(paths);
        });
    });
}
