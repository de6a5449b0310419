#pragma once
// The six-digit code both ends of one TLS session show, so two people can tell that no one sits in
// the middle: TLS's keying-material exporter over a fixed label, with both stations' fingerprints as
// the context (the smaller first, so both ends give the same bytes). A man in the middle holds two
// sessions with two secrets: the codes at the two ends differ.
#include "Fingerprint.h"

#include <string>

inline constexpr const char *kVerifyCodeLabel = "EXPORTER-kalvo-transmissor-codigo";
// How many exporter bytes the code is made from.
inline constexpr size_t kVerifyCodeBytes = 8;

// The exporter's context: the two fingerprints, the one that is smaller byte by byte first.
std::string VerifyCodeContext(const TFingerprint &a, const TFingerprint &b);
// Six digits: the first 8 bytes as a big-endian number, modulo one million, with leading zeros.
// Fewer than 8 bytes give an empty text.
std::string VerifyCodeFrom(const unsigned char *bytes, size_t count);
// "123 456", as it is shown.
std::string VerifyCodeText(const std::string &code);
