/*
 * Builds an exporter context that is the same whichever fingerprint comes first, and turns
 * exporter bytes into a six-digit code and its spaced form.
 */
#include "VerifyCode.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

std::string VerifyCodeContext(const TFingerprint &a, const TFingerprint &b)
{
    const bool aFirst = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    const TFingerprint &first = aFirst ? a : b;
    const TFingerprint &second = aFirst ? b : a;
    std::string context(first.begin(), first.end());
    context.append(second.begin(), second.end());
    return context;
}

std::string VerifyCodeFrom(const unsigned char *bytes, size_t count)
{
    if (count < kVerifyCodeBytes)
        return {};
    std::uint64_t value = 0;
    for (size_t i = 0; i < kVerifyCodeBytes; ++i)
        value = (value << 8) | bytes[i];
    char text[8];
    // A remainder of 256 prints as "000256"; six digits and the terminator fit in the 8 chars.
    std::snprintf(text, sizeof text, "%06u", unsigned(value % 1000000));
    return text;
}

std::string VerifyCodeText(const std::string &code)
{
    // The empty text for too few bytes passes through here, as substr(3) would throw on it.
    if (code.size() != 6)
        return code;
    return code.substr(0, 3) + " " + code.substr(3);
}
