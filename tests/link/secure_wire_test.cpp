// The pure parts of a secure delivery: the frames against hostile bytes, the code both ends show,
// and the secure port's rule.
#include "GrowingArchive.h"
#include "SecureFrames.h"
#include "VerifyCode.h"
#include "SecureListener.h"

#include "Errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

using namespace secure_wire;

namespace {
std::string raw(int type, std::uint32_t length, const std::string &payload)
{
    std::string h(1, char(type));
    for (int i = 3; i >= 0; --i)
        h += char((length >> (8 * i)) & 0xFF);
    return h + payload;
}
} // namespace

TEST(SecureFrames, EncodedFramesReadBack)
{
    const std::string data(kMaxData, 'd');
    const std::string stream = EncodeHello("escritório") + EncodeOffer(0x123456789ull) + EncodeDataHeader(data.size()) +
                               data + EncodeProgress(42) + EncodeVerdict(false, "Falha na entrega: disco\ncheio") +
                               EncodeVerdict(true, "Download encerrado!");
    std::string_view rest = stream;
    std::vector<TFrame> frames;
    while (!rest.empty()) {
        const TParsed p = ParseFrame(rest);
        ASSERT_EQ(p.result, TParsed::Frame) << p.why;
        frames.push_back(p.frame);
        rest.remove_prefix(p.consumed);
    }
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0].type, TFrameType::Hello);
    EXPECT_EQ(frames[0].name, "escritório");
    EXPECT_EQ(frames[0].version, kVersion);
    EXPECT_EQ(frames[1].number, 0x123456789ull);
    EXPECT_EQ(frames[2].data, data);
    EXPECT_EQ(frames[3].type, TFrameType::Progress);
    EXPECT_EQ(frames[3].number, 42u);
    EXPECT_FALSE(frames[4].delivered);
    EXPECT_EQ(frames[4].text, "Falha na entrega: disco?cheio");
    EXPECT_TRUE(frames[5].delivered);
    EXPECT_EQ(frames[5].text, "Download encerrado!");

    // Every proper prefix of a frame waits for more; none is taken for a frame or refused.
    const std::string offer = EncodeOffer(7);
    for (size_t n = 0; n < offer.size(); ++n)
        EXPECT_EQ(ParseFrame(std::string_view(offer).substr(0, n)).result, TParsed::Incomplete) << n;

    // What an encoder is handed beyond its frame's limits is made to fit.
    EXPECT_EQ(ParseFrame(EncodeHello(std::string(300, 'n'))).frame.name, std::string(64, 'n'));
    // A streamed archive: its most, then its size after the data.
    const TParsed streamed = ParseFrame(EncodeStreamed(0x7FFFFFFF));
    ASSERT_EQ(streamed.result, TParsed::Frame);
    EXPECT_EQ(streamed.frame.type, TFrameType::Streamed);
    EXPECT_EQ(streamed.frame.number, 0x7FFFFFFFu);
    const TParsed end = ParseFrame(EncodeEnd(12345));
    ASSERT_EQ(end.result, TParsed::Frame);
    EXPECT_EQ(end.frame.type, TFrameType::End);
    EXPECT_EQ(end.frame.number, 12345u);

    // A packed frame carries its bytes as a data frame does; one beyond the limit is refused.
    const std::string packed = EncodePackedHeader(3) + "zst";
    const TParsed packedFrame = ParseFrame(packed);
    ASSERT_EQ(packedFrame.result, TParsed::Frame);
    EXPECT_EQ(packedFrame.frame.type, TFrameType::Packed);
    EXPECT_EQ(packedFrame.frame.data, "zst");
    EXPECT_EQ(ParseFrame(std::string("\x08\x00\x01\x00\x01", 5)).result, TParsed::Bad);
    EXPECT_EQ(ParseFrame(std::string("\x08\x00\x00\x00\x00", 5)).result, TParsed::Bad);

    const TParsed longVerdict = ParseFrame(EncodeVerdict(false, std::string(1023, 'x') + "ção"));
    ASSERT_EQ(longVerdict.result, TParsed::Frame);
    EXPECT_EQ(longVerdict.frame.text, std::string(1023, 'x'));
}

TEST(SecureFrames, HelloVersionIsTheLowerOfBoth)
{
    // What a hello says it speaks, and what is spoken with it: never above this station's own.
    const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {3, 3}, {4, kVersion}, {255, kVersion}};
    for (const auto &[said, spoken] : cases) {
        const TParsed p = ParseFrame(raw(1, 2, std::string(1, char(said)) + "x"));
        ASSERT_EQ(p.result, TParsed::Frame) << said;
        EXPECT_EQ(p.frame.version, spoken) << said;
    }
    // A hello answering a version-1 sender says version 1, which that sender reads.
    EXPECT_EQ(ParseFrame(EncodeHello("a", 1)).frame.version, 1);
}

TEST(SecureFrames, HostileFrames)
{
    struct Case {
        const char *what;
        std::string bytes;
        TParsed::Result result;
        const char *why;
    };
    const Case cases[] = {
        {"unknown type, seen from its first byte", std::string(1, char(9)), TParsed::Bad, "tipo desconhecido"},
        {"type zero", raw(0, 0, ""), TParsed::Bad, "tipo desconhecido"},
        {"type 255", raw(255, 1, "x"), TParsed::Bad, "tipo desconhecido"},
        {"oversized data, refused before its payload", raw(3, kMaxData + 1, ""), TParsed::Bad, "tamanho inválido"},
        {"4 GiB data length", raw(3, 0xFFFFFFFF, ""), TParsed::Bad, "tamanho inválido"},
        {"empty data", raw(3, 0, ""), TParsed::Bad, "tamanho inválido"},
        {"hello too long", raw(1, 66, ""), TParsed::Bad, "tamanho inválido"},
        {"hello without a name", raw(1, 1, "\x01"), TParsed::Bad, "tamanho inválido"},
        {"hello of version 0", raw(1, 2, std::string("\0x", 2)), TParsed::Bad, "versão"},
        {"streamed offer of 4 bytes", raw(6, 4, std::string(4, '\0')), TParsed::Bad, "tamanho inválido"},
        {"streamed offer of 2^63 bytes", raw(6, 8, std::string("\x80\0\0\0\0\0\0\0", 8)), TParsed::Bad, "alcance"},
        {"end of 2^64-1", raw(7, 8, std::string(8, '\xff')), TParsed::Bad, "alcance"},
        {"end without its size", raw(7, 0, ""), TParsed::Bad, "tamanho inválido"},
        {"offer of 7 bytes", raw(2, 7, std::string(7, '\0')), TParsed::Bad, "tamanho inválido"},
        {"offer of 9 bytes", raw(2, 9, ""), TParsed::Bad, "tamanho inválido"},
        {"offer of 2^63 bytes", raw(2, 8, std::string("\x80\0\0\0\0\0\0\0", 8)), TParsed::Bad, "alcance"},
        {"progress of 2^64-1", raw(4, 8, std::string(8, '\xff')), TParsed::Bad, "alcance"},
        {"verdict without its status", raw(5, 0, ""), TParsed::Bad, "tamanho inválido"},
        {"verdict of unknown status", raw(5, 1, "\x07"), TParsed::Bad, "resultado"},
        {"verdict too long", raw(5, 1026, ""), TParsed::Bad, "tamanho inválido"},
        {"truncated header", raw(3, 10, "").substr(0, 3), TParsed::Incomplete, ""},
        {"truncated payload", raw(3, 10, "abc"), TParsed::Incomplete, ""},
        {"hello with control characters in its name", raw(1, 6, std::string("\x01" "a\x1b[2J", 6)), TParsed::Frame,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const TParsed p = ParseFrame(c.bytes);
        EXPECT_EQ(p.result, c.result) << p.why;
        EXPECT_NE(p.why.find(c.why), std::string::npos) << p.why;
        if (p.result == TParsed::Frame) {
            EXPECT_EQ(p.frame.name, "a_[2J");
        }
    }
}

TEST(GrowingArchive, TheStoredShareFollowsTheLink)
{
    struct Case {
        int share, waited, held;
        std::uint64_t written;
        int next;
    };
    const std::uint64_t half = TGrowingArchive::kMostBytes / 2;
    const Case cases[] = {
        {0, 5, 0, 0, 20},        // the link waits for the pack: store more
        {80, 3, 1, 1000, 100},
        {100, 9, 0, 1000, 100},  // never above all
        {100, 1, 4, 1000, 80},   // the link holds bytes back: compress more
        {10, 0, 2, 1000, 0},     // never below none
        {40, 0, 0, 1000, 40},    // nothing seen: as it was
        {60, 2, 2, 1000, 80},    // a tie leans to the link that took all there was
        {60, 9, 0, half + 1, 0}, // near the delivery's limit: everything compressed
    };
    for (const Case &c : cases)
        EXPECT_EQ(NextStoreShare(c.share, c.waited, c.held, c.written), c.next)
            << c.share << " " << c.waited << "/" << c.held << " at " << c.written;
    // A receiver on this machine: everything stored whatever the link did, but near the limit.
    EXPECT_EQ(NextStoreShare(0, 0, 5, 1000, true), 100);
    EXPECT_EQ(NextStoreShare(100, 0, 0, half + 1, true), 0);

    const struct {
        std::uint32_t local, peer;
        bool same;
    } places[] = {
        {0x7F000001, 0x7F000001, true},  // 127.0.0.1 to itself
        {0x7F000001, 0x7F000002, true},  // anywhere in 127/8
        {0x0A000005, 0x0A000005, true},  // to the machine's own LAN address
        {0x0A000005, 0x0A000007, false}, // another machine on the LAN
        {0x0A000005, 0x7E000001, false}, // 126/8 is not loopback
        {0, 0x0A000007, false},          // the socket could not tell
        {0, 0, false},
    };
    for (const auto &p : places)
        EXPECT_EQ(SameMachine(p.local, p.peer), p.same) << std::hex << p.local << " -> " << p.peer;

    // The level: up while nothing is stored and the link holds bytes back, down as soon as it waits.
    const struct {
        int level, share, waited, held;
        bool same;
        int next;
    } levels[] = {
        {0, 0, 0, 3, false, 3},   // nothing stored, the link the slower: more work on each chunk
        {3, 0, 0, 3, false, 6},
        {6, 0, 1, 5, false, 6},   // never above the most
        {0, 20, 0, 3, false, 0},  // something still stored: the share goes first
        {6, 0, 2, 1, false, 3},   // the link waits: a step back
        {3, 0, 1, 1, false, 0},
        {0, 0, 4, 0, false, 0},   // never below the pack's own
        {3, 0, 0, 0, false, 3},   // nothing seen: as it was
        {6, 0, 0, 9, true, 0},    // a receiver on this machine: the pack's own
        {4, 0, 0, 0, false, 6},   // a level off the steps is taken as the next one up
    };
    for (const auto &c : levels)
        EXPECT_EQ(NextChunkLevel(c.level, c.share, c.waited, c.held, c.same), c.next)
            << c.level << " share " << c.share << " " << c.waited << "/" << c.held;

    // The share reaches the pack while it runs, what was set before it began included, and not after.
    const std::string path = ::testing::TempDir() + "crescente.kvt";
    auto archive = TGrowingArchive::Create(path);
    std::atomic<int> pack{0};
    archive->SetStoreShare(40);
    archive->Steer(&pack);
    EXPECT_EQ(pack.load(), 40);
    archive->SetStoreShare(60);
    EXPECT_EQ(pack.load(), 60);
    archive->Steer(nullptr);
    archive->SetStoreShare(0);
    EXPECT_EQ(pack.load(), 60);
    // The level as the share, to a pack steered with one.
    std::atomic<int> level{0};
    archive->SetChunkLevel(3);
    archive->Steer(&pack, &level);
    EXPECT_EQ(level.load(), 3);
    archive->SetChunkLevel(6);
    EXPECT_EQ(level.load(), 6);
    archive->Steer(nullptr, &level);
    archive->SetChunkLevel(0);
    EXPECT_EQ(level.load(), 6);
    ::unlink(path.c_str());
}

// A share the user fixed reaches the pack and the link no longer moves it.
TEST(GrowingArchive, AFixedShareIsNotSteered)
{
    const std::string path = ::testing::TempDir() + "fixa.kvt";
    auto archive = TGrowingArchive::Create(path);
    std::atomic<int> pack{0};
    archive->SetStoreShare(80);
    archive->FixStoreShare(0);
    EXPECT_TRUE(archive->StoreShareFixed());
    archive->Steer(&pack);
    EXPECT_EQ(pack.load(), 0);
    archive->SetStoreShare(100);
    EXPECT_EQ(pack.load(), 0);
    EXPECT_EQ(archive->StoreShare(), 0);
    ::unlink(path.c_str());
}

TEST(VerifyCode, FromExporterBytes)
{
    struct Case {
        std::vector<unsigned char> bytes;
        const char *code;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "000000"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "000001"},
        {{0, 0, 0, 0, 0, 0x0F, 0x42, 0x3F}, "999999"},             // 999999
        {{0, 0, 0, 0, 0, 0x0F, 0x42, 0x40}, "000000"},             // 1000000
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "551615"}, // 18446744073709551615
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x99}, "790320"}, // bytes past 8 are not used
        {{1, 2, 3, 4, 5, 6, 7}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VerifyCodeFrom(c.bytes.data(), c.bytes.size()), c.code);
    EXPECT_EQ(VerifyCodeText("012345"), "012 345");

    TFingerprint a{}, b{};
    a[0] = 1;
    b[0] = 2;
    EXPECT_EQ(VerifyCodeContext(a, b), VerifyCodeContext(b, a));
    EXPECT_EQ(VerifyCodeContext(a, b).substr(0, 32), std::string(a.begin(), a.end()));
    EXPECT_EQ(VerifyCodeContext(a, b).size(), 64u);
}

TEST(SecurePort, LegacyPortPlusOneUnlessThePortFileNamesIt)
{
    struct Case {
        int legacy;
        const char *secondLine;
        int port;            // 0: refused
        const char *reason;  // in the refusal
    };
    const Case cases[] = {
        {12121, "", 12122, ""},
        {12121, " \t", 12122, ""},
        {12121, " 13000 ", 13000, ""},
        {1, "", 2, ""},
        {65535, "", 0, "segunda linha de Porta.kvt"},
        {65535, "443", 443, ""},
        {12121, "12121", 0, "a mesma"},
        {12121, "70000", 0, "'70000'"},
        {12121, "0", 0, "de 1 a 65535"},
        {12121, "abc", 0, "'abc'"},
        {12121, "$2F59", 0, "não é válida"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.legacy) + " / '" + c.secondLine + "'");
        try {
            EXPECT_EQ(SecurePortFor(c.legacy, c.secondLine), c.port);
        } catch (const KalvoError &e) {
            EXPECT_EQ(c.port, 0) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Porta.kvt"), std::string::npos) << e.what();
        }
    }
}
