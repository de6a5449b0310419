// Secure deliveries over real loopback TLS, both roles in one process: bytes delivered whole, keys
// remembered and checked, a man in the middle caught, hostile senders refused, every wait bounded.
#include "KnownStations.h"
#include "SecureAdmission.h"
#include "GrowingArchive.h"
#include "SecureFrames.h"
#include "SecureReceiver.h"
#include "SecureSender.h"
#include "StationKey.h"
#include "TlsConnection.h"
#include "VerifyCode.h"

#include "Errors.h"
#include "Events.h"
#include "SecureScratch.h"
#include "SecureStations.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// What a receiving station saw.
struct Received {
    // Both begin and discard empty it, so it holds what the latest delivery wrote: three
    // deliveries in a row leave the last one's bytes, a discarded one leaves nothing.
    std::string bytes;
    std::optional<std::uint64_t> size;
    // These add up over all deliveries on a port until the test assigns a fresh Received; three
    // good deliveries in one test make unpacked 3.
    int begun = 0, discarded = 0, unpacked = 0;
    // Grows by one when a connection ends, even one that never finished its handshake. Tests wait
    // on its size to know that the receiving side is through.
    std::vector<std::pair<TPeerIdentity, TSecureResult>> ends;
    std::optional<TPeerIdentity> shown;
    std::string failBegin; // begin throws this when set
    // Read anew through the reference at each admission, so a test may replace it between
    // deliveries while the port stays open.
    TSecureAllowList allow;
};

// The callbacks keep r by reference and not a copy, so r must stay in place for as long as the
// port can call them. Assigning a new Received to the same object is fine, since its address does
// not change.
TSecureReceiveView receiveView(Received &r)
{
    TSecureReceiveView v;
    v.admit = [&r](const TPeerIdentity &p) { return AdmissionRefusal(r.allow, p.address, p.key); };
    v.shown = [&r](const TPeerIdentity &p) { r.shown = p; };
    v.begin = [&r](const TPeerIdentity &, std::uint64_t size) {
        ++r.begun;
        // Thrown after begun is counted but before size and bytes are touched, like a real
        // receiver that finds the disk full when it is about to start.
        if (!r.failBegin.empty())
            throw KalvoError(r.failBegin);
        r.size = size;
        r.bytes.clear();
    };
    v.write = [&r](const char *d, size_t n) { r.bytes.append(d, n); };
    v.unpack = [&r] { ++r.unpacked; };
    v.discard = [&r] {
        ++r.discarded;
        r.bytes.clear();
    };
    v.finished = [&r](const TPeerIdentity &p, const TSecureResult &res) { r.ends.emplace_back(p, res); };
    return v;
}

// What a sending station saw.
struct Sent {
    std::optional<TSecureResult> result;
    std::vector<TPeerIdentity> asked;
    std::optional<TPeerIdentity> connected;
    std::vector<std::uint64_t> reports;
    bool answer = true;
};

// The callbacks write into s by reference, so s is declared before the sender that gets this view.
// A test may replace single callbacks of the returned view before handing it over.
TSecureSendView sendView(Sent &s)
{
    TSecureSendView v;
    v.confirmNewStation = [&s](const TPeerIdentity &p) {
        s.asked.push_back(p);
        return s.answer;
    };
    v.connected = [&s](const TPeerIdentity &p) { s.connected = p; };
    v.progress = [&s](std::uint64_t left) { s.reports.push_back(left); };
    v.finished = [&s](const TSecureResult &r) { s.result = r; };
    return v;
}

// The limits are static and shared by all connections in the process. This keeps the values found
// at construction and puts them back at destruction, even when an ASSERT leaves the test early, so
// a shortened limit does not leak into the next test.
struct Timeouts {
    int handshake = TTlsConnection::HandshakeTimeoutMs;
    int connect = TTlsConnection::ConnectTimeoutMs;
    ~Timeouts()
    {
        TTlsConnection::HandshakeTimeoutMs = handshake;
        TTlsConnection::ConnectTimeoutMs = connect;
    }
};

class SecureDelivery : public ::testing::Test {
protected:
    // Members are built in the order they are declared, and the stations and the archive path
    // below take their folders from scratch, so it has to come first.
    SecureScratch scratch;
    Station sender{scratch.dir + "/emissor"};
    Station receiver{scratch.dir + "/receptor"};
    Received received;
    // Declared after the receiver and received, which it refers to, so it is destroyed before
    // them.
    std::unique_ptr<TSecureReceivingPort> port;
    std::string archive = scratch.dir + "/Compactado.kvt";

    void SetUp() override { port = listen(receiver, "receptor", received); }

    std::unique_ptr<TSecureReceivingPort> listen(Station &s, const std::string &name, Received &r)
    {
        // Port 0 lets the system choose a free port, so several ports can be open at once; tests
        // ask Port() for the number.
        return std::make_unique<TSecureReceivingPort>(s.tls, s.known, kLoopback, 0, name, receiveView(r));
    }

    // Sends `content` to `toPort` and waits for the end of both sides.
    // `at`: the receiving side whose end is waited for too (none for a port without one).
    Sent send(const std::string &content, int toPort, std::optional<TFingerprint> expect = std::nullopt,
              bool answer = true, Received *at = nullptr)
    {
        // Tests that swap in another receiving port pass their own record here, because the
        // fixture's would never grow and the wait below would run out.
        Received &r = at ? *at : received;
        writeText(archive, content);
        Sent s;
        s.answer = answer;
        // Counted before Start: an end that was recorded before the count would be taken for an
        // old one, and the wait would never see it.
        const size_t endsBefore = r.ends.size();
        // The empty last option is the growing archive, so the bytes come from the file just
        // written; the archive test below fills that option and leaves the path empty instead.
        TSecureSender sending(sender.tls, sender.known, {"127.0.0.1", toPort, archive, "emissor", expect, {}},
                              sendView(s));
        sending.Start();
        EXPECT_TRUE(waitFor([&] { return s.result.has_value(); }));
        // A closed port, a silent listener or a man in the middle records no end in r by its own
        // port number, so for those the receiving side is not waited for and the test must do it
        // itself where it matters.
        if (toPort == port->Port() || at) {
            EXPECT_TRUE(waitFor([&] { return r.ends.size() > endsBefore; }, 5000));
        }
        return s;
    }
};
} // namespace

TEST_F(SecureDelivery, FirstContactIsConfirmedByTheSameCodeThenTheKeyIsKnown)
{
    // 5242897 bytes, an odd count, so pieces of an even size cannot divide it and the last one is
    // short.
    const std::string content = randomBytes(5 * 1024 * 1024 + 17, 1);
    const Sent first = send(content, port->Port());
    ASSERT_TRUE(first.result);
    EXPECT_EQ(first.result->outcome, TSecureOutcome::Delivered) << first.result->text;
    EXPECT_EQ(first.result->text, "Download encerrado!");
    // Compared inside EXPECT_TRUE so that a mismatch prints the two lengths and not megabytes of
    // random bytes.
    EXPECT_TRUE(received.bytes == content) << received.bytes.size() << " of " << content.size();
    EXPECT_EQ(received.size, content.size());
    EXPECT_EQ(received.unpacked, 1);
    EXPECT_EQ(received.discarded, 0);

    // The user was asked once, shown the receiver as it is and the code the receiver showed too.
    ASSERT_EQ(first.asked.size(), 1u);
    const TPeerIdentity &asked = first.asked[0];
    EXPECT_EQ(asked.name, "receptor");
    EXPECT_EQ(asked.key, receiver.key.Fingerprint());
    EXPECT_EQ(asked.trust.verdict, TTrustCheck::Unknown);
    ASSERT_TRUE(received.shown);
    EXPECT_EQ(received.shown->key, sender.key.Fingerprint());
    EXPECT_EQ(received.shown->name, "emissor");
    EXPECT_EQ(asked.code.size(), 6u);
    // Each side works the code out from its own end of the TLS session. Equal codes mean that both
    // ends share one session; the man in the middle test below shows the opposite case.
    EXPECT_EQ(asked.code, received.shown->code);
    ASSERT_TRUE(first.connected);
    ASSERT_EQ(received.ends.size(), 1u);
    EXPECT_EQ(received.ends[0].second.outcome, TSecureOutcome::Delivered);

    // The receiver told the bytes still to come, ending at 0.
    ASSERT_FALSE(first.reports.empty());
    EXPECT_EQ(first.reports.front(), content.size());
    EXPECT_EQ(first.reports.back(), 0u);

    // Both remember the other by key; the second delivery asks no one, and a new session has a new code.
    EXPECT_EQ(sender.known.Check(receiver.key.Fingerprint(), "receptor", "127.0.0.1", true).verdict, TTrustCheck::Known);
    // A new object opened on the receiver's folder can know the sender just from what was saved
    // there, so this checks the stored record and not the memory of the running station.
    EXPECT_EQ(TKnownStations(receiver.folder).Check(sender.key.Fingerprint(), "emissor", "", false).verdict,
              TTrustCheck::Known);
    const Sent second = send("x", port->Port());
    EXPECT_EQ(second.result->outcome, TSecureOutcome::Delivered) << second.result->text;
    // The default answer would have been yes, so a delivered result alone does not show that
    // nobody was asked; the empty list does.
    EXPECT_TRUE(second.asked.empty());
    EXPECT_EQ(received.bytes, "x");

    // An empty archive is a delivery too.
    const Sent empty = send("", port->Port());
    EXPECT_EQ(empty.result->outcome, TSecureOutcome::Delivered) << empty.result->text;
    EXPECT_EQ(received.size, 0u);
    // One call for each of the three deliveries so far, the empty one included: no bytes still
    // means there is an archive to unpack.
    EXPECT_EQ(received.unpacked, 3);
}

TEST_F(SecureDelivery, UnconfirmedOrUnexpectedKeyIsRefusedBeforeAnyByte)
{
    // The fourth argument is the user's answer, here no. The declined key is not stored, so the
    // next delivery in this test is still a first contact.
    const Sent declined = send("segredo", port->Port(), std::nullopt, false);
    EXPECT_EQ(declined.result->outcome, TSecureOutcome::Refused);
    EXPECT_NE(declined.result->text.find("não foi confirmada"), std::string::npos) << declined.result->text;
    EXPECT_TRUE(sender.known.Stations().empty());

    TFingerprint other = receiver.key.Fingerprint();
    // One flipped bit is enough to make it another key; the comparison has to cover the whole
    // fingerprint, not a likeness.
    other[0] ^= 1;
    const Sent wrong = send("segredo", port->Port(), other);
    EXPECT_EQ(wrong.result->outcome, TSecureOutcome::Refused);
    // The refusal quotes the key that was really met, so whoever runs the script can compare it
    // with the one expected.
    EXPECT_NE(wrong.result->text.find(FingerprintText(receiver.key.Fingerprint())), std::string::npos);
    EXPECT_TRUE(wrong.asked.empty());
    // Covers both refusals above: neither got as far as an offer, so the receiver never prepared a
    // place for the archive.
    EXPECT_EQ(received.begun, 0);

    // The key a script expects goes through without a question, and is remembered.
    const Sent expected = send("entregue", port->Port(), receiver.key.Fingerprint());
    EXPECT_EQ(expected.result->outcome, TSecureOutcome::Delivered) << expected.result->text;
    EXPECT_TRUE(expected.asked.empty());
    EXPECT_EQ(received.bytes, "entregue");
    EXPECT_EQ(sender.known.Stations().size(), 1u);
}

TEST_F(SecureDelivery, ChangedKeyOfANamedStationIsRefusedLoudly)
{
    // This first delivery stores the receiver's key under the name receptor, which is what makes
    // the next key a changed one and not just an unknown one.
    ASSERT_EQ(send("um", port->Port()).result->outcome, TSecureOutcome::Delivered);
    // The receiving station is reinstalled: same name, same address, new key.
    port.reset();
    // Another folder gives a station with a key of its own, while the port below is opened under
    // the old name.
    Station reinstalled(scratch.dir + "/reinstalado");
    Received again;
    port = listen(reinstalled, "receptor", again);
    const Sent s = send("dois", port->Port(), std::nullopt, true, &again);
    EXPECT_EQ(s.result->outcome, TSecureOutcome::Refused);
    // The user would have answered yes here. A changed key is refused without the question, so it
    // cannot be waved through by habit.
    EXPECT_TRUE(s.asked.empty());
    EXPECT_EQ(again.begun, 0);
    const std::string &text = s.result->text;
    // The text has to let the user act on it: it names the new key and the stored one, the command
    // that drops the old entry, and the file the entry stands in.
    for (const std::string &part : {std::string("A CHAVE DA ESTAÇÃO MUDOU"), FingerprintText(reinstalled.key.Fingerprint()),
                                    FingerprintText(receiver.key.Fingerprint()), std::string("kvt forget receptor"),
                                    sender.known.Path()})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;

    // Accepted on purpose: the line goes, the new key is confirmed like a first contact.
    EXPECT_EQ(sender.known.Forget("receptor"), 1);
    const Sent accepted = send("dois", port->Port(), std::nullopt, true, &again);
    EXPECT_EQ(accepted.result->outcome, TSecureOutcome::Delivered) << accepted.result->text;
    // Forgetting the name did not accept the new key by itself; the question is asked once more,
    // and the yes stores it.
    EXPECT_EQ(accepted.asked.size(), 1u);
}

namespace {
// A man in the middle with a station key of its own: it takes the sender's connection as if it were
// the receiver, opens its own to the receiver, and passes everything across.
struct Middle {
    Station station;
    std::unique_ptr<TSecureListener> listener;
    // Two separate TLS sessions, one for each victim. A Middle serves one connection at a time:
    // accepting another would replace toSender.
    std::unique_ptr<TTlsConnection> toSender, toReceiver;
    std::string senderCode, receiverCode;
    Middle(const std::string &folder, int receiverPort) : station(folder)
    {
        // The handlers capture this, so a Middle must stay where it was built and cannot be moved.
        listener = std::make_unique<TSecureListener>(kLoopback, 0, [this, receiverPort](int fd, const std::string &a) {
            TTlsConnection::TEvents e;
            // The second leg is opened once the sender's handshake is done, so the receiver sees a
            // connection when there is a sender to pass on.
            e.ready = [this, receiverPort] {
                senderCode = toSender->VerifyCode();
                TTlsConnection::TEvents r;
                r.ready = [this] { receiverCode = toReceiver->VerifyCode(); };
                r.readable = [this] { relay(*toReceiver, *toSender); };
                // A leg that fails takes the other down with it, so neither end is left waiting on
                // a connection whose far side is gone.
                r.failed = [this] { toSender->Abort("x"); };
                toReceiver = TTlsConnection::Connect(station.tls, "127.0.0.1", receiverPort, r);
            };
            e.readable = [this] {
                // Until ready has made the second leg there is nowhere to pass bytes to, so they
                // stay unread in toSender.
                if (toReceiver)
                    relay(*toSender, *toReceiver);
            };
            e.failed = [this] {
                if (toReceiver)
                    toReceiver->Abort("x");
            };
            // The handlers use toSender, which is set when Accept returns; they rely on being
            // called after that and not from inside Accept.
            toSender = TTlsConnection::Accept(station.tls, fd, a, e);
        });
    }
    // Takes the plain bytes out of one session and sends them unchanged into the other, until Read
    // has nothing more or reports the end. The names and frames both sides see are therefore the
    // real ones; what differs is the key and the code.
    static void relay(TTlsConnection &from, TTlsConnection &to)
    {
        char b[16384];
        for (long n; (n = from.Read(b, sizeof b)) > 0;)
            to.Send(std::string_view(b, size_t(n)));
    }
};
} // namespace

TEST_F(SecureDelivery, ManInTheMiddleShowsDifferentCodesAndIsRefusedOnceTheStationIsKnown)
{
    Middle middle(scratch.dir + "/meio", port->Port());
    // First contact through it: the user compares the codes, they differ, the user declines.
    const Sent s = send("segredo", middle.listener->Port(), std::nullopt, false);
    ASSERT_EQ(s.asked.size(), 1u);
    // The sender is shown the middle's key, not the receiver's. On a first contact there is no
    // stored key to compare it with, so the code is what gives the middle away.
    EXPECT_EQ(s.asked[0].key, middle.station.key.Fingerprint());
    // send() did not wait for the receiving side here, as it was given the middle's port, so the
    // test waits for it.
    ASSERT_TRUE(waitFor([&] { return received.shown.has_value(); }, 5000));
    EXPECT_EQ(received.shown->key, middle.station.key.Fingerprint());
    // Two sessions, two codes: the middle can relay every byte, but it cannot make both sessions
    // yield the same code.
    EXPECT_NE(s.asked[0].code, received.shown->code);
    EXPECT_EQ(s.result->outcome, TSecureOutcome::Refused);
    EXPECT_EQ(received.begun, 0);

    // Once the receiver is known, the middle's key under its name is a changed key: nobody is asked.
    Middle fresh(scratch.dir + "/meio2", port->Port());
    // Sent straight to the receiver, so its true key is stored under receptor. The first middle's
    // key was declined and left no entry that could get in the way.
    ASSERT_EQ(send("direto", port->Port()).result->outcome, TSecureOutcome::Delivered);
    const Sent known = send("segredo", fresh.listener->Port());
    EXPECT_EQ(known.result->outcome, TSecureOutcome::Refused);
    EXPECT_TRUE(known.asked.empty());
    EXPECT_NE(known.result->text.find("A CHAVE DA ESTAÇÃO MUDOU"), std::string::npos) << known.result->text;
    // A begin would have emptied the bytes, so finding the earlier delivery untouched shows that
    // the refused one never got that far.
    EXPECT_EQ(received.bytes, "direto");
}

TEST_F(SecureDelivery, AllowListAdmitsByKeyOrAddressAndRefusesAnUnknownKey)
{
    // A made-up fingerprint that belongs to neither station, so the list has a key in it but not
    // the sender's.
    TFingerprint stranger{};
    stranger[5] = 9;
    received.allow = ParseSecureAllowList("# só esta\n" + FingerprintText(stranger) + "\n").list;
    const Sent refused = send("a", port->Port());
    EXPECT_EQ(refused.result->outcome, TSecureOutcome::Refused);
    EXPECT_NE(refused.result->text.find("Falha na entrega: esta estação não aceita entregas de emissor"),
              std::string::npos)
        << refused.result->text;
    EXPECT_NE(refused.result->text.find("Permitidos.kvt"), std::string::npos);
    EXPECT_EQ(received.begun, 0);
    ASSERT_FALSE(received.ends.empty());
    EXPECT_EQ(received.ends.back().second.outcome, TSecureOutcome::Refused);

    // The plain hexadecimal form is read as well as the grouped text used above. The port is still
    // the same one; the new list counts from the next connection.
    received.allow = ParseSecureAllowList(FingerprintHex(sender.key.Fingerprint()) + "\n").list;
    EXPECT_EQ(send("b", port->Port()).result->outcome, TSecureOutcome::Delivered);
    received.allow = ParseSecureAllowList("127.0.0.0/8\n").list;
    EXPECT_EQ(send("c", port->Port()).result->outcome, TSecureOutcome::Delivered);
    EXPECT_EQ(received.bytes, "c");
}

TEST(SecureAdmission, Table)
{
    TFingerprint a{}, b{};
    a[0] = 1;
    b[0] = 2;
    // Comment and blank lines count in the numbering: 1 comment, 2 range, 3 blank, 4 key, 5 a host
    // name, 6 a fingerprint one digit short. The last two are reported as bad, and the CRLF
    // endings of the first three do no harm.
    const TSecureAllowText parsed =
        ParseSecureAllowList("# comentário\r\n10.0.0.0/8\r\n\r\n" + FingerprintText(a) + "\nnome-de-maquina\n" +
                             FingerprintHex(b).substr(1) + "\n");
    // The key that is one digit short is left out altogether; it is not padded or matched in part.
    EXPECT_EQ(parsed.list.keys, std::vector<TFingerprint>{a});
    ASSERT_EQ(parsed.badLines.size(), 2u);
    EXPECT_EQ(parsed.badLines[0].first, 5);
    EXPECT_EQ(parsed.badLines[1].first, 6);

    // A list that was never read admits any key, whereas the one parsed from empty text below
    // admits nobody. The two must not be confused when a file is missing or blank.
    TSecureAllowList off;
    TSecureAllowList addresses = ParseSecureAllowList("10.0.0.0/8\n").list;
    TSecureAllowList keys = ParseSecureAllowList("10.0.0.0/8\n" + FingerprintHex(a)).list;
    TSecureAllowList empty = ParseSecureAllowList("").list;
    struct Case {
        const char *what;
        // A reference to one of the lists above, not a copy, so those lists have to outlive the
        // table.
        const TSecureAllowList &list;
        const char *address;
        const TFingerprint &key;
        const char *refusal; // empty: admitted
    };
    const Case cases[] = {
        {"no list: any key", off, "192.168.0.9", b, ""},
        {"addresses only: inside", addresses, "10.1.2.3", b, ""},
        {"addresses only: outside", addresses, "192.168.0.9", b, "o endereço 192.168.0.9 não está"},
        {"listed key from anywhere", keys, "192.168.0.9", a, ""},
        {"a list with keys admits no other key, even from an allowed address", keys, "10.1.2.3", b,
         "não está em Permitidos.kvt"},
        {"an empty file admits nobody", empty, "10.1.2.3", a, "não está"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refusal = AdmissionRefusal(c.list, c.address, c.key);
        // An empty expectation needs its own exact check, because find("") succeeds in any text
        // and would let an unexpected refusal pass.
        if (std::string(c.refusal).empty())
            EXPECT_EQ(refusal, "");
        else
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

TEST_F(SecureDelivery, ReceiverFailureReachesTheSenderAndNothingIsKept)
{
    received.failBegin = "Não há espaço para Compactado.kvt: faltam 5 MiB";
    const Sent s = send(randomBytes(300000, 2), port->Port());
    EXPECT_EQ(s.result->outcome, TSecureOutcome::Failed);
    // What begin throws travels to the sender word for word behind the fixed prefix, so the user
    // there reads the receiver's own reason.
    EXPECT_EQ(s.result->text, "Falha na entrega: " + received.failBegin);
    // Discard is called even though begin itself failed, so a view's discard has to cope with an
    // archive that was never opened.
    EXPECT_EQ(received.discarded, 1);
    EXPECT_EQ(received.unpacked, 0);
}

TEST_F(SecureDelivery, NothingOnThePortIsNoAnswerAndAStalledHandshakeIsBounded)
{
    Timeouts saved;
    // Far below the 5000 ms waits used here, so the limit ends the handshake long before a wait
    // gives up. It holds for both roles, as the sender and the receiver run in this process.
    TTlsConnection::HandshakeTimeoutMs = 400;
    // A port nobody listens on.
    const int closedPort = [] {
        // The listener is given a free port and is destroyed when the lambda returns, which leaves
        // a number that was valid a moment ago and now has nobody behind it.
        TSecureListener l(kLoopback, 0, [](int fd, const std::string &) { ::close(fd); });
        return l.Port();
    }();
    const Sent none = send("a", closedPort);
    EXPECT_EQ(none.result->outcome, TSecureOutcome::NoAnswer);
    EXPECT_NE(none.result->text.find("127.0.0.1:" + std::to_string(closedPort)), std::string::npos);

    // A peer that takes the connection and then says nothing: the handshake's limit ends it, and this
    // is no legacy station's silence (the port answered).
    std::vector<int> held;
    // The accepted socket is kept open and unused. Closing it would end the connection at once,
    // and the limit under test would not come into play.
    TSecureListener silent(kLoopback, 0, [&](int fd, const std::string &) { held.push_back(fd); });
    const Sent stalled = send("a", silent.Port());
    EXPECT_EQ(stalled.result->outcome, TSecureOutcome::Failed);
    EXPECT_NE(stalled.result->text.find("acordo TLS"), std::string::npos) << stalled.result->text;
    for (int fd : held)
        ::close(fd);

    // A client that connects to the secure port and stalls inside the handshake is let go too.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port->Port()));
    to.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    // A TLS record header has five bytes: the type, two of version and two of length. After three,
    // the receiver cannot tell how long the record is and has to wait for more.
    ASSERT_EQ(::send(fd, "\x16\x03\x01", 3, 0), 3); // the start of a ClientHello, and no more
    ASSERT_TRUE(waitFor([&] { return !received.ends.empty(); }, 5000));
    EXPECT_EQ(received.ends[0].second.outcome, TSecureOutcome::Failed);
    EXPECT_NE(received.ends[0].second.text.find("acordo TLS"), std::string::npos) << received.ends[0].second.text;
    char byte;
    // A closed connection gives 0 and a reset one gives -1; a result of 1 would mean that the
    // receiver had answered something. The call can block, so it comes after the end was recorded.
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the receiver closed its end";
    ::close(fd);
}

TEST_F(SecureDelivery, PlainTextClientIsRefusedCleanlyAndThePortGoesOn)
{
    struct Case {
        const char *what;
        std::string bytes;
    };
    const Case cases[] = {
        {"a legacy station's announcement", "10.0.0.7"},
        {"a legacy offer", "0000000900Efetuar download do arquivo: C:\\Compactado.kvt"},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // One port serves all the cases and its record keeps growing, so each case waits for one
        // end more than there was before it.
        const size_t before = received.ends.size();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port->Port()));
        to.sin_addr.s_addr = htonl(kLoopback);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
        ASSERT_TRUE(waitFor([&] { return received.ends.size() > before; }, 5000));
        EXPECT_EQ(received.ends.back().second.outcome, TSecureOutcome::Failed);
        EXPECT_NE(received.ends.back().second.text.find("não fala TLS"), std::string::npos)
            << received.ends.back().second.text;
        // Nothing readable comes back but TLS's own alert, never a text of the protocol.
        char answer[64];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        // 0x15 is the record type of a TLS alert. Closing without a word is accepted too.
        EXPECT_TRUE(n <= 0 || answer[0] == 0x15) << n;
        ::close(fd);
    }
    EXPECT_EQ(received.begun, 0);
    // After three failed handshakes the same port, never reopened, still takes a proper delivery.
    EXPECT_EQ(send("depois", port->Port()).result->outcome, TSecureOutcome::Delivered);
}

TEST_F(SecureDelivery, AnArchiveIsSentWhileItIsPackedAndEndsWithItsSize)
{
    // The pack's side: the bytes come in pieces from a thread of their own, as a pack writes them.
    struct Pack {
        // Shared by the thread that writes it and the sender that reads it, so it lives until both
        // have let go.
        std::shared_ptr<TGrowingArchive> archive;
        std::thread thread;
        Pack(const std::string &path, const std::string &content, const std::string &failure)
            : archive(TGrowingArchive::Create(path))
        {
            thread = std::thread([this, content, failure] {
                // 102403 bytes, so the writes fall on no round boundary. The random content of
                // 3145733 bytes takes 31 of them, the last with 73643 bytes.
                const size_t piece = 100 * 1024 + 3;
                // A failing pack stops at half, so the receiver has been offered bytes that must
                // not be kept.
                const size_t upTo = failure.empty() ? content.size() : content.size() / 2;
                for (size_t at = 0; at < upTo; at += piece) {
                    archive->Writer().WriteBuffer(content.data() + at, std::int64_t(std::min(piece, upTo - at)));
                    // Spreads the writes over some 60 ms or more, so the sender catches up with
                    // the end of the archive and has to wait for the rest.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                // Called in both cases: an empty text closes the archive as complete, any other
                // text closes it as failed with that reason. Without it a reader could not tell a
                // slow pack from a finished one.
                archive->Finish(failure);
            });
        }
        // Destroying a std::thread that was not joined ends the program, and the thread still uses
        // this object, so the join comes before the members go.
        ~Pack() { thread.join(); }
    };
    // Random bytes, and text that the wire's packing shrinks; packed on the wire or as they are.
    std::string text;
    // The lines repeat after 977, which is what lets the check below ask for less than a tenth of
    // the size on the wire.
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i)
        text += "linha " + std::to_string(i % 977) + " de um arquivo de texto qualquer\n";
    const std::string random = randomBytes(3 * 1024 * 1024 + 5, 7);
    const struct {
        const char *what;
        const std::string &content;
        bool packOnWire;
        std::string failure;
    } runs[] = {{"whole", random, false, ""},
                {"pack failed", random, false, "disco cheio ao compactar"},
                {"text packed on the wire", text, true, ""},
                {"random bytes packed on the wire", random, true, ""},
                {"pack failed while packed on the wire", text, true, "disco cheio ao compactar"}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        const std::string &content = run.content;
        const std::string &failure = run.failure;
        // Assigned in place, so the references held by the open port stay good and the counters
        // start again from zero for this run.
        received = Received{};
        Sent s;
        // Packing begins before the sender exists. Being declared first, the pack also outlives
        // the sender.
        Pack pack(archive, content, failure);
        TSecureSendOptions options{"127.0.0.1", port->Port(), "", "emissor", {}, pack.archive};
        options.packOnThisMachine = run.packOnWire;
        TSecureSender sending(sender.tls, sender.known, options, sendView(s));
        sending.Start();
        ASSERT_TRUE(waitFor([&] { return s.result.has_value() && !received.ends.empty(); }));
        if (failure.empty()) {
            EXPECT_EQ(s.result->outcome, TSecureOutcome::Delivered) << s.result->text;
            EXPECT_TRUE(received.bytes == content) << received.bytes.size() << " of " << content.size();
            // Packed only when asked for: a receiver on this machine gets the archive as it is.
            if (!run.packOnWire)
                EXPECT_EQ(sending.PackedBytes(), 0u);
            else if (&content == &text)
                EXPECT_LT(sending.PackedBytes(), content.size() / 10);
            else
                EXPECT_GT(sending.PackedBytes(), content.size());
            // Offered without a size, which came at the end.
            EXPECT_EQ(received.size, kStreamedSize);
            // The whole archive is unpacked once, after its end has been told; a stream that
            // merely stops does not count as complete, as the failing runs show.
            EXPECT_EQ(received.unpacked, 1);
            ASSERT_FALSE(s.reports.empty());
            EXPECT_EQ(s.reports.back(), 0u);
        } else {
            EXPECT_EQ(s.result->outcome, TSecureOutcome::Failed);
            // The sender's user is told why the pack failed, not just that the connection ended.
            EXPECT_NE(s.result->text.find(failure), std::string::npos) << s.result->text;
            EXPECT_NE(received.ends[0].second.outcome, TSecureOutcome::Delivered);
            EXPECT_EQ(received.unpacked, 0);
            // Half of the content was written before the failure, and whatever of it reached the
            // receiver is thrown away once.
            EXPECT_EQ(received.discarded, 1);
        }
    }
}

TEST_F(SecureDelivery, CancelEndsAtOnceOnBothSides)
{
    // The sender's user cancels once the first report is in.
    writeText(archive, randomBytes(32 * 1024 * 1024, 3));
    Sent s;
    TSecureSendView view = sendView(s);
    // Declared before the progress callback, which has to reach the sender, and filled in after
    // it, because the sender takes the view when it is built.
    std::unique_ptr<TSecureSender> sending;
    view.progress = [&](std::uint64_t) {
        // Further reports may follow once the result is in; by then there is nothing left to
        // cancel.
        if (!s.result)
            sending->Cancel();
    };
    sending = std::make_unique<TSecureSender>(sender.tls, sender.known,
                                              TSecureSendOptions{"127.0.0.1", port->Port(), archive, "emissor", {}, {}},
                                              view);
    sending->Start();
    ASSERT_TRUE(waitFor([&] { return s.result.has_value(); }));
    EXPECT_EQ(s.result->outcome, TSecureOutcome::Cancelled);
    ASSERT_TRUE(waitFor([&] { return !received.ends.empty(); }, 5000));
    // Cancelled is the outcome on the side that cancelled; for the other side the same event is a
    // failure. The second half of this test shows it the other way round.
    EXPECT_EQ(received.ends[0].second.outcome, TSecureOutcome::Failed) << received.ends[0].second.text;
    EXPECT_EQ(received.discarded, 1);
    EXPECT_EQ(received.unpacked, 0);
    EXPECT_TRUE(received.bytes.empty());

    // The receiving station cancels mid-delivery: the sender is told at once, not after a stall.
    Sent t;
    Received r2;
    TSecureReceiveView v2 = receiveView(r2);
    std::unique_ptr<TSecureReceivingPort> port2;
    v2.progress = [&](std::uint64_t left) {
        // With 33554432 bytes on offer, a smaller number left means that some have arrived, so the
        // cancel falls in the middle of the delivery. The second condition keeps it from
        // cancelling a delivery already ended.
        if (left < 32u * 1024 * 1024 && r2.ends.empty())
            port2->Cancel();
    };
    // Another sender, which knows no station at this address yet.
    Station other(scratch.dir + "/outro"), otherSender(scratch.dir + "/outro-emissor");
    port2 = std::make_unique<TSecureReceivingPort>(other.tls, other.known, kLoopback, 0, "outro", v2);
    TSecureSender second(otherSender.tls, otherSender.known, {"127.0.0.1", port2->Port(), archive, "emissor", {}, {}},
                         sendView(t));
    second.Start();
    ASSERT_TRUE(waitFor([&] { return t.result.has_value(); }, 10000));
    EXPECT_EQ(t.result->outcome, TSecureOutcome::Failed) << t.result->text;
    ASSERT_FALSE(r2.ends.empty());
    EXPECT_EQ(r2.ends[0].second.outcome, TSecureOutcome::Cancelled);
    EXPECT_EQ(r2.discarded, 1);
}

namespace {
// A sender that says whatever a test wants, over real TLS with a station key.
struct ScriptedSender {
    std::unique_ptr<TTlsConnection> c;
    std::string in;
    bool ended = false;
    ScriptedSender(Station &s, int port, std::string script)
    {
        TTlsConnection::TEvents e;
        // The whole script goes out in one piece as soon as the handshake is done, without waiting
        // for answers, so frames may reach the receiver after it has already decided to refuse.
        e.ready = [this, script] { c->Send(script); };
        e.readable = [this] {
            char b[4096];
            long n;
            // A positive count is data, 0 means no more for now, and a negative one means that the
            // connection has ended.
            while ((n = c->Read(b, sizeof b)) > 0)
                in.append(b, size_t(n));
            if (n < 0)
                ended = true;
        };
        // A broken connection counts as ended too, since tests wait on this flag and a refusal may
        // close the connection either way.
        e.failed = [this] { ended = true; };
        c = TTlsConnection::Connect(s.tls, "127.0.0.1", port, e);
    }
    // Walks the received bytes frame by frame and returns the text of the first verdict, passing
    // over other frames such as the receiver's hello. It stops at a frame that is incomplete or
    // unreadable, and the placeholder text then shows up in the failed check.
    std::string verdictText() const
    {
        std::string_view rest = in;
        while (!rest.empty()) {
            const auto p = secure_wire::ParseFrame(rest);
            if (p.result != secure_wire::TParsed::Frame)
                break;
            if (p.frame.type == secure_wire::TFrameType::Verdict)
                return p.frame.text;
            rest.remove_prefix(p.consumed);
        }
        return "(sem veredito)";
    }
};

// `bytes` packed as a sender packs them, in packed frames; `windowLog` other than 0 asks the
// receiver for a window of that size.
std::string packedFrames(const std::string &bytes, int windowLog = 0)
{
    std::string packed;
    if (windowLog == 0) {
        secure_wire::TWirePacker packer(1);
        // Flush puts out all that was given so far but leaves the stream open, so the receiver can
        // unpack these bytes although no end of stream follows.
        packer.Put(bytes, secure_wire::TWirePacker::TMode::Flush, packed);
    } else {
        ZSTD_CCtx *c = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
        // Room for the worst case plus a little, so that one call can write everything; out.pos
        // then gives the true length.
        packed.resize(ZSTD_compressBound(bytes.size()) + 64);
        ZSTD_outBuffer out{packed.data(), packed.size(), 0};
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        // Flushing without ending leaves the content size unknown to zstd, so it keeps the window
        // it was asked for. Ending in this single call would let it shrink the window to fit the
        // four bytes, and the case would test nothing.
        ZSTD_compressStream2(c, &out, &in, ZSTD_e_flush);
        packed.resize(out.pos);
        ZSTD_freeCCtx(c);
    }
    return secure_wire::EncodePackedHeader(packed.size()) + packed;
}

// Builds a frame with any type and payload: one byte of type, four of length with the highest
// first, then the payload. A payload of 300 bytes gets the length 00 00 01 2C.
std::string frame(int type, const std::string &payload)
{
    std::string h(1, char(type));
    for (int i = 3; i >= 0; --i)
        h += char((payload.size() >> (8 * i)) & 0xFF);
    return h + payload;
}
} // namespace

TEST_F(SecureDelivery, HostileSenderIsRefusedAndWhatCameIsDiscarded)
{
    using namespace secure_wire;
    const std::string hello = EncodeHello("hostil");
    struct Case {
        const char *what;
        std::string script;
        // A part of the text the receiver must send back, so each script is refused for its own
        // reason and not by some other check.
        const char *verdict;
        // How many times begin is reached: 0 when the script fails before an acceptable offer, 1
        // after one. -1 marks the script whose delivery succeeds before the stray bytes.
        int begun;
    };
    // The limits are tried from both sides: after 4 bytes, an end of 3 and an end of 5 are both
    // refused. The 100000 zeros pack into very little, so the most of 1000 has to be checked on
    // unpacked bytes. Version 1 may not stream at all; version 2 may stream but not pack, so its
    // offer still reaches begin.
    const Case cases[] = {
        {"unknown frame type", hello + frame(9, "x"), "tipo desconhecido", 0},
        {"oversized data length", hello + EncodeOffer(10) + std::string("\x03\x7f\xff\xff\xff", 5), "tamanho inválido", 1},
        {"data before the offer", hello + EncodeDataHeader(1) + "x", "fora de ordem", 0},
        {"offer before the hello", EncodeOffer(1), "fora de ordem", 0},
        {"two offers", hello + EncodeOffer(5) + EncodeOffer(5), "fora de ordem", 1},
        {"more bytes than offered", hello + EncodeOffer(3) + EncodeDataHeader(4) + "abcd", "mais bytes", 1},
        {"a verdict from the sender", hello + EncodeVerdict(true, "Download encerrado!"), "fora de ordem", 0},
        {"protocol version 0", frame(1, std::string(1, '\0') + "x"), "versão", 0},
        {"a streamed offer from a version-1 sender", frame(1, std::string("\x01") + "x") + EncodeStreamed(10),
         "fora de ordem", 0},
        {"an end after a sized offer", hello + EncodeOffer(5) + EncodeEnd(0), "fora de ordem", 1},
        {"an end short of what came", hello + EncodeStreamed(10) + EncodeDataHeader(4) + "abcd" + EncodeEnd(3),
         "mandou 4", 1},
        {"an end beyond what came", hello + EncodeStreamed(10) + EncodeDataHeader(4) + "abcd" + EncodeEnd(5),
         "mandou 4", 1},
        {"more than a streamed offer's most", hello + EncodeStreamed(3) + EncodeDataHeader(4) + "abcd", "mais bytes", 1},
        {"data after the end", hello + EncodeStreamed(10) + EncodeDataHeader(1) + "a" + EncodeEnd(1) +
         EncodeDataHeader(1) + "b", "", -1},
        {"packed bytes that are no stream", hello + EncodeStreamed(10) + EncodePackedHeader(4) + "abcd", "não se leem", 1},
        {"a packed stream that asks for a larger window", hello + EncodeStreamed(100) + packedFrames("abcd", 27),
         "não se leem", 1},
        {"a packed stream that unpacks to more than the most", hello + EncodeStreamed(1000) +
         packedFrames(std::string(100000, '\0')), "mais bytes", 1},
        {"packed frames from a version-2 sender", frame(1, std::string("\x02") + "x") + EncodeStreamed(10) +
         packedFrames("ab"), "fora de ordem", 1},
        {"packed frames after a sized offer", hello + EncodeOffer(5) + packedFrames("ab"), "fora de ordem", 1},
        {"data frames after packed ones", hello + EncodeStreamed(10) + packedFrames("ab") + EncodeDataHeader(1) + "c",
         "fora de ordem", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        received = Received{};
        // A new port for each script, so a refused connection cannot influence the next case.
        port = listen(receiver, "receptor", received);
        ScriptedSender hostile(sender, port->Port(), c.script);
        // Both ends are needed: the receiver's record for the counters, and the closed connection
        // so that the verdict has arrived in full.
        ASSERT_TRUE(waitFor([&] { return !received.ends.empty() && hostile.ended; }, 5000));
        if (c.begun < 0) {
            // Its verdict was given at the end; what came after it is never taken for the delivery.
            EXPECT_EQ(received.bytes, "a");
            EXPECT_EQ(received.unpacked, 1);
            continue;
        }
        EXPECT_NE(received.ends[0].second.outcome, TSecureOutcome::Delivered);
        EXPECT_NE(hostile.verdictText().find(c.verdict), std::string::npos) << hostile.verdictText();
        // rfind from position 0 tests for a prefix: the result is 0 when the text starts with it
        // and npos otherwise.
        EXPECT_EQ(hostile.verdictText().rfind("Falha na entrega: ", 0), 0u) << hostile.verdictText();
        EXPECT_EQ(received.begun, c.begun);
        // What was begun is discarded exactly once, and where nothing was begun there is nothing
        // to discard, so one expected number serves both checks.
        EXPECT_EQ(received.discarded, c.begun);
        EXPECT_EQ(received.unpacked, 0);
    }

    // A sender that stops in the middle of its bytes: the stall rule ends the delivery.
    const int savedStall = TSecureReceiver::StallTimeoutMs;
    // Short enough for the 5000 ms wait below. The limit is static, so the old value is put back
    // once the delivery has ended.
    TSecureReceiver::StallTimeoutMs = 300;
    received = Received{};
    port = listen(receiver, "receptor", received);
    // Offers 100 bytes, sends 10 and then stays connected in silence, so neither a closed
    // connection nor a bad frame can end the delivery in place of the stall limit.
    ScriptedSender stops(sender, port->Port(), hello + EncodeOffer(100) + EncodeDataHeader(10) + "0123456789");
    ASSERT_TRUE(waitFor([&] { return !received.ends.empty(); }, 5000));
    TSecureReceiver::StallTimeoutMs = savedStall;
    EXPECT_EQ(received.ends[0].second.outcome, TSecureOutcome::Failed);
    EXPECT_NE(received.ends[0].second.text.find("a entrega parou"), std::string::npos) << received.ends[0].second.text;
    EXPECT_EQ(received.discarded, 1);
}

TEST_F(SecureDelivery, OnlyTls13IsOffered)
{
    // Python's TLS stack against the secure port: TLS 1.2 is refused, TLS 1.3 without a certificate
    // is refused, TLS 1.3 with any self-signed certificate reaches the receiver's hello.
    const std::string certDir = scratch.dir + "/py";
    ::mkdir(certDir.c_str(), 0700);
    // A throwaway self-signed certificate, valid for a day and with its key left unencrypted so
    // that the script can load it without a passphrase.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ed25519 -nodes -subj /CN=py -days 1 -keyout '" + certDir +
                           "/k.pem' -out '" + certDir + "/c.pem' 2>/dev/null")
                              .c_str()),
              0);
    // The script talks to a port served by this same process, so it is started beside the test and
    // waited for with waitFor, not run in a call that blocks until it exits.
    QProcess py;
    py.start("python3", {QString::fromStdString(std::string(KALVO_TEST_SOURCE_DIR) + "/tls_versions.py"),
                         QString::number(port->Port()), QString::fromStdString(certDir)});
    ASSERT_TRUE(waitFor([&] { return py.state() == QProcess::NotRunning; }, 30000));
    // Both outputs are joined, so a failed check also prints any error trace of the script.
    const std::string out = py.readAllStandardOutput().toStdString() + py.readAllStandardError().toStdString();
    EXPECT_EQ(py.exitCode(), 0) << out;
    EXPECT_NE(out.find("tls1.2: recusado"), std::string::npos) << out;
    EXPECT_NE(out.find("tls1.3 sem certificado: recusado"), std::string::npos) << out;
    EXPECT_NE(out.find("tls1.3 com certificado: TLSv1.3 hello receptor"), std::string::npos) << out;
}
