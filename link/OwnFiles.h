#pragma once
// What a delivery may never write: what the program reads or keeps in its current folder and, in
// the program folder, the program's own files; by name, and by the place each of them leads to.
#include <map>
#include <unordered_map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace ownfiles {

// Whether a file at `relative` (a '/'-separated path below the folder a delivery lands in) takes one
// of those names. The names a current folder holds count at any depth; the program's own names only
// where that folder is the program folder, and its manual pages by their whole path, so that a
// delivered share/ of one's own lands.
bool takesReservedName(const std::string &relative, bool programFolder);

// Where the port file and the allow list of the current folder, and the program's own files in the
// program folder, lead: a link named like one of them makes its target as precious as itself.
class TProtectedPlaces {
public:
    // From this process's current folder and program folder.
    TProtectedPlaces();
    // Both folders end in '/'.
    TProtectedPlaces(const std::string &currentFolder, const std::string &programFolder);
    // Whether writing `target` would replace one of them: it leads to the same place, or is the same
    // file under another name. Each folder's place is looked up once (a delivery writes thousands of
    // files into a few folders); a name that is itself a link is followed whole every time. One thread.
    // `seen`, when given, gets what is at `target` itself (lstat; st_mode 0 when nothing is), so the
    // caller need not look again. `absent`: the caller knows nothing is at `target`, so it is not looked at.
    bool reaches(const std::string &target, struct stat *seen = nullptr, bool absent = false) const;

private:
    void add(const std::string &path);
    // Where `folder` leads (empty when it cannot be told), remembered. `look` false: a folder not
    // yet known is taken to be no link, as one the restore is making.
    const std::string &placeOf(const std::string &folder, bool look = true) const;
    std::set<std::string> m_places;
    std::set<std::pair<dev_t, ino_t>> m_files;
    mutable std::unordered_map<std::string, std::string> m_folders; // folder -> its place, empty when untold
};

} // namespace ownfiles
