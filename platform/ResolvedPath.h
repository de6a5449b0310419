#pragma once
// Where a path leads once every symbolic link on the way is followed, for names that exist and for
// names a write would create.
#include <string>

namespace kalvo {
// The absolute path `path` leads to: the file itself when it exists; for a name that does not (a
// dangling link's target included), the place a file created under that name would have. Empty
// when links loop or a link cannot be read.
std::string resolvedPath(const std::string &path);
} // namespace kalvo
