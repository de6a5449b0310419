#pragma once
// Internal to the format reader: whether a block's zlib stream has a shape on which the fast
// inflater and zlib itself agree. A lenient inflater takes a few shapes zlib refuses (symbols no
// code may use, more code lengths than allowed, incomplete codes used with their unused
// codewords); a stream of one deflate block whose codes are all complete (or stored data) has
// none of them, and is looked at here in a few hundred bits. Any other stream goes to zlib.
#include <cstddef>

namespace kalvo::archive {
bool fastInflaterAgreesWithZlib(const unsigned char *stream, size_t length);
}
