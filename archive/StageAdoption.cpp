/*
 * Indexes planned folder moves by joined path, so asking whether a folder falls under one takes a
 * lookup per path level, not a scan of the list.
 */
#include "StageAdoption.h"

#include "StageTree.h"

#include <algorithm>

namespace kalvo::archive {

namespace {
bool below(const std::vector<std::string> &parts, size_t depth, const std::vector<std::string> &top)
{
    return depth >= top.size() && std::equal(top.begin(), top.end(), parts.begin());
}
} // namespace

const Adoption *StageAdoptions::holding(const std::vector<std::string> &parts, size_t depth) const
{
    if (list_.empty())
        return nullptr;
    if (below(parts, depth, list_[last_].target))
        return &list_[last_];
    // Deepest first: with a/b planned, a/b/c misses and then a/b hits.
    for (size_t n = depth; n > 0; --n)
        if (const auto it = targets_.find(joinParts(parts, n)); it != targets_.end()) {
            last_ = it->second;
            return &list_[last_];
        }
    return nullptr;
}

bool StageAdoptions::touchesSource(const std::vector<std::string> &folder) const
{
    if (list_.empty())
        return false;
    if (aboveSources_.count(joinParts(folder, folder.size())))
        return true;
    for (size_t n = folder.size(); n > 0; --n)
        if (sources_.count(joinParts(folder, n)))
            return true;
    return false;
}

void StageAdoptions::plan(Adoption a)
{
    // The index must be read before push_back below, which may also move the list and invalidate
    // pointers that holding returned.
    targets_.emplace(joinParts(a.target, a.target.size()), list_.size());
    sources_.insert(joinParts(a.source, a.source.size()));
    // Stops short of the source itself: x/y/z adds x and x/y.
    for (size_t n = 1; n < a.source.size(); ++n)
        aboveSources_.insert(joinParts(a.source, n));
    last_ = list_.size();
    list_.push_back(std::move(a));
}

} // namespace kalvo::archive
