/*
 * Builds one JSON object as text, field by field. The public methods of JsonLine turn their value
 * into JSON and pass it to raw(), which appends it to m_body; done() adds the closing brace to a
 * copy. Keys and strings go through jsonString(), which measures each UTF-8 sequence before
 * copying it.
 */
#include "Json.h"

#include <cstdio>

namespace kvt {

namespace {
// The length of the valid UTF-8 sequence at `at`, or 0.
size_t utf8Length(const std::string &s, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(at);
    size_t n;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is refused before its missing bytes are read.
    if (at + n > s.size())
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9, "é".
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and code points past Unicode are no valid UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}
} // namespace

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const size_t n = utf8Length(text, at);
        char escaped[8];
        if (n == 0) {
            std::snprintf(escaped, sizeof escaped, "\\udc%02x", c);
            out += escaped;
            ++at;
            continue;
        }
        if (n > 1) {
            out.append(text, at, n);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
        at += n;
    }
    return out + "\"";
}

JsonLine &JsonLine::raw(const char *key, const std::string &value)
{
    // m_body starts as "{", so a longer one already holds a field and needs a comma.
    if (m_body.size() > 1)
        m_body += ", ";
    m_body += jsonString(key) + ": " + value;
    return *this;
}

JsonLine &JsonLine::text(const char *key, const std::string &value) { return raw(key, jsonString(value)); }
JsonLine &JsonLine::number(const char *key, int64_t value) { return raw(key, std::to_string(value)); }
JsonLine &JsonLine::boolean(const char *key, bool value) { return raw(key, value ? "true" : "false"); }
JsonLine &JsonLine::null(const char *key) { return raw(key, "null"); }

JsonLine &JsonLine::texts(const char *key, const std::vector<std::string> &values)
{
    // No values give "[]", not null.
    std::string list = "[";
    for (size_t i = 0; i < values.size(); ++i)
        list += (i ? ", " : "") + jsonString(values[i]);
    return raw(key, list + "]");
}

} // namespace kvt
