#pragma once
// Socket adapters with the operations the peer link relies on: a listening socket that raises a read
// notification per accepted connection, and a client socket that connects without blocking, sends
// text and streams a file in pieces of up to 4096 bytes while the event loop runs.
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

class QIODevice;
class QSocketNotifier;
class QTcpSocket;

namespace kalvo {

class AcceptedConnection : public QObject {
    Q_OBJECT
public:
    AcceptedConnection(int fd, QObject *parent);
    ~AcceptedConnection() override;
    // Every byte available now (possibly none).
    std::string readAllText();
    // Up to `max` bytes: the count, -1 when no bytes are there yet, 0 when the peer has closed.
    // Any other failure closes the connection and throws the socket error (API "recv").
    int readBuffer(char *buffer, int max);
    bool isOpen() const { return m_fd >= 0; }
    // Blocks up to `ms` until bytes (or the peer's close) can be read; dispatches nothing.
    void waitReadable(int ms);
    void close();
signals:
    void readNotification(kalvo::AcceptedConnection *connection);
private:
    void onActivated();
    int m_fd;
    QSocketNotifier *m_notifier = nullptr;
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
    void Close();
    // Raised for each read notification of an accepted connection.
    std::function<void(AcceptedConnection &)> OnClientRead;
private:
    void onAcceptReady();
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

class ClientSocket : public QObject {
    Q_OBJECT
public:
    explicit ClientSocket(QObject *parent = nullptr);
    ~ClientSocket() override;
    std::string Address;
    int Port = 21;
    bool Active() const;
    // Starts connecting and returns at once; the address must be an IPv4 literal (never looked up).
    void Open();
    void Close();
    // errno-style code of the last failed connection attempt, 0 when none since Open().
    int LastError() const { return m_lastError; }
    // Nothing is sent, and nothing reported, when not connected.
    void SendText(const std::string &text);
    // Takes ownership of an open device and sends it in pieces; refuses (and does not take it,
    // returns false) while an earlier one is still going out.
    bool SendStream(std::unique_ptr<QIODevice> device);
    bool Sending() const { return m_stream != nullptr; }
private:
    void pump();
    void endStream();
    QTcpSocket *m_socket;
    std::unique_ptr<QIODevice> m_stream;
    // The piece read from the stream and not yet fully sent.
    char m_piece[4096];
    int m_pieceLength = 0;
    int m_pieceSent = 0;
    QSocketNotifier *m_writable = nullptr;
    bool m_pumpQueued = false;
    int m_lastError = 0;
};

// Listen-address override for tests and for two stations on one machine.
std::string listenAddress();
} // namespace kalvo
