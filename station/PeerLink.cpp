/*
 * Runs a station's side of a file transfer, in which texts and archive go out through the client
 * socket and come in through connections accepted by the server socket. Conectar opens the first
 * direction, and the other station's connectBack opens the second. Enviar then sends an offer
 * header and, after a pause, the raw file. On the receiving side ClientRead passes the header to
 * offer and the next read to receiveArchive, which reports progress and finally completion.
 * ReceivingArchive decides whether incoming bytes are text or archive, while ArchivePath and
 * BytesRemaining carry the offer over to the receiving step.
 */
#include "PeerLink.h"

#include "TransmissorU.h"

#include "Platform.h"
#include "Address.h"
#include "Sockets.h"

#include <QElapsedTimer>
#include <algorithm>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

int TPeerLink::PauseMs = 5000;
int TPeerLink::ConnectTimeoutMs = 30000;
int TPeerLink::StallTimeoutMs = 60000;

namespace {
constexpr int kFrameMs = 16;

// The archive being received, whole in memory until its last byte.
class TReceiveBuffer {
public:
    explicit TReceiveBuffer(size_t capacity) : m_capacity(capacity)
    {
        // Only address space is claimed here; memory comes page by page as bytes are written, so a
        // large announced size costs little until data arrives. The capacity must be above zero,
        // or mmap fails.
        void *p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            throw KalvoError("Memória insuficiente para receber " + std::to_string(capacity) + " bytes.");
        ::madvise(p, capacity, MADV_HUGEPAGE);
        m_data = static_cast<char *>(p);
    }
    ~TReceiveBuffer() { release(); }
    TReceiveBuffer(const TReceiveBuffer &) = delete;
    TReceiveBuffer &operator=(const TReceiveBuffer &) = delete;
    char *data() const { return m_data; }
    char *end() const { return m_data + m_size; }
    size_t size() const { return m_size; }
    void grow(size_t n) { m_size += n; }
    void release()
    {
        if (m_data)
            ::munmap(m_data, m_capacity);
        m_data = nullptr;
        m_size = 0;
    }
private:
    char *m_data = nullptr;
    size_t m_capacity;
    size_t m_size = 0;
};
}

namespace {
int envInt(const char *name, int fallback, int minimum)
{
    const char *value = std::getenv(name);
    int parsed = 0;
    if (!value || !kalvo::tryStrToInt(value, parsed) || parsed < minimum)
        return fallback;
    return parsed;
}

// Texts from a peer go into messages cut short and without control bytes.
std::string printable(const std::string &text)
{
    std::string shown;
    // The cast keeps the bytes of accented UTF-8 letters, negative where char is signed, from
    // counting as control bytes. A text of 61 bytes shows its first 60 and then the dots.
    for (char c : text.substr(0, 60))
        shown += (static_cast<unsigned char>(c) < ' ') ? '?' : c;
    return text.size() > 60 ? shown + "..." : shown;
}
} // namespace

TReceivePace ReceivePace()
{
    static const TReceivePace pace{envInt("TRANSMISSOR_PASS_BYTES", 1024, 1),
                                   envInt("TRANSMISSOR_PASS_PAUSE_MS", 200, 0)};
    return pace;
}

TPeerLink::TPeerLink(TLinkView &view, kalvo::ServerSocket &server, kalvo::ClientSocket &client)
    : m_view(view), m_server(server), m_client(client)
{
}

bool TPeerLink::IsProtectedName(const std::string &name)
{
    const std::string program = kalvo::programPath();
    const std::string own = program.substr(program.rfind('/') + 1);
    return name == own || name == "librasapi32.so" || name == "librnaph.so";
}

// Opening the file gives its size and makes an unreadable one fail before anything is sent. A file
// of 1500 bytes yields 0000001500, then the keyword and the path; offer cuts the text at fixed
// positions, so both must keep the same layout.
std::string TPeerLink::BuildOfferHeader(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw KalvoError(kalvo::cannotOpenFileText(path));
    const long long size = file.size();
    file.close();
    char digits[32];
    std::snprintf(digits, sizeof digits, "%010lld", size);
    return digits + std::string(wire::OfferKeyword) + path;
}

std::string TPeerLink::ReceivedFileName(const std::string &path)
{
    // Windows and Unix separators both count, so C:\dados\a.zip and /tmp/a.zip become a.zip. A
    // path ending in a separator leaves an empty name, which is refused.
    const auto cut = path.find_last_of("/\\:");
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (name.empty() || name == "." || name == "..")
        throw KalvoError("Oferta recusada: o nome de arquivo '" + printable(name) + "' não é válido.");
    return name;
}

void TPeerLink::waitForConnection()
{
    const bool connected = kalvo::waitDispatchingUntil(ConnectTimeoutMs, [this] {
        return m_client.Active() || m_client.LastError() != 0;
    });
    if (connected && m_client.Active())
        return;
    const int error = m_client.LastError();
    m_client.Close();
    if (error != 0)
        throw KalvoError(kalvo::asyncSocketErrorText(error));
    throw KalvoError("Tempo esgotado: a estação " + m_client.Address + " não respondeu em "
                     + std::to_string(ConnectTimeoutMs / 1000) + " segundos.");
}

void TPeerLink::Conectar()
{
    // The server listens first because the other station connects back once it has read the
    // address sent below. A blank answer leaves the server listening.
    m_server.Open();
    const std::string answer = m_view.AskPeerAddress();
    if (kalvo::trim(answer).empty() || m_client.Active())
        return;
    m_client.Address = answer;
    m_client.Open();
    waitForConnection();
    m_client.SendText(m_view.AnnouncedAddress());
    m_view.SetConectarEnabled(false);
}

void TPeerLink::ClientRead(kalvo::AcceptedConnection &socket)
{
    if (ReceivingArchive) {
        receiveArchive(socket);
        return;
    }
    if (!m_client.Active()) {
        connectBack(socket);
        return;
    }
    // An offer is recognized before the Finished text is looked for, so a path containing that
    // text does not pass for a completion. A text that matches nothing counts as progress.
    LastReceivedText = socket.readAllText();
    if (LastReceivedText == wire::Connected)
        connectedNotice();
    else if (LastReceivedText.find(wire::OfferKeyword) != std::string::npos)
        offer();
    else if (LastReceivedText.find(wire::Finished) == std::string::npos)
        progressReport();
    else
        completionNotice();
    m_view.Repaint();
}

void TPeerLink::connectBack(kalvo::AcceptedConnection &socket)
{
    const std::string address = socket.readAllText();
    // The peer's text is only ever used as an address literal; anything else is refused
    // before it can cost the user the "Conectar" button.
    if (!kalvo::isIPv4Literal(address))
        throw KalvoError("Endereço recebido recusado: '" + printable(address) + "' não é um endereço IP.");
    m_view.SetConectarEnabled(false);
    m_client.Address = address;
    m_client.Open();
    waitForConnection();
    m_client.SendText(wire::Connected);
    m_view.ShowReceivingFace();
    m_view.ShowCount(wire::Connected);
    m_view.SetCountVisible(true);
    kalvo::waitDispatching(PauseMs);
    m_view.SetCountVisible(false);
}

void TPeerLink::connectedNotice()
{
    m_view.ShowCount(wire::Connected);
    m_view.SetCountVisible(true);
    kalvo::waitDispatching(PauseMs);
    m_view.SetCountVisible(false);
    m_view.SetEnviarEnabled(true);
}

void TPeerLink::offer()
{
    ReceivingArchive = true;
    try {
        // Positions 0 to 9 hold the size and the path starts at 39, which requires a keyword of 29
        // characters. A text too short for a path gives an empty one, which ReceivedFileName
        // refuses.
        BytesRemaining = kalvo::strToInt(LastReceivedText.substr(0, 10));
        const std::string path = LastReceivedText.size() > 39 ? LastReceivedText.substr(39) : std::string();
        const std::string name = ReceivedFileName(path);
        if (IsProtectedName(name))
            throw KalvoError("Oferta recusada: o arquivo '" + name + "' é do próprio programa.");
        ArchivePath = name;
    } catch (...) {
        // Later texts must not be taken for archive bytes.
        ReceivingArchive = false;
        throw;
    }
}

void TPeerLink::receiveArchive(kalvo::AcceptedConnection &socket)
{
    // Cleared before reading, so that after a failure below the next data is handled as text
    // again.
    ReceivingArchive = false;
    m_view.SetCountVisible(true);
    m_view.Repaint();
    const TReceivePace pace = ReceivePace();
    // Room for the announced size plus one pass, reserved but not touched: bytes are read straight
    // into place, and large pages keep a big delivery from faulting in 4 KiB at a time.
    TReceiveBuffer buffer(size_t(std::max<std::int32_t>(BytesRemaining, 0)) + size_t(pace.passBytes));
    QElapsedTimer sinceData, sinceDrawn;
    sinceData.start();
    sinceDrawn.start();
    int pass = 0;
    auto abandon = [this](const std::string &why) {
        m_view.SetCountVisible(false);
        throw KalvoError(why + " Faltavam " + std::to_string(BytesRemaining) + " bytes; nada foi gravado.");
    };
    do {
        // A further pass runs only while bytes are still due, so the read fits the buffer. With
        // 1500 bytes announced and passes of 1024 the capacity is 2524, and a read starts at 1499
        // at the latest and ends by 2523.
        const int n = socket.readBuffer(buffer.end(), pace.passBytes);
        if (n > 0) {
            buffer.grow(size_t(n));
            BytesRemaining -= n;
            sinceData.restart();
        }
        // Unpaced passes would spend their time painting: the count is drawn at most once a frame.
        const bool draw = pace.pauseMs >= kFrameMs || BytesRemaining <= 0 || sinceDrawn.elapsed() >= kFrameMs;
        if (draw)
            m_view.ShowCount(BytesRemaining >= 100 ? std::to_string(BytesRemaining) : std::string("Finalizando..."));
        // The first pass and each fifth one after it report what is left. The # ends a report, so
        // progressReport can tell apart several that arrive together.
        if (pass % 5 == 0)
            m_client.SendText(std::to_string(BytesRemaining) + "#");
        if (draw) {
            m_view.Repaint();
            sinceDrawn.restart();
        }
        ++pass;
        // A read of 0 is taken as a closed connection; a negative one means no bytes yet and only
        // counts towards the stall time.
        if (BytesRemaining > 0 && n == 0)
            abandon("A estação de origem fechou a conexão antes do fim do arquivo.");
        if (BytesRemaining > 0 && sinceData.elapsed() > StallTimeoutMs)
            abandon("A estação de origem parou de enviar o arquivo.");
        if (pace.pauseMs > 0)
            kalvo::sleepMs(pace.pauseMs);
        else if (n < 0)
            socket.waitReadable(50); // unpaced: sleep until bytes come instead of spinning
    } while (BytesRemaining > 0);

    {
        FILE *out = std::fopen(ArchivePath.c_str(), "wb");
        if (!out)
            throw KalvoError(kalvo::cannotCreateFileText(ArchivePath));
        // fclose writes out what is still buffered, so a full disk may show only there. Either
        // failure removes the partial file.
        const bool written = std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size();
        if (std::fclose(out) != 0 || !written) {
            std::remove(ArchivePath.c_str());
            throw KalvoError(kalvo::cannotCreateFileText(ArchivePath));
        }
    }
    buffer.release();
    m_view.ShowCount("Descompactando...");
    m_view.Repaint();
    m_view.Unpack();
    m_view.SetCountVisible(false);
    m_client.SendText(wire::Finished);
}

void TPeerLink::progressReport()
{
    std::string shown = LastReceivedText;
    const auto hash = shown.find('#');
    // Several reports may arrive as one text: 1500#476# is shown as 1500.
    if (hash != std::string::npos)
        shown.erase(hash, 99);
    m_view.ShowCount(shown);
}

void TPeerLink::completionNotice()
{
    // Deletes the file that was sent; the receiver reports Finished only after unpacking its own
    // copy.
    std::remove(ArchivePath.c_str());
    m_view.ShowCount("Finalizando...");
    kalvo::waitDispatching(PauseMs);
    m_view.SetCountVisible(false);
    m_view.SetEnviarEnabled(true);
}

void TPeerLink::Enviar()
{
    // Nothing could be delivered: say so before packing, and leave the sending face as it is.
    if (!m_client.Active())
        throw KalvoError("Não há conexão com a estação de destino: use \"Conectar\" antes de \"Enviar\".");
    if (kalvo::trim(ArchivePath).empty() && !m_view.Pack())
        return;
    m_view.ShowCount("Aguarde...");
    m_view.SetCountVisible(true);
    QElapsedTimer t0;
    t0.start();
    m_client.SendText(BuildOfferHeader(ArchivePath));
    // The receiver reads its waiting text in one go, so archive bytes sent too early could be
    // swallowed with the offer. Time already spent counts: after 300 ms, 4700 of the 5000 remain.
    kalvo::waitDispatching(int(std::max<qint64>(0, PauseMs - t0.elapsed())));
    m_view.SetEnviarEnabled(false);
    auto file = std::make_unique<QFile>(QString::fromStdString(ArchivePath));
    if (!file->open(QIODevice::ReadOnly)) {
        m_view.SetEnviarEnabled(true);
        throw KalvoError(kalvo::cannotOpenFileText(ArchivePath));
    }
    // A failure to start gives the button back; otherwise it stays off until completionNotice.
    if (!m_client.SendStream(std::move(file))) {
        m_view.SetEnviarEnabled(true);
        throw KalvoError("O arquivo anterior ainda está sendo enviado.");
    }
}
