#include "StageTree.h"

#include "Names.h"

#include <cctype>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <linux/fs.h>
#include <string_view>
#include <sys/ioctl.h>

namespace kalvo::archive {

namespace {
uint64_t hashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

// A component for the name's root that no place part can be confused with: each root has its own.
std::string rootToken(const StoredName &sn)
{
    switch (sn.root) {
    case StoredName::Linux: return "l";
    case StoredName::Drive: return std::string("d") + char(std::tolower(static_cast<unsigned char>(sn.drive[0])));
    case StoredName::Relative: return "r";
    case StoredName::Network: break;
    }
    return {};
}
} // namespace

std::string joinParts(const std::vector<std::string> &parts, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count && i < parts.size(); ++i)
        path += (i ? "/" : "") + parts[i];
    return path;
}

std::vector<std::string> StageTree::place(const std::string &stored)
{
    if (flat_ || stored.find('\0') != std::string::npos)
        return {};
    const StoredName sn = splitStoredName(stored);
    std::vector<std::string> place;
    const std::string token = rootToken(sn);
    if (token.empty() || !placeParts(sn, place) || holdsPartialName(place))
        return {};
    // A name too long for one folder, or so deep that its folders would not all stay open.
    if (place.size() > MaxDepth)
        return {};
    for (const auto &p : place)
        if (p.size() > NAME_MAX)
            return {};
    std::vector<std::string> parts{Root, token};
    parts.insert(parts.end(), place.begin(), place.end());
    const std::string path = joinParts(parts, parts.size());
    const uint64_t whole = hashOf(path);
    if (files_.count(whole) || folders_.count(whole))
        return {};
    // A file of an earlier entry where this one needs a folder. The folders of the last entry
    // are known to be free: a file is never given a name that is already a folder's.
    const size_t cut = path.rfind('/');
    if (path.compare(0, cut, lastFolder_) != 0 || lastFolder_.size() != cut) {
        std::vector<uint64_t> on;
        for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
            on.push_back(hashOf(std::string_view(path).substr(0, at)));
            if (files_.count(on.back()))
                return {};
        }
        folders_.insert(on.begin(), on.end());
        lastFolder_.assign(path, 0, cut);
    }
    files_.insert(whole);
    return parts;
}

namespace {
std::mutex g_sizesMutex;
std::map<std::string, std::vector<int64_t>> g_sizes;
std::string stageKey(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
} // namespace

void keepStagedSizes(const std::string &stage, std::vector<int64_t> sizes)
{
    const std::lock_guard<std::mutex> lock(g_sizesMutex);
    g_sizes[stageKey(stage)] = std::move(sizes);
}

std::vector<int64_t> takeStagedSizes(const std::string &stage)
{
    const std::lock_guard<std::mutex> lock(g_sizesMutex);
    const auto it = g_sizes.find(stageKey(stage));
    if (it == g_sizes.end())
        return {};
    std::vector<int64_t> sizes = std::move(it->second);
    g_sizes.erase(it);
    return sizes;
}

void forgetStagedSizes(const std::string &stage)
{
    const std::lock_guard<std::mutex> lock(g_sizesMutex);
    g_sizes.erase(stageKey(stage));
}

bool foldsCase(int folder)
{
    int flags = 0;
#ifdef FS_CASEFOLD_FL
    if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0)
        return (flags & FS_CASEFOLD_FL) != 0;
#else
    (void)folder;
#endif
    return false;
}

} // namespace kalvo::archive
