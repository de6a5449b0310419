#pragma once
// The benchmark's corpora and its shell: trees and files made to look like what users send (text
// from this machine's own sources, random runs, binaries copied from /usr), and the small helpers
// that run commands and name the load.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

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
    double unit() { return double(next() >> 11) / double(1ULL << 53); }
    // Normal by Box-Muller.
    double normal()
    {
        const double u = std::max(unit(), 1e-12), v = unit();
        return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};

void textLike(std::vector<char> &out, size_t n, Rng &rng);

void randomLike(std::vector<char> &out, size_t n, Rng &rng);

void writeAll(const std::string &path, const char *data, size_t n);

void writeAll(const std::string &path, const std::vector<char> &data);

void makeFolders(const std::string &path);

int sh(const std::string &cmd);

std::string capture(const std::string &cmd);

std::string q(const std::string &s);

bool have(const char *tool);

std::string loadAverage();

// The machine's own text, read once for the trees, goes before anything is measured (the bench's
// memory counts in every child it forks).
void releaseCorpusText();

// The /usr-like tree: about `bytes` in all. Small files copied from /usr (documentation, scripts,
// headers, already-compressed .gz pages), binaries and libraries, then generated files: text-like
// and random ones of 1 to 64 KiB, and a few large ones (a log, a random file, a mixed one). Names
// are unique, so that a restore that drops the folders writes as many files as tar.
void makeUsrTree(const std::string &dir, int64_t bytes);

// Shaped like a JavaScript project's installed dependencies: node_modules holding packages,
// packages holding node_modules of their own, files down to ten folders below the tree; each
// package has package.json, README.md, the same LICENSE text, index.js and sources in lib/,
// dist/, src/ and types/ folders (the same names again and again). Sizes are log-normal around a
// median of 2 KB (a mean near 6.5 KB, a few bundles of up to 2 MB); about 2 % are images, fonts
// and native modules that do not compress. Text comes from real sources on this machine.
void makeDepsTree(const std::string &dir, long files);

// Files of 1-8 KiB of real text, 500 to a folder, every name unique (f0.txt, f1.txt, ...), so
// that a file-name-only restore writes them all.
void makeSmallFiles(const std::string &dir, long count);

// Data that does not compress: the .deb files of the apt cache (when there are some) and random
// files of 1-32 MiB for the rest.
void makeIncompressible(const std::string &dir, int64_t bytes);

// Files of 1 MiB, every other one random bytes and the others real text: half the data does
// not compress, in whole files.
void makeHalfRandom(const std::string &dir, long count);

// One file of mixed data: runs of 64 KiB to 4 MiB, a little more text than random bytes.
void makeBigFile(const std::string &path, int64_t bytes);

// Many tiny files (16-512 bytes), 1000 to a folder: what a pack keeps per file, not its data.
void makeTinyFiles(const std::string &dir, long count);
} // namespace bench
