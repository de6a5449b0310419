// Packs and restores trees with the real `kvt` against the pipelines a user would pick instead,
// on this machine, in one run: `tar | pigz -1 -p N` and `tar | zstd -1 -T0` for packing,
// `pigz -d | tar -x` and `zstd -d | tar -x` for restoring. Every figure is the median of
// alternating rounds (the order of the contenders turns by one each round), every run is a child
// process whose peak RSS comes from wait4, and every row prints the ratios their time / ours
// (above 1: kvt is faster) against both, with the load average it ran under.
//
//   archive_bench [--rows LIST] [--kvt PATH] [--work DIR] [--rounds N (5)] [--threads N] [--keep]
//                 [--tree DIR] [--mb N] [--deps-files N] [--deps-tree DIR] [--scale N,N,...]
//                 [--incompressible-mb N] [--mib-files N] [--big-mb N] [--million N]
//   archive_bench --make-tree DIR [--mb N]          only builds the /usr-like tree
//   archive_bench --make-deps DIR [--deps-files N]  only builds the dependency-like tree
//   archive_bench --make-small DIR N                only builds N files of 1-8 KiB
//   archive_bench --make-big FILE MB                only builds one file of mixed data
//
// Rows (--rows, comma-separated; default usr,deps,small,incompressible,halfrandom,big):
//   usr            a tree of real files copied from /usr plus generated ones (--mb, 150), or
//                  --tree DIR; pack and restore with its folders
//   deps           a dependency-like tree: tens of thousands of files (--deps-files, 33000),
//                  median 2 KB, packages inside packages ten folders deep; or --deps-tree DIR
//   small          the scale series of files of 1-8 KiB (--scale, 1000,10000,100000): pack,
//                  restore with folders, and the file-name-only restore a receiving station
//                  does, with the time per file
//   incompressible .deb files from the apt cache and random files (--incompressible-mb, 400)
//   halfrandom     files of 1 MiB (--mib-files, 1000), every other one random bytes
//   big            one file of mixed text and random data (--big-mb, 512; at most 2047)
//   million        peak memory of kvt pack over N tiny files (--million, 1000000)
//   codecs         zlib against libdeflate per level on the tree's chunks, one thread
//   syscalls       system calls per file of kvt against tar on 10,000 small files (strace)
#include "Corpora.h"
#include "FileSystem.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using namespace bench;
using Clock = std::chrono::steady_clock;

// Total system calls of a command and its threads and children.
long straceCalls(const std::string &cmd, std::string *top = nullptr)
{
    const std::string log = "/tmp/archive_bench_strace.txt";
    sh("strace -c -f -o " + log + " " + cmd + " > /dev/null");
    std::ifstream f(log);
    std::string line;
    long total = -1;
    std::vector<std::pair<long, std::string>> rows;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::vector<std::string> w;
        for (std::string s; in >> s;)
            w.push_back(s);
        if (w.size() >= 5 && w.back() == "total")
            total = std::atol(w[3].c_str());
        else if (w.size() >= 5 && std::isdigit(static_cast<unsigned char>(w[0][0])) && w[0].find('.') != std::string::npos) {
            // % time, seconds, usecs/call, calls, [errors,] syscall
            rows.emplace_back(std::atol(w[3].c_str()), w.back());
        }
    }
    std::remove(log.c_str());
    if (top) {
        std::sort(rows.rbegin(), rows.rend());
        top->clear();
        for (size_t i = 0; i < rows.size() && i < 8; ++i)
            *top += rows[i].second + " " + std::to_string(rows[i].first) + (i + 1 < rows.size() && i < 7 ? ", " : "");
    }
    return total;
}


// zlib's and libdeflate's compressors per level on the tree's own 16 KiB chunks (as the archive
// cuts them), one thread, rounds alternating; and both inflaters on the level-1 blocks. A chunk
// whose stream does not fit in 16 KiB counts as stored (its own size), as the archive does.
void codecTable(const std::string &tree, int rounds, int64_t limit)
{
    std::vector<std::vector<unsigned char>> chunks;
    int64_t bytes = 0;
    std::istringstream list(capture("find " + q(tree) + " -type f | LC_ALL=C sort"));
    std::vector<unsigned char> buf(16384);
    for (std::string path; bytes < limit && std::getline(list, path);) {
        std::ifstream in(path, std::ios::binary);
        while (in && bytes < limit) {
            in.read(reinterpret_cast<char *>(buf.data()), std::streamsize(buf.size()));
            const size_t n = size_t(in.gcount());
            if (n == 0)
                break;
            chunks.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(n));
            bytes += int64_t(n);
        }
    }
    std::printf("\nCompressors on %zu chunks (%.1f MB) of the tree, one thread, best of %d rounds:\n", chunks.size(), double(bytes) / 1e6,
                rounds);
    std::printf("  %-7s %14s %12s %14s %12s\n", "level", "zlib MB/s", "zlib size", "libdeflate MB/s", "its size");
    std::vector<unsigned char> out(16384);
    std::vector<std::vector<unsigned char>> level1; // libdeflate's level-1 blocks, for the inflaters
    for (int level : {1, 6, 9}) {
        double zt = 1e100, lt = 1e100;
        int64_t zsize = 0, lsize = 0;
        for (int r = 0; r < rounds; ++r) {
            z_stream zs{};
            deflateInit2(&zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
            auto t0 = Clock::now();
            zsize = 0;
            for (const auto &c : chunks) {
                zs.next_in = const_cast<unsigned char *>(c.data());
                zs.avail_in = uInt(c.size());
                zs.next_out = out.data();
                zs.avail_out = uInt(out.size());
                const int rc = deflate(&zs, Z_FINISH);
                zsize += rc == Z_STREAM_END ? int64_t(zs.total_out) : int64_t(c.size());
                deflateReset(&zs);
            }
            zt = std::min(zt, std::chrono::duration<double>(Clock::now() - t0).count());
            deflateEnd(&zs);
            libdeflate_compressor *lc = libdeflate_alloc_compressor(level);
            t0 = Clock::now();
            lsize = 0;
            const bool keep = level == 1 && level1.empty();
            for (const auto &c : chunks) {
                const size_t n = libdeflate_zlib_compress(lc, c.data(), c.size(), out.data(), out.size());
                lsize += n ? int64_t(n) : int64_t(c.size());
                if (keep && n)
                    level1.emplace_back(out.begin(), out.begin() + std::ptrdiff_t(n));
            }
            lt = std::min(lt, std::chrono::duration<double>(Clock::now() - t0).count());
            libdeflate_free_compressor(lc);
        }
        std::printf("  %-7d %14.1f %12lld %14.1f %12lld   libdeflate %s\n", level, double(bytes) / zt / 1e6,
                    static_cast<long long>(zsize), double(bytes) / lt / 1e6, static_cast<long long>(lsize),
                    lt < zt && lsize <= zsize ? "faster and no larger" : "NOT faster and no larger");
    }
    double zt = 1e100, lt = 1e100;
    int64_t inflated = 0;
    for (int r = 0; r < rounds; ++r) {
        z_stream zs{};
        inflateInit2(&zs, 15);
        auto t0 = Clock::now();
        inflated = 0;
        for (const auto &b : level1) {
            zs.next_in = const_cast<unsigned char *>(b.data());
            zs.avail_in = uInt(b.size());
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            if (inflate(&zs, Z_NO_FLUSH) == Z_STREAM_END)
                inflated += int64_t(zs.total_out);
            inflateReset(&zs);
        }
        zt = std::min(zt, std::chrono::duration<double>(Clock::now() - t0).count());
        inflateEnd(&zs);
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        t0 = Clock::now();
        for (const auto &b : level1) {
            size_t n = 0;
            libdeflate_zlib_decompress(d, b.data(), b.size(), out.data(), out.size(), &n);
        }
        lt = std::min(lt, std::chrono::duration<double>(Clock::now() - t0).count());
        libdeflate_free_decompressor(d);
    }
    std::printf("  inflating %zu level-1 blocks (%.1f MB out): zlib %.1f MB/s, libdeflate %.1f MB/s\n", level1.size(),
                double(inflated) / 1e6, double(inflated) / zt / 1e6, double(inflated) / lt / 1e6);
}


struct Result {
    double seconds = 0;
    long peakKb = 0; // the largest process of the run
    bool ok = false;
};

// Runs argv as a child (standard output to /dev/null) and waits for it: wall time, and the peak
// RSS the kernel reports for it and for every process it waited for (a shell's pipeline).
Result runHere(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    Result r;
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.peakKb = ru.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// A child forks with a copy of its parent's memory, and that copy counts in its peak RSS even
// after exec. So every measured run is started by a small process forked before the bench
// grows: the spawner, which takes argv through a pipe and answers with the Result.
struct Spawner {
    int toSpawner = -1, fromSpawner = -1;
    void start()
    {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            std::exit(1);
        if (fork() == 0) {
            ::close(in[1]);
            ::close(out[0]);
            for (;;) {
                uint32_t count = 0;
                if (::read(in[0], &count, 4) != 4)
                    _exit(0);
                std::vector<std::string> argv(count);
                for (auto &a : argv) {
                    uint32_t n = 0;
                    if (::read(in[0], &n, 4) != 4)
                        _exit(0);
                    a.resize(n);
                    for (size_t got = 0; got < n;) {
                        const ssize_t k = ::read(in[0], a.data() + got, n - got);
                        if (k <= 0)
                            _exit(0);
                        got += size_t(k);
                    }
                }
                const Result r = runHere(argv);
                if (::write(out[1], &r, sizeof r) != ssize_t(sizeof r))
                    _exit(0);
            }
        }
        ::close(in[0]);
        ::close(out[1]);
        toSpawner = in[1];
        fromSpawner = out[0];
    }
    Result run(const std::vector<std::string> &argv)
    {
        std::string message;
        auto put = [&](uint32_t v) { message.append(reinterpret_cast<const char *>(&v), 4); };
        put(uint32_t(argv.size()));
        for (const auto &a : argv) {
            put(uint32_t(a.size()));
            message += a;
        }
        Result r;
        if (::write(toSpawner, message.data(), message.size()) != ssize_t(message.size()) ||
            ::read(fromSpawner, &r, sizeof r) != ssize_t(sizeof r))
            std::exit(1);
        return r;
    }
};
Spawner spawner;

Result runChild(const std::vector<std::string> &argv)
{
    const Result r = spawner.run(argv);
    if (!r.ok)
        std::fprintf(stderr, "run failed: %s\n", argv.back().c_str());
    return r;
}

std::vector<std::string> shell(const std::string &cmd) { return {"/bin/sh", "-c", cmd}; }

// One contender of a row: what it runs, what is emptied or removed before each run (outside the
// time), and a check of what its first run made.
struct Side {
    std::string name;
    std::vector<std::string> argv;
    std::string emptyFolder, removeFile;
    std::function<bool()> check;
    std::vector<Result> runs;
    bool failed = false;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}
double medianSeconds(const Side &s)
{
    std::vector<double> v;
    for (const auto &r : s.runs)
        v.push_back(r.seconds);
    return median(v);
}
long peakKb(const Side &s)
{
    long p = 0;
    for (const auto &r : s.runs)
        p = std::max(p, r.peakKb);
    return p;
}

struct Row {
    std::string what, target;
    long files = 0;
    int64_t bytes = 0;
    std::vector<Side> sides; // [0] kvt, [1] the contender, then references
    std::string load;
};
std::vector<Row> finished;

// Alternating rounds: the order of the sides turns by one every round, so that no side always
// runs first or right after the same one.
void measure(Row &row, int rounds)
{
    releaseCorpusText();
    std::printf("%s (%ld files, %.1f MB): ", row.what.c_str(), row.files, double(row.bytes) / 1e6);
    std::fflush(stdout);
    for (int round = 0; round < rounds; ++round) {
        std::vector<Side *> order;
        for (auto &s : row.sides)
            order.push_back(&s);
        std::rotate(order.begin(), order.begin() + round % int(order.size()), order.end());
        for (Side *s : order) {
            if (!s->emptyFolder.empty())
                sh("rm -rf " + q(s->emptyFolder) + " && mkdir -p " + q(s->emptyFolder));
            if (!s->removeFile.empty())
                std::remove(s->removeFile.c_str());
            const Result r = runChild(s->argv);
            s->runs.push_back(r);
            s->failed = s->failed || !r.ok;
            if (round == 0 && s->check && !s->check()) {
                std::fprintf(stderr, "%s: %s made something else than its input\n", row.what.c_str(), s->name.c_str());
                s->failed = true;
            }
        }
        std::printf(".");
        std::fflush(stdout);
    }
    row.load = loadAverage();
    std::printf(" load %s\n", row.load.c_str());
    for (const auto &s : row.sides) {
        const double t = medianSeconds(s);
        std::printf("    %-34s %8.3f s", s.name.c_str(), t);
        if (row.files > 1)
            std::printf(" %8.1f us/file", t * 1e6 / double(row.files));
        std::printf(" %8.1f MB/s  peak %6.1f MB  runs", double(row.bytes) / 1e6 / t, double(peakKb(s)) / 1024);
        for (const auto &r : s.runs)
            std::printf(" %.3f", r.seconds);
        std::printf("%s\n", s.failed ? "  FAILED" : "");
    }
    const double ours = medianSeconds(row.sides[0]);
    for (size_t i = 1; i < row.sides.size(); ++i)
        std::printf("    ratio %s / kvt: %.2f %s\n", row.sides[i].name.c_str(), medianSeconds(row.sides[i]) / ours,
                    i == 1                                               ? row.target.c_str()
                    : row.sides[i].name.find("zstd") != std::string::npos ? "(zstd: what a user picks today)"
                                                                          : "(reference)");
    std::fflush(stdout);
    finished.push_back(row);
}

int64_t treeBytes(const std::string &dir) { return std::atoll(capture("du -sb --apparent-size " + q(dir) + " | cut -f1").c_str()); }
long treeFiles(const std::string &dir) { return std::atol(capture("find " + q(dir) + " -type f | wc -l").c_str()); }
int64_t fileBytes(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Setup {
    std::string kvt, work;
    int rounds = 5;
    int threads = 0;
    bool relative = false; // kvt restore knows -R (the tree below the common folder)
    std::string pigz() const { return "pigz -p " + std::to_string(threads); }
    std::string threadArg() const { return std::to_string(threads); }
};

// The same files and bytes below two folders.
bool sameTree(const std::string &a, const std::string &b) { return sh("diff -r " + q(a) + " " + q(b) + " > /dev/null") == 0; }

// Every file of `tree`, by its name only, in `flat`.
bool sameFilesFlat(const std::string &tree, const std::string &flat)
{
    return sh("cd " + q(tree) + " && find . -type f | while read -r f; do cmp -s \"$f\" " + q(flat) +
              "/\"${f##*/}\" || exit 1; done") == 0 &&
           treeFiles(flat) == treeFiles(tree);
}

// Pack and restore of one tree with its folders, kvt against tar | pigz and pigz -d | tar -x.
// Leaves the two archives in the work folder under `tag`.
void packAndRestore(const Setup &s, const std::string &tag, const std::string &tree, const std::string &packTarget,
                    const std::string &restoreTarget, bool flatToo = false, const std::string &flatTarget = "")
{
    const std::string kvtArchive = s.work + "/" + tag + ".kvt", tgz = s.work + "/" + tag + ".tgz", tzst = s.work + "/" + tag + ".tar.zst",
                      out = s.work + "/out";
    const long files = treeFiles(tree);
    const int64_t bytes = treeBytes(tree);
    sh("tar -C " + q(tree) + " -cf - . > /dev/null"); // the tree in the page cache for everyone
    Row pack{tag + ": pack", packTarget, files, bytes, {}, {}};
    pack.sides.push_back({"kvt pack", {s.kvt, "pack", "-q", "-j", s.threadArg(), kvtArchive, tree}, "", kvtArchive, {}, {}});
    pack.sides.push_back({"tar -c | " + s.pigz() + " -1", shell("tar -C " + q(tree) + " -cf - . | " + s.pigz() + " -1 > " + q(tgz)), "", tgz, {}, {}});
    pack.sides.push_back({"tar -c | zstd -1 -T0", shell("tar -C " + q(tree) + " -cf - . | zstd -q -1 -T0 > " + q(tzst)), "", tzst, {}, {}});
    measure(pack, s.rounds);
    std::printf("    archives: kvt %lld bytes, tar.gz %lld bytes, tar.zst %lld bytes\n", static_cast<long long>(fileBytes(kvtArchive)),
                static_cast<long long>(fileBytes(tgz)), static_cast<long long>(fileBytes(tzst)));

    // With -R the tree comes back below the folder that all stored names share; with -f below
    // its full path. tar's comes back as it was.
    const std::string kvtOut = s.relative ? out : out + tree;
    const std::vector<std::string> restoreArgs = s.relative ? std::vector<std::string>{s.kvt, "restore", "-q", "-R", "-j", s.threadArg(), kvtArchive, out}
                                                            : std::vector<std::string>{s.kvt, "restore", "-q", "-f", "-j", s.threadArg(), kvtArchive, out};
    Row restore{tag + ": restore with folders", restoreTarget, files, bytes, {}, {}};
    restore.sides.push_back({"kvt restore", restoreArgs, out, "", [=] {
                                 // -R drops the folders all names share: compare from the first that branches.
                                 std::string from = tree;
                                 if (s.relative)
                                     from = capture("cd " + q(tree) + " && d=.; while [ $(ls -A \"$d\" | wc -l) = 1 ] && [ -d \"$d\"/\"$(ls -A \"$d\")\" ]; do d=\"$d/$(ls -A \"$d\")\"; done; cd \"$d\" && pwd");
                                 if (!from.empty() && from.back() == '\n')
                                     from.pop_back();
                                 return sameTree(from, kvtOut);
                             },
                             {}});
    restore.sides.push_back({s.pigz() + " -d | tar -x", shell(s.pigz() + " -d < " + q(tgz) + " | tar -C " + q(out) + " -xf -"), out, "",
                             [=] { return sameTree(tree, out); }, {}});
    restore.sides.push_back({"zstd -d | tar -x", shell("zstd -q -d -c < " + q(tzst) + " | tar -C " + q(out) + " -xf -"), out, "",
                             [=] { return sameTree(tree, out); }, {}});
    measure(restore, s.rounds);

    if (flatToo) {
        Row flat{tag + ": file-name-only restore (as a receiving station)", flatTarget, files, bytes, {}, {}};
        flat.sides.push_back({"kvt restore", {s.kvt, "restore", "-q", "-j", s.threadArg(), kvtArchive, out}, out, "",
                              [=] { return sameFilesFlat(tree, out); }, {}});
        flat.sides.push_back({s.pigz() + " -d | tar -x", shell(s.pigz() + " -d < " + q(tgz) + " | tar -C " + q(out) + " -xf -"), out, "", {}, {}});
        flat.sides.push_back({"zstd -d | tar -x", shell("zstd -q -d -c < " + q(tzst) + " | tar -C " + q(out) + " -xf -"), out, "", {}, {}});
        flat.sides.push_back({s.pigz() + " -d | tar -x, names flattened",
                              shell(s.pigz() + " -d < " + q(tgz) + " | tar -C " + q(out) + " -xf - --transform='s,^.*/,,'"), out, "", {}, {}});
        measure(flat, s.rounds);
    }
    sh("rm -rf " + q(out));
    std::remove(tzst.c_str());
}

std::vector<long> parseList(const std::string &text)
{
    std::vector<long> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(std::atol(item.c_str()));
    return out;
}

std::string medianFileSize(const std::string &dir)
{
    return capture("find " + q(dir) + " -type f -printf '%s\\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'");
}
std::string deepestFolder(const std::string &dir)
{
    return capture("find " + q(dir) + " -type d -printf '%d\\n' | sort -n | tail -1");
}
} // namespace

int main(int argc, char **argv)
{
    spawner.start();
    Setup s;
    s.work = "/tmp/kalvo-archive-bench";
    s.threads = int(std::thread::hardware_concurrency());
    std::string tree, depsTree, makeUsr, makeDeps, makeSmall, makeBig, rowList = "usr,deps,small,incompressible,halfrandom,big";
    int64_t mb = 150, incompressibleMb = 400, bigMb = 512;
    long depsFiles = 33000, million = 1000000, makeSmallCount = 0, mibFiles = 1000;
    std::vector<long> scale = {1000, 10000, 100000};
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--tree")
            tree = value();
        else if (a == "--deps-tree")
            depsTree = value();
        else if (a == "--work")
            s.work = value();
        else if (a == "--kvt")
            s.kvt = value();
        else if (a == "--rows")
            rowList = value();
        else if (a == "--mb")
            mb = std::atoll(value().c_str());
        else if (a == "--deps-files")
            depsFiles = std::atol(value().c_str());
        else if (a == "--scale")
            scale = parseList(value());
        else if (a == "--incompressible-mb")
            incompressibleMb = std::atoll(value().c_str());
        else if (a == "--big-mb")
            bigMb = std::min<int64_t>(std::atoll(value().c_str()), 2047);
        else if (a == "--million")
            million = std::atol(value().c_str());
        else if (a == "--mib-files")
            mibFiles = std::atol(value().c_str());
        else if (a == "--rounds")
            s.rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--threads")
            s.threads = std::atoi(value().c_str());
        else if (a == "--make-tree")
            makeUsr = value();
        else if (a == "--make-deps")
            makeDeps = value();
        else if (a == "--make-small") {
            makeSmall = value();
            makeSmallCount = std::atol(value().c_str());
        } else if (a == "--make-big") {
            makeBig = value();
            bigMb = std::min<int64_t>(std::atoll(value().c_str()), 2047);
        } else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (!makeUsr.empty() || !makeDeps.empty() || !makeSmall.empty() || !makeBig.empty()) {
        if (!makeBig.empty())
            makeBigFile(makeBig, bigMb * 1024 * 1024);
        if (!makeUsr.empty())
            makeUsrTree(makeUsr, mb * 1000 * 1000);
        if (!makeDeps.empty())
            makeDepsTree(makeDeps, depsFiles);
        if (!makeSmall.empty())
            makeSmallFiles(makeSmall, makeSmallCount);
        return 0;
    }
    if (s.kvt.empty()) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        const std::string me(self, size_t(std::max<ssize_t>(n, 0)));
        s.kvt = me.substr(0, me.rfind('/') + 1) + "kvt";
    }
    if (::access(s.kvt.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no kvt at %s (--kvt PATH)\n", s.kvt.c_str());
        return 2;
    }
    for (const char *tool : {"pigz", "zstd"})
        if (!have(tool)) {
            std::fprintf(stderr, "%s is needed (apt-get install %s, or scripts/deps.sh)\n", tool, tool);
            return 2;
        }
    s.relative = capture(q(s.kvt) + " --help 2>&1").find("--relative") != std::string::npos;
    makeFolders(s.work);
    s.work = kalvo::expandFileName(s.work);
    std::set<std::string> rows;
    {
        std::istringstream in(rowList);
        for (std::string row; std::getline(in, row, ',');)
            rows.insert(row);
    }
    std::printf("kvt: %s; %u cores, kvt -j %d and pigz -p %d; %d rounds per row, medians, the order turned every round; "
                "load average %s\n",
                s.kvt.c_str(), std::thread::hardware_concurrency(), s.threads, s.threads, s.rounds, loadAverage().c_str());
    std::printf("Restores with folders use kvt restore %s.\n\n", s.relative ? "-R (below the common folder)" : "-f (below the full path)");

    if (rows.count("usr")) {
        std::string t = tree;
        if (t.empty()) {
            t = s.work + "/usr-tree";
            std::printf("Building a /usr-like tree of about %lld MB ...\n", static_cast<long long>(mb));
            makeUsrTree(t, mb * 1000 * 1000);
        }
        t = kalvo::expandFileName(t);
        while (t.size() > 1 && t.back() == '/')
            t.pop_back();
        packAndRestore(s, tree.empty() ? "usr tree" : "tree " + t, t, "[>= 1.5]", "[>= 1.5]");
        if (!keep && tree.empty())
            sh("rm -rf " + q(t));
    }
    if (rows.count("deps")) {
        std::string t = depsTree;
        if (t.empty()) {
            t = s.work + "/deps-tree";
            std::printf("Building a dependency-like tree of %ld files ...\n", depsFiles);
            makeDepsTree(t, depsFiles);
        }
        t = kalvo::expandFileName(t);
        while (t.size() > 1 && t.back() == '/')
            t.pop_back();
        std::string median = medianFileSize(t), deepest = deepestFolder(t);
        median.erase(median.find_last_not_of('\n') + 1);
        deepest.erase(deepest.find_last_not_of('\n') + 1);
        std::printf("dependency tree %s: median file %s bytes, folders %s deep\n", t.c_str(), median.c_str(), deepest.c_str());
        packAndRestore(s, "dependency tree", t, "[>= 1.2]", "[>= 1.5]");
        if (!keep && depsTree.empty())
            sh("rm -rf " + q(t));
    }
    if (rows.count("small")) {
        for (long n : scale) {
            const std::string t = s.work + "/small-" + std::to_string(n);
            makeSmallFiles(t, n);
            packAndRestore(s, std::to_string(n) + " files of 1-8 KiB", t, n <= 1000 ? "[>= 1.2]" : "", n <= 1000 ? "[>= 1.2]" : "[>= 1.5]",
                           true, n <= 1000 ? "[>= 1.2]" : "[>= 1.5]");
            if (!keep)
                sh("rm -rf " + q(t));
        }
    }
    if (rows.count("incompressible")) {
        const std::string t = s.work + "/incompressible";
        makeIncompressible(t, incompressibleMb * 1000 * 1000);
        packAndRestore(s, "incompressible data", t, "(keep it far ahead)", "(keep it far ahead)");
        if (!keep)
            sh("rm -rf " + q(t));
    }
    if (rows.count("halfrandom")) {
        const std::string t = s.work + "/half-random";
        makeHalfRandom(t, mibFiles);
        packAndRestore(s, std::to_string(mibFiles) + " files of 1 MiB, half random", t, "(>= 1.0 against zstd)", "");
        if (!keep)
            sh("rm -rf " + q(t));
    }
    if (rows.count("big")) {
        const std::string t = s.work + "/big";
        sh("rm -rf " + q(t));
        makeBigFile(t + "/mixed.dat", bigMb * 1024 * 1024);
        packAndRestore(s, "one " + std::to_string(bigMb) + " MiB file of mixed data", t, "(keep it ahead)", "(keep it ahead)");
        if (!keep)
            sh("rm -rf " + q(t));
    }
    if (rows.count("million")) {
        const std::string t = s.work + "/tiny", archive = s.work + "/tiny.kvt";
        std::printf("Building %ld tiny files ...\n", million);
        makeTinyFiles(t, million);
        Row row{"memory: kvt pack of tiny files", "[peak < 64 MB]", million, treeBytes(t), {}, {}};
        row.sides.push_back({"kvt pack", {s.kvt, "pack", "-q", archive, t}, "", archive, {}, {}});
        row.sides.push_back({"tar -c | " + s.pigz() + " -1", shell("tar -C " + q(t) + " -cf - . | " + s.pigz() + " -1 > /dev/null"), "", "", {}, {}});
        row.sides.push_back({"tar -c | zstd -1 -T0", shell("tar -C " + q(t) + " -cf - . | zstd -q -1 -T0 > /dev/null"), "", "", {}, {}});
        measure(row, 1);
        std::printf("    kvt pack peak RSS over %ld files: %.1f MB (%.0f bytes per file) [< 64 MB]\n", million,
                    double(peakKb(finished.back().sides[0])) / 1024, double(peakKb(finished.back().sides[0])) * 1024 / double(million));
        std::remove(archive.c_str());
        if (!keep)
            sh("rm -rf " + q(t));
    }
    if (rows.count("codecs")) {
        const std::string t = s.work + "/codec-tree";
        makeUsrTree(t, 100 * 1000 * 1000);
        codecTable(t, s.rounds, 100 * 1000 * 1000);
        sh("rm -rf " + q(t));
    }
    if (rows.count("syscalls") && have("strace")) {
        const long small = 10000;
        const std::string smallTree = s.work + "/small", st = s.work + "/small.tar", sk = s.work + "/small.kvt", so = s.work + "/small-out";
        makeSmallFiles(smallTree, small);
        std::printf("\nSystem calls per file, %ld files of 1-8 KiB (strace -c -f):\n", small);
        std::string top;
        const double tarPack = double(straceCalls("tar -C " + q(smallTree) + " -cf " + q(st) + " .")) / double(small);
        for (int t : {1, s.threads}) {
            std::remove(sk.c_str());
            const double ours = double(straceCalls(q(s.kvt) + " pack -q -j " + std::to_string(t) + " " + q(sk) + " " + q(smallTree), &top)) / double(small);
            std::printf("  pack, %d thread%s: kvt %6.2f, tar -c %6.2f, ratio %5.2f   (kvt: %s)\n", t, t == 1 ? " " : "s", ours, tarPack,
                        ours / tarPack, top.c_str());
        }
        sh("rm -rf " + q(so) + " && mkdir -p " + q(so));
        const double tarRestore = double(straceCalls("tar -C " + q(so) + " -xf " + q(st), &top)) / double(small);
        const std::string tarTop = top;
        for (int t : {1, s.threads}) {
            sh("rm -rf " + q(so) + " && mkdir -p " + q(so));
            const double ours = double(straceCalls(q(s.kvt) + " restore -q -f -j " + std::to_string(t) + " " + q(sk) + " " + q(so), &top)) / double(small);
            std::printf("  restore -f, %d thread%s: kvt %6.2f, tar -x %6.2f, ratio %5.2f   (kvt: %s)\n", t, t == 1 ? " " : "s", ours,
                        tarRestore, ours / tarRestore, top.c_str());
        }
        if (s.relative) {
            sh("rm -rf " + q(so) + " && mkdir -p " + q(so));
            const double ours = double(straceCalls(q(s.kvt) + " restore -q -R " + q(sk) + " " + q(so), &top)) / double(small);
            std::printf("  restore -R: kvt %6.2f, tar -x %6.2f, ratio %5.2f   (kvt: %s)\n", ours, tarRestore, ours / tarRestore, top.c_str());
        }
        std::printf("  (a station's receiving side, with its stage and placement: bench/delivery/delivery_tree.sh --syscalls)\n");
        std::printf("  (tar -x: %s)\n", tarTop.c_str());
        sh("rm -rf " + q(smallTree) + " " + q(so) + " " + q(st) + " " + q(sk));
    }

    if (!finished.empty()) {
        std::printf("\nSummary: median seconds of the rounds; ratio = the contender's time / kvt's (above 1: kvt is faster),\n"
                    "against pigz and against zstd (the pipeline a user picks today)\n");
        std::printf("  %-62s %8s %8s %8s %6s %6s %8s  %s\n", "row", "kvt s", "pigz s", "zstd s", "/pigz", "/zstd", "kvt MB",
                    "load (1, 5, 15 min) / target");
        for (const auto &row : finished) {
            const double ours = medianSeconds(row.sides[0]), pigz = medianSeconds(row.sides[1]);
            const Side *zstd = nullptr;
            for (const auto &side : row.sides)
                if (side.name.find("zstd") != std::string::npos)
                    zstd = &side;
            bool failed = false;
            for (const auto &side : row.sides)
                failed = failed || side.failed;
            char zs[16] = "-", zr[16] = "-";
            if (zstd) {
                std::snprintf(zs, sizeof zs, "%.3f", medianSeconds(*zstd));
                std::snprintf(zr, sizeof zr, "%.2f", medianSeconds(*zstd) / ours);
            }
            std::printf("  %-62s %8.3f %8.3f %8s %6.2f %6s %8.1f  %s %s%s\n", row.what.c_str(), ours, pigz, zs, pigz / ours, zr,
                        double(peakKb(row.sides[0])) / 1024, row.load.c_str(), row.target.c_str(), failed ? "  FAILED" : "");
        }
    }
    bool failed = false;
    for (const auto &row : finished)
        for (const auto &side : row.sides)
            failed = failed || side.failed;
    return failed ? 1 : 0;
}
