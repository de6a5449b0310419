#pragma once
// Internal to the archive: where a stage keeps each entry's data. At its stored place below the
// stage's Root folder (a token for the name's root, then its place parts), so that a later
// restore can move a whole new folder into its place with one rename; under its number, flat,
// when the name has no such place or an earlier entry's file or folder already holds it. Both
// passes over one archive feed it the same names in the same order and so find the same places.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace kalvo::archive {

class StageTree {
public:
    static constexpr const char *Root = "t";
    static constexpr size_t MaxDepth = 100;
    // `flat`: every entry under its number (a folder that folds case would merge names).
    explicit StageTree(bool flat = false) : flat_(flat) {}
    // The entry's parts below the stage folder, the file name last; empty: under its number.
    std::vector<std::string> place(const std::string &stored);

private:
    bool flat_;
    // Hashes of the paths taken: a collision only sends an entry to its number.
    std::unordered_set<uint64_t> files_;
    std::unordered_set<uint64_t> folders_;
    std::string lastFolder_;
};

// Whether the folder folds the case of the names made in it (ext4's casefold).
bool foldsCase(int folder);

// The size of each file a stage wrote, by entry number (-1: none), kept from the staging run to
// the placement that follows it in this process, by the stage folder's path; the stage forgets
// them when it goes.
void keepStagedSizes(const std::string &stage, std::vector<int64_t> sizes);
std::vector<int64_t> takeStagedSizes(const std::string &stage);
void forgetStagedSizes(const std::string &stage);

// The parts joined with '/'.
std::string joinParts(const std::vector<std::string> &parts, size_t count);

} // namespace kalvo::archive
