#pragma once
// Socket adapters with the operations the peer link relies on: a listening socket that raises a read
// notification per accepted connection, and a client socket that connects without blocking, sends
// text and streams a file in pieces of up to 4096 bytes while the event loop runs.
#include "Address.h"

#include <QObject>
#include <QPointer>
#include <QElapsedTimer>
#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <memory>
#include <string>

class QIODevice;
class QSocketNotifier;
class QTimer;

namespace kalvo {

class AcceptedConnection : public QObject {
    Q_OBJECT
public:
    AcceptedConnection(int fd, std::uint32_t remoteAddress, QObject *parent);
    ~AcceptedConnection() override;
    // Every byte available now (possibly none), but never more than `limit` + 1 bytes: a caller that
    // gets more than `limit` knows the text was too long.
    std::string readAllText(size_t limit = size_t(-1));
    // Up to `max` bytes: the count, -1 when no bytes are there yet, 0 when the peer has closed.
    // Any other failure closes the connection and throws the socket error (API "recv").
    int readBuffer(char *buffer, int max);
    bool isOpen() const { return m_fd >= 0; }
    // Whether the peer reset the connection (a cancel), though bytes it sent before may still be
    // waiting to be read.
    bool resetSeen();
    // Whether the peer has ended the connection (closed or reset), whether or not that was read yet.
    bool peerGone() const;
    // Blocks up to `ms` until bytes (or the peer's close) can be read; dispatches nothing.
    void waitReadable(int ms);
    // Closes the connection and lets it go once control is back in the event loop.
    void close();
    // Whether the peer has sent anything yet; silent connections are the first to be dropped.
    bool hasSpoken() const { return m_spoken; }
    qint64 ageMs() const { return m_accepted.elapsed(); }
    // Since the peer last sent anything (or since the accept).
    qint64 silentMs() const { return m_heard.elapsed(); }
    // The link's own connection (it carried the link's texts): kept while its address is the link's.
    void setLinked(bool linked) { m_linked = linked; }
    bool linked() const { return m_linked; }
    // Where the connection came from, host byte order, and as dotted text.
    std::uint32_t remoteAddress() const { return m_remote; }
    std::string remoteText() const { return formatIPv4(m_remote); }
    void setNotificationsEnabled(bool enabled);
signals:
    void readNotification(kalvo::AcceptedConnection *connection);
    void closed(kalvo::AcceptedConnection *connection);
private:
    void onActivated();
    int m_fd;
    QSocketNotifier *m_notifier = nullptr;
    QElapsedTimer m_accepted;
    QElapsedTimer m_heard;
    std::uint32_t m_remote;
    bool m_spoken = false;
    bool m_linked = false;
    bool m_reset = false;
};

class ServerSocket : public QObject {
    Q_OBJECT
public:
    explicit ServerSocket(QObject *parent = nullptr);
    ~ServerSocket() override;
    int Port = 21;
    bool Active() const { return m_fd >= 0; }
    // Listens on Port (all addresses, or TRANSMISSOR_LISTEN_ADDRESS); nothing when already listening.
    // Throws KalvoError with the socket error text on failure.
    void Open();
    // The one address listened on (host byte order), 0 when every address.
    std::uint32_t ListeningAddress() const;
    // Whether a connection made to `address` (host byte order) would reach this listening socket.
    bool Reaches(std::uint32_t address) const;
    // Connections from addresses the list does not allow are closed at accept, before any byte is read.
    AllowList Allowed;
    // The link's addresses (host byte order): a connection from one of them that the link marked as
    // its own is never closed for silence nor to make room.
    std::set<std::uint32_t> LinkAddresses;
    // Closes every connection from `address` (host byte order).
    void CloseConnectionsFrom(std::uint32_t address);
    // Accepts and closes every connection waiting in the backlog: a station busy with a delivery
    // tells a second sender so at once instead of leaving it to wait for the delivery's end.
    void RefusePending();
    void Close();
    // Raised for each read notification of an accepted connection.
    std::function<void(AcceptedConnection &)> OnClientRead;
    // Raised when an accepted connection has closed (by the peer or by us).
    std::function<void(AcceptedConnection &)> OnClientClosed;
    int ConnectionCount() const;
    // While paused no connection is accepted and no read notification is raised; they come once
    // resumed. (Event loops do not all honour "exclude socket notifiers", so the sockets do it.)
    void SetNotificationsPaused(bool paused);

    // A connection that is not the link's and has said nothing this long is closed; at most this many are kept open;
    // accepting pauses this long when the system refuses (out of descriptors). Tests shorten them.
    static int SilentTimeoutMs;
    static int MaxConnections;
    static int AcceptPauseMs;
private:
    void onAcceptReady();
    void dropSilent();
    void makeRoom();
    bool kept(const AcceptedConnection &c) const { return c.linked() && LinkAddresses.count(c.remoteAddress()); }
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_sweep = nullptr;
    bool m_paused = false;
    std::list<QPointer<AcceptedConnection>> m_connections; // oldest first
};

class ClientSocket : public QObject {
    Q_OBJECT
public:
    explicit ClientSocket(QObject *parent = nullptr);
    ~ClientSocket() override;
    std::string Address;
    int Port = 21;
    bool Active() const { return m_connected; }
    // Starts connecting and returns at once; the address must be an IPv4 literal (never looked up).
    void Open();
    void Close();
    // Ends the connection with a reset instead of an orderly close, so the peer learns at once
    // that what it was receiving will not be completed; whatever was still queued is dropped.
    void Abort();
    // Takes over another client socket's established connection (this one's is closed first);
    // `other` is left closed.
    void Adopt(ClientSocket &other);
    // errno of the last failed connection attempt, 0 when none since Open().
    int LastError() const { return m_lastError; }
    // Nothing is sent, and nothing reported, when not connected.
    void SendText(const std::string &text);
    // Takes ownership of an open device and sends it in pieces; refuses (and does not take it,
    // returns false) while an earlier one is still going out.
    bool SendStream(std::unique_ptr<QIODevice> device);
    bool Sending() const { return m_stream != nullptr; }
    // Raised once when an established connection ends (the peer closed it, or it failed).
    std::function<void()> OnDisconnected;
    // Raised when a stream has gone out whole, or ended early.
    std::function<void()> OnStreamEnded;
private:
    void onConnectReady();
    void onReadable();
    void onWritable();
    void flush();
    void endStream();
    void drop(int error);
    void setWriteWatch(bool on);
    int m_fd = -1;
    bool m_connected = false;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    std::string m_pending; // text bytes the kernel did not take yet
    std::unique_ptr<QIODevice> m_stream;
    // The piece read from the stream and not yet fully sent.
    char m_piece[4096];
    int m_pieceLength = 0;
    int m_pieceSent = 0;
    bool m_pumpQueued = false;
    int m_lastError = 0;
};

// Listen-address override for tests and for two stations on one machine; connections made out leave
// from it too, so a peer tells two stations on one machine apart by their addresses.
std::string listenAddress();
} // namespace kalvo
