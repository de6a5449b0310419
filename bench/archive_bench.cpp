// Packs and restores a tree of real-looking files with TBackupFile (clFastest, no volumes) on one
// thread and on every core, against tar with gzip, pigz and (when installed) zstd on the same tree
// in the same run. Rounds alternate the contenders; every run is a child process, so that its
// peak RSS is known from wait4. Then counts the system calls per file of packing and restoring
// 10,000 small files against tar -c / tar -x (strace -c -f).
//
//   archive_bench [--tree DIR] [--work DIR] [--mb N] [--rounds N] [--threads N] [--small N] [--no-codecs | --codecs-only] [--keep]
//   archive_bench --make-tree DIR [--mb N]     only builds the tree (used by the delivery bench)
//
// Without --tree the tree is built under the work folder: files copied from /usr (text, binaries,
// already-compressed files; each with a unique name) plus random and text-like bytes, including a
// few large files.
#include "Archive.h"
#include "FileSystem.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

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

void writeAll(const std::string &path, const std::vector<char> &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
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

// The real-looking tree: about `bytes` in all. A quarter or so small files copied from /usr
// (documentation, scripts, headers, already-compressed .gz pages), a quarter binaries and
// libraries, then generated files: text-like and random ones of 1 to 64 KiB, and a few large
// ones (a log, a random file, a mixed one). Names are unique so that a restore that drops the
// folders (as a station does) writes as many files as tar.
void makeTree(const std::string &dir, int64_t bytes)
{
    sh("rm -rf " + q(dir) + " && mkdir -p " + q(dir));
    int64_t total = 0;
    int index = 0;
    auto copyFrom = [&](const std::string &find, int64_t share, const std::string &sub) {
        sh("mkdir -p " + q(dir + "/" + sub));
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
            if (index % 200 == 0 || taken == 0)
                sh("mkdir -p " + q(folder));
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
    sh("mkdir -p " + q(dir + "/gen"));
    for (int64_t made = 0, i = 0; made < generatedSmall; ++i) {
        const std::string folder = dir + "/gen/g" + std::to_string(i / 300);
        if (i % 300 == 0)
            sh("mkdir -p " + q(folder));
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

void makeSmallFiles(const std::string &dir, int count)
{
    sh("rm -rf " + q(dir) + " && mkdir -p " + q(dir));
    Rng rng(99);
    std::vector<char> a;
    for (int i = 0; i < count; ++i) {
        const std::string folder = dir + "/s" + std::to_string(i / 500);
        if (i % 500 == 0)
            sh("mkdir -p " + q(folder));
        textLike(a, 1024 + rng.next() % (7 * 1024), rng);
        writeAll(folder + "/f" + std::to_string(i) + ".txt", a);
    }
}

struct Result {
    double seconds = 0;
    long peakKb = 0; // the largest process of the run
    bool ok = false;
};

// Runs argv as a child and waits for it: wall time, and the peak RSS the kernel reports for it
// and for every process it waited for (a shell's pipeline).
Result runChild(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    Result r;
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.peakKb = ru.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok)
        std::fprintf(stderr, "run failed (status %d): %s ...\n", status, argv.back().c_str());
    return r;
}

Result shell(const std::string &cmd) { return runChild({"/bin/sh", "-c", cmd}); }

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

int childMode(int argc, char **argv)
{
    const std::string mode = argv[1];
    if (argc != 5)
        return 2;
    TBackupFile c;
    c.Threads = std::atoi(argv[4]);
    if (mode == "--child-pack")
        return c.Backup({std::string(argv[2]) + "/* /s"}, argv[3]) ? 0 : 1;
    if (mode == "--child-restore") {
        c.RestoreFullPath = true;
        return c.Restore(argv[2], argv[3]) ? 0 : 1;
    }
    return 2;
}

int64_t treeBytes(const std::string &dir) { return std::atoll(capture("du -sb --apparent-size " + q(dir) + " | cut -f1").c_str()); }
int64_t fileBytes(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strncmp(argv[1], "--child-", 8) == 0)
        return childMode(argc, argv);

    std::string work = "/tmp/kalvo-archive-bench", tree, makeOnly;
    int rounds = 3, threads = int(std::thread::hardware_concurrency()), small = 10000;
    int64_t mb = 150;
    bool keep = false, codecs = true, codecsOnly = false;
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
        else if (a == "--work")
            work = value();
        else if (a == "--mb")
            mb = std::atoll(value().c_str());
        else if (a == "--rounds")
            rounds = std::atoi(value().c_str());
        else if (a == "--threads")
            threads = std::atoi(value().c_str());
        else if (a == "--small")
            small = std::atoi(value().c_str());
        else if (a == "--make-tree")
            makeOnly = value();
        else if (a == "--no-codecs")
            codecs = false;
        else if (a == "--codecs-only")
            codecsOnly = true;
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (!makeOnly.empty()) {
        makeTree(makeOnly, mb * 1000 * 1000);
        return 0;
    }
    char selfBuf[4096];
    const ssize_t selfLen = readlink("/proc/self/exe", selfBuf, sizeof selfBuf - 1);
    const std::string self(selfBuf, size_t(std::max<ssize_t>(selfLen, 0)));
    sh("mkdir -p " + q(work));
    work = kalvo::expandFileName(work);
    if (tree.empty()) {
        tree = work + "/tree";
        std::printf("Building a tree of about %lld MB in %s ...\n", static_cast<long long>(mb), tree.c_str());
        makeTree(tree, mb * 1000 * 1000);
    }
    tree = kalvo::expandFileName(tree);
    if (!tree.empty() && tree.back() == '/')
        tree.pop_back();
    if (codecsOnly) {
        codecTable(tree, rounds, 100 * 1000 * 1000);
        return 0;
    }
    const int64_t total = treeBytes(tree);
    const long files = std::atol(capture("find " + q(tree) + " -type f | wc -l").c_str());
    const std::string kvt = work + "/tree.kvt", out = work + "/out", tgz = work + "/tree.tgz", tpz = work + "/tree.tpz",
                      tzst = work + "/tree.tzst";
    const bool zstd = have("zstd");
    const std::string n = std::to_string(threads);
    std::printf("%ld files, %lld bytes; %u cores, every core = %d threads; %d rounds, contenders alternating; "
                "load average %s\n\n",
                files, static_cast<long long>(total), std::thread::hardware_concurrency(), threads, rounds, loadAverage().c_str());
    sh("tar -C " + q(tree) + " -cf - . > /dev/null"); // the tree in the page cache for everyone

    struct Contender {
        std::string name;
        std::function<Result()> run;
        std::string archive; // what it wrote, for the size
        bool restore;
        std::vector<Result> results;
    };
    const std::string rmOut = "rm -rf " + q(out) + " && mkdir -p " + q(out);
    std::vector<Contender> cs;
    auto ours = [&](bool restore, int t) {
        return [&, restore, t] {
            if (restore)
                sh(rmOut);
            else
                std::remove(kvt.c_str());
            return restore ? runChild({self, "--child-restore", kvt, out, std::to_string(t)})
                           : runChild({self, "--child-pack", tree, kvt, std::to_string(t)});
        };
    };
    auto pipeline = [&](bool restore, std::string cmd) {
        return [&, restore, cmd] {
            if (restore)
                sh(rmOut);
            return shell(cmd);
        };
    };
    cs.push_back({"kvt pack, 1 thread", ours(false, 1), kvt, false, {}});
    cs.push_back({"kvt pack, every core", ours(false, threads), kvt, false, {}});
    cs.push_back({"tar -c | gzip -1", pipeline(false, "tar -C " + q(tree) + " -cf - . | gzip -1 > " + q(tgz)), tgz, false, {}});
    cs.push_back({"tar -c | pigz -1 -p " + n, pipeline(false, "tar -C " + q(tree) + " -cf - . | pigz -1 -p " + n + " > " + q(tpz)), tpz, false, {}});
    if (zstd)
        cs.push_back({"tar -c | zstd -1 -T0", pipeline(false, "tar -C " + q(tree) + " -cf - . | zstd -q -1 -T0 > " + q(tzst)), tzst, false, {}});
    cs.push_back({"kvt restore, 1 thread", ours(true, 1), "", true, {}});
    cs.push_back({"kvt restore, every core", ours(true, threads), "", true, {}});
    cs.push_back({"gzip -d | tar -x", pipeline(true, "gzip -d < " + q(tgz) + " | tar -C " + q(out) + " -xf -"), "", true, {}});
    cs.push_back({"pigz -d -p " + n + " | tar -x", pipeline(true, "pigz -d -p " + n + " < " + q(tpz) + " | tar -C " + q(out) + " -xf -"), "", true, {}});
    if (zstd)
        cs.push_back({"zstd -d | tar -x", pipeline(true, "zstd -q -d < " + q(tzst) + " | tar -C " + q(out) + " -xf -"), "", true, {}});

    std::vector<std::string> loads;
    bool restoredSame = true;
    for (int round = 0; round < rounds; ++round) {
        // Packs first (the restores need their archives), each group in an order turned by one
        // every round, so that no contender always runs right after the same one.
        for (bool restore : {false, true}) {
            std::vector<Contender *> group;
            for (auto &c : cs)
                if (c.restore == restore)
                    group.push_back(&c);
            std::rotate(group.begin(), group.begin() + round % int(group.size()), group.end());
            for (Contender *c : group) {
                c->results.push_back(c->run());
                if (restore && c->name.rfind("kvt", 0) == 0)
                    restoredSame = restoredSame && sh("diff -r " + q(tree) + " " + q(out + tree) + " > /dev/null") == 0;
                else if (restore)
                    restoredSame = restoredSame && sh("diff -r " + q(tree) + " " + q(out) + " > /dev/null") == 0;
            }
        }
        loads.push_back(loadAverage());
    }
    const double mbytes = double(total) / 1e6;
    auto best = [](const Contender &c) {
        Result b = c.results.front();
        long peak = 0;
        for (const Result &r : c.results) {
            if (r.seconds < b.seconds)
                b = r;
            peak = std::max(peak, r.peakKb);
        }
        b.peakKb = peak;
        return b;
    };
    std::printf("%-28s %9s %9s %12s %11s %8s\n", "best of the rounds", "seconds", "MB/s", "size", "of input", "peak RSS");
    std::map<std::string, double> secs;
    for (const auto &c : cs) {
        const Result b = best(c);
        secs[c.name] = b.seconds;
        const int64_t size = c.archive.empty() ? 0 : fileBytes(c.archive);
        if (size > 0)
            std::printf("%-28s %9.3f %9.1f %12lld %10.1f%% %6.1fMB\n", c.name.c_str(), b.seconds, mbytes / b.seconds,
                        static_cast<long long>(size), 100.0 * double(size) / double(total), double(b.peakKb) / 1024);
        else
            std::printf("%-28s %9.3f %9.1f %12s %11s %6.1fMB\n", c.name.c_str(), b.seconds, mbytes / b.seconds, "", "",
                        double(b.peakKb) / 1024);
    }
    std::printf("\nEvery run's seconds, round by round:\n");
    for (const auto &c : cs) {
        std::printf("  %-26s", c.name.c_str());
        for (const Result &r : c.results)
            std::printf(" %7.3f", r.seconds);
        std::printf("\n");
    }
    std::printf("Load average after each round:");
    for (const auto &l : loads)
        std::printf("  [%s]", l.c_str());
    std::printf("\nRestored trees %s\n", restoredSame ? "identical to the input" : "DIFFERENT FROM THE INPUT");

    std::printf("\nRatios (their time / ours: above 1 is faster; targets in brackets):\n");
    auto ratio = [&](const char *label, const std::string &ours, const std::string &theirs, const char *target) {
        std::printf("  %-42s %5.2f  %s\n", label, secs[theirs] / secs[ours], target);
    };
    ratio(("pack every core  vs tar | pigz -1 -p " + n).c_str(), "kvt pack, every core", "tar -c | pigz -1 -p " + n, "[>= 1.5]");
    ratio("pack 1 thread    vs tar | gzip -1", "kvt pack, 1 thread", "tar -c | gzip -1", "[>= 2]");
    ratio(("restore every core vs pigz -d -p " + n + " | tar -x").c_str(), "kvt restore, every core", "pigz -d -p " + n + " | tar -x", "[>= 1.5]");
    ratio("restore 1 thread vs gzip -d | tar -x", "kvt restore, 1 thread", "gzip -d | tar -x", "[>= 2]");
    ratio("restore every core vs restore 1 thread", "kvt restore, every core", "kvt restore, 1 thread", "[>= 1]");
    if (zstd) {
        ratio("pack every core  vs tar | zstd -1 -T0", "kvt pack, every core", "tar -c | zstd -1 -T0", "(reference)");
        ratio("restore every core vs zstd -d | tar -x", "kvt restore, every core", "zstd -d | tar -x", "(reference)");
    }
    sh("rm -rf " + q(out));
    for (const auto &f : {kvt, tgz, tpz, tzst})
        std::remove(f.c_str());

    if (codecs)
        codecTable(tree, rounds, 100 * 1000 * 1000);

    if (small > 0 && have("strace")) {
        const std::string smallTree = work + "/small", st = work + "/small.tar", sk = work + "/small.kvt", so = work + "/small-out";
        makeSmallFiles(smallTree, small);
        std::printf("\nSystem calls per file, %d files of 1-8 KiB (strace -c -f) [kvt <= 1.2 x tar]:\n", small);
        std::string top;
        const double tarPack = double(straceCalls("tar -C " + q(smallTree) + " -cf " + q(st) + " .")) / small;
        for (int t : {1, threads}) {
            std::remove(sk.c_str());
            const double ours = double(straceCalls(q(self) + " --child-pack " + q(smallTree) + " " + q(sk) + " " + std::to_string(t), &top)) / small;
            std::printf("  pack, %d thread%s: kvt %6.2f, tar -c %6.2f, ratio %5.2f   (kvt: %s)\n", t, t == 1 ? " " : "s", ours, tarPack,
                        ours / tarPack, top.c_str());
        }
        sh("rm -rf " + q(so) + " && mkdir -p " + q(so));
        const double tarRestore = double(straceCalls("tar -C " + q(so) + " -xf " + q(st), &top)) / small;
        const std::string tarTop = top;
        for (int t : {1, threads}) {
            sh("rm -rf " + q(so) + " && mkdir -p " + q(so));
            const double ours = double(straceCalls(q(self) + " --child-restore " + q(sk) + " " + q(so) + " " + std::to_string(t), &top)) / small;
            std::printf("  restore, %d thread%s: kvt %6.2f, tar -x %6.2f, ratio %5.2f   (kvt: %s)\n", t, t == 1 ? " " : "s", ours,
                        tarRestore, ours / tarRestore, top.c_str());
        }
        std::printf("  (tar -x: %s)\n", tarTop.c_str());
        sh("rm -rf " + q(smallTree) + " " + q(so) + " " + q(st) + " " + q(sk));
    }
    if (!keep && tree == work + "/tree")
        sh("rm -rf " + q(tree));
    return 0;
}
