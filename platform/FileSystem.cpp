/*
 * Wraps the POSIX file calls for listing folders, matching names, resolving paths, making folders
 * and temporary files, and remembering which files were backed up. Most failures come back as an
 * empty result, false or an error code; only resolving a path throws, when the current folder is
 * unknown. The backup mark is a text made from a file's modification time and size and stored on
 * the file itself: one function writes it, another rebuilds it and compares, so both must use the
 * same format.
 */
#include "FileSystem.h"

#include "Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kalvo {

// Linux lets ordinary programs set attributes only under the "user." prefix. Under another name
// the marks already stored would no longer be found, and those files would count as changed.
const char *const archivedAttributeName = "user.kalvo.archived";

// Drops the reason, so an unreadable folder looks the same as an empty one here.
std::vector<DirEntry> listDirectory(const std::string &folder)
{
    int err = 0;
    return listDirectory(folder, err);
}

std::vector<DirEntry> listDirectory(const std::string &folder, int &err)
{
    std::vector<DirEntry> entries;
    err = 0;
    DIR *dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) {
        err = errno;
        return entries;
    }
    // The descriptor belongs to the open folder and goes away with closedir. Looking names up
    // relative to it spares building a full path for each entry.
    const int fd = dirfd(dir);
    while (const dirent *d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        DirEntry e;
        e.name = name;
        // A link to a folder is not reported as DT_DIR, so it takes the longer way below, as do
        // entries whose type the file system leaves unknown.
        if (d->d_type == DT_DIR) {
            e.isDirectory = true;
            entries.push_back(std::move(e));
            continue;
        }
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            e.isSymlink = true;
            // This second call follows the link and overwrites st with its target. For a broken
            // link the mode is zeroed, so the entry stays in the list as neither folder nor
            // regular file, with size -1.
            if (fstatat(fd, name.c_str(), &st, 0) != 0)
                st.st_mode = 0;
        }
        e.isDirectory = S_ISDIR(st.st_mode);
        e.isRegular = S_ISREG(st.st_mode);
        if (e.isRegular)
            e.size = st.st_size;
        entries.push_back(std::move(e));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
    return entries;
}

bool wildcardMatch(const std::string &pattern, const std::string &name)
{
    // Iterative matcher with one backtrack point: linear-ish, no recursion on hostile patterns.
    size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        // A '*' in the pattern is kept out of the literal comparison; otherwise a name containing
        // '*' would consume it as an ordinary character.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string::npos) {
            // On a mismatch the last '*' takes one more character and matching resumes after it.
            // "a*b" on "axbb": the star first takes nothing, then "x", then "xb", after which the
            // final "b" ends both texts. Earlier stars need no second try.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over when the name ends match the empty run.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool hasWildcards(const std::string &text) { return text.find_first_of("*?") != std::string::npos; }

bool fileExists(const std::string &path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool directoryExists(const std::string &path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string expandFileName(const std::string &path)
{
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (!cwd)
            throw KalvoError("Não é possível saber a pasta atual (" + errnoReason(errno) + "): " + path);
        full = std::string(cwd) + "/" + full;
        std::free(cwd);
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos)
            j = full.size();
        const std::string part = full.substr(i, j - i);
        // At the root there is nothing to remove, so "/../a" becomes "/a". Repeated and trailing
        // slashes vanish as empty parts: "/a//b/../c/" becomes "/a/c".
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto &part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

namespace {
// A time of 5 s and 7 ns with size 10 gives "5.000000007 10". Changing this format makes every
// stored mark differ, so all files would count as changed.
std::string attributeRecord(const struct stat &st)
{
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%09ld %lld", static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_size));
    return text;
}
} // namespace

bool archiveAttribute(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return true;
    char value[128];
    const ssize_t n = getxattr(path.c_str(), archivedAttributeName, value, sizeof value);
    // Every doubt counts as changed: a file that cannot be examined, a missing mark, or one too
    // long for the buffer.
    if (n <= 0)
        return true;
    return std::string(value, size_t(n)) != attributeRecord(st);
}

void clearArchiveAttribute(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return;
    const std::string record = attributeRecord(st);
    // Setting an attribute leaves the modification time alone, so the record just written stays
    // valid.
    setxattr(path.c_str(), archivedAttributeName, record.data(), record.size(), 0);
}

std::string createTempFile(const std::string &prefix)
{
    const char *dir = std::getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    if (folder.back() != '/')
        folder += '/';
    std::string name = folder + prefix + "XXXXXX";
    // mkstemp replaces the six X's in the string itself and creates the file in the same step, so
    // no other process can take the name. The file stays after the close; removing it is up to the
    // caller.
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return {};
    close(fd);
    return name;
}

bool forceDirectories(const std::string &path) { return forceDirectories(path, nullptr, nullptr); }

bool forceDirectories(const std::string &path, int *err, std::string *failedFolder)
{
    if (path.empty() || directoryExists(path))
        return true;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    // Parents are made first. The innermost failure fills err and failedFolder, and the outer
    // levels return without touching them: for "a/b/c" where "a" is a file, the caller gets
    // ENOTDIR and "a".
    if (slash != std::string::npos && slash > 0 && !forceDirectories(trimmed.substr(0, slash), err, failedFolder))
        return false;
    int why = 0;
    // EEXIST is no failure yet, since another process may have just made the folder; the check
    // that follows tells a folder from a file of that name.
    if (mkdir(trimmed.c_str(), 0777) != 0 && errno != EEXIST)
        why = errno;
    else if (!directoryExists(trimmed))
        why = errno == ENOENT || errno == 0 || errno == EEXIST ? ENOTDIR : errno;
    if (why == 0)
        return true;
    if (err)
        *err = why;
    if (failedFolder)
        *failedFolder = trimmed;
    return false;
}
} // namespace kalvo
