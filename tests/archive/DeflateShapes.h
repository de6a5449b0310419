#pragma once
// Hand-made deflate data of eight shapes that zlib refuses and that a more lenient inflater may
// take: fixed-Huffman length symbols 286 and 287, HLIT 287 and 288, HDIST 31 and 32, a one-code
// distance tree used with its unused codeword, and an empty distance tree used by a match. Each
// comes wrapped as a zlib stream whose checksum is that of the bytes a lenient inflater makes
// ('a' repeated), so that only the shape itself is wrong.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

namespace deflate_shapes {

// Bits in deflate's order: values from their lowest bit, Huffman codes from their highest.
struct Bits {
    std::vector<unsigned char> out;
    int used = 0;
    void bit(int b)
    {
        if (used == 0)
            out.push_back(0);
        out.back() = static_cast<unsigned char>(out.back() | (b << used));
        used = (used + 1) % 8;
    }
    void put(uint32_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            bit(int(v >> i & 1));
    }
    void code(uint32_t c, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            bit(int(c >> i & 1));
    }
};

// A dynamic block's header whose code-length code holds 0, 1, 2 and 18, two bits each.
inline void dynamicHeader(Bits &w, int hlitField, int hdistField)
{
    w.put(1, 1);
    w.put(2, 2);
    w.put(uint32_t(hlitField), 5);
    w.put(uint32_t(hdistField), 5);
    w.put(14, 4);
    static const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int symbol : order)
        w.put(symbol == 0 || symbol == 1 || symbol == 2 || symbol == 18 ? 2 : 0, 3);
}

inline void zeros(Bits &w, int n)
{
    while (n > 0) {
        const int k = n > 138 ? 138 : n;
        if (k < 11) {
            for (int i = 0; i < k; ++i)
                w.code(0, 2);
        } else {
            w.code(3, 2);
            w.put(uint32_t(k - 11), 7);
        }
        n -= k;
    }
}

// Code lengths for symbols 0..count-1: the listed ones, zero elsewhere.
inline void lengths(Bits &w, int count, const std::vector<std::pair<int, int>> &set)
{
    int at = 0;
    for (const auto &[symbol, length] : set) {
        zeros(w, symbol - at);
        w.code(uint32_t(length), 2);
        at = symbol + 1;
    }
    zeros(w, count - at);
}

struct Shape {
    const char *what;
    std::vector<unsigned char> zlib; // the whole stream
};

inline std::vector<unsigned char> wrap(const std::vector<unsigned char> &raw, size_t lenientOutput)
{
    std::vector<unsigned char> z = {0x78, 0x01};
    z.insert(z.end(), raw.begin(), raw.end());
    const std::string made(lenientOutput, 'a');
    const uLong sum = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(made.data()), uInt(made.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        z.push_back(static_cast<unsigned char>(sum >> shift));
    return z;
}

inline std::vector<Shape> all()
{
    std::vector<Shape> shapes;
    for (int symbol : {286, 287}) {
        Bits w;
        w.put(1, 1);
        w.put(1, 2);
        w.code(0x30 + 'a', 8);               // the literal 'a'
        w.code(uint32_t(0xC0 + symbol - 280), 8); // a length symbol no valid stream holds
        w.put(0, 5);                          // distance 1
        w.code(0, 7);                         // end of block
        shapes.push_back({symbol == 286 ? "fixed Huffman length symbol 286" : "fixed Huffman length symbol 287", wrap(w.out, 259)});
    }
    for (int hlit : {287, 288}) {
        Bits w;
        dynamicHeader(w, hlit - 257, 0);
        lengths(w, hlit, {{'a', 1}, {256, 1}});
        lengths(w, 1, {{0, 1}});
        w.code(0, 1);
        w.code(1, 1);
        shapes.push_back({hlit == 287 ? "HLIT 287" : "HLIT 288", wrap(w.out, 1)});
    }
    for (int hdist : {31, 32}) {
        Bits w;
        dynamicHeader(w, 0, hdist - 1);
        lengths(w, 257, {{'a', 1}, {256, 1}});
        lengths(w, hdist, {{0, 1}});
        w.code(0, 1);
        w.code(1, 1);
        shapes.push_back({hdist == 31 ? "HDIST 31" : "HDIST 32", wrap(w.out, 1)});
    }
    for (bool empty : {false, true}) {
        Bits w;
        dynamicHeader(w, 1, 0);
        lengths(w, 258, {{'a', 1}, {256, 2}, {257, 2}});
        lengths(w, 1, {{0, empty ? 0 : 1}});
        w.code(0, 1); // 'a'
        w.code(3, 2); // length 3
        w.code(1, 1); // the distance codeword no code holds
        w.code(2, 2); // end of block
        shapes.push_back({empty ? "empty distance tree used by a match" : "one-code distance tree, unused codeword", wrap(w.out, 4)});
    }
    return shapes;
}
} // namespace deflate_shapes
