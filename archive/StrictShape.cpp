#include "StrictShape.h"

#include <cstdint>

namespace kalvo::archive {
namespace {
// Bits of a deflate stream, lowest first, through a 64-bit buffer.
class Bits {
public:
    Bits(const unsigned char *p, size_t n) : p_(p), n_(n) {}
    // False once the stream is short.
    bool take(int count, uint32_t &value)
    {
        refill();
        if (have_ < count)
            return false;
        value = uint32_t(buffer_ & ((uint64_t(1) << count) - 1));
        drop(count);
        return true;
    }
    // The next seven bits without taking them (zeros past the end), and how many are real.
    uint32_t peek7(int &real)
    {
        refill();
        real = have_;
        return uint32_t(buffer_ & 127);
    }
    void drop(int count)
    {
        buffer_ >>= count;
        have_ -= count;
    }

private:
    void refill()
    {
        while (have_ <= 56 && at_ < n_) {
            buffer_ |= uint64_t(p_[at_++]) << have_;
            have_ += 8;
        }
    }
    const unsigned char *p_;
    size_t n_;
    size_t at_ = 0;
    uint64_t buffer_ = 0;
    int have_ = 0;
};

// Kraft's sum of the code lengths against a full code space: 0 when the code is complete.
int64_t leftOver(const uint8_t *lengths, int count)
{
    int64_t space = int64_t(1) << 15;
    for (int i = 0; i < count; ++i)
        if (lengths[i])
            space -= int64_t(1) << (15 - lengths[i]);
    return space;
}
} // namespace

bool fastInflaterAgreesWithZlib(const unsigned char *stream, size_t length)
{
    if (length < 3 || (stream[1] & 0x20)) // no room for a block, or a dictionary: zlib says
        return false;
    Bits in(stream + 2, length - 2);
    uint32_t final, type;
    if (!in.take(1, final) || !in.take(2, type) || !final)
        return false; // more than one block: zlib looks at every one
    if (type == 0)
        return true; // stored data: both check its length alike
    if (type != 2)
        return false; // fixed codes reach symbols no block may use
    uint32_t hlit, hdist, hclen;
    if (!in.take(5, hlit) || !in.take(5, hdist) || !in.take(4, hclen))
        return false;
    const int litlen = int(hlit) + 257, distances = int(hdist) + 1;
    if (litlen > 286 || distances > 30)
        return false;
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t pre[19] = {};
    for (int i = 0; i < int(hclen) + 4; ++i) {
        uint32_t v;
        if (!in.take(3, v))
            return false;
        pre[order[i]] = uint8_t(v);
    }
    if (leftOver(pre, 19) != 0)
        return false;
    // The precode as a table of 7-bit reversed codewords.
    int16_t table[128];
    for (auto &t : table)
        t = -1;
    uint32_t code = 0;
    for (int len = 1; len <= 7; ++len) {
        for (int sym = 0; sym < 19; ++sym) {
            if (pre[sym] != len)
                continue;
            uint32_t reversed = 0;
            for (int b = 0; b < len; ++b)
                reversed |= (code >> b & 1) << (len - 1 - b);
            for (uint32_t fill = reversed; fill < 128; fill += 1u << len)
                table[fill] = int16_t(sym | len << 8);
            ++code;
        }
        code <<= 1;
    }
    uint8_t lengths[286 + 30] = {};
    const int total = litlen + distances;
    for (int i = 0; i < total;) {
        int real = 0;
        const int t = table[in.peek7(real)];
        if (t < 0 || (t >> 8) > real)
            return false;
        in.drop(t >> 8);
        const int entry = t & 0xFF;
        uint32_t extra;
        if (entry < 16) {
            lengths[i++] = uint8_t(entry);
            continue;
        }
        int repeat;
        uint8_t value = 0;
        if (entry == 16) {
            if (i == 0 || !in.take(2, extra))
                return false;
            repeat = 3 + int(extra);
            value = lengths[i - 1];
        } else if (entry == 17) {
            if (!in.take(3, extra))
                return false;
            repeat = 3 + int(extra);
        } else {
            if (!in.take(7, extra))
                return false;
            repeat = 11 + int(extra);
        }
        if (i + repeat > total)
            return false;
        while (repeat-- > 0)
            lengths[i++] = value;
    }
    // The end of block must have a code, and both codes must fill their space exactly.
    return lengths[256] != 0 && leftOver(lengths, litlen) == 0 && leftOver(lengths + litlen, distances) == 0;
}
} // namespace kalvo::archive
