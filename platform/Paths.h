#pragma once
// Program folder and path, the history file's place, and the text helpers shared by the station.
#include <string>

namespace kalvo {
// Full path of the running executable (/proc/self/exe).
std::string programPath();
// Folder of the executable, with a trailing '/'.
std::string programFolder();
// Path with its extension replaced by `ext` (".kvt"); a name without one gets it appended.
std::string changeExtension(const std::string &path, const std::string &ext);
// Removes leading and trailing blanks and control characters (every byte <= ' ').
std::string trim(const std::string &text);
// Tests may point the program folder elsewhere; an empty text restores the real one.
void setProgramPathForTests(const std::string &path);
} // namespace kalvo
