#pragma once
// The protocol's texts read as pure functions: the size field of an offer, and the stream of texts a
// receiver sends back (progress reports, the completion notice, the failure answer), which the
// network may split or glue anywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire {
// The size an offer announces: its first ten characters, exactly ten decimal digits, followed at once
// by the offer's keyword; nothing for anything else (a sign, hex, blanks, fewer digits). The value
// may exceed what a delivery can carry: the caller decides.
std::optional<std::int64_t> offerSize(std::string_view offer);

// Where an offer's path ends: at the first control character after the keyword, which no path holds
// and an archive's first bytes (a 32-bit little-endian title length) do: an archive glued to its
// offer begins there. The offer's length when nothing is glued.
size_t offerPathEnd(std::string_view offer);

// What a receiver says before its completion notice when it landed a delivery only in part.
inline constexpr const char *Refused = "Arquivos recusados: ";
// "Arquivos recusados: N de M: name (why); name (why)...", at most `shown` names, each cut and with
// control characters and '#' escaped, so that no name can pass for a count or a notice.
std::string refusedText(int landed, const std::vector<std::string> &refused, size_t shown = 10);

struct TReportEvent {
    enum Kind { Report, Finished, Failed, Connected, Text };
    Kind kind;
    std::int64_t count = 0; // Report: the bytes still to come
    std::string text;       // Failed: the receiver's message; Text: what matched nothing
    bool operator==(const TReportEvent &) const = default;
};

// Reads the texts a receiver sends back. Whatever way the bytes are split among calls to feed, the
// same events come out once flush has been called. Everything after "Falha na entrega: " is that
// failure's message, up to the flush.
class TReportStream {
public:
    std::vector<TReportEvent> feed(std::string_view bytes);
    // The end of what came for now (or of the connection): held-back bytes are handed out.
    std::vector<TReportEvent> flush();
    // A failure answer has begun and waits for the flush to be complete.
    bool failing() const { return m_failing; }
    // What is held back as plain text so far (shown while the rest is awaited, not consumed).
    std::string heldText() const { return m_text + (m_failing ? std::string() : m_pending); }
    // Bytes are held back until more come or the flush.
    bool holding() const { return m_failing || !m_pending.empty() || !m_text.empty(); }
    void reset() { *this = TReportStream(); }
private:
    void take(std::vector<TReportEvent> &out, bool atEnd);
    void emitText(std::vector<TReportEvent> &out);
    std::string m_pending;
    std::string m_text;
    bool m_failing = false;
    std::string m_failure;
};
} // namespace wire
