// The pack walk: lines of Files to a work list.
#include "PackWalk.h"

#include "Backup.h"
#include "ArchiveFormat.h"
#include "Errors.h"
#include "FileSystem.h"
#include "Messages.h"
#include "Paths.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

using namespace kalvo;

namespace kalvo::archive {
namespace {
bool danglingLink(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0;
}

// Why a path that exists is not packed: only regular files (links to them included) hold data
// that can be read to its end; empty when it is one.
std::string notRegularReason(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return {};
    if (S_ISFIFO(st.st_mode))
        return "pipe nomeado (FIFO), não é um arquivo comum";
    if (S_ISSOCK(st.st_mode))
        return "socket, não é um arquivo comum";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "dispositivo, não é um arquivo comum";
    return "não é um arquivo comum";
}

} // namespace

std::unique_ptr<TFileStream> openRegular(const std::string &path, int &err, struct stat *info)
{
    return openRegularAt(AT_FDCWD, path.c_str(), path, err, info);
}

std::unique_ptr<TFileStream> openRegularAt(int folder, const char *name, const std::string &path, int &err, struct stat *info)
{
    err = 0;
    const int fd = ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        err = ENXIO;
        return nullptr;
    }
    // O_NONBLOCK kept a FIFO from holding the open; a regular file's reads ignore it.
    if (info)
        *info = st;
    return std::make_unique<TFileStream>(fd, path);
}


std::string notOpenedReason(int err)
{
    if (err == ENOENT)
        return "sumiu antes de ser lido";
    if (err == ENXIO)
        return "deixou de ser um arquivo comum antes de ser lido";
    return systemReason(err);
}

namespace {
bool endsWithSubfolderSwitch(const std::string &line)
{
    std::string t = line;
    while (!t.empty() && static_cast<unsigned char>(t.back()) <= ' ')
        t.pop_back();
    return t.size() >= 3 && t[t.size() - 2] == '/' && (t.back() == 's' || t.back() == 'S') &&
           static_cast<unsigned char>(t[t.size() - 3]) <= ' ';
}

// A line of Files taken apart: the folder to list, the name part to match, and the switch.
struct SourceLine {
    std::string pattern, folder, namePart;
    bool subfolders = false;
};

SourceLine parseLine(const std::string &line)
{
    SourceLine l;
    std::string text = line;
    l.subfolders = endsWithSubfolderSwitch(text);
    if (l.subfolders) {
        while (static_cast<unsigned char>(text.back()) <= ' ')
            text.pop_back();
        text.resize(text.size() - 2);
    }
    l.pattern = trim(text);
    const auto slash = l.pattern.rfind('/');
    l.folder = slash == std::string::npos ? std::string() : l.pattern.substr(0, slash + 1);
    l.namePart = slash == std::string::npos ? l.pattern : l.pattern.substr(slash + 1);
    return l;
}

// Deeper folders than this are not walked (each is said): a walk has to end somewhere.
constexpr int MaxDepth = 256;
constexpr const char *TooDeepReason = "pasta funda demais (mais de 256 níveis)";

} // namespace


void addLine(const std::string &line, WorkList &work, int depth)
{
    const SourceLine l = parseLine(line);
    if (l.pattern.empty())
        return;
    const std::string listFolder = l.folder.empty() ? std::string(".") : l.folder;

    // The folder is listed once, for its subfolders and its matches alike.
    std::vector<DirEntry> listing;
    bool listed = false;
    auto entries = [&]() -> const std::vector<DirEntry> & {
        if (!listed) {
            int err = 0;
            listing = listDirectory(listFolder, err);
            // The pattern's own folder missing is no loss; one that is there and cannot be read is.
            if (err != 0 && (err != ENOENT || depth > 0))
                work.skip(expandFileName(listFolder), "pasta ilegível: " + systemReason(err));
        }
        listed = true;
        return listing;
    };
    // Subfolders first, the deepest first. Linked folders are not entered (a link back up the
    // tree would never end), and said: what they hold is not packed.
    if (l.subfolders) {
        for (const DirEntry &e : entries()) {
            if (!e.isDirectory)
                continue;
            const std::string sub = expandFileName(l.folder + e.name);
            if (e.isSymlink) {
                work.skip(sub, "link para uma pasta, não seguido");
                continue;
            }
            if (depth + 1 > MaxDepth) {
                work.skip(sub, TooDeepReason);
                continue;
            }
            addLine(sub + "/" + l.namePart + " /s", work, depth + 1);
        }
    }

    struct Match {
        std::string path;
        bool regular; // known from the listing to be a regular file (or a link to one)
        bool dangling;
        int64_t size;
    };
    std::vector<Match> matches;
    if (hasWildcards(l.namePart)) {
        for (const DirEntry &e : entries())
            if (!e.isDirectory && wildcardMatch(l.namePart, e.name))
                matches.push_back({l.folder + e.name, e.isRegular, false, e.size});
    } else if (!l.namePart.empty()) {
        struct stat st {};
        if (fileExists(l.pattern))
            matches.push_back({l.pattern, false, false, -1});
        else if (::lstat(l.pattern.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(l.pattern.c_str(), &st) != 0)
            matches.push_back({l.pattern, false, true, -1});
    }
    for (const Match &m : matches) {
        const std::string full = expandFileName(m.path);
        if (work.isOwnArchive(full) || work.seen.contains(full) || work.passedOver.count(full))
            continue;
        std::string why;
        if (full.size() > size_t(MaxTextLength))
            why = "nome longo demais (mais de " + std::to_string(MaxTextLength) + " bytes)";
        else if (full.find('/' + std::string(kPartialPrefix)) != std::string::npos)
            why = "nome reservado aos arquivos temporários do programa";
        else if (m.dangling || (!m.regular && danglingLink(full)))
            why = "link quebrado (aponta para nada)";
        else if (!m.regular)
            why = notRegularReason(full);
        const bool unchanged = why.empty() && work.incremental && !archiveAttribute(full);
        if (!why.empty() || unchanged) {
            // Said once, however many lines name it.
            if (work.seen.wanted)
                work.passedOver.insert(full);
            if (!why.empty())
                work.skip(full, why);
            continue;
        }
        work.seen.insert(full, work.items.size());
        work.items.push_back(full);
        work.sizes.push_back(m.regular ? m.size : -1);
    }
}

// True when something matches the line anywhere the walk would look.

namespace {
bool lineMatches(const SourceLine &l, const std::string &folder, int depth)
{
    const std::vector<DirEntry> listing = listDirectory(folder.empty() ? std::string(".") : folder);
    for (const DirEntry &e : listing)
        if (!e.isDirectory && wildcardMatch(l.namePart, e.name))
            return true;
    if (l.subfolders && depth < MaxDepth)
        for (const DirEntry &e : listing)
            if (e.isDirectory && !e.isSymlink && lineMatches(l, folder + e.name + "/", depth + 1))
                return true;
    return false;
}
} // namespace
} // namespace kalvo::archive

using namespace kalvo::archive;

std::vector<TSourceProblem> TBackupFile::CheckSources(const std::vector<std::string> &Files) const
{
    std::vector<TSourceProblem> problems;
    for (const std::string &line : Files) {
        const SourceLine l = parseLine(line);
        if (l.pattern.empty())
            continue;
        struct stat st {};
        if (!hasWildcards(l.namePart)) {
            if (::lstat(l.pattern.c_str(), &st) != 0)
                problems.push_back({line, systemReason(errno)});
            continue;
        }
        const std::string folder = l.folder.empty() ? std::string(".") : l.folder;
        if (::stat(folder.c_str(), &st) != 0) {
            problems.push_back({line, systemReason(errno)});
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            problems.push_back({line, systemReason(ENOTDIR)});
            continue;
        }
        // "F/* /s" stands for the folder F itself, even an empty one.
        if (l.subfolders && l.namePart == "*")
            continue;
        if (!lineMatches(l, l.folder, 0))
            problems.push_back({line, "nenhum arquivo corresponde ao padrão"});
    }
    return problems;
}

