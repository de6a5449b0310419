#pragma once
// The secure port: a listening socket whose connections are handed over as they come, each as a
// non-blocking socket and the address it came from.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

// The secure port for a legacy port: the port file's second line when it names one, else the legacy
// port plus one. Throws KalvoError (naming the port file) for a second line that is no port, or when
// the legacy port is the last one and there is no second line.
int SecurePortFor(int legacyPort, const std::string &portFileSecondLine, const std::string &portFile = "Porta.kvt");

class TSecureListener {
public:
    // `fd` is the connection's socket, now owned by whoever is handed it; `address` the peer's IPv4.
    using TIncoming = std::function<void(int fd, const std::string &address)>;
    // Listens on `port` (0: any free one) at `address` (host byte order; 0: every address).
    // Throws KalvoError naming the address and the reason.
    TSecureListener(std::uint32_t address, int port, TIncoming incoming);
    ~TSecureListener();
    TSecureListener(const TSecureListener &) = delete;
    TSecureListener &operator=(const TSecureListener &) = delete;
    int Port() const { return m_port; }

private:
    void acceptAll();
    int m_fd = -1;
    int m_port = 0;
    TIncoming m_incoming;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
