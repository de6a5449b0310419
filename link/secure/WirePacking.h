#pragma once
// A streamed archive packed on the wire with zstd, for a link slower than the processors: the
// sender's side and the receiver's. The archive itself is unchanged; only the bytes between the
// two stations are packed. The receiver holds at most a window of 2^kMostWindowLog bytes
// whatever the stream says, and gets what a frame carries a piece at a time, so it can count each
// piece against what the delivery may hold before the next is made.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace secure_wire {

inline constexpr int kPackWindowLog = 21;
inline constexpr int kMostWindowLog = 22;

class TWirePacker {
public:
    explicit TWirePacker(int level);
    ~TWirePacker();
    TWirePacker(const TWirePacker &) = delete;
    TWirePacker &operator=(const TWirePacker &) = delete;
    // zstd's level for what is packed from now on.
    void SetLevel(int level);
    int Level() const { return m_level; }
    // `in` goes into the stream and what comes out is added to `out`. Flush: everything so far
    // comes out, for the receiver to use at once; End: the stream ends. False when zstd fails.
    enum class TMode { Continue, Flush, End };
    bool Put(std::string_view in, TMode mode, std::string &out);

private:
    ZSTD_CCtx_s *m_ctx;
    int m_level;
};

class TWireUnpacker {
public:
    TWireUnpacker();
    ~TWireUnpacker();
    TWireUnpacker(const TWireUnpacker &) = delete;
    TWireUnpacker &operator=(const TWireUnpacker &) = delete;
    // The bytes of one packed frame; `each` gets the archive bytes they carry, a piece at a time,
    // and returns false to stop there. False when the bytes are no stream this side takes (broken,
    // or asking for a larger window).
    bool Take(std::string_view in, const std::function<bool(std::string_view)> &each);

private:
    ZSTD_DCtx_s *m_ctx;
    std::string m_out;
};

} // namespace secure_wire
