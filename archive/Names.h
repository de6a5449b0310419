#pragma once
// Internal to the archive: how a stored name is read. A name that begins with '/' was written on
// Linux: it is split at '/' only, and ':' and '\' are ordinary characters. Any other name was
// written on Windows: split at '\' and '/', with a drive ("c:") or a network root ("\\server")
// apart. Pure functions, so that each rule is tested by a table.
#include <string>
#include <vector>

namespace kalvo::archive {

struct StoredName {
    enum Root { Relative, Linux, Drive, Network };
    Root root = Relative;
    std::string drive; // "c:" as stored, for Drive
    // Every part as stored, the file name last; empty and "." parts kept.
    std::vector<std::string> parts;
    bool linux() const { return root == Linux; }
};
StoredName splitStoredName(const std::string &name);

// The file name the default restore gives the entry: the last part; a Windows name's drive
// ("c:", a letter and a colon at its start) is no part of it, any other ':' is.
std::string storedFileName(const std::string &name);

// The parts that name a place: empty and "." parts dropped. False when a part is ".." (the name
// would lead out of the folder it is meant for) or nothing is left.
bool placeParts(const StoredName &name, std::vector<std::string> &out);

// The parts a relative restore compares: a root token ("/", the drive in lower case, "\\" for a
// network root, nothing for a relative name) followed by the place parts' folders.
std::vector<std::string> folderKey(const StoredName &name, const std::vector<std::string> &place);

// The deepest folder that all these keys share (a prefix of each).
std::vector<std::string> commonFolder(const std::vector<std::vector<std::string>> &keys);
// The same, one key at a time: `common` becomes what it shares with `key` (or `key` itself first).
void narrowCommonFolder(std::vector<std::string> &common, const std::vector<std::string> &key, bool first);

// Where a relative restore puts the name: its place parts below the common folder.
std::vector<std::string> relativeParts(const std::vector<std::string> &key, const std::vector<std::string> &place,
                                       const std::vector<std::string> &common);

// True when some part begins with the restore's temporary prefix.
bool holdsPartialName(const std::vector<std::string> &parts);
} // namespace kalvo::archive
