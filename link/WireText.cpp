/*
 * Reads and builds the texts two stations exchange. For an offer it finds the size and the end of
 * the path. For the receiver's answers, feed() appends to m_pending and take() consumes counts,
 * notices and plain text from its front, leaving an unfinished token for the next call; flush()
 * takes what is left as it stands. After a failure notice, everything goes to m_failure until
 * flush() hands it out. refusedText() escapes names so that this same parser does not mistake them
 * for tokens.
 */
#include "WireText.h"

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <climits>

namespace wire {
namespace {
constexpr std::string_view kKeyword = "Efetuar download do arquivo: ";
constexpr std::string_view kFinished = "Download encerrado!";
constexpr std::string_view kFailed = "Falha na entrega: ";
constexpr std::string_view kConnected = "Conectado...";
// More digits than any 32-bit count has: whatever it is, it is no report.
constexpr size_t kMaxReportDigits = 11;
// A run of digits longer than this is not waited on any further.
constexpr size_t kMaxHeld = 1 << 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
} // namespace

std::optional<std::int64_t> offerSize(std::string_view offer)
{
    // The length is tested first, so the ten digit reads below stay in range. Ten digits reach
    // 9999999999, which needs 64 bits.
    if (offer.size() < 10 + kKeyword.size() || offer.substr(10, kKeyword.size()) != kKeyword)
        return std::nullopt;
    std::int64_t value = 0;
    for (size_t i = 0; i < 10; ++i) {
        if (!isDigit(offer[i]))
            return std::nullopt;
        value = value * 10 + (offer[i] - '0');
    }
    return value;
}

size_t offerPathEnd(std::string_view offer)
{
    const size_t start = std::min(offer.size(), 10 + kKeyword.size());
    // The path ends at the first control character. The cast matters: as signed chars, the bytes
    // of accented letters would be negative and cut the path short.
    for (size_t i = start; i < offer.size(); ++i)
        if (static_cast<unsigned char>(offer[i]) < 0x20)
            return i;
    return offer.size();
}

std::vector<TReportEvent> TReportStream::feed(std::string_view bytes)
{
    std::vector<TReportEvent> out;
    if (m_failing) {
        m_failure.append(bytes);
        return out;
    }
    m_pending.append(bytes);
    take(out, false);
    return out;
}

std::vector<TReportEvent> TReportStream::flush()
{
    std::vector<TReportEvent> out;
    // take() may itself meet a failure notice in the leftover, so m_failing is tested again below
    // and the failure comes out in this same flush.
    if (!m_failing)
        take(out, true);
    emitText(out);
    if (m_failing) {
        out.push_back({TReportEvent::Failed, 0, m_failure});
        m_failing = false;
        m_failure.clear();
    }
    return out;
}

void TReportStream::emitText(std::vector<TReportEvent> &out)
{
    if (!m_text.empty()) {
        out.push_back({TReportEvent::Text, 0, m_text});
        m_text.clear();
    }
}

void TReportStream::take(std::vector<TReportEvent> &out, bool atEnd)
{
    size_t at = 0;
    // The views point into m_pending, which must therefore stay unchanged until the loop is over.
    auto rest = [&] { return std::string_view(m_pending).substr(at); };
    while (at < m_pending.size()) {
        const std::string_view r = rest();
        // A count: an optional minus sign, digits, "#".
        if (isDigit(r[0]) || r[0] == '-') {
            const size_t sign = r[0] == '-' ? 1 : 0;
            size_t i = sign;
            while (i < r.size() && isDigit(r[i]))
                ++i;
            const size_t digits = i - sign;
            // A count can be split between two reads: "12" is held, and when "5#" follows the
            // report is 125. A run that reaches kMaxHeld is no longer held.
            if (i == r.size() && !atEnd && r.size() < kMaxHeld)
                break; // the rest of it is still to come
            // The limit on digits also keeps the value far from overflowing 64 bits.
            if (i < r.size() && r[i] == '#' && digits > 0 && digits <= kMaxReportDigits) {
                std::int64_t value = 0;
                for (size_t d = sign; d < i; ++d)
                    value = value * 10 + (r[d] - '0');
                emitText(out);
                out.push_back({TReportEvent::Report, sign ? -value : value, {}});
                at += i + 1;
                continue;
            }
            // No count: the whole run is text.
            const size_t run = std::max<size_t>(i, 1);
            m_text.append(r.substr(0, run));
            at += run;
            continue;
        }
        bool matched = false, partial = false;
        for (const std::string_view word : {kFinished, kFailed, kConnected}) {
            if (r.substr(0, word.size()) == word) {
                // Text gathered so far goes out first, so events keep the order in which they
                // arrived.
                emitText(out);
                at += word.size();
                matched = true;
                if (word == kFinished)
                    out.push_back({TReportEvent::Finished, 0, {}});
                else if (word == kConnected)
                    out.push_back({TReportEvent::Connected, 0, {}});
                else {
                    // The failure's message runs to the end of what comes.
                    m_failing = true;
                    m_failure = std::string(m_pending.substr(at));
                    at = m_pending.size();
                }
                break;
            }
            // "Downl" at the end of the data may still become the completion notice, so it waits;
            // at a flush it is plain text.
            if (r.size() < word.size() && word.substr(0, r.size()) == r)
                partial = true;
        }
        if (matched) {
            if (m_failing)
                break;
            continue;
        }
        if (partial && !atEnd)
            break;
        // One character at a time, so a notice that starts right after other text is still found.
        m_text += r[0];
        ++at;
    }
    m_pending.erase(0, at);
    if (atEnd && !m_failing) {
        m_text += m_pending;
        m_pending.clear();
    }
}
std::string refusedText(int landed, const std::vector<std::string> &refused, size_t shown)
{
    // With 7 landed and 3 refused this says "3 de 10"; if `shown` is 2, the text ends with "e mais
    // 1".
    std::string text = Refused + std::to_string(refused.size()) + " de " + std::to_string(size_t(landed) + refused.size());
    for (size_t i = 0; i < refused.size() && i < shown; ++i) {
        text += i == 0 ? ": " : "; ";
        // A name may not carry a notice of its own: the first letter of one is escaped.
        std::string name = refused[i];
        // "Download encerrado!" inside a name becomes "\x44ownload encerrado!", which no longer
        // matches. The search goes on 4 characters further, past the escape just put in.
        for (const std::string_view word : {kFinished, kFailed, kConnected})
            for (size_t at = name.find(word); at != std::string::npos; at = name.find(word, at + 4)) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(name[at]));
                name.replace(at, 1, escaped);
            }
        size_t count = 0;
        for (unsigned char c : name) {
            // Counts the bytes of the name, not what is written: an escaped byte adds four
            // characters but counts once.
            if (++count > 200) {
                text += "...";
                break;
            }
            // A "#" after digits would be read as a count: a name holding "5#" would report 5
            // bytes left, so it is sent as "5\x23".
            if (c < ' ' || c == 0x7f || c == '#') {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                text += escaped;
            } else {
                text += char(c);
            }
        }
    }
    if (refused.size() > shown)
        text += "; e mais " + std::to_string(refused.size() - shown);
    return text + ". ";
}
} // namespace wire
