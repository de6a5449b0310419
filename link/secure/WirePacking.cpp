/*
 * Packs and unpacks a byte stream with zstd, one context per object. The context carries the
 * stream's state from call to call, so input must arrive in stream order. Both sides loop over
 * output pieces of bounded size: the packer appends them to the caller's string, the unpacker
 * refills one buffer and hands each piece to a callback.
 */
#include "WirePacking.h"

#include <zstd.h>

namespace secure_wire {

TWirePacker::TWirePacker(int level) : m_ctx(ZSTD_createCCtx()), m_level(level)
{
    ZSTD_CCtx_setParameter(m_ctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(m_ctx, ZSTD_c_windowLog, kPackWindowLog);
}

TWirePacker::~TWirePacker() { ZSTD_freeCCtx(m_ctx); }

void TWirePacker::SetLevel(int level)
{
    // zstd takes a new level in the middle of a stream, from its next block on.
    if (level != m_level && !ZSTD_isError(ZSTD_CCtx_setParameter(m_ctx, ZSTD_c_compressionLevel, level)))
        m_level = level;
}

bool TWirePacker::Put(std::string_view in, TMode mode, std::string &out)
{
    if (!m_ctx)
        return false;
    const ZSTD_EndDirective directive = mode == TMode::Continue ? ZSTD_e_continue
                                        : mode == TMode::Flush  ? ZSTD_e_flush
                                                                : ZSTD_e_end;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    const size_t room = ZSTD_CStreamOutSize();
    for (;;) {
        const size_t at = out.size();
        out.resize(at + room);
        ZSTD_outBuffer output{out.data() + at, room, 0};
        const size_t left = ZSTD_compressStream2(m_ctx, &output, &input, directive);
        out.resize(at + output.pos);
        if (ZSTD_isError(left))
            return false;
        const bool consumed = input.pos == input.size;
        // Continue may leave bytes inside zstd, so consumed input is enough; Flush and End also go
        // round until nothing is left to write, or the tail would be missing from `out`.
        if (mode == TMode::Continue ? consumed : consumed && left == 0)
            return true;
    }
}

TWireUnpacker::TWireUnpacker() : m_ctx(ZSTD_createDCtx()), m_out(ZSTD_DStreamOutSize(), '\0')
{
    // A stream that needs more than 2^22 bytes (4 MiB) of window fails in Take; the packer's 2^21
    // (2 MiB) fits.
    ZSTD_DCtx_setParameter(m_ctx, ZSTD_d_windowLogMax, kMostWindowLog);
}

TWireUnpacker::~TWireUnpacker() { ZSTD_freeDCtx(m_ctx); }

bool TWireUnpacker::Take(std::string_view in, const std::function<bool(std::string_view)> &each)
{
    if (!m_ctx)
        return false;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    for (;;) {
        ZSTD_outBuffer output{m_out.data(), m_out.size(), 0};
        const size_t result = ZSTD_decompressStream(m_ctx, &output, &input);
        if (ZSTD_isError(result))
            return false;
        // A stop by `each` also returns true, so the caller must note it itself. The next round
        // overwrites the piece, so `each` must copy what it keeps.
        if (output.pos > 0 && !each(std::string_view(m_out.data(), output.pos)))
            return true;
        // All of it read, and nothing more held back: the output was not filled.
        if (input.pos == input.size && output.pos < output.size)
            return true;
    }
}

} // namespace secure_wire
