#pragma once
// One JSON object on one line, for --json: what a script reads instead of the Portuguese text.
#include <cstdint>
#include <string>
#include <vector>

namespace kvt {

// `text` as a JSON string, quotes included. Control characters, '"' and '\' are escaped; a byte
// that is not part of valid UTF-8 becomes \udcXX (XX its value), as Python's surrogateescape
// reads it back, so that a name from an archive or a peer is never lost or taken for another.
std::string jsonString(const std::string &text);

class JsonLine {
public:
    JsonLine &text(const char *key, const std::string &value);
    JsonLine &number(const char *key, int64_t value);
    JsonLine &boolean(const char *key, bool value);
    JsonLine &null(const char *key);
    JsonLine &texts(const char *key, const std::vector<std::string> &values);
    // The object, without a newline.
    std::string done() const { return m_body + "}"; }

private:
    JsonLine &raw(const char *key, const std::string &value);
    std::string m_body = "{";
};

} // namespace kvt
