/*
 * Gives the tests the bytes they feed in and the means to judge what came out. Seeded content goes
 * through ArchiveBuilder, whose chained calls append to one vector in call order, so a test can
 * just as well write a field with a wrong value or leave one out. Parser walks a volume with a
 * single moving offset and throws std::runtime_error when a check fails; joinBlocks turns its
 * blocks back into file content. Scratch owns a folder on disk for the files, and collectTree
 * reduces a restored tree to a map that compares with ==.
 */
#pragma once
// Small helpers for the archive tests: scratch folders, files, and an archive builder and parser
// written straight from the layout, independent of the component.
#include "ArchiveFormat.h"
#include "Backup.h"
#include "FileTime.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include "Errors.h"
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline std::string makeScratch()
{
    // An empty TMPDIR counts as unset; both fall back to /tmp.
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest-XXXXXX";
    // mkdtemp overwrites the X's in place, so tmpl holds the real folder name only after this
    // call.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp");
    return tmpl;
}

// The folder lives exactly as long as the object. Do not copy one: the first copy destroyed would
// delete the folder under the other.
struct Scratch {
    std::string dir = makeScratch();
    ~Scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const std::string &rel) const { return dir + "/" + rel; }
};

inline void writeFile(const std::string &path, const Bytes &data)
{
    const auto slash = path.rfind('/');
    // ofstream creates no folders, so the parents come first: "a/b/c.txt" runs mkdir -p on a/b. A
    // path without a slash needs none.
    if (slash != std::string::npos)
        std::system(("mkdir -p '" + path.substr(0, slash) + "'").c_str());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

inline void writeText(const std::string &path, const std::string &text) { writeFile(path, Bytes(text.begin(), text.end())); }

inline Bytes readFile(const std::string &path)
{
    // A file that cannot be opened reads as empty, so a size of 0 does not prove that the file is
    // there.
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string &path)
{
    struct stat st {};
    // lstat does not follow links, so a link whose target is missing still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Names in a folder that a restore uses for files not yet complete.
inline std::vector<std::string> partialsIn(const std::string &folder)
{
    std::vector<std::string> found;
    // A folder that cannot be opened gives an empty list, the same as one without partial files.
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(kPartialPrefix, 0) == 0)
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

inline Bytes randomBytes(size_t n, unsigned seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same bytes in each run.
    // Deflate cannot shrink such noise, unlike the repeated words of textBytes.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<unsigned char>(rng());
    return b;
}

inline Bytes textBytes(size_t n, unsigned seed)
{
    static const char *words[] = {"kalvo ", "transmissor ", "arquivo ", "dados\n", "12345 ", "compactado ", "EC2 "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const std::string w = words[rng() % 7];
        b.insert(b.end(), w.begin(), w.end());
    }
    // Whole words are added until n is reached or passed; the cut here can leave the last word
    // incomplete.
    b.resize(n);
    return b;
}

inline void setMtime(const std::string &path, int32_t dosTime)
{
    time_t t;
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
    ASSERT_TRUE(kalvo::unpackDosDateTime(dosTime, t));
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

inline int32_t mtimeOf(const std::string &path) { return kalvo::pathDosDateTime(path); }

// One zlib stream for a chunk, made with a fresh compressor, as the layout prescribes.
inline Bytes zlibChunk(const unsigned char *p, size_t n, int level, bool &fits)
{
    z_stream zs{};
    // Window bits of 15, positive, ask for the zlib wrapper: two header bytes in front and an
    // Adler-32 checksum behind.
    deflateInit2(&zs, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(kalvo::archive::ChunkSize);
    zs.next_in = const_cast<unsigned char *>(p);
    zs.avail_in = uInt(n);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    // Z_STREAM_END comes only once the checksum is written too. If the output buffer fills up
    // first, fits is false and the returned bytes are an unfinished stream, which data() drops in
    // favour of a stored block.
    fits = deflate(&zs, Z_FINISH) == Z_STREAM_END;
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Nothing here checks order or values. A well-formed volume is header, then for each file entry,
// blocks and endBlocks, and last end.
class ArchiveBuilder {
public:
    Bytes bytes;
    ArchiveBuilder &i32(int32_t v)
    {
        unsigned char b[4];
        kalvo::archive::putInt32(b, v);
        bytes.insert(bytes.end(), b, b + 4);
        return *this;
    }
    ArchiveBuilder &raw(const std::string &s)
    {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    ArchiveBuilder &raw(const Bytes &b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // A length and then the bytes, with no terminator: text("t") adds five bytes.
    ArchiveBuilder &text(const std::string &s) { return i32(int32_t(s.size())).raw(s); }
    ArchiveBuilder &header(const std::string &title, int32_t total, int32_t count) { return text(title).i32(total).i32(count); }
    // The explicit length 4 keeps the NUL; built from the literal alone, the string would end
    // after "EC2".
    ArchiveBuilder &marker() { return raw(std::string("EC2\0", 4)); }
    ArchiveBuilder &entry(const std::string &name, int32_t dt) { return text(name).i32(dt).marker(); }
    // The minus sign marks data kept as is: 3000 bytes go out as -3000. An empty chunk must not
    // come here, since its length 0 would read as the end of the blocks.
    ArchiveBuilder &stored(const Bytes &chunk) { return i32(-int32_t(chunk.size())).raw(chunk); }
    ArchiveBuilder &compressed(const Bytes &chunk, int level = 1)
    {
        bool fits;
        const Bytes z = zlibChunk(chunk.data(), chunk.size(), level, fits);
        return i32(int32_t(z.size())).raw(z);
    }
    // A whole file's data as the writer would cut it.
    ArchiveBuilder &data(const Bytes &content, int level = 1)
    {
        // 40000 bytes become chunks of 16384, 16384 and 7232. Empty content writes no block, so in
        // file() the marker is followed directly by the closing zero.
        for (size_t off = 0; off < content.size(); off += 16384) {
            const Bytes chunk(content.begin() + long(off), content.begin() + long(std::min(content.size(), off + 16384)));
            bool fits;
            const Bytes z = zlibChunk(chunk.data(), chunk.size(), level, fits);
            if (fits)
                i32(int32_t(z.size())).raw(z);
            else
                stored(chunk);
        }
        return *this;
    }
    ArchiveBuilder &endBlocks() { return i32(0); }
    ArchiveBuilder &file(const std::string &name, int32_t dt, const Bytes &content) { return entry(name, dt).data(content).endBlocks(); }
    // Writes the same zero as endBlocks; only its place tells them apart. Where a block length is
    // due it closes the file, where a name length is due it closes the archive.
    ArchiveBuilder &end() { return i32(0); }
};

// The structure of an archive volume, parsed from the layout.
struct ParsedBlock {
    // Kept with its sign, because inflateBlock needs it to tell stored data (negative) from a zlib
    // stream (positive).
    int32_t length;
    Bytes data;
};
struct ParsedEntry {
    std::string name;
    int32_t time = 0;
    std::vector<ParsedBlock> blocks;
};
struct ParsedArchive {
    std::string title;
    int32_t total = 0, count = 0;
    std::vector<ParsedEntry> entries;
    std::string volumeRecord; // set when the volume ends with a volume change
    bool endMarker = false;
};

class Parser {
public:
    // Only a reference is kept, so the bytes must outlive the parser.
    explicit Parser(const Bytes &b) : b_(b) {}
    int32_t i32()
    {
        if (p_ + 4 > b_.size())
            throw std::runtime_error("short");
        const int32_t v = kalvo::archive::getInt32(b_.data() + p_);
        p_ += 4;
        return v;
    }
    std::string str(size_t n)
    {
        if (p_ + n > b_.size())
            throw std::runtime_error("short");
        std::string s(b_.begin() + long(p_), b_.begin() + long(p_ + n));
        p_ += n;
        return s;
    }
    std::vector<ParsedBlock> blocks()
    {
        if (str(4) != std::string("EC2\0", 4))
            throw std::runtime_error("marker");
        std::vector<ParsedBlock> out;
        // The loop reads the closing zero as well, which leaves the offset at the next name
        // length.
        for (int32_t len = i32(); len != 0; len = i32()) {
            const std::string d = str(size_t(len < 0 ? -len : len));
            out.push_back({len, Bytes(d.begin(), d.end())});
        }
        return out;
    }
    // First volume (with header) or a continuation volume (starting with blocks).
    ParsedArchive volume(bool first, std::vector<ParsedBlock> *continuation = nullptr)
    {
        // With first false, continuation must not be null: it receives the blocks, marker included
        // in the reading, that stand before any name in such a volume.
        ParsedArchive a;
        if (first) {
            a.title = str(size_t(i32()));
            a.total = i32();
            a.count = i32();
        } else {
            *continuation = blocks();
        }
        for (;;) {
            const int32_t len = i32();
            if (len == 0) {
                a.endMarker = true;
                break;
            }
            const std::string name = str(size_t(len));
            // A volume change sits where an entry's name would, so it is recognised by its prefix.
            // It ends the volume without the zero, and endMarker stays false.
            if (name.rfind("NEXT:DISK", 0) == 0) {
                a.volumeRecord = name;
                break;
            }
            ParsedEntry e;
            e.name = name;
            e.time = i32();
            e.blocks = blocks();
            a.entries.push_back(e);
        }
        // Either ending must be the last thing in the volume; a single byte more throws.
        if (p_ != b_.size())
            throw std::runtime_error("trailing bytes");
        return a;
    }

private:
    const Bytes &b_;
    size_t p_ = 0;
};

inline Bytes inflateBlock(const ParsedBlock &b)
{
    if (b.length < 0)
        return b.data;
    Bytes out(16384);
    // Capacity going in, real size coming out. A block that inflates to more than 16384 bytes
    // makes uncompress fail, and so throws.
    uLongf n = out.size();
    if (uncompress(out.data(), &n, b.data.data(), uLong(b.data.size())) != Z_OK)
        throw std::runtime_error("inflate");
    out.resize(n);
    return out;
}

inline Bytes joinBlocks(const std::vector<ParsedBlock> &blocks)
{
    Bytes out;
    for (const auto &b : blocks) {
        // Each block is a complete stream of its own, so no state is carried from one to the next.
        const Bytes d = inflateBlock(b);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// Collects what the component says when nobody handles its messages.
struct HookCapture {
    std::vector<std::string> messages;
    std::function<void(const std::string &)> onMessage;
    // The hook holds this, so the object must stay where it is until its destructor sets the hook
    // to nullptr. An earlier hook is not put back.
    HookCapture()
    {
        SetInformationHook([this](const std::string &m) {
            // Stored before onMessage runs, so the callback already finds the message in the list.
            messages.push_back(m);
            if (onMessage)
                onMessage(m);
        });
    }
    ~HookCapture() { SetInformationHook(nullptr); }
};

// A restored file as a test compares it.
struct Landed {
    Bytes content;
    int32_t time = 0;
    mode_t mode = 0;
    bool operator==(const Landed &) const = default;
};

// What the folder holds, by path below it: every regular file with its bytes, time and mode,
// a link by its kind; names with the restore's temporary prefix go to `partials` when asked.
inline void collectTree(const std::string &dir, const std::string &rel, std::map<std::string, Landed> &files,
                        std::vector<std::string> *partials = nullptr)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Without this the recursion would enter the same folder again and again through ".".
        if (name == "." || name == "..")
            continue;
        // The key is relative to the first folder, so trees restored to different places compare
        // equal: rel "a/" and name "b" give "a/b".
        const std::string path = dir + "/" + name, key = rel + name;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        // Tested before the file type, so a partial name never reaches files. When partials is
        // null it is treated like any other name. Folders get no key of their own, so an empty one
        // leaves no trace in the map.
        if (partials && name.rfind(kPartialPrefix, 0) == 0)
            partials->push_back(key);
        else if (S_ISDIR(st.st_mode))
            collectTree(path, key + "/", files, partials);
        else if (S_ISLNK(st.st_mode))
            files[key] = {Bytes{'-', '>'}, 0, 0};
        else
            files[key] = {readFile(path), mtimeOf(path), st.st_mode & 07777};
    }
    ::closedir(d);
}

// Packed DOS date and time. The high word 0x2CAE holds year 22 counted from 1980, month 5 and day
// 14; the low word 0x53C0 holds 10 hours, 30 minutes and 0 seconds.
constexpr int32_t May14_2002_1030 = int32_t(0x2CAE53C0);
