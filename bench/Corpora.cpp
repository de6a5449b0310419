#include "Corpora.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

void textLike(std::vector<char> &out, size_t n, Rng &rng)
{
    static const char *words[] = {"the", "archive", "station", "transfer", "kalvo", "arquivo", "dados", "receptor",
                                  "volume", "block", "compressed", "stored", "peer", "address", "window", "timer",
                                  "socket", "connect", "delivery", "report", "progress", "file", "folder", "name",
                                  "size", "error", "message", "linux", "windows", "network", "dial", "entry"};
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
        const uint64_t r = rng.next();
        const char *w = words[r % 32];
        out.insert(out.end(), w, w + std::strlen(w));
        switch ((r >> 8) % 11) {
        case 0: out.push_back('\n'); break;
        case 1: {
            char num[16];
            const int k = std::snprintf(num, sizeof num, " %u ", unsigned(r >> 20) % 100000);
            out.insert(out.end(), num, num + k);
            break;
        }
        case 2: out.push_back(','); out.push_back(' '); break;
        default: out.push_back(' ');
        }
    }
    out.resize(n);
}

void randomLike(std::vector<char> &out, size_t n, Rng &rng)
{
    out.resize((n + 7) / 8 * 8);
    for (size_t i = 0; i < out.size(); i += 8) {
        const uint64_t v = rng.next();
        std::memcpy(out.data() + i, &v, 8);
    }
    out.resize(n);
}

void writeAll(const std::string &path, const char *data, size_t n)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    for (size_t done = 0; done < n;) {
        const ssize_t k = ::write(fd, data + done, n - done);
        if (k <= 0) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            std::exit(1);
        }
        done += size_t(k);
    }
    ::close(fd);
}
void writeAll(const std::string &path, const std::vector<char> &data) { writeAll(path, data.data(), data.size()); }

void makeFolders(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            ::mkdir(path.substr(0, i).c_str(), 0755);
}

int sh(const std::string &cmd)
{
    const int rc = std::system(cmd.c_str());
    if (rc != 0)
        std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return rc;
}

std::string capture(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string q(const std::string &s) { return "'" + s + "'"; }

bool have(const char *tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string loadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

namespace {
// Real text from this machine (JavaScript, JSON, Python, C headers, Perl), read once: generated
// files take slices of it, so they compress as real sources do rather than as repeated words.
class Corpus {
public:
    const std::string &text()
    {
        if (text_.empty()) {
            std::istringstream list(capture(
                "find /usr/lib/node_modules /usr/share/nodejs /usr/lib/python3 /usr/include /usr/share/perl5 -type f "
                "\\( -name '*.js' -o -name '*.json' -o -name '*.md' -o -name '*.ts' -o -name '*.py' -o -name '*.h' "
                "-o -name '*.pm' \\) -size -512k 2>/dev/null | LC_ALL=C sort"));
            for (std::string path; text_.size() < Limit && std::getline(list, path);) {
                std::ifstream in(path, std::ios::binary);
                text_.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            if (text_.size() < (1 << 20)) { // a bare machine: words will do
                Rng rng(7);
                std::vector<char> a;
                textLike(a, 8 << 20, rng);
                text_.assign(a.begin(), a.end());
            }
        }
        return text_;
    }
    void slice(std::vector<char> &out, size_t n, Rng &rng)
    {
        const std::string &t = text();
        out.clear();
        out.reserve(n);
        while (out.size() < n) {
            const size_t at = size_t(rng.next() % t.size());
            const size_t k = std::min(n - out.size(), t.size() - at);
            out.insert(out.end(), t.begin() + std::ptrdiff_t(at), t.begin() + std::ptrdiff_t(at + k));
        }
    }

    // The bench's memory is copied into every child it forks and counts in that child's peak RSS:
    // the text goes before anything is measured (and comes back for the next tree).
    void release()
    {
        std::string().swap(text_);
        malloc_trim(0);
    }

private:
    static constexpr size_t Limit = 48u << 20;
    std::string text_;
};
Corpus corpus;
} // namespace

void releaseCorpusText() { corpus.release(); }

// The /usr-like tree: about `bytes` in all. Small files copied from /usr (documentation, scripts,
// headers, already-compressed .gz pages), binaries and libraries, then generated files: text-like
// and random ones of 1 to 64 KiB, and a few large ones (a log, a random file, a mixed one). Names
// are unique, so that a restore that drops the folders writes as many files as tar.
void makeUsrTree(const std::string &dir, int64_t bytes)
{
    sh("rm -rf " + q(dir));
    makeFolders(dir);
    int64_t total = 0;
    int index = 0;
    auto copyFrom = [&](const std::string &find, int64_t share, const std::string &sub) {
        std::istringstream list(capture(find + " 2>/dev/null | LC_ALL=C sort"));
        std::string path;
        int64_t taken = 0;
        std::vector<char> data;
        while (taken < share && std::getline(list, path)) {
            std::ifstream in(path, std::ios::binary);
            if (!in)
                continue;
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            const auto slash = path.rfind('/');
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "%05d-", index);
            const std::string folder = dir + "/" + sub + "/d" + std::to_string(index / 200);
            makeFolders(folder);
            writeAll(folder + "/" + prefix + path.substr(slash + 1), data);
            ++index;
            taken += int64_t(data.size());
        }
        total += taken;
    };
    copyFrom("find /usr/share/doc /usr/share/man /usr/include /usr/share/perl5 /usr/lib/python3 -type f -size -256k", bytes * 28 / 100, "usr-text");
    copyFrom("find /usr/bin /usr/lib/x86_64-linux-gnu -type f -size -4M", bytes * 27 / 100, "usr-bin");
    Rng rng(20021405);
    std::vector<char> a, b;
    const int64_t generatedSmall = bytes * 15 / 100;
    for (int64_t made = 0, i = 0; made < generatedSmall; ++i) {
        const std::string folder = dir + "/gen/g" + std::to_string(i / 300);
        if (i % 300 == 0)
            makeFolders(folder);
        const size_t n = 1024 + rng.next() % (64 * 1024);
        if (i % 3 == 2)
            randomLike(a, n, rng);
        else
            textLike(a, n, rng);
        writeAll(folder + "/g" + std::to_string(i) + (i % 3 == 2 ? ".bin" : ".txt"), a);
        made += int64_t(n);
    }
    total += generatedSmall;
    const int64_t rest = std::max<int64_t>(bytes - total, 3 << 20);
    textLike(a, size_t(rest * 45 / 100), rng);
    writeAll(dir + "/large-text.log", a);
    randomLike(a, size_t(rest * 30 / 100), rng);
    writeAll(dir + "/large-random.bin", a);
    textLike(a, size_t(rest * 12 / 100), rng);
    randomLike(b, size_t(rest * 13 / 100), rng);
    a.insert(a.end(), b.begin(), b.end());
    writeAll(dir + "/large-mixed.dat", a);
}

// Shaped like a JavaScript project's installed dependencies: node_modules holding packages,
// packages holding node_modules of their own, files down to ten folders below the tree; each
// package has package.json, README.md, the same LICENSE text, index.js and sources in lib/,
// dist/, src/ and types/ folders (the same names again and again). Sizes are log-normal around a
// median of 2 KB (a mean near 6.5 KB, a few bundles of up to 2 MB); about 2 % are images, fonts
// and native modules that do not compress. Text comes from real sources on this machine.
void makeDepsTree(const std::string &dir, long files)
{
    sh("rm -rf " + q(dir));
    makeFolders(dir + "/node_modules");
    Rng rng(1993);
    std::vector<char> data, license;
    corpus.slice(license, 1087, rng);
    struct Package {
        std::string path;
        int depth; // folders from the tree down to the package's own folder
    };
    std::vector<Package> packages;
    static const char *subfolders[] = {"lib", "dist", "src", "lib/utils", "dist/esm", "dist/cjs", "types", "src/internal/helpers",
                                       "lib/rules/core", "dist/umd"};
    static const char *stems[] = {"index", "utils", "parse", "stringify", "core", "helpers", "types", "compat", "stream",
                                  "errors", "options", "format", "plugin", "runtime", "polyfill", "async", "map", "cli"};
    static const char *exts[] = {".js", ".js", ".js", ".js", ".d.ts", ".d.ts", ".js.map", ".mjs", ".cjs", ".json", ".md", ".ts"};
    static const char *binaries[] = {".png", ".woff2", ".node", ".gif", ".wasm"};
    auto sizeOf = [&] {
        const double s = 2048.0 * std::exp(1.53 * rng.normal());
        return size_t(std::clamp(s, 0.0, 2.0 * 1024 * 1024));
    };
    long written = 0;
    auto file = [&](const std::string &path, size_t n, bool binary) {
        if (binary)
            randomLike(data, n, rng);
        else
            corpus.slice(data, n, rng);
        writeAll(path, data);
        ++written;
    };
    for (int index = 0; written < files; ++index) {
        std::string parent = dir + "/node_modules";
        int depth = 2;
        if (!packages.empty() && rng.unit() < 0.35) {
            const Package &p = packages[rng.next() % packages.size()];
            if (p.depth + 2 <= 8) {
                parent = p.path + "/node_modules";
                depth = p.depth + 2;
            }
        }
        std::string name = "pkg" + std::to_string(index);
        if (rng.unit() < 0.1 && depth + 3 <= 9) {
            name = "@scope" + std::to_string(index % 37) + "/" + name;
            ++depth;
        }
        const Package pkg{parent + "/" + name, depth};
        makeFolders(pkg.path);
        packages.push_back(pkg);
        file(pkg.path + "/package.json", 600 + rng.next() % 2400, false);
        writeAll(pkg.path + "/LICENSE", license);
        ++written;
        if (rng.unit() < 0.85)
            file(pkg.path + "/README.md", sizeOf() * 2, false);
        file(pkg.path + "/index.js", sizeOf() / 2, false);
        const long count = std::clamp(long(std::lround(9.0 * std::exp(1.1 * rng.normal()))), 0L, 600L);
        std::vector<std::string> folders;
        for (const char *sub : subfolders) {
            const int subDepth = 1 + int(std::count(sub, sub + std::strlen(sub), '/'));
            if (depth + subDepth <= 10 && rng.unit() < 0.45)
                folders.push_back(sub);
        }
        std::set<std::string> made; // folders only where a file goes: an archive holds no empty folder
        for (long i = 0; i < count && written < files; ++i) {
            const std::string folder = folders.empty() ? pkg.path : pkg.path + "/" + folders[rng.next() % folders.size()];
            if (made.insert(folder).second)
                makeFolders(folder);
            const bool binary = rng.unit() < 0.02;
            const std::string leaf = std::string(stems[rng.next() % std::size(stems)]) + (i % 7 ? std::to_string(i) : "") +
                                     (binary ? binaries[rng.next() % std::size(binaries)] : exts[rng.next() % std::size(exts)]);
            file(folder + "/" + leaf, sizeOf(), binary);
        }
    }
}

// Files of 1-8 KiB of real text, 500 to a folder, every name unique (f0.txt, f1.txt, ...), so
// that a file-name-only restore writes them all.
void makeSmallFiles(const std::string &dir, long count)
{
    sh("rm -rf " + q(dir));
    Rng rng(99);
    std::vector<char> a;
    for (long i = 0; i < count; ++i) {
        const std::string folder = dir + "/s" + std::to_string(i / 500);
        if (i % 500 == 0)
            makeFolders(folder);
        corpus.slice(a, 1024 + rng.next() % (7 * 1024), rng);
        writeAll(folder + "/f" + std::to_string(i) + ".txt", a);
    }
}

// Data that does not compress: the .deb files of the apt cache (when there are some) and random
// files of 1-32 MiB for the rest.
void makeIncompressible(const std::string &dir, int64_t bytes)
{
    sh("rm -rf " + q(dir));
    makeFolders(dir + "/deb");
    makeFolders(dir + "/random");
    std::istringstream list(capture("find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -size -64M 2>/dev/null | LC_ALL=C sort"));
    int64_t made = 0;
    std::vector<char> data;
    for (std::string path; made < bytes * 7 / 10 && std::getline(list, path);) {
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        writeAll(dir + "/deb/" + path.substr(path.rfind('/') + 1), data);
        made += int64_t(data.size());
    }
    Rng rng(4242);
    for (int i = 0; made < bytes; ++i) {
        const size_t n = size_t(std::min<int64_t>(bytes - made, int64_t(1 << 20) + int64_t(rng.next() % (31u << 20))));
        randomLike(data, n, rng);
        writeAll(dir + "/random/r" + std::to_string(i) + ".bin", data);
        made += int64_t(n);
    }
}

// Files of 1 MiB, every other one random bytes and the others real text: half the data does
// not compress, in whole files.
void makeHalfRandom(const std::string &dir, long count)
{
    sh("rm -rf " + q(dir));
    makeFolders(dir);
    Rng rng(1000);
    std::vector<char> data;
    for (long i = 0; i < count; ++i) {
        if (i % 2)
            randomLike(data, 1 << 20, rng);
        else
            corpus.slice(data, 1 << 20, rng);
        writeAll(dir + "/m" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"), data);
    }
}

// One file of mixed data: runs of 64 KiB to 4 MiB, a little more text than random bytes.
void makeBigFile(const std::string &path, int64_t bytes)
{
    makeFolders(path.substr(0, path.rfind('/')));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Rng rng(2048);
    std::vector<char> data;
    for (int64_t made = 0; made < bytes;) {
        const size_t n = size_t(std::min<int64_t>(bytes - made, int64_t(64 << 10) + int64_t(rng.next() % (4u << 20))));
        if (rng.unit() < 0.55)
            corpus.slice(data, n, rng);
        else
            randomLike(data, n, rng);
        if (::write(fd, data.data(), n) != ssize_t(n)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        made += int64_t(n);
    }
    ::close(fd);
}

// Many tiny files (16-512 bytes), 1000 to a folder: what a pack keeps per file, not its data.
void makeTinyFiles(const std::string &dir, long count)
{
    sh("rm -rf " + q(dir));
    Rng rng(5);
    std::vector<char> a;
    for (long i = 0; i < count; ++i) {
        const std::string folder = dir + "/folder-" + std::to_string(i / 1000);
        if (i % 1000 == 0)
            makeFolders(folder);
        corpus.slice(a, 16 + rng.next() % 497, rng);
        writeAll(folder + "/tiny-file-" + std::to_string(i), a);
    }
}
} // namespace bench
