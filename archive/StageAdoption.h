#pragma once
// Internal to the disk writer: the new folders a staged placement takes whole from the stage.
// A folder missing below the destination when the first file bound for it comes is planned to be
// its twin in the stage, moved into place with one rename when the placement ends; every later
// file bound below it is already inside its twin, or joins it there first.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kalvo::archive {

struct Adoption {
    std::vector<std::string> source; // below the stage folder
    std::vector<std::string> target; // below the destination
};

class StageAdoptions {
public:
    // The planned adoption whose target is the folder of `parts`' first `depth` parts, or holds
    // it; null when none does.
    const Adoption *holding(const std::vector<std::string> &parts, size_t depth) const;
    // Whether a planned adoption's source is `folder`, holds it or lies below it.
    bool touchesSource(const std::vector<std::string> &folder) const;
    void plan(Adoption a);
    const std::vector<Adoption> &planned() const { return list_; }
    bool empty() const { return list_.empty(); }

private:
    std::vector<Adoption> list_;
    std::unordered_map<std::string, size_t> targets_;
    std::unordered_set<std::string> sources_;
    std::unordered_set<std::string> aboveSources_; // every folder a source lies below
    mutable size_t last_ = 0;                    // the adoption found last: files come folder by folder
};

} // namespace kalvo::archive
