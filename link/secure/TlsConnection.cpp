/*
 * Runs one non-blocking TLS 1.3 connection, as client or server, inside the Qt event loop. Connect
 * and Accept build it around a socket; two socket notifiers and a deadline timer then carry
 * m_state through Connecting, Handshaking, Open and Closing to Closed or Failed. Outgoing bytes
 * wait in m_out until flush gets them through TLS, while incoming ones stay put until the owner
 * calls Read. The owner may destroy the connection inside a callback, so code that goes on after
 * one first checks a weak reference to m_alive. Failures and the orderly end are reported through
 * the m_later timer, after the call that caused them has returned.
 */
#include "TlsConnection.h"

#include "Address.h"
#include "Errors.h"
#include "Sockets.h"
#include "VerifyCode.h"

#include <QSocketNotifier>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int TTlsConnection::ConnectTimeoutMs = 3000;
int TTlsConnection::HandshakeTimeoutMs = 10000;

namespace {
// How long a closed connection still takes in what the peer sends, so its last bytes do not reset
// what this end sent before.
constexpr int kCloseGraceMs = 2000;

// "3 s", "0,5 s"
std::string seconds(int ms)
{
    // Tenths are cut, not rounded, and follow a decimal comma: 1250 gives "1,2 s".
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000)
        text += "," + std::to_string(ms % 1000 / 100);
    return text + " s";
}

// The socket under TLS, written with MSG_NOSIGNAL: a peer that went away is a failure to report,
// never a SIGPIPE that ends the program.
int socketWrite(BIO *bio, const char *data, int length)
{
    // OpenSSL tells "try again later" from a real failure by the retry flags alone, so a stale
    // flag is cleared first and set again just for errors that pass by themselves.
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(int(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, size_t(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return int(n);
}

int socketRead(BIO *bio, char *data, int length)
{
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(int(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, size_t(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return int(n);
}

// The BIO holds no bytes back, so a flush has nothing to do and must report success, or the
// handshake could not go on. Other controls are answered as unsupported.
long socketCtrl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// Made once, on first use, and shared by all connections. It has no destroy callback: freeing the
// BIO leaves the descriptor open, since closing it is closeSocket's job.
BIO_METHOD *socketMethod()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kalvo socket");
        BIO_meth_set_write(m, socketWrite);
        BIO_meth_set_read(m, socketRead);
        BIO_meth_set_ctrl(m, socketCtrl);
        BIO_meth_set_create(m, [](BIO *b) {
            // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
            BIO_set_init(b, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// Any self-signed certificate: who the peer is, is decided by its key's fingerprint afterwards.
int acceptSelfSigned(int, X509_STORE_CTX *store)
{
    // OpenSSL's own finding, the first argument, is ignored, since a self-signed certificate
    // without a CA would fail it. What is asked instead is that the leaf names itself as issuer,
    // as the certificates from makeKeyFile do.
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    return leaf && X509_check_issued(leaf, leaf) == X509_V_OK ? 1 : 0;
}
} // namespace

TTlsContext::TTlsContext(const TStationKey &key)
{
    m_ctx = SSL_CTX_new(TLS_method());
    // One context serves both roles. Minimum and maximum are both TLS 1.3, so an older peer fails
    // in the handshake instead of getting a weaker connection.
    const bool ok = m_ctx && SSL_CTX_set_min_proto_version(m_ctx, TLS1_3_VERSION) &&
                    SSL_CTX_set_max_proto_version(m_ctx, TLS1_3_VERSION) &&
                    SSL_CTX_use_certificate(m_ctx, key.Certificate()) == 1 &&
                    SSL_CTX_use_PrivateKey(m_ctx, key.Key()) == 1 && SSL_CTX_check_private_key(m_ctx) == 1 &&
                    SSL_CTX_set_ciphersuites(m_ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                                    "TLS_CHACHA20_POLY1305_SHA256") == 1 &&
                    SSL_CTX_set_num_tickets(m_ctx, 0) == 1;
    // A constructor that throws gets no destructor call, so the context is freed here.
    if (!ok) {
        ERR_clear_error();
        if (m_ctx)
            SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
        throw KalvoError("Não foi possível preparar o TLS com a chave da estação em " + key.Path() + ".");
    }
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // With neither tickets nor cached sessions nothing is resumed: each connection makes a full
    // handshake, in which both ends show their certificates.
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
    // flush may repeat a refused write from another address, because Send can append to m_out
    // meanwhile and move its memory; without the moving-buffer mode OpenSSL rejects that repeat.
    // Partial writes let flush advance record by record.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whatever the socket holds is taken at once, not a record's header and then its body: a
    // delivery is read with a few system calls per megabyte instead of two per 16 KiB record.
    SSL_CTX_set_read_ahead(m_ctx, 1);
    // 131072 bytes have room for seven full records of 16384 bytes with their headers and tags,
    // and most of an eighth.
    SSL_CTX_set_default_read_buffer_len(m_ctx, 128 * 1024);
    // The second flag matters on the accepting side: without it a client that shows no certificate
    // would get through the handshake.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptSelfSigned);
    m_own = key.Fingerprint();
}

TTlsContext::~TTlsContext() { SSL_CTX_free(m_ctx); }

std::unique_ptr<TTlsConnection> TTlsConnection::Connect(TTlsContext &context, const std::string &address, int port,
                                                        TEvents events)
{
    // A bad address or port throws, as does a socket that cannot be made. Once the object exists,
    // failures come through the failed event instead, which fires after the caller has the
    // returned pointer.
    const std::string peer = address + ":" + std::to_string(port);
    const auto ip = kalvo::parseIPv4(address);
    if (!ip || port < 1 || port > 65535)
        throw KalvoError("Endereço inválido para a conexão segura: " + peer);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw KalvoError(kalvo::socketErrorText(errno, "socket", peer));
    std::unique_ptr<TTlsConnection> c(new TTlsConnection(context, fd, peer, true, std::move(events)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(*ip);
    // A station told to use one address (TRANSMISSOR_LISTEN_ADDRESS, kvt --listen) connects from it too.
    sockaddr_in own{};
    // The port stays 0, so the system picks one. When listenAddress() is no IPv4 literal,
    // inet_pton fails and the bind is skipped.
    own.sin_family = AF_INET;
    if (::inet_pton(AF_INET, kalvo::listenAddress().c_str(), &own.sin_addr) == 1
        && ::bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0) {
        c->fail(TFailure::Broken, kalvo::socketErrorText(errno, "bind", kalvo::listenAddress()));
        return c;
    }
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        c->fail(TFailure::NoAnswer, kalvo::socketErrorText(errno, "connect", peer));
        return c;
    }
    // Connected or not, the socket turns writable; connected() looks at which.
    c->m_deadline->start(ConnectTimeoutMs);
    c->watch(false, true);
    return c;
}

std::unique_ptr<TTlsConnection> TTlsConnection::Accept(TTlsContext &context, int fd, const std::string &peerAddress,
                                                       TEvents events)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The descriptor belongs to the connection from here on; the constructor closes it even when
    // it throws.
    std::unique_ptr<TTlsConnection> c(new TTlsConnection(context, fd, peerAddress, false, std::move(events)));
    c->m_state = TState::Handshaking;
    c->m_deadline->start(HandshakeTimeoutMs);
    // In TLS the client speaks first, so there is nothing to write yet.
    c->watch(true, false);
    return c;
}

TTlsConnection::TTlsConnection(TTlsContext &context, int fd, std::string peer, bool client, TEvents events)
    : m_fd(fd), m_peer(std::move(peer)), m_client(client), m_events(std::move(events)), m_ownKey(context.Own())
{
    // Small messages go out at once instead of waiting for the acknowledgement of earlier ones.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_ssl = SSL_new(context.Get());
    BIO *bio = m_ssl ? BIO_new(socketMethod()) : nullptr;
    if (bio) {
        BIO_set_data(bio, reinterpret_cast<void *>(intptr_t(fd)));
        // The same BIO serves reading and writing. The SSL object now owns it, and SSL_free
        // releases it too.
        SSL_set_bio(m_ssl, bio, bio);
    }
    if (!m_ssl || !bio) {
        if (m_ssl)
            SSL_free(m_ssl);
        ::close(fd);
        throw KalvoError("Não foi possível preparar a conexão segura com " + m_peer + ".");
    }
    if (client)
        SSL_set_connect_state(m_ssl);
    else
        SSL_set_accept_state(m_ssl);
    m_read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // Qt creates notifiers enabled; they stay quiet until Connect or Accept has set the state and
    // chosen what to watch.
    m_read->setEnabled(false);
    m_write->setEnabled(false);
    QObject::connect(m_read.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    QObject::connect(m_write.get(), &QSocketNotifier::activated, [this] { onWritable(); });
    m_deadline = std::make_unique<QTimer>();
    m_deadline->setSingleShot(true);
    // One timer serves every phase, and the state at the moment it fires tells which limit has run
    // out.
    QObject::connect(m_deadline.get(), &QTimer::timeout, [this] {
        switch (m_state) {
        case TState::Connecting:
            fail(TFailure::NoAnswer, "Nada respondeu em " + m_peer + " em " + seconds(ConnectTimeoutMs) + ".");
            break;
        case TState::Handshaking:
            fail(TFailure::TimedOut, "A estação em " + m_peer + " não completou o acordo TLS em " +
                                         seconds(HandshakeTimeoutMs) + ".");
            break;
        case TState::Open:
            fail(TFailure::TimedOut, "Nada passou pela conexão com " + m_peer + " em " + seconds(m_stallMs) +
                                         ": a entrega parou.");
            break;
        case TState::Closing:
            finishClose(true);
            break;
        default:
            break;
        }
    });
    // Events the owner's own calls give rise to are raised from here, once the call is over.
    m_later = std::make_unique<QTimer>();
    m_later->setSingleShot(true);
    // The state is looked at when the timer fires, not when it was started: a connection that
    // fails after onReadable asked for another round reports the failure instead of reading.
    QObject::connect(m_later.get(), &QTimer::timeout, [this] {
        if (m_state == TState::Failed) {
            if (m_events.failed)
                m_events.failed();
        } else if (m_state == TState::Closed) {
            if (m_events.closed)
                m_events.closed();
        } else if (m_state == TState::Open) {
            onReadable();
        }
    });
}

TTlsConnection::~TTlsConnection()
{
    // Unless it has closed in order, a connection destroyed early is reset, so the peer cannot
    // take the cut for a proper end. After a failure the socket is already gone and this does
    // nothing.
    closeSocket(m_state != TState::Closed);
    if (m_ssl)
        SSL_free(m_ssl);
}

void TTlsConnection::watch(bool read, bool write)
{
    // closeSocket destroys both notifiers, so either may be null here.
    if (m_read)
        m_read->setEnabled(read);
    if (m_write)
        m_write->setEnabled(write);
}

void TTlsConnection::SetStallTimeout(int ms)
{
    // Before Open the value is just kept, and the connect or handshake deadline runs on;
    // handshake() starts the stall timer through progress(). Zero or less turns it off.
    m_stallMs = ms;
    if (m_state == TState::Open) {
        if (ms > 0)
            m_deadline->start(ms);
        else
            m_deadline->stop();
    }
}

void TTlsConnection::progress()
{
    // Called for bytes moved in either direction. The test for Open keeps writes made while
    // closing from stretching the grace period.
    if (m_state == TState::Open && m_stallMs > 0)
        m_deadline->start(m_stallMs);
}

void TTlsConnection::connected()
{
    // A socket turns writable when the connect ends, well or badly. SO_ERROR holds the outcome: 0
    // for connected, or for example ECONNREFUSED.
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        err = errno;
    if (err != 0) {
        fail(TFailure::NoAnswer, kalvo::socketErrorText(err, "connect", m_peer));
        return;
    }
    m_state = TState::Handshaking;
    m_deadline->start(HandshakeTimeoutMs);
    handshake();
}

void TTlsConnection::handshake()
{
    // The error queue belongs to the thread, not to one connection. SSL_get_error consults it, so
    // an error left by an earlier call could make a mere wait look like a failure.
    ERR_clear_error();
    const int rc = SSL_do_handshake(m_ssl);
    if (rc != 1) {
        const int err = SSL_get_error(m_ssl, rc);
        // Writing is watched only when TLS asks for it, since a socket with room in its buffer
        // would fire without pause. Each notification calls handshake() again until it returns 1.
        if (err == SSL_ERROR_WANT_READ)
            watch(true, false);
        else if (err == SSL_ERROR_WANT_WRITE)
            watch(true, true);
        else {
            bool cut = false;
            const std::string why = tlsReason(err, cut);
            fail(TFailure::Broken, "A conexão segura com " + m_peer + " falhou: " + why + ".");
        }
        return;
    }
    X509 *cert = SSL_get0_peer_certificate(m_ssl);
    if (!cert) {
        fail(TFailure::Broken, "A conexão segura com " + m_peer + " falhou: a estação não mostrou certificado.");
        return;
    }
    m_peerKey = FingerprintOf(X509_get0_pubkey(cert));
    // Keying material exported from a TLS session is the same at both of its ends and differs in
    // any other session, so the code belongs to this very handshake. The context ties both
    // stations' keys into it.
    const std::string context = VerifyCodeContext(m_ownKey, m_peerKey);
    unsigned char exported[kVerifyCodeBytes];
    if (SSL_export_keying_material(m_ssl, exported, sizeof exported, kVerifyCodeLabel,
                                   std::char_traits<char>::length(kVerifyCodeLabel),
                                   reinterpret_cast<const unsigned char *>(context.data()), context.size(), 1) != 1) {
        fail(TFailure::Broken, "A conexão segura com " + m_peer + " falhou: o código de verificação não pôde ser obtido.");
        return;
    }
    m_code = VerifyCodeFrom(exported, sizeof exported);
    // Open is set before the owner is told, because Read refuses any other state and Send would
    // merely queue.
    m_state = TState::Open;
    m_deadline->stop();
    progress();
    watch(true, Queued() > 0);
    // While the owner handles an event, this connection raises no other: a prompt the owner shows
    // runs the event loop, and a notifier left on would fire into the middle of the handler.
    std::weak_ptr<int> alive = m_alive;
    watch(false, false);
    if (m_events.ready)
        m_events.ready();
    // The expiry test must come first: if the owner destroyed the connection in the callback, even
    // looking at m_state would touch freed memory.
    if (alive.expired() || m_state != TState::Open)
        return;
    watch(true, Queued() > 0);
    // The peer's first bytes may have been read ahead with the handshake's last: the socket will
    // not say so again.
    if (SSL_has_pending(m_ssl))
        m_later->start(0);
    // Sends what the owner queued before the connection was open.
    flush();
}

void TTlsConnection::onReadable()
{
    switch (m_state) {
    case TState::Connecting:
        connected();
        return;
    case TState::Handshaking:
        handshake();
        return;
    case TState::Open: {
        std::weak_ptr<int> alive = m_alive;
        watch(false, false);
        if (m_events.readable)
            m_events.readable();
        if (alive.expired() || m_state != TState::Open)
            return;
        // After the peer's end the socket stays readable for good, so a read notifier left on
        // would fire endlessly.
        watch(!m_peerEnded, Queued() > 0);
        // Bytes TLS has already taken off the socket raise no notification of their own.
        if (!m_peerEnded && SSL_pending(m_ssl) > 0)
            m_later->start(0);
        return;
    }
    case TState::Closing: {
        // After close_notify: what the peer still sends is read and dropped until it closes too.
        char sink[16384];
        // Read straight from the socket, past TLS, as the content no longer matters. An empty
        // socket waits for the next notification; end of stream or a real error completes the
        // close.
        for (;;) {
            const ssize_t n = ::recv(m_fd, sink, sizeof sink, 0);
            if (n > 0)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            m_peerEnded = true;
            finishClose(false);
            return;
        }
    }
    default:
        watch(false, false);
        return;
    }
}

void TTlsConnection::onWritable()
{
    switch (m_state) {
    case TState::Connecting:
        connected();
        return;
    case TState::Handshaking:
        handshake();
        return;
    case TState::Open:
    case TState::Closing: {
        // Send sets m_wasFull when kLowWater bytes or more stay queued. Clearing it here before
        // the callback makes drained fire once per fill, and lets a Send inside the callback set
        // it anew.
        const bool wasFull = m_wasFull;
        flush();
        if (m_state == TState::Open && wasFull && Queued() < kLowWater) {
            m_wasFull = false;
            std::weak_ptr<int> alive = m_alive;
            watch(false, false);
            if (m_events.drained)
                m_events.drained();
            if (alive.expired() || m_state != TState::Open)
                return;
            watch(!m_peerEnded, Queued() > 0);
        }
        return;
    }
    default:
        watch(false, false);
        return;
    }
}

namespace {
std::uint32_t socketIPv4(int fd, int (*name)(int, sockaddr *, socklen_t *))
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (fd < 0 || name(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.sin_family != AF_INET)
        return 0;
    return ntohl(address.sin_addr.s_addr);
}
} // namespace

size_t TTlsConnection::Unsent() const
{
    // SIOCOUTQNSD counts bytes the kernel holds but has not yet sent; those sent and awaiting
    // acknowledgement are left out, and so is the queue in m_out.
    int unsent = 0;
    return m_fd >= 0 && ::ioctl(m_fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 ? size_t(unsent) : 0;
}

std::uint32_t TTlsConnection::LocalIPv4() const { return socketIPv4(m_fd, ::getsockname); }
std::uint32_t TTlsConnection::PeerIPv4() const { return socketIPv4(m_fd, ::getpeername); }

long TTlsConnection::Read(char *buffer, size_t size)
{
    // A positive result is a byte count, 0 means nothing for now, and -1 means no more will come.
    // After an orderly end the state is still Open, so sending can go on; after a failure it is
    // Failed.
    if (m_state != TState::Open || m_peerEnded)
        return -1;
    ERR_clear_error();
    size_t n = 0;
    if (SSL_read_ex(m_ssl, buffer, size, &n) == 1) {
        progress();
        return long(n);
    }
    const int err = SSL_get_error(m_ssl, 0);
    if (err == SSL_ERROR_WANT_READ)
        return 0;
    if (err == SSL_ERROR_WANT_WRITE) {
        watch(true, true);
        return 0;
    }
    // The peer's close_notify is the one end taken as orderly. A connection that merely stops goes
    // on to fail() below, so a truncated stream is not mistaken for a whole one.
    if (err == SSL_ERROR_ZERO_RETURN) {
        m_peerEnded = true;
        return -1;
    }
    bool cut = false;
    const std::string why = tlsReason(err, cut);
    fail(TFailure::Broken, cut ? "A estação em " + m_peer + " encerrou a conexão sem aviso."
                               : "A conexão segura com " + m_peer + " falhou: " + why + ".");
    return -1;
}

void TTlsConnection::Send(std::string_view bytes)
{
    // Before Open the bytes are queued for the end of the handshake; once closing has begun or the
    // connection is over, they are dropped without a word.
    if (m_state != TState::Open && m_state != TState::Handshaking && m_state != TState::Connecting)
        return;
    m_out.append(bytes);
    if (m_state == TState::Open)
        flush();
    // Measured after the flush, so just what the socket would not take counts.
    if (Queued() >= kLowWater)
        m_wasFull = true;
}

void TTlsConnection::flush()
{
    while (Queued() > 0) {
        ERR_clear_error();
        size_t written = 0;
        if (SSL_write_ex(m_ssl, m_out.data() + m_outStart, Queued(), &written) == 1) {
            // The start index moves instead of the bytes: of 100000 queued, a first record of
            // 16384 leaves m_outStart at 16384 and 83616 to go. The string is cleared once all is
            // written.
            m_outStart += written;
            progress();
            continue;
        }
        const int err = SSL_get_error(m_ssl, 0);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
            if (m_write && err == SSL_ERROR_WANT_WRITE)
                m_write->setEnabled(true);
            return;
        }
        bool cut = false;
        const std::string why = tlsReason(err, cut);
        fail(TFailure::Broken, "A conexão segura com " + m_peer + " falhou: " + why + ".");
        return;
    }
    m_out.clear();
    m_outStart = 0;
    if (m_write)
        m_write->setEnabled(false);
    // Close may have been waiting for the queue to empty; now the closing notice can follow the
    // last byte.
    if (m_state == TState::Closing)
        finishClose(false);
}

void TTlsConnection::Close()
{
    switch (m_state) {
    case TState::Open:
        // Set before flush, which goes on to finishClose when the queue is empty or empties at
        // once. The grace deadline covers both the remaining bytes and the wait for the peer.
        m_state = TState::Closing;
        m_deadline->start(kCloseGraceMs);
        flush();
        return;
    case TState::Connecting:
    case TState::Handshaking:
        // Nothing was delivered yet, so there is no end to announce: the socket is reset and no
        // closed event is raised.
        m_state = TState::Closed;
        closeSocket(true);
        return;
    default:
        return;
    }
}

void TTlsConnection::finishClose(bool timeUp)
{
    // Runs several times for one close: when the queue empties, when the peer ends, or when the
    // grace period is over. Each call goes as far as it can.
    if (m_state != TState::Closing)
        return;
    if (Queued() > 0) {
        if (!timeUp)
            return;
        // What is still queued is lost, and the peer must not take that for an orderly end.
        m_state = TState::Failed;
        m_failure = TFailure::TimedOut;
        m_failureText = "A estação em " + m_peer + " não recebeu o fim da entrega em " + seconds(kCloseGraceMs) + ".";
        closeSocket(true);
        m_later->start(0);
        return;
    }
    // The flag keeps a later pass from repeating the notice. Shutting down just the writing side
    // lets the peer see the end while its own last bytes can still be read.
    if (!(SSL_get_shutdown(m_ssl) & SSL_SENT_SHUTDOWN)) {
        ERR_clear_error();
        SSL_shutdown(m_ssl);
        ::shutdown(m_fd, SHUT_WR);
    }
    if (!timeUp && !m_peerEnded) {
        watch(true, false);
        return;
    }
    m_state = TState::Closed;
    m_deadline->stop();
    closeSocket(false);
    m_later->start(0);
}

void TTlsConnection::Abort(const std::string &why)
{
    // Unlike fail(), this starts no event: the owner asked for the end and knows of it. The text
    // stays available as the reason.
    if (m_state == TState::Closed || m_state == TState::Failed)
        return;
    m_state = TState::Failed;
    m_failure = TFailure::Cancelled;
    m_failureText = why;
    closeSocket(true);
}

void TTlsConnection::fail(TFailure kind, const std::string &text)
{
    // The first failure counts; a later one neither replaces its reason nor raises a second event.
    if (m_state == TState::Failed || m_state == TState::Closed)
        return;
    m_state = TState::Failed;
    m_failure = kind;
    m_failureText = text;
    closeSocket(true);
    m_later->start(0);
}

void TTlsConnection::closeSocket(bool reset)
{
    if (m_deadline && m_state != TState::Closing)
        m_deadline->stop();
    // The notifiers go before the descriptor is closed, since the system may give the same number
    // to another socket right away.
    m_read.reset();
    m_write.reset();
    if (m_fd < 0)
        return;
    if (reset) {
        // Linger with a time of zero makes close() drop unsent data and send a reset, which the
        // peer sees as an error and not as the end of the stream.
        const linger now{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(m_fd);
    // Makes a second call harmless, and Unsent and the address getters answer 0 from now on.
    m_fd = -1;
}

std::string TTlsConnection::tlsReason(int sslError, bool &cut)
{
    cut = false;
    if (sslError == SSL_ERROR_SYSCALL) {
        // Taken before anything else, as the next library call may overwrite errno. `cut` tells
        // the caller that the peer went away, so Read can say that instead of blaming TLS.
        const int err = errno;
        ERR_clear_error();
        if (err == 0 || err == EPIPE) {
            cut = true;
            return "a estação fechou a conexão";
        }
        if (err == ECONNRESET)
            cut = true;
        return kalvo::errnoReasonWithCode(err);
    }
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    // Reason numbers have meaning only within their own library, so an error from elsewhere must
    // not reach the switch over SSL_R_ values; its number is shown as it is.
    if (ERR_GET_LIB(e) != ERR_LIB_SSL)
        return "erro de TLS (" + std::to_string(ERR_GET_REASON(e)) + ")";
    switch (ERR_GET_REASON(e)) {
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        cut = true;
        return "a estação fechou a conexão no meio";
    // Bytes from a program that speaks no TLS are read as a record header, and show up as a wrong
    // version or an impossible length.
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
        return "a outra ponta não fala TLS (é uma estação antiga ou outro programa?)";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        return "a outra ponta não aceita TLS 1.3";
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return "a outra ponta não mostrou certificado";
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return "o certificado da outra ponta não é autoassinado";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        return "a outra ponta recusou o certificado desta estação";
    default: {
        // OpenSSL may have no text for a reason, and the number then stands in for it.
        const char *text = ERR_reason_error_string(e);
        return std::string("erro de TLS (") + (text ? text : std::to_string(ERR_GET_REASON(e))) + ")";
    }
    }
}
