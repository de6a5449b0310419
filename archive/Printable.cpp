/*
 * Copies a name byte by byte, putting visible escapes where control characters stood.
 */
#include "Printable.h"

std::string PrintableName(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, or UTF-8 bytes would compare as negative where char is signed, and be escaped.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            out += '\\';
            out += char('0' + (c >> 6));
            out += char('0' + (c >> 3 & 7));
            out += char('0' + (c & 7));
        }
    }
    return out;
}
