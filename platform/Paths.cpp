/*
 * Finds where the executable lives and does small string work on paths. The folder is cut from
 * programPath(), so a path set for tests steers both.
 */
#include "Paths.h"

#include <climits>
#include <unistd.h>

namespace kalvo {
namespace {
std::string &overridePath()
{
    static std::string path;
    return path;
}
} // namespace

std::string programPath()
{
    if (!overridePath().empty())
        return overridePath();
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, size_t(n));
}

std::string programFolder()
{
    const std::string path = programPath();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string changeExtension(const std::string &path, const std::string &ext)
{
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/a.b/log" becomes "/a.b/log.kvt".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + ext;
    return path.substr(0, dot) + ext;
}

std::string trim(const std::string &text)
{
    // The casts keep bytes above 127 from counting as negative, and so as blanks, where char is
    // signed.
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ')
        --e;
    return text.substr(b, e - b);
}

void setProgramPathForTests(const std::string &path) { overridePath() = path; }
} // namespace kalvo
