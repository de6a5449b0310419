/*
 * Drives one delivery from the sending side, as a chain of connection events with no loop of its
 * own. Start opens the archive or takes a pack still being written, then connects; ready sends the
 * hello, and readable parses the answers out of m_in. The other side's hello leads through the
 * trust check to offer, and from there stream moves the bytes, called again whenever the queue
 * drains or the pack wakes it. m_trusted, m_offered, m_streamed and m_ended record how far the
 * delivery has come and decide which frames are acceptable. Every ending goes through finish,
 * which reports a single outcome to the view.
 */
#include "SecureSender.h"

#include "Errors.h"
#include "KnownStations.h"
#include "SecureFrames.h"
#include "VerifyCode.h"

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace secure_wire;

// Milliseconds without movement before the connection gives up: 30 seconds while frames are
// expected to flow.
int TSecureSender::StallTimeoutMs = 30000;
// Five minutes once the last byte is handed over, because the receiver unpacks the whole delivery
// before it answers.
int TSecureSender::VerdictTimeoutMs = 300000;

TSecureSender::TSecureSender(TTlsContext &context, TKnownStations &known, TSecureSendOptions options,
                             TSecureSendView view)
    : m_context(context), m_known(known), m_options(std::move(options)), m_view(std::move(view))
{
}

// Covers a sender destroyed before its end; finish closes the file itself and sets m_file to -1.
TSecureSender::~TSecureSender()
{
    if (m_file >= 0)
        ::close(m_file);
}

// Throws KalvoError when the archive cannot be opened or measured, before any connection is made;
// a descriptor already open is then left to the destructor. A growing pack has no size yet, so
// m_size is set later, in offer or stream.
void TSecureSender::Start()
{
    if (m_options.growing) {
        m_growing = m_options.growing;
        // The wake holds a bare `this`, and the pack may call it after this sender is gone. The
        // weak pointer expires with m_alive, so a late wake does nothing.
        std::weak_ptr<int> alive = m_alive;
        m_growing->SetWake([this, alive] {
            if (!alive.expired())
                stream();
        });
    } else {
        m_file = ::open(m_options.archivePath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (m_file < 0 || ::fstat(m_file, &st) != 0)
            throw KalvoError(kalvo::cannotOpenFileText(m_options.archivePath, errno));
        m_size = std::uint64_t(st.st_size);
    }
    m_peer.address = m_options.address;
    TTlsConnection::TEvents events;
    events.ready = [this] { ready(); };
    events.readable = [this] { readable(); };
    events.drained = [this] { stream(); };
    events.failed = [this] { failed(); };
    m_connection = TTlsConnection::Connect(m_context, m_options.address, m_options.port, std::move(events));
}

// Has no effect after the end, and works before Start too, when there is no connection to abort.
void TSecureSender::Cancel()
{
    if (m_finished)
        return;
    if (m_connection)
        m_connection->Abort("Entrega cancelada.");
    finish(TSecureOutcome::Cancelled, "Entrega cancelada.");
}

void TSecureSender::ready()
{
    m_peer.key = m_connection->PeerKey();
    m_peer.code = m_connection->VerifyCode();
    m_sameMachine = SameMachine(m_connection->LocalIPv4(), m_connection->PeerIPv4());
    // The two zeros are the counts of times the link waited and was held, which steer gathers
    // later; none exist yet.
    if (m_growing && m_sameMachine)
        m_growing->SetStoreShare(NextStoreShare(m_growing->StoreShare(), 0, 0, m_growing->Written(), true));
    m_connection->SetStallTimeout(StallTimeoutMs);
    m_connection->Send(EncodeHello(m_options.ownName));
}

// Reads until nothing is left, taking every whole frame out of m_in after each read. A partial
// frame stays there for the next read. A connection closed before the offer counts as Refused,
// after it as Failed, since bytes may already have gone out.
void TSecureSender::readable()
{
    char buffer[16384];
    for (;;) {
        const long n = m_connection->Read(buffer, sizeof buffer);
        if (n == 0)
            return;
        if (n < 0) {
            // A failed connection says so by its own event.
            if (m_connection->State() == TTlsConnection::TState::Open)
                finish(m_offered ? TSecureOutcome::Failed : TSecureOutcome::Refused,
                       "A estação em " + m_options.address + " encerrou a conexão sem responder" +
                           (m_offered ? "; a entrega não foi confirmada." : "."));
            return;
        }
        m_in.append(buffer, size_t(n));
        for (;;) {
            const TParsed parsed = ParseFrame(m_in);
            if (parsed.result == TParsed::Incomplete)
                break;
            // Empty for a well-formed frame. Text here, from the parser or from the order check
            // below, leads to the abort after the branches.
            std::string bad = parsed.why;
            if (parsed.result == TParsed::Frame) {
                const TFrame &f = parsed.frame;
                if (f.type == TFrameType::Hello && !m_helloSeen) {
                    // Taken out and the frame erased before hello() runs, because hello() calls
                    // the view, which may end or destroy this sender. Afterwards `alive` is tested
                    // before any member is read. A second hello does not enter this branch and is
                    // refused as out of order.
                    const std::string name = f.name;
                    const std::uint8_t version = f.version;
                    m_in.erase(0, parsed.consumed);
                    std::weak_ptr<int> alive = m_alive;
                    hello(name, version);
                    if (alive.expired() || m_finished)
                        return;
                    continue;
                }
                if (f.type == TFrameType::Progress && m_offered) {
                    // A streamed archive's receiver says what it took; the rest is known once it is whole.
                    std::uint64_t remaining = f.number;
                    bool shown = true;
                    // For a streamed delivery the number is bytes taken, not bytes left: with
                    // 10,000,000 written and 4,000,000 taken, 6,000,000 remain. While the pack
                    // still grows no remainder can be told, and a count above what was written is
                    // not shown, as the unsigned subtraction would wrap.
                    if (m_streamed) {
                        m_taken = f.number;
                        shown = m_growing->Finished() && m_taken <= m_growing->Written();
                        remaining = shown ? m_growing->Written() - m_taken : 0;
                    }
                    if (shown && m_view.progress)
                        m_view.progress(remaining);
                    if (m_finished)
                        return;
                } else if (f.type == TFrameType::Verdict && !f.delivered) {
                    // A refusal is accepted at any point, even before the hello or in the middle
                    // of the bytes.
                    finish(m_offered ? TSecureOutcome::Failed : TSecureOutcome::Refused,
                           f.text.empty() ? "Falha na entrega." : f.text);
                    return;
                } else if (f.type == TFrameType::Verdict && m_offered && (!m_streamed || m_ended) && m_sent == m_size &&
                           m_connection->Queued() == 0) {
                    // Success counts only after the offer, with every byte sent, the queue empty
                    // and, when streamed, the end frame sent. A success that comes sooner falls to
                    // the branch below and ends the delivery as Failed.
                    finish(TSecureOutcome::Delivered, f.text.empty() ? kSecureDelivered : f.text);
                    return;
                } else {
                    bad = "mensagem fora de ordem (tipo " + std::to_string(int(f.type)) + ")";
                }
                if (bad.empty()) {
                    m_in.erase(0, parsed.consumed);
                    continue;
                }
            }
            m_connection->Abort(bad);
            finish(TSecureOutcome::Failed, "A estação em " + m_options.address + " respondeu o que não devia: " + bad +
                                               "." + (m_offered ? " A entrega não foi confirmada." : ""));
            return;
        }
    }
}

// Decides whether the key shown in the handshake may receive anything. Each refusal returns before
// offer(), so no archive byte leaves until the key is known, expected or confirmed by the user,
// and has been remembered.
void TSecureSender::hello(const std::string &name, std::uint8_t version)
{
    m_helloSeen = true;
    m_peerVersion = version;
    m_peer.name = name;
    try {
        // Reread so that the check uses the list as it is now stored; a list that cannot be read
        // ends the delivery instead of making the station look unknown.
        m_known.Reload();
    } catch (const KalvoError &e) {
        m_connection->Abort(e.what());
        finish(TSecureOutcome::Refused, e.what());
        return;
    }
    m_peer.trust = m_known.Check(m_peer.key, m_peer.name, m_options.address, true);
    const std::string shownKey = FingerprintText(m_peer.key);
    auto refuse = [&](const std::string &text) {
        m_connection->Abort(text);
        finish(TSecureOutcome::Refused, text);
    };
    std::string rememberAs = m_peer.name;
    switch (m_peer.trust.verdict) {
    // A changed key is refused even when it equals expectedKey, which is not consulted here.
    case TTrustCheck::Changed:
        refuse(ChangedKeyText(m_peer.trust, m_peer.key, m_options.address, m_known.Path()));
        return;
    case TTrustCheck::Known:
        // The name already on record is kept, whatever name the hello gave.
        rememberAs = m_peer.trust.station.name;
        if (m_options.expectedKey && *m_options.expectedKey != m_peer.key) {
            refuse("A estação em " + m_options.address + " mostrou a chave " + shownKey +
                   ", que não é a esperada (" + FingerprintText(*m_options.expectedKey) + "). Nada foi enviado.");
            return;
        }
        break;
    case TTrustCheck::Unknown:
        // A matching expected key takes the place of comparing codes, so the user is not asked.
        if (m_options.expectedKey) {
            if (*m_options.expectedKey != m_peer.key) {
                refuse("A estação em " + m_options.address + " mostrou a chave " + shownKey +
                       ", que não é a esperada (" + FingerprintText(*m_options.expectedKey) + "). Nada foi enviado.");
                return;
            }
            break;
        }
        if (!m_view.confirmNewStation) {
            refuse("A estação " + m_peer.name + " em " + m_options.address + " tem uma chave que esta estação não " +
                   "conhece (" + shownKey + ") e não havia como confirmar o código " + VerifyCodeText(m_peer.code) +
                   ". Nada foi enviado.");
            return;
        }
        {
            // The receiver waits for the offer while the user compares the codes.
            m_connection->SetStallTimeout(0);
            // The question may stay open for as long as the user likes. Meanwhile the sender may
            // be destroyed, cancelled or lose its connection, and the checks go in that order
            // because the later ones read members.
            std::weak_ptr<int> alive = m_alive;
            const bool confirmed = m_view.confirmNewStation(m_peer);
            if (alive.expired() || m_finished)
                return;
            if (m_connection->State() != TTlsConnection::TState::Open) {
                failed();
                return;
            }
            if (!confirmed) {
                refuse("A chave de " + PeerShown(m_peer) + " não foi confirmada. Nada foi enviado.");
                return;
            }
            m_connection->SetStallTimeout(StallTimeoutMs);
        }
        break;
    }
    try {
        // Done for known stations too, with the address used now. A failure to store refuses the
        // delivery while nothing has been sent.
        m_known.Remember(m_peer.key, rememberAs, m_options.address);
    } catch (const KalvoError &e) {
        refuse(e.what());
        return;
    }
    if (m_view.connected)
        m_view.connected(m_peer);
    // The view may have cancelled from within connected().
    if (m_finished)
        return;
    // Set before offer(), which may have to wait for the pack: stream() retries the offer only for
    // a trusted peer.
    m_trusted = true;
    offer();
}

// Offers by size when the size is known, as a stream when the pack is still growing and the
// receiver can take one, or else returns without offering. In that last case the pack's wake
// brings stream() back here.
void TSecureSender::offer()
{
    if (m_growing) {
        if (m_growing->Finished()) {
            if (packFailed())
                return;
            // Whole before the offer: offered by its size, as any archive.
            m_size = m_growing->Written();
        } else if (m_peerVersion < kStreamedVersion || m_growing->Written() == 0) {
            // This receiver takes only an archive of known size: it is offered once the pack ends,
            // and the connection stays quiet meanwhile. A streamed offer waits for the pack's first
            // bytes (its walk of the files comes before them), within the receiver's wait for an offer.
            m_connection->SetStallTimeout(0);
            return;
        } else {
            // The real size is not known yet, so the offer carries the upper limit; the end frame
            // gives the true number.
            m_connection->Send(EncodeStreamed(TGrowingArchive::kMostBytes));
            m_streamed = true;
            // A link slower than the processors gets the archive's chunks as they are, packed
            // together on the wire, where one file's bytes help pack the next's.
            if (m_peerVersion >= kPackedVersion && (!m_sameMachine || m_options.packOnThisMachine)) {
                m_packer = std::make_unique<TWirePacker>(m_packStep);
                if (!m_growing->StoreShareFixed())
                    m_growing->SetStoreShare(NextStoreShare(m_growing->StoreShare(), 0, 0, m_growing->Written(), true));
            }
            // Must be set before stream(), which calls offer() again while it is false.
            m_offered = true;
            m_connection->SetStallTimeout(StallTimeoutMs);
            stream();
            return;
        }
        // Restores the limit that an earlier, waiting call may have lifted.
        m_connection->SetStallTimeout(StallTimeoutMs);
    }
    m_connection->Send(EncodeOffer(m_size));
    m_offered = true;
    stream();
}

// True means the delivery has already been finished with the pack's failure, and the caller must
// return at once.
bool TSecureSender::packFailed()
{
    const std::string failure = m_growing->Failure();
    if (failure.empty())
        return false;
    m_connection->Abort(failure);
    finish(TSecureOutcome::Failed, "A entrega foi interrompida: " + failure + ".");
    return true;
}

// All or nothing: fewer bytes than asked for end the delivery, because the size offered or the
// header built for them would no longer hold. Asking for 1000 and getting 400 is reported as a
// file that changed. On false the sender is already finished.
bool TSecureSender::readAt(char *buffer, size_t length, std::uint64_t offset)
{
    long n;
    if (m_growing) {
        n = m_growing->Read(buffer, length, offset);
    } else {
        do
            n = long(::pread(m_file, buffer, length, off_t(offset)));
        while (n < 0 && errno == EINTR);
    }
    if (n == long(length))
        return true;
    const std::string path = m_growing ? m_growing->Path() : m_options.archivePath;
    const std::string text = n < 0 ? "Não foi possível ler " + path + ": " + kalvo::errnoReasonWithCode(errno)
                                   : "O arquivo " + path + " mudou durante a entrega.";
    m_connection->Abort(text);
    finish(TSecureOutcome::Failed, text + " A entrega foi interrompida.");
    return false;
}

// Tops up the send queue and returns; it can be called at any time and picks up at m_sent. Filling
// stops at kLowWater, so memory stays bounded however large the archive is, and the drained event
// brings it back.
void TSecureSender::stream()
{
    if (m_finished || !m_connection || m_connection->State() != TTlsConnection::TState::Open)
        return;
    if (!m_offered) {
        // The pack the offer waits for has written its first bytes, or has ended.
        if (m_trusted && m_growing)
            offer();
        return;
    }
    // Read whether the pack has ended before what it wrote: its last bytes are then among them.
    const bool whole = !m_growing || m_growing->Finished();
    if (m_streamed && whole && packFailed())
        return;
    const std::uint64_t available = m_streamed ? m_growing->Written() : m_size;
    std::string frame;
    while (m_sent < available && m_connection->Queued() < TTlsConnection::kLowWater) {
        const size_t want = size_t(std::min<std::uint64_t>(kChunk, available - m_sent));
        if (m_packer) {
            m_raw.resize(want);
            if (!readAt(m_raw.data(), want, m_sent))
                return;
            // Counts archive bytes, not packed ones, so it compares directly with what the pack
            // wrote and with the size in the end frame.
            m_sent += want;
            // What is there goes out whole when nothing more is: the receiver need not wait for it.
            if (!sendPacked(m_raw, m_sent == available ? TWirePacker::TMode::Flush : TWirePacker::TMode::Continue))
                return;
            continue;
        }
        // The bytes are read straight in behind their header, and the frame is sent only if the
        // read succeeds, so no header goes out without its bytes.
        frame = EncodeDataHeader(want);
        frame.resize(kHeaderBytes + want);
        if (!readAt(frame.data() + kHeaderBytes, want, m_sent))
            return;
        m_connection->Send(frame);
        m_sent += want;
    }
    // The link is judged to be waiting when all that was written is sent and both queues are low:
    // the pack is then the slower side. Otherwise the link is holding the pack back.
    if (m_streamed && !whole && !m_growing->StoreShareFixed())
        steer(m_sent == available && m_connection->Queued() < TTlsConnection::kLowWater &&
              m_connection->Unsent() < TTlsConnection::kLowWater);
    if (m_streamed && whole && !m_ended && m_sent == available) {
        // Pushes out what the packer still holds; it must precede the end frame, which closes the
        // stream.
        if (m_packer && !sendPacked({}, TWirePacker::TMode::End))
            return;
        m_size = available;
        // Keeps later wakes and drains from sending a second end frame.
        m_ended = true;
        m_connection->Send(EncodeEnd(m_size));
    }
    if (m_sent == m_size && (!m_streamed || m_ended))
        m_connection->SetStallTimeout(VerdictTimeoutMs);
}

// Puts archive bytes through the packer and sends what comes out in frames of at most kMaxData:
// two and a half times that much makes two full frames and a half one. When the packer gives out
// nothing yet, no frame is sent.
bool TSecureSender::sendPacked(std::string_view archiveBytes, TWirePacker::TMode mode)
{
    if (!m_packer->Put(archiveBytes, mode, m_packed)) {
        const std::string text = "Não foi possível compactar a entrega para a rede.";
        m_connection->Abort(text);
        finish(TSecureOutcome::Failed, text + " A entrega foi interrompida.");
        return false;
    }
    for (size_t at = 0; at < m_packed.size();) {
        const size_t n = std::min(kMaxData, m_packed.size() - at);
        m_connection->Send(EncodePackedHeader(n) + m_packed.substr(at, n));
        m_packedBytes += n;
        at += n;
    }
    m_packed.clear();
    return true;
}

// Each call from stream() adds one vote, and at most every 100 ms the votes decide how hard to
// compress. Calls in between only add to the tally, which is cleared after a decision.
void TSecureSender::steer(bool linkWaits)
{
    // A few times a second.
    constexpr int kEveryMs = 100;
    (linkWaits ? m_linkWaited : m_linkHeld)++;
    // A steady clock, so changing the system time neither stalls nor rushes the steps.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (now - m_steeredMs < kEveryMs)
        return;
    m_steeredMs = now;
    if (m_packer) {
        // The chunks stay as they are and the wire's packing takes the steps: zstd level 1, 3 or 6.
        m_packStep = NextChunkLevel(m_packStep, 0, m_linkWaited, m_linkHeld, false);
        m_linkWaited = m_linkHeld = 0;
        // Step 0 has no wire level of its own and packs at level 1.
        m_packer->SetLevel(std::max(1, m_packStep));
        const int share = NextStoreShare(m_growing->StoreShare(), 0, 0, m_growing->Written(), true);
        if (share != m_growing->StoreShare())
            m_growing->SetStoreShare(share);
        return;
    }
    // More work on each compressed chunk first undone, then more stored; more stored first undone,
    // then more work.
    const int level =
        NextChunkLevel(m_growing->ChunkLevel(), m_growing->StoreShare(), m_linkWaited, m_linkHeld, m_sameMachine);
    // The stored share is steered only while the chunk level is 0 and stays there; if the level
    // moves from 0 to 1, the share becomes 0.
    const int share = m_growing->ChunkLevel() == 0 && level == 0
                          ? NextStoreShare(m_growing->StoreShare(), m_linkWaited, m_linkHeld, m_growing->Written(),
                                           m_sameMachine)
                          : 0;
    // Cleared only now, as both decisions above read the same counts.
    m_linkWaited = m_linkHeld = 0;
    if (level != m_growing->ChunkLevel())
        m_growing->SetChunkLevel(level);
    if (share != m_growing->StoreShare())
        m_growing->SetStoreShare(share);
}

// Reached from the connection's own event and from hello(), when the link dropped during the
// user's confirmation; whichever comes second finds m_finished set.
void TSecureSender::failed()
{
    if (m_finished)
        return;
    const auto kind = m_connection->Failure();
    std::string text = m_connection->FailureText();
    TSecureOutcome outcome = TSecureOutcome::Failed;
    if (kind == TTlsConnection::TFailure::NoAnswer)
        outcome = TSecureOutcome::NoAnswer;
    if (m_offered)
        text += " A entrega não foi confirmada.";
    finish(outcome, text);
}

void TSecureSender::finish(TSecureOutcome outcome, const std::string &text)
{
    if (m_finished)
        return;
    // Set before the connection and the view are called, so that a Cancel or failure arriving from
    // within them returns at once and the first outcome stands.
    m_finished = true;
    if (m_file >= 0) {
        ::close(m_file);
        m_file = -1;
    }
    if (m_connection && m_connection->State() == TTlsConnection::TState::Open) {
        // A confirmed delivery closes in order; any other outcome aborts, giving the reason. A
        // connection that is no longer open is left alone.
        if (outcome == TSecureOutcome::Delivered)
            m_connection->Close();
        else
            m_connection->Abort(text);
    }
    // Last, because the view may let go of this sender here; no member is touched after the call.
    if (m_view.finished)
        m_view.finished({outcome, text});
}
