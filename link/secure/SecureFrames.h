#pragma once
// The secure delivery's messages inside TLS: frames of one type byte, a 4-byte big-endian payload
// length, and the payload. Each type has its own length limit, checked before its payload is waited
// for, so a hostile length costs nothing.
//
//   type 1 hello     version (1 byte), station name (1 to 64 bytes)      sender first; the receiver
//                                                                        answers once it admits it
//   type 2 offer     archive size, 8 bytes big-endian, below 2^63          sender
//   type 3 data      1 to 65536 archive bytes                              sender
//   type 4 progress  bytes still to come (after a streamed offer: bytes   receiver
//                    taken so far), 8 bytes big-endian
//   type 5 verdict   0 = delivered / 1 = failed, then a text up to 1024    receiver, last
//   type 6 streamed  the most the archive will be, 8 bytes big-endian      sender, version 2
//   type 7 end       the archive's size, 8 bytes big-endian                sender, after a streamed offer
//   type 8 packed    1 to 65536 bytes of one zstd stream that carries the  sender, version 3, in place
//                    archive's bytes from where the data frames left off    of data frames
//
// One delivery per connection: hello, hello back (or a failed verdict), offer, data up to the size,
// verdict, close. A sender that packs while it sends offers a streamed archive instead, whose size
// it tells after its last byte. The hello's version is the highest the station speaks, and each
// side speaks the lower of the two: a receiver answers a version-1 sender as version 1.
#include <cstdint>
#include <string>
#include <string_view>

namespace secure_wire {
enum class TFrameType : std::uint8_t { Hello = 1, Offer = 2, Data = 3, Progress = 4, Verdict = 5, Streamed = 6, End = 7, Packed = 8 };
inline constexpr size_t kHeaderBytes = 5;
inline constexpr std::uint8_t kVersion = 3;
// The first version that knows the streamed offer.
inline constexpr std::uint8_t kStreamedVersion = 2;
// The first version that takes packed frames.
inline constexpr std::uint8_t kPackedVersion = 3;
inline constexpr size_t kMaxData = 64 * 1024;
inline constexpr size_t kMaxVerdictText = 1024;

struct TFrame {
    TFrameType type = TFrameType::Hello;
    std::string name;       // hello: made a valid station name (StationNameFrom)
    std::uint8_t version = 0; // hello
    std::uint64_t number = 0; // offer, end: size; streamed: the most; progress
    std::string_view data;  // data, packed: the bytes, inside the buffer that was parsed
    bool delivered = false; // verdict
    std::string text;       // verdict: control characters shown as '?'
};

struct TParsed {
    enum Result { Incomplete, Frame, Bad } result = Incomplete;
    TFrame frame;
    size_t consumed = 0; // Frame: the bytes the frame took
    std::string why;     // Bad: what was wrong, in the user's words
};
// The first frame of `buffer`: Incomplete until all of it is there; Bad for an unknown type, a length
// beyond its type's limit, or a payload its type cannot have.
TParsed ParseFrame(std::string_view buffer);

// `version`: what the other side said it speaks, when it said so first; this station's own else.
std::string EncodeHello(std::string_view name, std::uint8_t version = kVersion);
std::string EncodeOffer(std::uint64_t size);
std::string EncodeStreamed(std::uint64_t most);
std::string EncodeEnd(std::uint64_t size);
// The header of a data frame of `length` bytes (1 to kMaxData); the bytes follow it.
std::string EncodeDataHeader(size_t length);
// The header of a packed frame of `length` bytes (1 to kMaxData).
std::string EncodePackedHeader(size_t length);
std::string EncodeProgress(std::uint64_t remaining);
std::string EncodeVerdict(bool delivered, std::string_view text);
} // namespace secure_wire
