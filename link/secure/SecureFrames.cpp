/*
 * Encodes and decodes the frames of the secure delivery, keeping no state between calls.
 * ParseFrame checks the type, then the length, then the payload of the frame at the front of a
 * buffer, and tells the caller how many bytes it took; after Incomplete the caller calls again
 * with more bytes. The encoders share the header and number helpers, and those for data and packed
 * frames return the header alone.
 */
#include "SecureFrames.h"

#include "KnownStations.h"

#include <algorithm>

namespace secure_wire {
namespace {
// The length goes high byte first: 65536 becomes 00 01 00 00 after the type byte.
std::string header(TFrameType type, size_t length)
{
    std::string h(kHeaderBytes, '\0');
    h[0] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i)
        h[1 + i] = static_cast<char>((length >> (8 * (3 - i))) & 0xFF);
    return h;
}

std::string number(std::uint64_t value)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((value >> (8 * (7 - i))) & 0xFF);
    return bytes;
}

// Takes as many bytes as it is given, so it reads both the 4-byte length and the 8-byte numbers:
// 00 00 01 00 gives 256. The cast keeps bytes above 0x7F from being sign-extended.
std::uint64_t numberFrom(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (char c : bytes)
        value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

// The largest payload each type may have, and the smallest; 0 for a type that does not exist.
struct Limits {
    size_t least;
    size_t most;
};
// ParseFrame takes a `most` of 0 as an unknown type, so a new type needs its own case here.
Limits limitsOf(std::uint8_t type)
{
    switch (type) {
    case std::uint8_t(TFrameType::Hello): return {2, 1 + kMaxStationName};
    case std::uint8_t(TFrameType::Offer): return {8, 8};
    case std::uint8_t(TFrameType::Data): return {1, kMaxData};
    case std::uint8_t(TFrameType::Progress): return {8, 8};
    case std::uint8_t(TFrameType::Verdict): return {1, 1 + kMaxVerdictText};
    case std::uint8_t(TFrameType::Streamed): return {8, 8};
    case std::uint8_t(TFrameType::End): return {8, 8};
    case std::uint8_t(TFrameType::Packed): return {1, kMaxData};
    default: return {0, 0};
    }
}
} // namespace

TParsed ParseFrame(std::string_view buffer)
{
    TParsed parsed;
    auto bad = [&](std::string why) {
        parsed.result = TParsed::Bad;
        parsed.why = std::move(why);
        return parsed;
    };
    if (buffer.empty())
        return parsed;
    const auto type = static_cast<std::uint8_t>(buffer[0]);
    // The first byte is enough to refuse an unknown type, without waiting for the rest of the
    // header.
    const Limits limits = limitsOf(type);
    if (limits.most == 0)
        return bad("mensagem de tipo desconhecido (" + std::to_string(type) + ")");
    if (buffer.size() < kHeaderBytes)
        return parsed;
    const size_t length = size_t(numberFrom(buffer.substr(1, 4)));
    if (length < limits.least || length > limits.most)
        return bad("mensagem do tipo " + std::to_string(type) + " com tamanho inválido (" + std::to_string(length) +
                   " bytes)");
    if (buffer.size() < kHeaderBytes + length)
        return parsed;
    const std::string_view payload = buffer.substr(kHeaderBytes, length);
    TFrame &frame = parsed.frame;
    frame.type = TFrameType(type);
    switch (frame.type) {
    case TFrameType::Hello:
        // A later version speaks this one's too: the lower of the two is spoken.
        frame.version = static_cast<std::uint8_t>(payload[0]);
        if (frame.version == 0)
            return bad("versão desconhecida do protocolo seguro (0)");
        // A hello of version 5 yields 3 and one of version 2 yields 2, so callers can compare the
        // result directly.
        frame.version = std::min(frame.version, kVersion);
        frame.name = StationNameFrom(payload.substr(1));
        break;
    case TFrameType::Offer:
    case TFrameType::Progress:
    case TFrameType::Streamed:
    case TFrameType::End:
        frame.number = numberFrom(payload);
        // The top bit means 2^63 or more, which would not fit a signed 64-bit size.
        if (frame.number >> 63)
            return bad("tamanho fora do alcance");
        break;
    case TFrameType::Data:
    case TFrameType::Packed:
        // Not a copy: it must be used before the caller moves or overwrites its buffer.
        frame.data = payload;
        break;
    case TFrameType::Verdict:
        // The least length of 1 checked above guarantees that payload[0] exists.
        if (payload[0] != 0 && payload[0] != 1)
            return bad("resultado de entrega desconhecido");
        frame.delivered = payload[0] == 0;
        frame.text.assign(payload.substr(1));
        // Bytes from 0x80 up are left alone, so UTF-8 text comes through whole.
        for (char &c : frame.text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = '?';
        break;
    }
    parsed.result = TParsed::Frame;
    parsed.consumed = kHeaderBytes + length;
    return parsed;
}

std::string EncodeHello(std::string_view name, std::uint8_t version)
{
    // The length is taken from the name as StationNameFrom returns it, so header and payload
    // agree.
    const std::string valid = StationNameFrom(name);
    return header(TFrameType::Hello, 1 + valid.size()) + char(std::min(version, kVersion)) + valid;
}

std::string EncodeOffer(std::uint64_t size) { return header(TFrameType::Offer, 8) + number(size); }

std::string EncodeStreamed(std::uint64_t most) { return header(TFrameType::Streamed, 8) + number(most); }

std::string EncodeEnd(std::uint64_t size) { return header(TFrameType::End, 8) + number(size); }

std::string EncodeDataHeader(size_t length) { return header(TFrameType::Data, length); }

std::string EncodePackedHeader(size_t length) { return header(TFrameType::Packed, length); }

std::string EncodeProgress(std::uint64_t remaining) { return header(TFrameType::Progress, 8) + number(remaining); }

std::string EncodeVerdict(bool delivered, std::string_view text)
{
    // If a two-byte character sits at bytes 1023 and 1024, text[1024] is a continuation byte, so
    // the length drops from 1024 to 1023 and the character is left out whole.
    size_t length = std::min(text.size(), kMaxVerdictText);
    // Cut before a character, never inside one.
    while (length < text.size() && length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return header(TFrameType::Verdict, 1 + length) + char(delivered ? 0 : 1) + std::string(text.substr(0, length));
}
} // namespace secure_wire
