#pragma once
// Internal to the archive: the files this process holds under temporary names, kept where a
// signal handler can remove them (RemoveRunPartials), and the locks that tell a live temporary
// file from a killed run's leftover (RemovePartialRestores).
#include <string>
#include <sys/stat.h>

namespace kalvo::archive {

// One temporary file of this run. The folder descriptor is the slot's own (a duplicate), so the
// name can be removed whatever the owner closed meanwhile.
class RunPartial {
public:
    RunPartial() = default;
    ~RunPartial() { clear(); }
    RunPartial(const RunPartial &) = delete;
    RunPartial &operator=(const RunPartial &) = delete;
    // False when no slot is free or the name does not fit: the file is then only not removable
    // from a signal handler.
    bool set(int folder, const std::string &name);
    void clear();

private:
    int slot_ = -1;
};

// Marks a temporary file as live for as long as `fd` (or a duplicate of it) is open.
void holdPartial(int fd);
// Removes the leftovers in the open folder: names with the temporary prefix that no live run
// holds, other than the file `keep` (the archive being read, when it has such a name).
int removeLeftoverPartials(int folder, const struct stat *keep = nullptr);
} // namespace kalvo::archive
