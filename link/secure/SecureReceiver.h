#pragma once
// The receiving role of a secure delivery, and the secure port that hands connections to it.
//
// After the TLS handshake the sender says hello; its key is checked (a different key under
// a known name is refused loudly) and admitted or not by the view (the allow list, SecureAdmission.h).
// Then the offer, the bytes (handed to the view as they come, at the pace the view takes them, with
// TCP's own flow control), the view's unpacking, and the verdict: "Download encerrado!" or
// "Falha na entrega: ...". A delivery that does not end well is discarded by the view.
#include "SecureListener.h"
#include "SecurePeer.h"
#include "TlsConnection.h"
#include "WirePacking.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

class TKnownStations;

// What the receiving role asks of whoever shows it (the desktop window, or kvt receive). The calls
// that may throw KalvoError end the delivery with that text as the failure the sender is told.
struct TSecureReceiveView {
    // Empty when this sender may deliver; else why not (SecureAdmission.h). Unset: everyone may.
    std::function<std::string(const TPeerIdentity &)> admit;
    // The sender is admitted: show which station (name, short key) and the code.
    std::function<void(const TPeerIdentity &)> shown;
    // A delivery of `size` bytes begins (the stored archive is made, its room checked). May throw.
    // kStreamedSize: a sender that packs as it sends, whose size is told by `ended`.
    std::function<void(const TPeerIdentity &, std::uint64_t size)> begin;
    // The last byte of a streamed delivery is in: it is `size` bytes. May throw.
    std::function<void(std::uint64_t size)> ended;
    // The next bytes of the archive, in order. May throw.
    std::function<void(const char *data, size_t length)> write;
    // Every byte is in: unpack the delivery. May throw.
    std::function<void()> unpack;
    // The delivery began and did not end well: keep nothing of it.
    std::function<void()> discard;
    // Bytes still to come (of a streamed delivery: none is said).
    std::function<void(std::uint64_t remaining)> progress;
    // What a delivery that landed is confirmed with, after unpack: the files it left out, when some
    // were. Unset or empty: "Download encerrado!".
    std::function<std::string()> verdict;
    // Raised once per connection, at its end (the name is empty when it never said hello).
    std::function<void(const TPeerIdentity &, const TSecureResult &)> finished;
};

// What `begin` is told of a delivery whose size comes at its end.
inline constexpr std::uint64_t kStreamedSize = ~std::uint64_t(0);

class TSecureReceiver {
public:
    // How long the sender may take to offer after the hellos (its user compares the codes), and how
    // long a delivery may stand still.
    static int OfferTimeoutMs;
    static int StallTimeoutMs;
    // The sender is told the bytes still to come every this many bytes.
    static constexpr std::uint64_t kReportEvery = 1 << 20;

    // Takes over the accepted socket `fd` from `address`. `busy` answers whether another delivery
    // is under way (then this one is refused at its offer).
    TSecureReceiver(TTlsContext &context, TKnownStations &known, int fd, const std::string &address,
                    const std::string &ownName, TSecureReceiveView &view, std::function<bool()> busy);
    ~TSecureReceiver();
    TSecureReceiver(const TSecureReceiver &) = delete;
    TSecureReceiver &operator=(const TSecureReceiver &) = delete;

    // Ends at once with a reset; what came is discarded.
    void Cancel();
    bool Finished() const { return m_finished; }
    // An offer was taken and the delivery has not ended.
    bool Receiving() const { return m_receiving && !m_finished; }
    const TPeerIdentity &Peer() const { return m_peer; }

private:
    void ready();
    void readable();
    void failed();
    bool hello(const std::string &name, std::uint8_t version);
    bool offer(std::uint64_t size, bool streamed);
    bool end(std::uint64_t size);
    bool data(std::string_view bytes);
    // A packed frame: the archive bytes it carries, each piece counted as a data frame's.
    bool packed(std::string_view bytes);
    void complete();
    // Tells the sender why, closes in order, discards what came.
    void refuse(TSecureOutcome outcome, const std::string &why);
    void finish(TSecureOutcome outcome, const std::string &text);

    TKnownStations &m_known;
    TSecureReceiveView &m_view;
    std::function<bool()> m_busy;
    std::string m_ownName;
    std::unique_ptr<TTlsConnection> m_connection;
    TPeerIdentity m_peer;
    // What was read and not yet taken: [m_inBegin, m_inEnd) of m_in, made once per connection.
    static constexpr size_t kInBytes = 512 * 1024;
    static constexpr size_t kRecordRoom = 80 * 1024; // a whole frame and a TLS record
    std::vector<char> m_in;
    size_t m_inBegin = 0;
    size_t m_inEnd = 0;
    bool m_reading = false;
    std::uint64_t m_remaining = 0; // of a streamed delivery: the most it may still be
    std::uint64_t m_taken = 0;
    std::uint64_t m_sinceReport = 0;
    std::uint8_t m_version = 0;
    std::unique_ptr<secure_wire::TWireUnpacker> m_unpacker;
    bool m_streamed = false;
    bool m_helloSeen = false;
    bool m_receiving = false;
    bool m_finished = false;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

// The secure port: listens, and hands each connection to a receiver of its own. Connections beyond
// kMaxConnections at once are reset at accept; one delivery at a time is taken.
class TSecureReceivingPort {
public:
    static constexpr size_t kMaxConnections = 4;
    // Throws KalvoError when the port cannot be listened on. `listenAddress`: host byte order, 0 for
    // every address.
    TSecureReceivingPort(TTlsContext &context, TKnownStations &known, std::uint32_t listenAddress, int port,
                         std::string ownName, TSecureReceiveView view);
    ~TSecureReceivingPort();
    int Port() const { return m_listener->Port(); }
    // A delivery is under way.
    bool Busy() const;
    // Ends every connection at once.
    void Cancel();

private:
    void incoming(int fd, const std::string &address);
    TTlsContext &m_context;
    TKnownStations &m_known;
    std::string m_ownName;
    TSecureReceiveView m_view;
    TSecureReceiveView m_inner;
    std::list<std::unique_ptr<TSecureReceiver>> m_receivers;
    std::unique_ptr<TSecureListener> m_listener;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
