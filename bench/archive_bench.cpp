// Packs and restores a reproducible ~200 MB corpus with TBackupFile (clFastest, no volumes), on
// one thread and on every core, and times gzip -1 / gzip -d / pigz -1 -p 2 / pigz -d -p 2 on the
// same bytes in the same run. Then measures the peak RSS of packing and restoring a 1 GB file.
//
//   archive_bench [WORKDIR] [--runs N] [--corpus-mb N] [--big-mb N] [--keep]
#include "Archive.h"
#include "FileSystem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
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

// Text-like bytes: words, numbers and punctuation from a small vocabulary, roughly as
// compressible as prose and logs.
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
            const int k = std::snprintf(num, sizeof num, " %u", unsigned(r >> 20) % 100000);
            out.insert(out.end(), num, num + k);
            out.push_back(' ');
            break;
        }
        case 2: out.push_back(','); out.push_back(' '); break;
        case 3: out.push_back('.'); out.push_back(' '); break;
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

int64_t fileSize(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int sh(const std::string &cmd)
{
    const int rc = std::system(cmd.c_str());
    if (rc != 0)
        std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return rc;
}

// Builds the corpus: many small files (1 to 64 KiB, text-like, random or both) and a few large
// ones; returns the list of files in a fixed order. Also writes all bytes, in that order, into
// `concatenated` for the gzip and pigz runs.
std::vector<std::string> buildCorpus(const std::string &dir, int64_t targetBytes, const std::string &concatenated, int64_t &total)
{
    sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    Rng rng(20021405);
    std::vector<std::string> files;
    std::vector<char> a, b;
    std::ofstream all(concatenated, std::ios::binary | std::ios::trunc);
    total = 0;
    auto add = [&](const std::string &path, const std::vector<char> &data) {
        writeAll(path, data);
        all.write(data.data(), std::streamsize(data.size()));
        total += int64_t(data.size());
        files.push_back(path);
    };
    const int64_t smallShare = targetBytes / 4;
    for (int i = 0; total < smallShare; ++i) {
        const std::string sub = dir + "/small/d" + std::to_string(i % 40);
        if (i < 40)
            sh("mkdir -p '" + sub + "'");
        const size_t n = 1024 + rng.next() % (64 * 1024);
        switch (i % 4) {
        case 0:
        case 1: textLike(a, n, rng); break;
        case 2: randomLike(a, n, rng); break;
        case 3:
            textLike(a, n / 2, rng);
            randomLike(b, n - n / 2, rng);
            a.insert(a.end(), b.begin(), b.end());
            break;
        }
        add(sub + "/f" + std::to_string(i) + (i % 4 == 2 ? ".bin" : ".txt"), a);
    }
    const int64_t rest = targetBytes - total;
    textLike(a, size_t(rest * 45 / 100), rng);
    add(dir + "/large-text-1.log", a);
    textLike(a, size_t(rest * 25 / 100), rng);
    add(dir + "/large-text-2.log", a);
    randomLike(a, size_t(rest * 20 / 100), rng);
    add(dir + "/large-random.bin", a);
    textLike(a, size_t(rest * 5 / 100), rng);
    randomLike(b, size_t(rest * 5 / 100), rng);
    a.insert(a.end(), b.begin(), b.end());
    add(dir + "/large-mixed.dat", a);
    return files;
}

long peakRssKb(const std::string &self, const std::string &args)
{
    const std::string log = "/tmp/archive_bench_time.txt";
    if (sh("/usr/bin/time -v -o " + log + " '" + self + "' " + args) != 0)
        return -1;
    std::ifstream f(log);
    std::string line;
    long kb = -1;
    while (std::getline(f, line))
        if (line.find("Maximum resident set size") != std::string::npos)
            kb = std::atol(line.substr(line.rfind(':') + 1).c_str());
    std::remove(log.c_str());
    return kb;
}

int childMode(int argc, char **argv)
{
    const std::string mode = argv[1];
    TBackupFile c;
    if (mode == "--child-pack" && argc == 4)
        return c.Backup({argv[2]}, argv[3]) ? 0 : 1;
    if (mode == "--child-restore" && argc == 4)
        return c.Restore(argv[2], argv[3]) ? 0 : 1;
    return 2;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strncmp(argv[1], "--child-", 8) == 0)
        return childMode(argc, argv);

    std::string work = "/tmp/kalvo-archive-bench";
    int runs = 3;
    bool keep = false;
    int64_t corpusMb = 200, bigMb = 1024;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--corpus-mb" && i + 1 < argc)
            corpusMb = std::atoll(argv[++i]);
        else if (a == "--keep")
            keep = true;
        else if (a == "--big-mb" && i + 1 < argc)
            bigMb = std::atoll(argv[++i]);
        else
            work = a;
    }
    const std::string self = kalvo::expandFileName(argv[0][0] == '/' ? argv[0] : std::string(argv[0]));
    sh("mkdir -p '" + work + "'");
    const std::string corpus = work + "/corpus", cat = work + "/corpus.cat", archive = work + "/corpus.kvt", out = work + "/out";
    int64_t total = 0;
    std::printf("Building the corpus (%lld MB) in %s ...\n", static_cast<long long>(corpusMb), corpus.c_str());
    const std::vector<std::string> files = buildCorpus(corpus, corpusMb * 1000 * 1000, cat, total);
    std::printf("%zu files, %lld bytes; %u cores; best of %d rounds\n\n", files.size(), static_cast<long long>(total),
                std::thread::hardware_concurrency(), runs);
    const double mb = double(total) / 1e6;
    sh("cat '" + cat + "' > /dev/null");

    // The machine may be shared: every round runs each contender once, in turn, and the best
    // round of each counts, so that a busy moment does not fall on one contender only.
    auto packOnce = [&](int threads) {
        std::remove(archive.c_str());
        const auto t0 = Clock::now();
        TBackupFile c;
        c.Threads = threads;
        if (!c.Backup({corpus + "/* /s"}, archive))
            std::fprintf(stderr, "pack failed\n");
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto restoreOnce = [&](int threads) {
        sh("rm -rf '" + out + "'");
        const auto t0 = Clock::now();
        TBackupFile c;
        c.Threads = threads;
        c.RestoreFullPath = true;
        if (!c.Restore(archive, out))
            std::fprintf(stderr, "restore failed\n");
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto timedOnce = [&](const std::string &cmd) {
        const auto t0 = Clock::now();
        sh(cmd);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto spin = [](int threads) {
        auto work = [] {
            volatile unsigned long x = 0;
            for (unsigned long i = 0; i < 300000000UL; ++i)
                x = x + i;
        };
        const auto t0 = Clock::now();
        std::vector<std::thread> ts;
        for (int i = 0; i < threads; ++i)
            ts.emplace_back(work);
        for (auto &t : ts)
            t.join();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };

    double packOne = 1e100, packAll = 1e100, restoreOne = 1e100, restoreAll = 1e100;
    double gzipPack = 1e100, gzipUnpack = 1e100, pigzPack = 1e100, pigzUnpack = 1e100;
    double parallelism = 0;
    int64_t archiveBytes = 0;
    bool same = true;
    for (int round = 0; round < runs; ++round) {
        parallelism = std::max(parallelism, 2 * spin(1) / spin(2));
        packOne = std::min(packOne, packOnce(1));
        packAll = std::min(packAll, packOnce(0));
        archiveBytes = fileSize(archive);
        restoreOne = std::min(restoreOne, restoreOnce(1));
        restoreAll = std::min(restoreAll, restoreOnce(0));
        // the restored tree must be the corpus
        same = same && sh("diff -rq '" + corpus + "' '" + out + corpus + "' > /dev/null") == 0;
        gzipPack = std::min(gzipPack, timedOnce("gzip -1 -c '" + cat + "' > '" + cat + ".gz'"));
        gzipUnpack = std::min(gzipUnpack, timedOnce("gzip -d -c '" + cat + ".gz' > '" + cat + ".out'"));
        pigzPack = std::min(pigzPack, timedOnce("pigz -1 -p 2 -c '" + cat + "' > '" + cat + ".pz'"));
        pigzUnpack = std::min(pigzUnpack, timedOnce("pigz -d -p 2 -c '" + cat + ".pz' > '" + cat + ".out'"));
    }
    sh("rm -rf '" + out + "'");
    const int64_t gzipBytes = fileSize(cat + ".gz");
    const int64_t pigzBytes = fileSize(cat + ".pz");
    std::printf("Two busy threads ran %.2f times as fast as one (2.00 on an idle two-core machine)\n\n", parallelism);

    std::printf("%-34s %8s %10s\n", "", "seconds", "MB/s");
    auto row = [&](const char *name, double s) { std::printf("%-34s %8.3f %10.1f\n", name, s, mb / s); };
    row("TBackupFile pack, 1 thread", packOne);
    row("TBackupFile pack, every core", packAll);
    row("gzip -1", gzipPack);
    row("pigz -1 -p 2", pigzPack);
    row("TBackupFile restore, 1 thread", restoreOne);
    row("TBackupFile restore, every core", restoreAll);
    row("gzip -d", gzipUnpack);
    row("pigz -d -p 2", pigzUnpack);
    std::printf("\nSizes: archive %lld, gzip -1 %lld, pigz -1 %lld bytes (input %lld); restored tree %s\n",
                static_cast<long long>(archiveBytes), static_cast<long long>(gzipBytes), static_cast<long long>(pigzBytes),
                static_cast<long long>(total), same ? "identical" : "DIFFERENT");
    std::printf("\nRatios (speed of ours / speed of theirs; targets in brackets):\n");
    std::printf("  pack 1 thread   / gzip -1       %5.2f  [>= 1.3]\n", gzipPack / packOne);
    std::printf("  pack all cores  / pigz -1 -p 2  %5.2f  [>= 1.2]\n", pigzPack / packAll);
    std::printf("  restore 1 thread/ gzip -d       %5.2f  [>= 1.5]\n", gzipUnpack / restoreOne);
    std::printf("  restore all     / pigz -d -p 2  %5.2f  [>= 1.5]\n", pigzUnpack / restoreAll);
    std::remove(archive.c_str());
    for (const char *ext : {".gz", ".pz", ".out"})
        std::remove((cat + ext).c_str());

    if (bigMb > 0) {
        const std::string big = work + "/big.dat", bigArchive = work + "/big.kvt", bigOut = work + "/bigout";
        {
            Rng rng(7);
            std::vector<char> a, b;
            std::ofstream f(big, std::ios::binary | std::ios::trunc);
            for (int64_t written = 0; written < bigMb * 1024 * 1024; written += 8 << 20) {
                textLike(a, 6 << 20, rng);
                randomLike(b, 2 << 20, rng);
                f.write(a.data(), std::streamsize(a.size()));
                f.write(b.data(), std::streamsize(b.size()));
            }
        }
        const long packKb = peakRssKb(self, "--child-pack '" + big + "' '" + bigArchive + "'");
        const long restoreKb = peakRssKb(self, "--child-restore '" + bigArchive + "' '" + bigOut + "'");
        const bool bigSame = sh("cmp -s '" + big + "' '" + bigOut + "/big.dat'") == 0;
        std::printf("\nPeak RSS with a %lld MiB file: pack %.1f MB, restore %.1f MB [< 64 MB]; restored file %s\n",
                    static_cast<long long>(bigMb), double(packKb) / 1024, double(restoreKb) / 1024, bigSame ? "identical" : "DIFFERENT");
        sh("rm -rf '" + big + "' '" + bigArchive + "' '" + bigOut + "'");
    }
    if (!keep)
        sh("rm -rf '" + corpus + "' '" + cat + "'");
    return 0;
}
