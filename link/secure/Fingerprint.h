#pragma once
// A station's identity: the SHA-256 of its public key (the DER SubjectPublicKeyInfo), and the forms a
// person reads it in. Stations are trusted by this value alone, never by an address or an authority.
#include <array>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

using TFingerprint = std::array<unsigned char, 32>;

// The fingerprint of a public (or private) key; throws KalvoError when the key cannot be encoded.
TFingerprint FingerprintOf(EVP_PKEY *key);

// 64 lower-case hex digits, no separators: the form files keep.
std::string FingerprintHex(const TFingerprint &fp);
// Upper-case hex in 16 groups of 4 separated by blanks: the form a person reads aloud.
std::string FingerprintText(const TFingerprint &fp);
// The first 4 groups of FingerprintText, for status lines and lists.
std::string ShortFingerprint(const TFingerprint &fp);

// Exactly 64 hex digits in either case; blanks, ':' and '-' may separate them (never lead, trail or
// double up), so what FingerprintText shows, an `openssl` colon form, or FingerprintHex is taken.
std::optional<TFingerprint> ParseFingerprint(std::string_view text);
