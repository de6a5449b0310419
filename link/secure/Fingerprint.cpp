/*
 * Turns a key into the SHA-256 digest of its encoded public half, writes that digest as hex in
 * three layouts, and reads hex back into it. Writers and reader both put the high half of a byte
 * first, so the two full forms parse back to the same value; the short one has too few digits to
 * parse.
 */
#include "Fingerprint.h"

#include "Errors.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

TFingerprint FingerprintOf(EVP_PKEY *key)
{
    // A null pointer makes i2d_PUBKEY allocate the buffer, which is then ours to free.
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0)
        throw KalvoError("Não foi possível calcular a impressão digital da chave: a chave não pôde ser codificada.");
    TFingerprint fp{};
    unsigned int size = 0;
    const int ok = EVP_Digest(der, size_t(length), fp.data(), &size, EVP_sha256(), nullptr);
    // Released before the result is checked, so the throw below cannot leak it.
    OPENSSL_free(der);
    if (!ok || size != fp.size())
        throw KalvoError("Não foi possível calcular a impressão digital da chave: SHA-256 falhou.");
    return fp;
}

std::string FingerprintHex(const TFingerprint &fp)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : fp) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string FingerprintText(const TFingerprint &fp)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < fp.size(); ++i) {
        if (i > 0 && i % 2 == 0)
            text += ' ';
        text += digits[fp[i] >> 4];
        text += digits[fp[i] & 15];
    }
    return text;
}

// Four groups of four digits and the three blanks between them: 19 characters.
std::string ShortFingerprint(const TFingerprint &fp) { return FingerprintText(fp).substr(0, 4 * 4 + 3); }

std::optional<TFingerprint> ParseFingerprint(std::string_view text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    TFingerprint fp{};
    size_t digits = 0;
    bool afterSeparator = true; // nothing may lead
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-') {
            if (afterSeparator)
                return std::nullopt;
            afterSeparator = true;
            continue;
        }
        const int v = hex(c);
        // A 65th digit is refused here, before it could index past the 32 bytes.
        if (v < 0 || digits == 64)
            return std::nullopt;
        // The first digit of a pair sets the high half, the second fills the low: "a7" gives 160,
        // then 160 | 7 = 167.
        fp[digits / 2] = static_cast<unsigned char>(digits % 2 ? fp[digits / 2] | v : v << 4);
        ++digits;
        afterSeparator = false;
    }
    if (digits != 64 || afterSeparator)
        return std::nullopt;
    return fp;
}
