#include "Sockets.h"

#include "Address.h"
#include "Errors.h"

#include <QHostAddress>
#include <QIODevice>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kalvo {

namespace {
constexpr qint64 kPiece = 4096;
// Enough queued pieces to keep the link busy while keeping memory flat.
// At most this much goes out before the event loop runs again.
constexpr qint64 kPerTurn = 64 * kPiece;

int errnoFor(QAbstractSocket::SocketError e)
{
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError: return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError: return ECONNRESET;
    case QAbstractSocket::HostNotFoundError: return EHOSTUNREACH;
    case QAbstractSocket::SocketTimeoutError: return ETIMEDOUT;
    case QAbstractSocket::NetworkError: return ENETUNREACH;
    case QAbstractSocket::SocketAccessError: return EACCES;
    case QAbstractSocket::SocketResourceError: return ENOBUFS;
    case QAbstractSocket::AddressInUseError: return EADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError: return EADDRNOTAVAIL;
    default: return EIO;
    }
}
} // namespace

std::string listenAddress()
{
    const QByteArray value = qgetenv("TRANSMISSOR_LISTEN_ADDRESS");
    return value.toStdString();
}

// ---- accepted connections

AcceptedConnection::AcceptedConnection(int fd, QObject *parent) : QObject(parent), m_fd(fd)
{
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &AcceptedConnection::onActivated);
}

AcceptedConnection::~AcceptedConnection() { close(); }

void AcceptedConnection::close()
{
    if (m_fd < 0)
        return;
    m_notifier->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
}

void AcceptedConnection::onActivated()
{
    if (m_fd < 0)
        return;
    char probe;
    const ssize_t n = ::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The peer is gone: a closed connection raises no read notification.
        close();
        deleteLater();
        return;
    }
    if (n < 0)
        return;
    emit readNotification(this);
}

std::string AcceptedConnection::readAllText()
{
    std::string text;
    char buffer[8192];
    while (m_fd >= 0) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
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

void AcceptedConnection::waitReadable(int ms)
{
    if (m_fd < 0)
        return;
    pollfd p{m_fd, POLLIN, 0};
    ::poll(&p, 1, ms);
}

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
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        const int code = errno;
        close();
        throw KalvoError(socketErrorText(code, "recv"));
    }
}

// ---- listening socket

ServerSocket::ServerSocket(QObject *parent) : QObject(parent) {}
ServerSocket::~ServerSocket() { Close(); }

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
        throw KalvoError("TRANSMISSOR_LISTEN_ADDRESS '" + only + "' is not an IPv4 address");
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int code = errno;
        ::close(fd);
        throw KalvoError(socketErrorText(code, "bind"));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int code = errno;
        ::close(fd);
        throw KalvoError(socketErrorText(code, "listen"));
    }
    m_fd = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ServerSocket::onAcceptReady);
}

void ServerSocket::Close()
{
    if (m_fd < 0)
        return;
    delete m_notifier;
    m_notifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
}

void ServerSocket::onAcceptReady()
{
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto *connection = new AcceptedConnection(fd, this);
        connect(connection, &AcceptedConnection::readNotification, this, [this](AcceptedConnection *c) {
            if (OnClientRead)
                OnClientRead(*c);
        });
    }
}

// ---- client socket

ClientSocket::ClientSocket(QObject *parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            m_lastError = errnoFor(e);
        if (m_stream)
            endStream();
    });
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this](qint64) { pump(); });
    // The stream goes out in 4096-byte pieces, far below a loopback segment: without this, Nagle's
    // algorithm holds each piece back until the previous one is acknowledged.
    connect(m_socket, &QTcpSocket::connected, this,
            [this] { m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { endStream(); });
}

ClientSocket::~ClientSocket() = default;

bool ClientSocket::Active() const { return m_socket->state() == QAbstractSocket::ConnectedState; }

void ClientSocket::Open()
{
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        endStream();
        m_socket->abort();
    }
    m_lastError = 0;
    if (!isIPv4Literal(Address))
        throw KalvoError("'" + Address + "' não é um endereço IP válido.");
    // Unbuffered: writes go to the kernel at once, Qt only keeps what the kernel refuses.
    m_socket->connectToHost(QHostAddress(QString::fromStdString(Address)), static_cast<quint16>(Port),
                            QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void ClientSocket::Close()
{
    endStream();
    m_socket->abort();
}

void ClientSocket::SendText(const std::string &text)
{
    if (!Active() || text.empty())
        return;
    m_socket->write(text.data(), qint64(text.size()));
}

bool ClientSocket::SendStream(std::unique_ptr<QIODevice> device)
{
    if (m_stream)
        return false;
    m_stream = std::move(device);
    if (!Active()) {
        // Nobody to send to: the file is released at once.
        endStream();
        return true;
    }
    pump();
    return true;
}

void ClientSocket::pump()
{
    m_pumpQueued = false;
    if (!m_stream)
        return;
    // Texts still queued in the socket go first; its bytesWritten brings us back.
    if (m_socket->bytesToWrite() > 0)
        return;
    const int fd = int(m_socket->socketDescriptor());
    if (fd < 0) {
        endStream();
        return;
    }
    // Pieces go straight to the kernel until it is full; then the write notifier brings us back.
    qint64 sent = 0;
    for (;;) {
        if (m_pieceSent == m_pieceLength) {
            if (sent >= kPerTurn) {
                // The event loop gets its turn; the rest follows right after.
                m_pumpQueued = true;
                QMetaObject::invokeMethod(this, &ClientSocket::pump, Qt::QueuedConnection);
                return;
            }
            const qint64 n = m_stream->read(m_piece, kPiece);
            if (n <= 0) {
                endStream();
                return;
            }
            m_pieceLength = int(n);
            m_pieceSent = 0;
        }
        const ssize_t w = ::send(fd, m_piece + m_pieceSent, size_t(m_pieceLength - m_pieceSent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_writable || int(m_writable->socket()) != fd) {
                delete m_writable;
                m_writable = new QSocketNotifier(fd, QSocketNotifier::Write, this);
                connect(m_writable, &QSocketNotifier::activated, this, [this] {
                    m_writable->setEnabled(false);
                    pump();
                });
            }
            m_writable->setEnabled(true);
            return;
        }
        if (w <= 0) {
            endStream();
            return;
        }
        m_pieceSent += int(w);
        sent += w;
    }
}

void ClientSocket::endStream()
{
    m_stream.reset();
    m_pieceLength = m_pieceSent = 0;
    if (m_writable)
        m_writable->setEnabled(false);
}


} // namespace kalvo
