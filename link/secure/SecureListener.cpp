/*
 * Works out the port for secure deliveries and listens on it. The constructor binds and listens,
 * then a QSocketNotifier calls acceptAll from the Qt event loop, and each accepted socket goes to
 * the callback given at construction. Connections are therefore taken only while the event loop of
 * the listener's thread runs.
 */
#include "SecureListener.h"

#include "Address.h"
#include "Errors.h"
#include "Paths.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int SecurePortFor(int legacyPort, const std::string &portFileSecondLine, const std::string &portFile)
{
    const std::string line = kalvo::trim(portFileSecondLine);
    if (line.empty()) {
        // An empty line means the next port up: 5000 gives 5001, but 65535 has no next one.
        if (legacyPort >= 65535)
            throw KalvoError("A porta " + std::to_string(legacyPort) + " de " + portFile +
                             " é a última: escreva na segunda linha de " + portFile + " a porta das entregas seguras.");
        return legacyPort + 1;
    }
    int port = 0;
    // A line that starts with '$' is refused whatever tryStrToInt makes of it.
    if (!kalvo::tryStrToInt(line, port) || port < 1 || port > 65535 || line[0] == '$')
        throw KalvoError("A porta segura '" + line + "' da segunda linha de " + portFile +
                         " não é válida: use um número de 1 a 65535.");
    if (port == legacyPort)
        throw KalvoError("A porta segura da segunda linha de " + portFile + " é a mesma das entregas sem criptografia (" +
                         std::to_string(port) + "): use outra.");
    return port;
}

TSecureListener::TSecureListener(std::uint32_t address, int port, TIncoming incoming) : m_incoming(std::move(incoming))
{
    const std::string where = kalvo::formatIPv4(address) + ":" + std::to_string(port);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw KalvoError(kalvo::socketErrorText(errno, "listen", where));
    // Lets the port be bound again soon after a restart, while old connections are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(port));
    at.sin_addr.s_addr = htonl(address);
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(m_fd, 16) != 0) {
        // The destructor does not run when the constructor throws, so the socket is closed here,
        // with errno saved first.
        const int err = errno;
        ::close(m_fd);
        throw KalvoError(kalvo::socketErrorText(err, "listen", where));
    }
    // With port 0 the system chooses, so the real number is read back.
    socklen_t length = sizeof at;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&at), &length);
    m_port = ntohs(at.sin_port);
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { acceptAll(); });
}

TSecureListener::~TSecureListener()
{
    // The notifier has to go before the descriptor it watches is closed.
    m_notifier.reset();
    ::close(m_fd);
}

void TSecureListener::acceptAll()
{
    // Takes all waiting connections in one call. The listening socket must be non-blocking, or the
    // last accept4 would hold up the event loop.
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr *>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN, or a connection that went before it was taken
        m_incoming(fd, kalvo::formatIPv4(ntohl(from.sin_addr.s_addr)));
    }
}
