/*
 * Takes stored names apart, Linux or Windows style, and finds the folders that a set of them
 * shares. It works on text alone and never touches the disk. The steps feed each other:
 * splitStoredName gives root and parts, placeParts cleans the parts, folderKey joins root and
 * folders into a comparable key, narrowCommonFolder cuts the keys down to their shared start, and
 * relativeParts removes that start from a place.
 */
#include "Names.h"

#include "Backup.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kalvo::archive {

namespace {
bool isWindowsSeparator(char ch) { return ch == '/' || ch == '\\'; }

// Always returns at least one part and keeps empty ones: "a//b" gives "a", "", "b". With linux
// set, a backslash is an ordinary character. `from` may equal the text's length but not pass it.
std::vector<std::string> split(const std::string &text, size_t from, bool linux)
{
    std::vector<std::string> parts;
    for (;;) {
        const size_t end = linux ? text.find('/', from) : text.find_first_of("/\\", from);
        if (end == std::string::npos) {
            parts.emplace_back(text, from);
            return parts;
        }
        parts.emplace_back(text, from, end - from);
        from = end + 1;
    }
}
} // namespace

StoredName splitStoredName(const std::string &name)
{
    StoredName n;
    // Tested first, so "//a/b" counts as Linux and not as Network.
    if (!name.empty() && name[0] == '/') {
        n.root = StoredName::Linux;
        n.parts = split(name, 1, true);
        return n;
    }
    std::string rest = name;
    // "C:\a\b.txt" becomes drive "C:" with parts "a" and "b.txt"; "C:a" and "C:\a" split alike.
    // The cast matters because isalpha is undefined for negative char values.
    if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        n.root = StoredName::Drive;
        n.drive = rest.substr(0, 2);
        rest.erase(0, 2);
        while (!rest.empty() && isWindowsSeparator(rest[0]))
            rest.erase(0, 1);
    } else if (rest.size() >= 2 && isWindowsSeparator(rest[0]) && isWindowsSeparator(rest[1])) {
        n.root = StoredName::Network;
        rest.erase(0, 2);
    } else {
        while (!rest.empty() && isWindowsSeparator(rest[0]))
            rest.erase(0, 1);
    }
    n.parts = split(rest, 0, false);
    return n;
}

std::string storedFileName(const std::string &name)
{
    if (!name.empty() && name[0] == '/') {
        const auto cut = name.rfind('/');
        return name.substr(cut + 1);
    }
    // A colon marks a drive only as a letter and a colon at the start ("10:30 a.txt" is a name).
    const size_t from = name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])) ? 2 : 0;
    // "C:a.txt" has no separator, so the name starts after the drive: "a.txt". A name ending in a
    // separator gives an empty result.
    const auto cut = name.find_last_of("/\\");
    return cut == std::string::npos || cut < from ? name.substr(from) : name.substr(cut + 1);
}

// "a/./b//c" gives a, b, c. On ".." it returns false with the earlier parts still in `out`, so use
// `out` only after true, which also promises at least one part.
bool placeParts(const StoredName &name, std::vector<std::string> &out)
{
    out.clear();
    for (const std::string &p : name.parts) {
        if (p == "..")
            return false;
        if (!p.empty() && p != ".")
            out.push_back(p);
    }
    return !out.empty();
}

// The root token always comes first, even when empty, and the file name is left out:
// "C:\Docs\a.txt" gives {"c:", "Docs"}. Only the drive letter is lowercased; folders compare
// exactly.
std::vector<std::string> folderKey(const StoredName &name, const std::vector<std::string> &place)
{
    std::string root;
    switch (name.root) {
    case StoredName::Linux: root = "/"; break;
    case StoredName::Network: root = "\\\\"; break;
    case StoredName::Drive:
        root = name.drive;
        for (char &ch : root)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        break;
    case StoredName::Relative: break;
    }
    std::vector<std::string> key{root};
    if (!place.empty())
        key.insert(key.end(), place.begin(), place.end() - 1);
    return key;
}

// `first` is needed because an empty `common` also means that nothing is shared, and must then
// stay empty.
void narrowCommonFolder(std::vector<std::string> &common, const std::vector<std::string> &key, bool first)
{
    if (first) {
        common = key;
        return;
    }
    size_t n = 0;
    while (n < common.size() && n < key.size() && common[n] == key[n])
        ++n;
    common.resize(n);
}

std::vector<std::string> commonFolder(const std::vector<std::vector<std::string>> &keys)
{
    std::vector<std::string> common;
    for (size_t i = 0; i < keys.size(); ++i)
        narrowCommonFolder(common, keys[i], i == 0);
    return common;
}

// With key and common both {"c:", "Docs"}, shared is 2 and drop 1, so {"Docs", "a.txt"} becomes
// {"a.txt"}. Different roots drop nothing.
std::vector<std::string> relativeParts(const std::vector<std::string> &key, const std::vector<std::string> &place,
                                       const std::vector<std::string> &common)
{
    size_t shared = 0;
    while (shared < common.size() && shared < key.size() && common[shared] == key[shared])
        ++shared;
    // The root token is not a folder of the place: only the folders after it are left out.
    const size_t drop = shared == 0 ? 0 : shared - 1;
    // The bound keeps at least the file name. `place` must not be empty, or size() - 1 wraps
    // around.
    return std::vector<std::string>(place.begin() + long(std::min(drop, place.size() - 1)), place.end());
}

// Looks at folders as well as the file name; a part shorter than the prefix simply does not match.
bool holdsPartialName(const std::vector<std::string> &parts)
{
    const size_t n = std::strlen(kPartialPrefix);
    for (const std::string &p : parts)
        if (p.compare(0, n, kPartialPrefix) == 0)
            return true;
    return false;
}
} // namespace kalvo::archive
