// The unpacking step of a delivery: where its files may land, what was left out, and the kept copy.
#include "TransmissorU.h"

#include "Archive.h"
#include "Listing.h"
#include "Messages.h"
#include "Names.h"
#include "Platform.h"

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <unistd.h>

TLinkView::TDeliveryTarget TFTransmissor::DeliveryTarget()
{
    return {kalvo::programFolder(), BackupFile1->FreeSpaceReserve};
}

std::string TFTransmissor::InProgramFolder(const std::string &path)
{
    // The sender is told names by their place in the program folder, never the folder itself.
    const std::string folder = kalvo::programFolder();
    return path.compare(0, folder.size(), folder) == 0 ? path.substr(folder.size()) : path;
}

bool TFTransmissor::FromSeveralFolders(const std::string &archive)
{
    using namespace kalvo::archive;
    // Only a delivery whose every name is a whole path of one kind (as a sender stores them) keeps its
    // folders; any other mix is restored by file name, as always, which leaves out what it cannot place.
    std::set<std::vector<std::string>> folders;
    std::set<int> roots;
    try {
        const TArchiveInfo info = ReadArchiveInfo(archive);
        for (const TArchiveEntry &entry : info.Entries) {
            const StoredName name = splitStoredName(entry.Name);
            const std::string leaf = storedFileName(entry.Name);
            std::vector<std::string> place;
            if (name.root == StoredName::Relative || !placeParts(name, place) || leaf.empty() || leaf == "."
                || leaf == "..")
                return false;
            roots.insert(int(name.root));
            folders.insert(folderKey(name, place));
        }
    } catch (const std::exception &) {
        return false; // the restore says what is wrong with it
    }
    return roots.size() == 1 && folders.size() > 1;
}

bool TFTransmissor::MayRestore(const std::string &path, const ownfiles::TProtectedPlaces &places, bool absent)
{
    // A name that leads to a protected file through a link is as good as that file's own name.
    if (places.reaches(path, nullptr, absent))
        return false;
    const std::string folder = kalvo::programFolder();
    if (path.compare(0, folder.size(), folder) != 0)
        return true;
    return !ownfiles::takesReservedName(path.substr(folder.size()), true);
}

void TFTransmissor::UnpackDelivery()
{
    m_unpacked = {};
    m_arrived.clear();
    // Failures are collected, not shown one by one: the delivery as a whole failed, and both the
    // user and the sender are told once.
    std::string failure;
    BackupFile1->OnError = [&failure](TBackupFile *, int32_t, const std::string &text) { failure = text; };
    // Files picked in several folders keep their folders below the program folder (same-named files would
    // otherwise overwrite each other); files from one folder land in it directly, as always.
    BackupFile1->RestoreRelative = FromSeveralFolders(ArchivePath);
    // The files came in while the archive did; a stage that failed restores nothing.
    BackupFile1->StagedFolder = StagedDelivery;
    failure = StageFailure;
    // Links may have changed since the last delivery.
    m_protectedPlaces = std::make_unique<ownfiles::TProtectedPlaces>();
    bool restored = false;
    try {
        restored = failure.empty() && BackupFile1->Restore(ArchivePath, kalvo::programFolder());
    } catch (...) {
        BackupFile1->OnError = nullptr;
        BackupFile1->StagedFolder.clear();
        throw;
    }
    BackupFile1->OnError = nullptr;
    BackupFile1->StagedFolder.clear();
    if (!restored || !failure.empty()) {
        if (failure.empty())
            failure = BackupFile1->LastErrorMessage();
        if (failure.empty())
            failure = TBackupFile::ErrorText(BackupFile1->LastError());
        // A refusal for the reserve says how much must stay free, why, and how to change it.
        if (failure.find(std::string("(") + kalvo::archive::ReserveReason + ")") != std::string::npos)
            failure += ". " + ReserveExplanation(m_reserve, kalvo::programFolder());
        throw KalvoError(failure);
    }
    if (ArchivePath.size() > 4) {
        // The kept copy is made once and never replaced.
        const std::string kept = ArchivePath.substr(0, ArchivePath.size() - 4);
        const int in = ::open(ArchivePath.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = in < 0 ? -1 : ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool ok = out >= 0;
        char buffer[65536];
        ssize_t n;
        while (ok && (n = ::read(in, buffer, sizeof buffer)) > 0)
            ok = ::write(out, buffer, size_t(n)) == n;
        if (out >= 0 && (::close(out) != 0 || !ok))
            ::unlink(kept.c_str());
        if (in >= 0)
            ::close(in);
    }
    // How many landed is counted only when something was left out: the count costs a read of the names.
    if (!m_unpacked.refused.empty()) {
        try {
            const int entries = int(ReadArchiveInfo(ArchivePath).Entries.size());
            m_unpacked.landed = std::max(0, entries - int(m_unpacked.refused.size()));
        } catch (const std::exception &) {
            m_unpacked.landed = 0;
        }
    }
    RemoveOwnedArchive(ArchivePath);
}
