#include "ResolvedPath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvo {
namespace {
// As the kernel allows before it says ELOOP.
constexpr int kMaxLinks = 40;

std::string resolved(std::string path, int &links)
{
    while (true) {
        if (path.empty())
            return {};
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real))
            return real;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // A link that leads nowhere yet: where it leads is where a write through it lands.
            if (++links > kMaxLinks)
                return {};
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
            if (n <= 0)
                return {};
            target.resize(size_t(n));
            const size_t slash = path.rfind('/');
            path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
            continue;
        }
        // Not there: the name under the place its folder leads to.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (folder == path)
            return {};
        std::string place = resolved(folder, links);
        if (place.empty())
            return {};
        if (name == "." || name.empty())
            return place;
        if (name == "..") {
            const size_t up = place.rfind('/');
            return up == 0 || up == std::string::npos ? "/" : place.substr(0, up);
        }
        return place == "/" ? "/" + name : place + "/" + name;
    }
}
} // namespace

std::string resolvedPath(const std::string &path)
{
    int links = 0;
    return resolved(path, links);
}
} // namespace kalvo
