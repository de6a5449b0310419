#include "Incompressible.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <zlib.h>

namespace kalvo::archive {
namespace {
// Shorter chunks are compressed as ever: cheap, and too few bytes to judge.
constexpr size_t MinLength = 1024;
// Bytes that Huffman codes could win at most over 8 bits a byte, n (8 - H) / 8 with H the
// chunk's own entropy in bits per byte. Random bytes leave about 23 whatever their length (the
// estimate's own bias); a dynamic block's header costs more than 48. Compressed files sit near
// 23, text and code in the thousands.
constexpr double MostGain = 48;
// Repeats found at anchors: none in random data (eight equal bytes by chance), one or more in a
// chunk that holds a run of 100 bytes or so twice, which matches would win back.
constexpr int MostRepeats = 0;
// The first look takes this many bytes spread over the chunk and counts the values it meets:
// random bytes show about 162 of the 256, text and code fewer than 100. Only a chunk that shows
// many is looked at whole, so text costs a few hundred nanoseconds.
constexpr size_t Sample = 256;
constexpr int FewestValues = 128;

// c log2 c for the counts a chunk that may not shrink has (near n / 256 each), ready made.
struct CountLogs {
    static constexpr uint32_t Size = 4096;
    float value[Size];
    CountLogs()
    {
        for (uint32_t c = 0; c < Size; ++c)
            value[c] = c > 1 ? float(double(c) * std::log2(double(c))) : 0.0f;
    }
    double operator()(uint32_t c) const { return c < Size ? double(value[c]) : double(c) * std::log2(double(c)); }
};

// n (8 - H) / 8: what the byte counts leave for Huffman codes to win, in bytes.
double huffmanGain(const uint32_t *counts, size_t n)
{
    static const CountLogs countLog;
    double sum = 0;
    for (int v = 0; v < 256; ++v)
        sum += countLog(counts[v]);
    const double bitsPerByte = std::log2(double(n)) - sum / double(n);
    return double(n) * (8 - bitsPerByte) / 8;
}

uint32_t load32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t load64(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Runs of bytes met twice, looked for at anchors: the positions whose four bytes hash into one
// 32nd of the values. Anchors depend on the bytes alone, so a run held twice has the same anchors
// in both copies, and only they go into the table: far cheaper than looking at every position as
// a match finder does. Stops counting past `most`.
int repeats(const unsigned char *p, size_t n, int most)
{
    constexpr int SlotBits = 11;
    uint16_t last[1 << SlotBits]; // position + 1 of the last anchor in this slot, 0: none
    std::memset(last, 0, sizeof last);
    int found = 0;
    for (size_t i = 0; i + 8 <= n; ++i) {
        const uint32_t h = load32(p + i) * 2654435761u;
        if (h >= (1u << 27))
            continue;
        const size_t slot = h >> (27 - SlotBits);
        const uint16_t seen = last[slot];
        last[slot] = uint16_t(i + 1);
        if (seen != 0 && load64(p + seen - 1) == load64(p + i) && ++found > most)
            return found;
    }
    return found;
}
} // namespace

bool cannotShrink(const unsigned char *data, size_t n)
{
    if (n < MinLength || n > 65534)
        return false;
    uint32_t counts[256] = {};
    const size_t step = n / Sample;
    int values = 0;
    for (size_t i = 0; i < Sample; ++i)
        values += counts[data[i * step]]++ == 0;
    if (values < FewestValues)
        return false;

    // Four tables, so that runs of one byte value do not wait on one counter.
    uint32_t four[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++four[0][data[i]];
        ++four[1][data[i + 1]];
        ++four[2][data[i + 2]];
        ++four[3][data[i + 3]];
    }
    for (; i < n; ++i)
        ++four[0][data[i]];
    for (int v = 0; v < 256; ++v)
        counts[v] = four[0][v] + four[1][v] + four[2][v] + four[3][v];
    if (huffmanGain(counts, n) > MostGain)
        return false;
    return repeats(data, n, MostRepeats) <= MostRepeats;
}

size_t storedZlibStream(const unsigned char *data, size_t length, unsigned char *out, size_t room)
{
    if (length > 65535 || length + StoredStreamOverhead > room)
        return 0;
    unsigned char *o = out;
    *o++ = 0x78; // deflate, 32 KiB window
    *o++ = 0x01; // fastest; 0x7801 is a multiple of 31 as the header's check wants
    *o++ = 0x01; // the final block, stored
    *o++ = uint8_t(length);
    *o++ = uint8_t(length >> 8);
    *o++ = uint8_t(~length);
    *o++ = uint8_t(~length >> 8);
    if (length > 0)
        std::memcpy(o, data, length);
    o += length;
    const uLong sum = adler32(adler32(0, nullptr, 0), data, uInt(length));
    *o++ = uint8_t(sum >> 24);
    *o++ = uint8_t(sum >> 16);
    *o++ = uint8_t(sum >> 8);
    *o++ = uint8_t(sum);
    return size_t(o - out);
}

} // namespace kalvo::archive
