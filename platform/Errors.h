#pragma once
// The failure type every handler may throw, and the texts the toolkit would have shown.
#include <stdexcept>
#include <string>

class KalvoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace kalvo {
std::string cannotOpenFileText(const std::string &path);      // "Cannot open file %s"
std::string cannotCreateFileText(const std::string &path);    // "Cannot create file %s"
std::string invalidIntegerText(const std::string &text);      // "'%s' is not a valid integer value"
// "Windows socket error: %s (%d), on API '%s'" filled from errno's text, the code and the call.
std::string socketErrorText(int errnoValue, const std::string &api);
std::string asyncSocketErrorText(int code);                   // "Asynchronous socket error %d"

// Decimal (or "$"-hex) text to a 32-bit signed integer; leading blanks allowed, nothing else.
// Throws KalvoError with invalidIntegerText on anything that is not one.
int strToInt(const std::string &text);
// Same rules, without throwing.
bool tryStrToInt(const std::string &text, int &value);
} // namespace kalvo
