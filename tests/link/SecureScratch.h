/*
 * Gives a test a uniquely named folder that is deleted with its contents when the object goes, and
 * helpers that write, read and check the mode of files.
 */
#pragma once
// A scratch folder for the secure-delivery tests, and small file helpers.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

struct SecureScratch {
    std::string dir = [] {
        std::string t = "/tmp/kvt-secure-XXXXXX";
        return std::string(::mkdtemp(t.data()));
    }();
    // The chmod comes first because rm cannot empty a folder whose write permission a test has
    // taken away.
    ~SecureScratch() { std::system(("chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'").c_str()); }
};

inline void writeText(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline mode_t modeOf(const std::string &path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Drops the file type bits, so the result compares directly with values such as 0600.
    return st.st_mode & 07777;
}
