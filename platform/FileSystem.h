#pragma once
// Folder listing, wildcard names, folder creation, temporary files and the emulated archive
// attribute (an extended attribute recording the modification time and size last backed up).
#include <cstdint>
#include <string>
#include <vector>

namespace kalvo {
struct DirEntry {
    std::string name;
    bool isDirectory = false; // after following a symbolic link
    bool isSymlink = false;
    bool isRegular = false;   // after following a symbolic link
    int64_t size = -1;        // of a regular file; -1 otherwise
};

// Entries of a folder other than "." and "..", sorted by name (byte order) so that runs repeat;
// empty when the folder cannot be read. One system call per entry at most (two for a link); a
// folder the listing names as such is not looked at.
std::vector<DirEntry> listDirectory(const std::string &folder);
// The same, telling why a folder could not be read (0 when it was).
std::vector<DirEntry> listDirectory(const std::string &folder, int &err);
// '*' matches any run of characters, '?' exactly one; everything else matches itself.
bool wildcardMatch(const std::string &pattern, const std::string &name);
bool hasWildcards(const std::string &text);

bool fileExists(const std::string &path);      // exists and is not a folder
bool directoryExists(const std::string &path);
// Absolute path against the current folder with "." and ".." resolved textually (links kept).
// Throws KalvoError when the current folder cannot be known (deeper than the system's limit):
// a relative path is never taken for an absolute one.
std::string expandFileName(const std::string &path);

// True when the file counts as changed since its last backup.
bool archiveAttribute(const std::string &path);
// Records the file's current modification time and size; does nothing where xattrs are refused.
void clearArchiveAttribute(const std::string &path);
extern const char *const archivedAttributeName; // "user.kalvo.archived"

// Creates an empty file named PREFIXxxxxxx in $TMPDIR (or /tmp); its path, or empty on failure.
std::string createTempFile(const std::string &prefix);
// Creates the folder and every missing folder above it; true when the folder exists afterwards.
bool forceDirectories(const std::string &path);
// The same, telling on failure the system's reason and the folder that could not be made.
bool forceDirectories(const std::string &path, int *err, std::string *failedFolder);
} // namespace kalvo
