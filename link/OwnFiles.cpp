#include "OwnFiles.h"

#include "Address.h"
#include "Backup.h"
#include "InstalledFiles.h"
#include "PeerLink.h"
#include "Paths.h"
#include "ResolvedPath.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ownfiles {
namespace {
// The installed manual pages' top folder: a common name ("share") that counts only as their path.
std::string manualTop()
{
    const std::string page = kalvo::kInstalledManualPages[0];
    return page.substr(0, page.find('/'));
}

// What the station and kvt read or keep in a current folder: the port, the allow list, the stored
// delivery and its kept copy, and the restore's own temporary names.
bool keptInCurrentFolder(const std::string &name)
{
    return name == kPortFile || name == kalvo::kAllowListFile || name == kStoredArchiveName || name == "Compactado"
           || name.rfind(kPartialPrefix, 0) == 0;
}

std::vector<std::string> parts(const std::string &relative)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        if (end > start)
            result.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

bool below(const std::string &path, const std::string &folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string currentFolder()
{
    char here[PATH_MAX];
    return ::getcwd(here, sizeof here) ? std::string(here) + "/" : std::string("./");
}
} // namespace

bool takesReservedName(const std::string &relative, bool programFolder)
{
    const std::string top = manualTop();
    for (const std::string &part : parts(relative)) {
        if (keptInCurrentFolder(part))
            return true;
        // A folder named like one of the program's files would stand where that file belongs.
        if (programFolder && part != top && TPeerLink::IsProtectedName(part))
            return true;
    }
    if (!programFolder)
        return false;
    for (const char *page : kalvo::kInstalledManualPages)
        if (relative == page || below(page, relative) || below(relative, page))
            return true;
    for (const char *file : kalvo::kInstalledSupportFiles)
        if (relative == file || below(file, relative) || below(relative, file))
            return true;
    return false;
}

TProtectedPlaces::TProtectedPlaces() : TProtectedPlaces(currentFolder(), kalvo::programFolder()) {}

TProtectedPlaces::TProtectedPlaces(const std::string &currentFolder, const std::string &programFolder)
{
    for (const char *name : {kPortFile, kalvo::kAllowListFile})
        add(currentFolder + name);
    const std::string top = manualTop();
    if (const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(programFolder.c_str()), ::closedir); dir) {
        while (const dirent *e = ::readdir(dir.get())) {
            const std::string name = e->d_name;
            if (name != top && TPeerLink::IsProtectedName(name))
                add(programFolder + name);
        }
    }
    for (const char *page : kalvo::kInstalledManualPages)
        add(programFolder + page);
    for (const char *file : kalvo::kInstalledSupportFiles)
        add(programFolder + file);
}

void TProtectedPlaces::add(const std::string &path)
{
    const std::string place = kalvo::resolvedPath(path);
    if (!place.empty())
        m_places.insert(place);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        m_files.insert({st.st_dev, st.st_ino});
}

const std::string &TProtectedPlaces::placeOf(const std::string &folder, bool look) const
{
    if (const auto known = m_folders.find(folder); known != m_folders.end())
        return known->second;
    // A folder below a known one that is no link lies where its parent lies: one look, not a walk
    // of the whole path (a delivery makes thousands of folders, one below the other).
    std::string place;
    const size_t slash = folder.rfind('/');
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    if (slash != std::string::npos && slash > 0 && !name.empty() && name != "." && name != "..") {
        const std::string &parent = placeOf(folder.substr(0, slash), look);
        struct stat st {};
        const bool plain = !look || (::lstat(folder.c_str(), &st) == 0 ? !S_ISLNK(st.st_mode) : errno == ENOENT);
        if (!parent.empty() && plain)
            place = parent == "/" ? "/" + name : parent + "/" + name;
    }
    if (place.empty())
        place = kalvo::resolvedPath(folder);
    return m_folders.emplace(folder, std::move(place)).first->second;
}

bool TProtectedPlaces::reaches(const std::string &target, struct stat *seen, bool absent) const
{
    const size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    struct stat st {};
    const bool there = !absent && ::lstat(target.c_str(), &st) == 0;
    if (seen) {
        *seen = st;
        if (!there)
            seen->st_mode = 0;
    }
    std::string place;
    if ((there && S_ISLNK(st.st_mode)) || name.empty() || name == "." || name == ".." || slash == std::string::npos) {
        place = kalvo::resolvedPath(target);
    } else {
        const std::string &folderPlace = placeOf(slash == 0 ? "/" : target.substr(0, slash), !absent);
        if (!folderPlace.empty())
            place = folderPlace == "/" ? "/" + name : folderPlace + "/" + name;
    }
    // A target whose place cannot be told (links that loop) is not written either.
    if (place.empty() || m_places.count(place))
        return true;
    if (!there)
        return false;
    if (S_ISLNK(st.st_mode) && ::stat(target.c_str(), &st) != 0)
        return false;
    return m_files.count({st.st_dev, st.st_ino}) > 0;
}

} // namespace ownfiles
