#include "Errors.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace kalvo {

std::string cannotOpenFileText(const std::string &path) { return "Cannot open file " + path; }
std::string cannotCreateFileText(const std::string &path) { return "Cannot create file " + path; }
std::string invalidIntegerText(const std::string &text) { return "'" + text + "' is not a valid integer value"; }

std::string socketErrorText(int errnoValue, const std::string &api)
{
    return "Windows socket error: " + std::string(std::strerror(errnoValue)) + " (" + std::to_string(errnoValue)
        + "), on API '" + api + "'";
}

std::string asyncSocketErrorText(int code) { return "Asynchronous socket error " + std::to_string(code); }

bool tryStrToInt(const std::string &text, int &value)
{
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size())
        return false;
    long long acc = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        acc = acc * base + digit;
        if (acc > 0x100000000LL)
            return false;
    }
    if (base == 10) {
        const long long signedValue = negative ? -acc : acc;
        if (signedValue < INT_MIN || signedValue > INT_MAX)
            return false;
        value = static_cast<int>(signedValue);
    } else {
        // Hex texts cover the full 32-bit pattern.
        if (acc > 0xFFFFFFFFLL)
            return false;
        const int bits = static_cast<int>(static_cast<unsigned int>(acc));
        value = negative ? -bits : bits;
    }
    return true;
}

int strToInt(const std::string &text)
{
    int value = 0;
    if (!tryStrToInt(text, value))
        throw KalvoError(invalidIntegerText(text));
    return value;
}

} // namespace kalvo
