#pragma once
// Internal to the pack: the cheap look at a chunk that tells data deflate cannot shrink (already
// compressed, encrypted, random) from everything else, so that such a chunk is not compressed in
// vain; and the zlib stream that holds a chunk as it is.
#include <cstddef>

namespace kalvo::archive {

// True when deflate cannot make the chunk smaller: its bytes are spread almost evenly over the
// 256 values (Huffman codes gain nothing) and it repeats almost no four-byte sequence (matches
// gain nothing). Text, code, tables and repeated data answer false; so does a chunk too short to
// judge. One pass over the chunk, a small part of what compressing it costs.
bool cannotShrink(const unsigned char *data, size_t length);

// A zlib stream of stored deflate blocks holding `data` as it is, as a zlib level-1 compressor
// writes one (header 78 01): StoredStreamOverhead bytes more than the data, written to `out`.
// Returns its length, or 0 when it does not fit into `room`.
constexpr size_t StoredStreamOverhead = 11; // header 2, block head 5 per 65535 bytes, Adler-32 4
size_t storedZlibStream(const unsigned char *data, size_t length, unsigned char *out, size_t room);

} // namespace kalvo::archive
