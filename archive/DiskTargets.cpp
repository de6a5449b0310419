#include "DiskTargets.h"

#include "FileSystem.h"
#include "Names.h"

#include <cctype>

namespace kalvo::archive {

Target planTarget(const std::string &stored, const std::string &dest, Placing placing,
                  const std::vector<std::string> &common)
{
    Target t;
    const StoredName sn = splitStoredName(stored);
    const std::string fileName = storedFileName(stored);
    if (fileName.empty() || fileName == "." || fileName == "..") {
        t.acceptable = false;
        t.refusal = "nome de arquivo vazio ou inválido";
    }
    // Names of this form belong to files being restored, and go when a station starts.
    if (holdsPartialName(sn.parts) || holdsPartialName({fileName})) {
        t.acceptable = false;
        t.refusal = "nome reservado aos arquivos temporários da restauração";
    }
    // The system stops reading a name at a zero byte: "..\0x" would be ".." to it.
    if (stored.find('\0') != std::string::npos) {
        t.acceptable = false;
        t.refusal = "nome com um byte zero";
    }
    std::vector<std::string> place;
    const bool placed = placeParts(sn, place);
    if (placing == Placing::StoredPath) {
        // The stored full path; a drive names the folder it is mounted on here (/mnt/c for c:),
        // and a drive with no such folder has no place.
        std::string root;
        if (sn.root == StoredName::Drive) {
            root = std::string("/mnt/") + char(std::tolower(static_cast<unsigned char>(sn.drive[0]))) + "/";
            if (!directoryExists(root)) {
                t.acceptable = false;
                t.refusal = "a unidade " + sn.drive + " não existe aqui (" + root + ")";
            }
        } else if (sn.root == StoredName::Network) {
            t.acceptable = false; // \\server\share: another computer
            t.refusal = "caminho de rede";
        } else if (sn.root == StoredName::Linux) {
            root = "/";
        }
        if (!placed) {
            t.acceptable = false;
            if (t.refusal.empty())
                t.refusal = LeadsOutReason;
        }
        // On a Windows name a colon past the drive names a stream, never a file of ours.
        for (const auto &p : place)
            if (!sn.linux() && p.find(':') != std::string::npos) {
                t.acceptable = false;
                t.refusal = "\":\" no meio de um nome do Windows";
            }
        t.path = root;
        for (size_t i = 0; i < place.size(); ++i)
            t.path += (i ? "/" : "") + place[i];
        return t;
    }
    t.confined = true;
    if (placing == Placing::FileName) {
        t.parts = {fileName};
    } else {
        if (!placed) {
            t.acceptable = false;
            if (t.refusal.empty())
                t.refusal = LeadsOutReason;
        }
        t.parts = placing == Placing::Relative && placed ? relativeParts(folderKey(sn, place), place, common) : place;
    }
    t.path = dest;
    for (size_t i = 0; i < t.parts.size(); ++i)
        t.path += (i ? "/" : "") + t.parts[i];
    return t;
}

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
} // namespace kalvo::archive
