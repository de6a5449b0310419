#pragma once
// The sending role of a secure delivery: one TLS connection to the receiver's secure port, the
// receiver's key checked against the known stations, the offer, the archive streamed as fast as the
// receiver takes it, and the verdict from the receiver only.
//
// A known key goes on (its address brought up to date); a different key under a name or at an
// address the user knows is refused loudly; an unknown key goes on only when it is the key a script
// expects, or when the user, shown the six-digit code, confirms it (and is then remembered).
#include "GrowingArchive.h"
#include "SecurePeer.h"
#include "TlsConnection.h"
#include "WirePacking.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TKnownStations;

// What the sending role asks of whoever shows it (the desktop window, or kvt send).
struct TSecureSendView {
    // First contact with an unknown key: show the station, its fingerprint and the code, and answer
    // whether the user confirms that the receiver shows the same code. May run the event loop (a
    // modal prompt); the connection waits meanwhile. Unset: an unknown key is refused.
    std::function<bool(const TPeerIdentity &)> confirmNewStation;
    // The receiver's key is trusted and the offer goes out: say which station, and that it is secure.
    std::function<void(const TPeerIdentity &)> connected;
    // The receiver's report of the bytes still to come (of a growing archive: once it is whole).
    std::function<void(std::uint64_t remaining)> progress;
    // Raised exactly once, at the end (also from Cancel). The sender may be destroyed inside it.
    std::function<void(const TSecureResult &)> finished;
};

struct TSecureSendOptions {
    std::string address; // the receiver's IPv4 address, as the user typed it
    int port = 0;        // its secure port (SecurePortFor)
    std::string archivePath;
    std::string ownName; // this station's name, for the receiver's hello
    // kvt send --expect: an unknown key must be this one, and no one is asked.
    std::optional<TFingerprint> expectedKey;
    // An archive still being packed, sent as it grows (archivePath is then not read). A receiver
    // that knows no streamed offer is sent it once it is whole.
    std::shared_ptr<TGrowingArchive> growing;
    // A growing archive is packed on the wire (zstd) to a receiver that takes it, unless the
    // receiver is on this machine: true packs it there too (tests).
    bool packOnThisMachine = false;
};

class TSecureSender {
public:
    // How long the receiver may stay silent while bytes are due from it, and after the last byte
    // (its restore may still be catching up) before the delivery is given up.
    static int StallTimeoutMs;
    static int VerdictTimeoutMs;
    static constexpr size_t kChunk = 64 * 1024;

    TSecureSender(TTlsContext &context, TKnownStations &known, TSecureSendOptions options, TSecureSendView view);
    ~TSecureSender();
    TSecureSender(const TSecureSender &) = delete;
    TSecureSender &operator=(const TSecureSender &) = delete;

    // Connects; all the rest happens in the event loop. Throws KalvoError when the archive cannot
    // be opened or the address is no IPv4 literal.
    void Start();
    // Ends the delivery at once: the connection is reset, so the receiver keeps nothing.
    void Cancel();
    bool Finished() const { return m_finished; }
    // The receiver, once its hello has come.
    const TPeerIdentity &Peer() const { return m_peer; }
    // What the packed frames carried so far; 0 when the archive went as it is.
    std::uint64_t PackedBytes() const { return m_packedBytes; }

private:
    void ready();
    void readable();
    void failed();
    void hello(const std::string &name, std::uint8_t version);
    void trust();
    void offer();
    void stream();
    // The pack of a growing archive ended without it: the delivery ends, saying why.
    bool packFailed();
    bool readAt(char *buffer, size_t length, std::uint64_t offset);
    void steer(bool linkWaits);
    // The packed stream's bytes so far sent in frames; false when zstd failed (the delivery ends).
    bool sendPacked(std::string_view archiveBytes, secure_wire::TWirePacker::TMode mode);
    void finish(TSecureOutcome outcome, const std::string &text);

    TTlsContext &m_context;
    TKnownStations &m_known;
    TSecureSendOptions m_options;
    TSecureSendView m_view;
    std::unique_ptr<TTlsConnection> m_connection;
    TPeerIdentity m_peer;
    std::string m_in;
    int m_file = -1;
    std::uint64_t m_size = 0;
    std::uint64_t m_sent = 0;
    std::uint64_t m_taken = 0; // what the receiver says it took of a streamed archive
    std::shared_ptr<TGrowingArchive> m_growing;
    std::uint8_t m_peerVersion = 0;
    bool m_helloSeen = false;
    bool m_trusted = false;     // the offer waits for the pack's end (a receiver of version 1)
    bool m_offered = false;
    bool m_streamed = false;    // a streamed offer went out
    bool m_ended = false;       // ...and its end
    // What the link did since the pack was last steered: took all there was, or held bytes back.
    int m_linkWaited = 0, m_linkHeld = 0;
    bool m_sameMachine = false; // the receiver shares this machine's processors
    // The archive packed on the wire, and its step on the ladder of levels (NextChunkLevel's).
    std::unique_ptr<secure_wire::TWirePacker> m_packer;
    int m_packStep = 3;
    std::string m_raw, m_packed;
    std::uint64_t m_packedBytes = 0;
    std::int64_t m_steeredMs = 0;
    bool m_finished = false;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
