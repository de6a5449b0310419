#pragma once
// One TLS 1.3 connection between two stations, over a non-blocking socket driven by the event loop.
// Both ends show their station certificate and require the other's; any self-signed certificate
// passes the handshake, and trust is decided afterwards by the peer's fingerprint, never by an
// authority or an address. Every wait is bounded (connect, handshake, stall), a failure is reported
// at once, and Abort ends the connection at once with a reset.
#include "Fingerprint.h"
#include "StationKey.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QSocketNotifier;
class QTimer;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// What every connection of a station shares: its key and certificate, TLS 1.3 only, no
// renegotiation, no session tickets (every connection shows its certificate anew).
class TTlsContext {
public:
    // Throws KalvoError when OpenSSL will not take the key.
    explicit TTlsContext(const TStationKey &key);
    ~TTlsContext();
    TTlsContext(const TTlsContext &) = delete;
    TTlsContext &operator=(const TTlsContext &) = delete;
    SSL_CTX *Get() const { return m_ctx; }
    const TFingerprint &Own() const { return m_own; }

private:
    SSL_CTX *m_ctx = nullptr;
    TFingerprint m_own{};
};

class TTlsConnection {
public:
    enum class TState { Connecting, Handshaking, Open, Closing, Closed, Failed };
    enum class TFailure {
        None,
        NoAnswer,  // nothing answered at the address and port (refused, unreachable, no answer in time)
        Broken,    // the TLS handshake failed, or the connection was reset or cut
        TimedOut,  // the handshake, or a connection with nothing moving, ran out of time
        Cancelled, // Abort
    };
    // Raised from the event loop only, never from inside a call of the owner. The owner may destroy
    // the connection inside any of them.
    struct TEvents {
        std::function<void()> ready;    // the handshake is done: PeerKey and VerifyCode are known
        std::function<void()> readable; // Read has bytes
        std::function<void()> drained;  // the queue of bytes to send became short again
        std::function<void()> failed;   // Failure and FailureText say what happened
        std::function<void()> closed;   // an orderly Close is complete
    };

    // How long a connection is waited for, and the handshake (ms).
    static int ConnectTimeoutMs;
    static int HandshakeTimeoutMs;
    // The queue is "short again" (drained) below this many bytes.
    static constexpr size_t kLowWater = 256 * 1024;

    // Connects to `address` (an IPv4 literal) at `port` and handshakes as the client.
    static std::unique_ptr<TTlsConnection> Connect(TTlsContext &context, const std::string &address, int port,
                                                   TEvents events);
    // Takes over a connected socket `fd` (accepted from `peerAddress`) and handshakes as the server.
    static std::unique_ptr<TTlsConnection> Accept(TTlsContext &context, int fd, const std::string &peerAddress,
                                                  TEvents events);
    // A connection not closed in order is reset: the other end never takes a cut one for a whole one.
    ~TTlsConnection();
    TTlsConnection(const TTlsConnection &) = delete;
    TTlsConnection &operator=(const TTlsConnection &) = delete;

    // While open: fails with TimedOut once nothing has been read or sent for `ms` (0: never).
    void SetStallTimeout(int ms);
    // Up to `size` received bytes: the count, 0 when none are there now, -1 when the peer ended the
    // connection in order (a cut or failed connection is reported by `failed`).
    long Read(char *buffer, size_t size);
    // Queues bytes to send; they go out as fast as the peer takes them.
    void Send(std::string_view bytes);
    size_t Queued() const { return m_out.size() - m_outStart; }
    // Bytes the system took from this connection and has not sent yet (its own send buffer, which
    // can hold megabytes: a slow link fills it while Queued stays low); 0 when it cannot tell.
    size_t Unsent() const;
    // Ends in order once the queue is out: the peer is told (TLS close_notify) and the socket closed.
    void Close();
    // Ends at once with a reset; nothing is raised. `why` becomes FailureText.
    void Abort(const std::string &why);

    TState State() const { return m_state; }
    TFailure Failure() const { return m_failure; }
    const std::string &FailureText() const { return m_failureText; }
    // "10.0.0.7:12122"
    const std::string &PeerAddress() const { return m_peer; }
    // The connection's own and the peer's IPv4 addresses (host order), 0 when the socket cannot tell.
    std::uint32_t LocalIPv4() const;
    std::uint32_t PeerIPv4() const;
    const TFingerprint &PeerKey() const { return m_peerKey; }
    const TFingerprint &OwnKey() const { return m_ownKey; }
    // Six digits both ends compute alike (VerifyCode.h).
    const std::string &VerifyCode() const { return m_code; }

private:
    TTlsConnection(TTlsContext &context, int fd, std::string peer, bool client, TEvents events);
    void watch(bool read, bool write);
    void connected();
    void handshake();
    void onReadable();
    void onWritable();
    void flush();
    // The queue is out: close_notify, then the peer's end (or the grace running out).
    void finishClose(bool timeUp);
    void progress();
    // Records a failure and raises `failed` from the event loop.
    void fail(TFailure kind, const std::string &text);
    // Why an OpenSSL call failed, in the user's words; cut = the peer went away without a word.
    std::string tlsReason(int sslError, bool &cut);
    void closeSocket(bool reset);

    SSL *m_ssl = nullptr;
    int m_fd = -1;
    std::string m_peer;
    bool m_client;
    TEvents m_events;
    TState m_state = TState::Connecting;
    TFailure m_failure = TFailure::None;
    std::string m_failureText;
    TFingerprint m_peerKey{};
    TFingerprint m_ownKey{};
    std::string m_code;
    std::string m_out;
    size_t m_outStart = 0;
    bool m_wasFull = false;
    bool m_peerEnded = false;
    int m_stallMs = 0;
    std::unique_ptr<QSocketNotifier> m_read;
    std::unique_ptr<QSocketNotifier> m_write;
    std::unique_ptr<QTimer> m_deadline;
    std::unique_ptr<QTimer> m_later;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
