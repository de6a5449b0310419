/*
 * Runs TCP links on the Qt event loop with non-blocking descriptors watched by socket notifiers.
 * ServerSocket accepts peers, filters them by address, limits their number and drops silent ones
 * on a timer; each peer becomes an AcceptedConnection that reports data and closing through
 * signals. ClientSocket connects outwards and sends queued texts and one stream at a time through
 * flush(), which stops when the socket is full and goes on when it is writable again. The client's
 * callbacks are queued, so they do not run inside the call that caused them.
 */
#include "Sockets.h"

#include "Address.h"
#include "Errors.h"

#include <QIODevice>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kalvo {

int ServerSocket::SilentTimeoutMs = 60000;
int ServerSocket::MaxConnections = 64;
int ServerSocket::AcceptPauseMs = 250;

namespace {
constexpr qint64 kPiece = 4096;
// At most this much goes out before the event loop runs again.
constexpr qint64 kPerTurn = 64 * kPiece;
// Texts a peer does not take are kept up to this much; beyond it the link is broken.
constexpr size_t kMaxPending = 1 << 20;

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
} // namespace

// Empty when the variable is unset: ServerSocket::Open then listens on all interfaces, and
// ClientSocket::Open leaves the source address to the system.
std::string listenAddress()
{
    const QByteArray value = qgetenv("TRANSMISSOR_LISTEN_ADDRESS");
    return value.toStdString();
}

// ---- accepted connections

AcceptedConnection::AcceptedConnection(int fd, std::uint32_t remoteAddress, QObject *parent)
    : QObject(parent), m_fd(fd), m_remote(remoteAddress)
{
    // From here on this object owns the descriptor and closes it in close() or in the destructor.
    m_accepted.start();
    m_heard.start();
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &AcceptedConnection::onActivated);
}

// Unlike close(), this emits no closed signal.
AcceptedConnection::~AcceptedConnection()
{
    if (m_fd >= 0) {
        m_notifier->setEnabled(false);
        ::close(m_fd);
        m_fd = -1;
    }
}

// A repeated call finds m_fd at -1 and returns, so closed is emitted once. deleteLater keeps the
// object alive for the handlers and callers still on the stack.
void AcceptedConnection::close()
{
    if (m_fd < 0)
        return;
    m_notifier->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
    emit closed(this);
    deleteLater();
}

void AcceptedConnection::onActivated()
{
    if (m_fd < 0)
        return;
    char probe;
    // Peeking leaves the byte in place for whoever handles readNotification. A result of 0 means
    // that the peer has ended its side.
    const ssize_t n = ::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && !wouldBlock(errno) && errno != EINTR)) {
        // The peer is gone: a closed connection raises no read notification.
        close();
        return;
    }
    // Nothing was there after all, so this does not count as hearing from the peer.
    if (n < 0)
        return;
    m_spoken = true;
    m_heard.restart();
    emit readNotification(this);
}

void AcceptedConnection::setNotificationsEnabled(bool enabled)
{
    if (m_fd >= 0)
        m_notifier->setEnabled(enabled);
}

// Reads what has arrived without waiting. It takes up to limit + 1 bytes, so the caller can tell a
// full text from one that is too long: with a limit of 10, a size of 11 means there was more.
std::string AcceptedConnection::readAllText(size_t limit)
{
    std::string text;
    char buffer[8192];
    while (m_fd >= 0 && text.size() <= limit) {
        const size_t room = std::min(sizeof buffer, limit - text.size() + 1);
        const ssize_t n = ::recv(m_fd, buffer, room, MSG_DONTWAIT);
        if (n > 0) {
            text.append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // End of data for now; a close is noticed by the next notification.
        break;
    }
    return text;
}

// Blocks the calling thread for up to `ms` milliseconds without running the event loop. Nothing is
// returned; the caller learns the outcome by reading.
void AcceptedConnection::waitReadable(int ms)
{
    if (m_fd < 0)
        return;
    pollfd p{m_fd, POLLIN, 0};
    ::poll(&p, 1, ms);
}

// Gives the bytes read, 0 when the peer has ended or the connection is already closed, and -1 when
// nothing is waiting. `max` must be above zero, or the 0 that comes back would look like the end.
int AcceptedConnection::readBuffer(char *buffer, int max)
{
    if (m_fd < 0)
        return 0;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, size_t(max), MSG_DONTWAIT);
        if (n >= 0)
            return int(n);
        if (errno == EINTR)
            continue;
        if (wouldBlock(errno))
            return -1;
        // Kept first because close() and its handlers may overwrite errno.
        const int code = errno;
        close();
        throw KalvoError(socketErrorText(code, "recv", remoteText()));
    }
}

// A reset seen here is remembered in m_reset, so the answer stays true after the descriptor is
// closed. It has to be asked while the descriptor is open, since the state cannot be looked up
// later.
bool AcceptedConnection::resetSeen()
{
    if (m_reset || m_fd < 0)
        return m_reset;
    // A reset moves the connection straight to CLOSE, an orderly end only to CLOSE_WAIT.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE)
        m_reset = true;
    return m_reset;
}

// POLLRDHUP shows the peer's end even while unread data is still waiting, which a read would
// reveal only after taking that data. The zero timeout makes this a look without a wait.
bool AcceptedConnection::peerGone() const
{
    if (m_fd < 0)
        return true;
    pollfd p{m_fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// ---- listening socket

ServerSocket::ServerSocket(QObject *parent) : QObject(parent) {}
ServerSocket::~ServerSocket() { Close(); }

// Does nothing when already listening. Each failure closes the local descriptor and throws before
// m_fd is set, so the object stays closed and Open can be tried again.
void ServerSocket::Open()
{
    if (m_fd >= 0)
        return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw KalvoError(socketErrorText(errno, "socket"));
    const int on = 1;
    // A restarted station must be able to listen again while old connections linger.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const std::string only = listenAddress();
    if (!only.empty() && ::inet_pton(AF_INET, only.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        throw KalvoError("TRANSMISSOR_LISTEN_ADDRESS: '" + only + "' não é um endereço IPv4.");
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int code = errno;
        ::close(fd);
        throw KalvoError(socketErrorText(code, "bind", (only.empty() ? std::string("0.0.0.0") : only) + ":" + std::to_string(Port)));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int code = errno;
        ::close(fd);
        throw KalvoError(socketErrorText(code, "listen", (only.empty() ? std::string("0.0.0.0") : only) + ":" + std::to_string(Port)));
    }
    m_fd = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ServerSocket::onAcceptReady);
    if (!m_sweep) {
        m_sweep = new QTimer(this);
        connect(m_sweep, &QTimer::timeout, this, &ServerSocket::dropSilent);
    }
    // A quarter of the timeout, held between 10 and 1000 ms: 60000 / 4 = 15000 becomes 1000, so a
    // silent peer is found about a second after its time at the latest while the event loop is
    // running.
    m_sweep->start(std::clamp(SilentTimeoutMs / 4, 10, 1000));
}

// Ends the listening only; accepted connections stay open, but with the sweep stopped they are no
// longer dropped for silence. The notifier goes before the descriptor so that it never watches a
// closed number.
void ServerSocket::Close()
{
    if (m_fd < 0)
        return;
    delete m_notifier;
    m_notifier = nullptr;
    if (m_sweep)
        m_sweep->stop();
    ::close(m_fd);
    m_fd = -1;
}

std::uint32_t ServerSocket::ListeningAddress() const
{
    return parseIPv4(listenAddress()).value_or(0);
}

bool ServerSocket::Reaches(std::uint32_t address) const
{
    return listensOn(address, ListeningAddress(), localInterfaceAddresses());
}

void ServerSocket::CloseConnectionsFrom(std::uint32_t address)
{
    const auto snapshot = m_connections;
    // The copies are QPointers, which turn null if a handler deletes a connection during the
    // round, hence the check of c.
    for (const auto &c : snapshot)
        if (c && c->isOpen() && c->remoteAddress() == address)
            c->close();
}

// Accepts what waits in the backlog and closes it at once. The bound of 256 keeps a steady stream
// of newcomers from holding the event loop here.
void ServerSocket::RefusePending()
{
    for (int refused = 0; m_fd >= 0 && refused < 256; ++refused) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        ::close(fd);
    }
}

int ServerSocket::ConnectionCount() const
{
    int count = 0;
    // A closed connection stays in the list until it is purged, so the list's size alone would
    // count too many.
    for (const auto &c : m_connections)
        count += (c && c->isOpen()) ? 1 : 0;
    return count;
}

void ServerSocket::SetNotificationsPaused(bool paused)
{
    // Remembered so that the timer started in onAcceptReady does not switch a paused listener back
    // on.
    m_paused = paused;
    if (m_notifier)
        m_notifier->setEnabled(!paused);
    for (const auto &c : m_connections)
        if (c)
            c->setNotificationsEnabled(!paused);
}

void ServerSocket::dropSilent()
{
    m_connections.remove_if([](const QPointer<AcceptedConnection> &c) { return !c || !c->isOpen(); });
    // Closing raises handlers; work on a copy of the list.
    const auto snapshot = m_connections;
    for (const auto &c : snapshot)
        if (c && c->isOpen() && !kept(*c) && c->silentMs() >= SilentTimeoutMs)
            c->close();
}

void ServerSocket::makeRoom()
{
    // Dead entries go first so that they do not cost a live connection its place. New ones are
    // appended at the end, so the first match in each search below is the oldest. When every entry
    // is kept the list stays full, and the caller has to check the size again.
    m_connections.remove_if([](const QPointer<AcceptedConnection> &c) { return !c || !c->isOpen(); });
    while (int(m_connections.size()) >= MaxConnections) {
        // The oldest that never spoke, else the oldest that is not the link's.
        auto victim = std::find_if(m_connections.begin(), m_connections.end(), [this](const QPointer<AcceptedConnection> &c) {
            return !c->hasSpoken() && !kept(*c);
        });
        if (victim == m_connections.end())
            victim = std::find_if(m_connections.begin(), m_connections.end(),
                                  [this](const QPointer<AcceptedConnection> &c) { return !kept(*c); });
        if (victim == m_connections.end())
            return;
        QPointer<AcceptedConnection> closing = *victim;
        // Taken out before closing, because close() raises handlers that may change the list and
        // invalidate the iterator.
        m_connections.erase(victim);
        closing->close();
    }
}

void ServerSocket::onAcceptReady()
{
    // After 256 the event loop gets its turn; the notifier fires again while connections are still
    // waiting.
    for (int accepted = 0; m_fd >= 0 && accepted < 256; ++accepted) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr *>(&from), &fromLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (!wouldBlock(errno) && m_notifier) {
                // Out of descriptors or memory: the pending connection stays in the backlog and would
                // wake us at once again; give the system a moment instead of spinning.
                m_notifier->setEnabled(false);
                QTimer::singleShot(AcceptPauseMs, this, [this] {
                    if (m_notifier && !m_paused)
                        m_notifier->setEnabled(true);
                });
            }
            return;
        }
        const std::uint32_t remote = ntohl(from.sin_addr.s_addr);
        // Checked before makeRoom, so that an address that is not allowed cannot push out an
        // existing connection.
        if (!Allowed.allows(remote)) {
            ::close(fd);
            continue;
        }
        makeRoom();
        if (int(m_connections.size()) >= MaxConnections) {
            // Every kept connection is the link's: the newcomer is the one refused.
            ::close(fd);
            continue;
        }
        auto *connection = new AcceptedConnection(fd, remote, this);
        m_connections.emplace_back(connection);
        connect(connection, &AcceptedConnection::readNotification, this, [this](AcceptedConnection *c) {
            if (OnClientRead)
                OnClientRead(*c);
        });
        connect(connection, &AcceptedConnection::closed, this, [this](AcceptedConnection *c) {
            if (OnClientClosed)
                OnClientClosed(*c);
        });
    }
}

// ---- client socket

ClientSocket::ClientSocket(QObject *parent) : QObject(parent) {}

ClientSocket::~ClientSocket()
{
    OnDisconnected = nullptr;
    OnStreamEnded = nullptr;
    // Only texts are sent here, and only when no piece is half out, since a text in the middle of
    // a piece would break up the stream's data. The socket is made blocking with a one-second send
    // limit, so this can hold the program for about that long.
    if (m_connected && !m_pending.empty() && m_pieceSent == m_pieceLength) {
        // Last words (a completion notice) still queued when the program ends: give them a moment.
        const timeval limit{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        [[maybe_unused]] const ssize_t n = ::send(m_fd, m_pending.data(), m_pending.size(), MSG_NOSIGNAL);
    }
    Close();
}

// An invalid address throws, while failures of the system calls are only noted in m_lastError. On
// return the connection may still be under way; onWritable then completes it.
void ClientSocket::Open()
{
    Close();
    m_lastError = 0;
    if (!isIPv4Literal(Address))
        throw KalvoError("'" + Address + "' não é um endereço IP válido.");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_lastError = errno;
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(Port));
    ::inet_pton(AF_INET, Address.c_str(), &addr.sin_addr);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    // An empty or unreadable listen address makes inet_pton return something other than 1, and no
    // bind takes place. Otherwise only the source address is fixed; port 0 lets the system choose
    // one.
    if (::inet_pton(AF_INET, listenAddress().c_str(), &own.sin_addr) == 1
        && ::bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0) {
        m_lastError = errno;
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ClientSocket::onReadable);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &ClientSocket::onWritable);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        onConnectReady();
        return;
    }
    if (errno != EINPROGRESS) {
        m_lastError = errno;
        Close();
        return;
    }
    // A connect under way reports its outcome, good or bad, by making the socket writable.
    m_writeNotifier->setEnabled(true);
}

// Discards queued texts and ends a running stream, which queues OnStreamEnded. m_lastError is left
// alone, so a caller can set it first and still find it afterwards.
void ClientSocket::Close()
{
    endStream();
    m_pending.clear();
    m_connected = false;
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void ClientSocket::Abort()
{
    if (m_fd >= 0) {
        // Lingering for zero seconds makes the close send a reset and throw away unsent data
        // instead of ending in order.
        const linger reset{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    Close();
}

// Takes over the other socket's descriptor, address and port. Its queued texts and its stream do
// not move along: other.Close() discards them.
void ClientSocket::Adopt(ClientSocket &other)
{
    Close();
    if (other.m_fd < 0)
        return;
    const int fd = other.m_fd;
    const bool connected = other.m_connected;
    Address = other.Address;
    Port = other.Port;
    // The other socket lets go of the descriptor without closing it.
    delete other.m_readNotifier;
    other.m_readNotifier = nullptr;
    delete other.m_writeNotifier;
    other.m_writeNotifier = nullptr;
    other.m_fd = -1;
    other.m_connected = false;
    other.Close();
    m_fd = fd;
    m_lastError = 0;
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &ClientSocket::onReadable);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    // A connect still under way is taken over too; the write notifier then waits for its outcome.
    m_writeNotifier->setEnabled(!connected);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &ClientSocket::onWritable);
    if (connected) {
        m_connected = true;
        m_readNotifier->setEnabled(true);
    }
}

// SO_ERROR holds the outcome of the connect, 0 for success. A failure shows only in m_lastError:
// OnDisconnected is not called, because the link was never up.
void ClientSocket::onConnectReady()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        m_lastError = error;
        Close();
        return;
    }
    // The stream goes out in 4096-byte pieces, far below a segment: without this, Nagle's
    // algorithm holds each piece back until the previous one is acknowledged.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_connected = true;
    setWriteWatch(false);
    // Nothing is ever read from this connection, but watching it is how the peer's close is seen.
    m_readNotifier->setEnabled(true);
}

void ClientSocket::onReadable()
{
    char scratch[4096];
    // At most 16 reads of 4096 bytes in one turn, so a peer that keeps sending cannot hold the
    // event loop.
    for (int turn = 0; turn < 16 && m_fd >= 0; ++turn) {
        const ssize_t n = ::recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue; // the protocol never sends on this connection: whatever comes is dropped
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno))
            return;
        // An orderly end by the peer passes 0, which leaves m_lastError as it was.
        drop(n == 0 ? 0 : errno);
        return;
    }
}

void ClientSocket::onWritable()
{
    if (!m_connected) {
        onConnectReady();
        return;
    }
    flush();
}

void ClientSocket::drop(int error)
{
    // Read before Close() clears it: only a link that was up reports its loss.
    const bool was = m_connected;
    if (error != 0)
        m_lastError = error;
    Close();
    if (was) {
        // Raised from the event loop, not from inside whatever send noticed the break.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Checked again when the event runs, because the socket may have connected anew in
                // the meantime.
                if (OnDisconnected && !m_connected)
                    OnDisconnected();
            },
            Qt::QueuedConnection);
    }
}

void ClientSocket::setWriteWatch(bool on)
{
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(on);
}

// Without a connection the text is dropped silently. Going over the limit breaks the link rather
// than losing one text: 1048000 bytes waiting plus 600 new ones exceed 1048576.
void ClientSocket::SendText(const std::string &text)
{
    if (!m_connected || text.empty())
        return;
    if (m_pending.size() + text.size() > kMaxPending) {
        drop(ENOBUFS);
        return;
    }
    m_pending += text;
    flush();
}

// Refuses with false while an earlier stream is running, and the new device is then destroyed.
// True does not mean that anything was sent: without a connection the stream ends at once, and
// OnStreamEnded is still called.
bool ClientSocket::SendStream(std::unique_ptr<QIODevice> device)
{
    if (m_stream)
        return false;
    m_stream = std::move(device);
    if (!m_connected) {
        // Nobody to send to: the file is released at once.
        endStream();
        return true;
    }
    flush();
    return true;
}

// Sends until nothing is left, the socket is full or the turn is used up. The order is the rest of
// a begun piece, then texts, then the next piece, so a text can go between two pieces but never
// inside one.
void ClientSocket::flush()
{
    m_pumpQueued = false;
    qint64 sent = 0;
    while (m_connected) {
        const char *data = nullptr;
        size_t length = 0;
        bool piece = false;
        if (m_pieceSent < m_pieceLength) {
            // A piece already begun goes out whole before anything else.
            data = m_piece + m_pieceSent;
            length = size_t(m_pieceLength - m_pieceSent);
            piece = true;
        } else if (!m_pending.empty()) {
            data = m_pending.data();
            length = m_pending.size();
        } else if (m_stream) {
            // Counts every byte sent in this call, texts included, up to 64 * 4096 = 262144; a
            // piece already begun is still finished first.
            if (sent >= kPerTurn) {
                // The event loop gets its turn; the rest follows right after.
                if (!m_pumpQueued) {
                    m_pumpQueued = true;
                    QMetaObject::invokeMethod(this, &ClientSocket::flush, Qt::QueuedConnection);
                }
                return;
            }
            const qint64 n = m_stream->read(m_piece, kPiece);
            // The device's end and a read error are treated alike: the stream ends, and the loop
            // goes round again for what else is waiting.
            if (n <= 0) {
                endStream();
                continue;
            }
            m_pieceLength = int(n);
            m_pieceSent = 0;
            continue;
        } else {
            setWriteWatch(false);
            return;
        }
        const ssize_t w = ::send(m_fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && wouldBlock(errno)) {
            // The socket's buffer is full; onWritable calls flush again once there is room.
            setWriteWatch(true);
            return;
        }
        if (w <= 0) {
            drop(w < 0 ? errno : EPIPE);
            return;
        }
        // send may take only a part: after 1000 of 4096 bytes the next pass goes on with the
        // remaining 3096.
        if (piece)
            m_pieceSent += int(w);
        else
            m_pending.erase(0, size_t(w));
        sent += w;
    }
}

// Also runs when a stream is cut short by Close(), so OnStreamEnded does not mean that all of it
// was sent. Clearing the piece counters keeps leftovers from going out ahead of the next stream.
void ClientSocket::endStream()
{
    const bool had = m_stream != nullptr;
    m_stream.reset();
    m_pieceLength = m_pieceSent = 0;
    if (had) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (OnStreamEnded)
                    OnStreamEnded();
            },
            Qt::QueuedConnection);
    }
}

} // namespace kalvo
