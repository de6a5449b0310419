// Stands in for libFuzzer where it is not there: runs the target once over every file of the
// folders (or files) given, so that the ordinary build and CTest keep each target building and
// sound on its seeds. No input at all is a failure: an empty corpus would prove nothing.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {
int replayFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return -1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        struct stat st {};
        if (stat(arg.c_str(), &st) != 0) {
            std::fprintf(stderr, "no such corpus: %s\n", arg.c_str());
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (replayFile(arg) < 0)
                return 1;
            ++replayed;
            continue;
        }
        std::vector<std::string> names;
        if (DIR *d = opendir(arg.c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(arg + "/" + e->d_name);
            closedir(d);
        }
        for (const auto &name : names) {
            if (replayFile(name) < 0)
                return 1;
            ++replayed;
        }
    }
    std::printf("%d input(s) replayed\n", replayed);
    return replayed > 0 ? 0 : 1;
}
