/*
 * Receives archives over TLS, one per connection, and runs the port that takes those connections.
 * A TSecureReceiver buffers what it reads, parses frames and passes them to their handlers in the
 * order its flags allow; the view gets the bytes and events, and complete or refuse ends the
 * delivery with a verdict. TSecureReceivingPort owns the receivers, lets one delivery run at a
 * time and removes ended receivers from the event loop. View callbacks may destroy the object that
 * calls them, which is what the weak pointers to `m_alive` detect.
 */
#include "SecureReceiver.h"

#include "GrowingArchive.h"

#include "Errors.h"
#include "KnownStations.h"
#include "SecureFrames.h"
#include "StationState.h"

#include <QTimer>

#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

using namespace secure_wire;

// The first applies from the handshake until an offer is taken, the second from then until
// complete() turns the timeout off.
int TSecureReceiver::OfferTimeoutMs = 120000;
int TSecureReceiver::StallTimeoutMs = 30000;

TSecureReceiver::TSecureReceiver(TTlsContext &context, TKnownStations &known, int fd, const std::string &address,
                                 const std::string &ownName, TSecureReceiveView &view, std::function<bool()> busy)
    : m_known(known), m_view(view), m_busy(std::move(busy)), m_ownName(ownName)
{
    m_peer.address = address;
    TTlsConnection::TEvents events;
    events.ready = [this] { ready(); };
    events.readable = [this] { readable(); };
    events.failed = [this] { failed(); };
    // Made last, so that an event finds the peer's address and the handlers already set.
    m_connection = TTlsConnection::Accept(context, fd, address, std::move(events));
}

// A receiver destroyed in the middle of a delivery still has the view drop the partial archive,
// but does not call `finished`.
TSecureReceiver::~TSecureReceiver()
{
    if (m_receiving && !m_finished && m_view.discard)
        m_view.discard();
}

void TSecureReceiver::Cancel()
{
    if (m_finished)
        return;
    m_connection->Abort("Entrega cancelada.");
    finish(TSecureOutcome::Cancelled, "Entrega cancelada.");
}

void TSecureReceiver::ready()
{
    m_peer.key = m_connection->PeerKey();
    m_peer.code = m_connection->VerifyCode();
    // The sender speaks first; this station says who it is only to a sender it admits.
    m_connection->SetStallTimeout(OfferTimeoutMs);
}

void TSecureReceiver::readable()
{
    // Handlers below may pump events; a nested call would move the bytes under this one.
    if (m_reading)
        return;
    m_reading = true;
    // Clears m_reading on every way out. A handler may have destroyed the receiver, and the flag
    // with it, so the reference is used only while `alive` holds.
    struct Done {
        bool &flag;
        std::weak_ptr<int> alive;
        ~Done()
        {
            if (!alive.expired())
                flag = false;
        }
    } done{m_reading, m_alive};
    std::weak_ptr<int> alive = m_alive;
    if (m_in.empty())
        m_in.resize(kInBytes);
    for (;;) {
        // Frames are taken straight from the buffer they were read into; only a frame cut at its
        // end is moved to the front, and only once the room after it is too short for a record.
        if (m_in.size() - m_inEnd < kRecordRoom) {
            // The two ranges may overlap, hence memmove. It invalidates views into the buffer,
            // which is why each whole frame is handled before the next read.
            std::memmove(m_in.data(), m_in.data() + m_inBegin, m_inEnd - m_inBegin);
            m_inEnd -= m_inBegin;
            m_inBegin = 0;
        }
        const long n = m_connection->Read(m_in.data() + m_inEnd, m_in.size() - m_inEnd);
        if (n == 0)
            return;
        // With the state still Open this is taken as the peer closing early: Failed once an offer
        // was taken, Refused before that.
        if (n < 0) {
            if (m_connection->State() == TTlsConnection::TState::Open)
                finish(m_receiving ? TSecureOutcome::Failed : TSecureOutcome::Refused,
                       "A estação em " + m_peer.address + " encerrou a conexão antes do fim da entrega.");
            return;
        }
        m_inEnd += size_t(n);
        const std::string_view rest(m_in.data() + m_inBegin, m_inEnd - m_inBegin);
        size_t used = 0;
        for (;;) {
            // One read may bring several frames or only part of one. `used` counts the bytes of
            // the frames already handled; a partial frame stays in the buffer for the next read.
            const TParsed parsed = ParseFrame(rest.substr(used));
            if (parsed.result == TParsed::Incomplete)
                break;
            if (parsed.result == TParsed::Bad) {
                refuse(m_receiving ? TSecureOutcome::Failed : TSecureOutcome::Refused,
                       "mensagem inválida de " + m_peer.address + ": " + parsed.why);
                return;
            }
            const TFrame &f = parsed.frame;
            bool ok;
            // These conditions are the protocol's order: one hello, one offer, then content.
            // Packed frames need a streamed offer and version 3, and once the first has come
            // m_unpacker exists, so a plain data frame is out of order from then on. Whatever
            // matches no branch ends the connection.
            if (f.type == TFrameType::Hello && !m_helloSeen)
                ok = hello(f.name, f.version);
            else if (f.type == TFrameType::Offer && m_helloSeen && !m_receiving)
                ok = offer(f.number, false);
            else if (f.type == TFrameType::Streamed && m_helloSeen && !m_receiving && m_version >= kStreamedVersion)
                ok = offer(f.number, true);
            else if (f.type == TFrameType::Data && m_receiving && !m_finished && !m_unpacker)
                ok = data(f.data);
            else if (f.type == TFrameType::Packed && m_receiving && m_streamed && !m_finished && m_version >= kPackedVersion)
                ok = packed(f.data);
            else if (f.type == TFrameType::End && m_receiving && m_streamed)
                ok = end(f.number);
            else {
                refuse(m_receiving ? TSecureOutcome::Failed : TSecureOutcome::Refused,
                       "mensagem fora de ordem de " + m_peer.address + " (tipo " + std::to_string(int(f.type)) + ")");
                return;
            }
            // `alive` is tested first because m_finished cannot be read once a handler has
            // destroyed this receiver.
            if (alive.expired() || !ok || m_finished)
                return;
            used += parsed.consumed;
        }
        // Handled frames are dropped by moving the start forward; when nothing is left both ends
        // return to 0, which spares a memmove.
        m_inBegin += used;
        if (m_inBegin == m_inEnd)
            m_inBegin = m_inEnd = 0;
    }
}

bool TSecureReceiver::hello(const std::string &name, std::uint8_t version)
{
    m_helloSeen = true;
    // ParseFrame has already lowered it to what both sides speak, so it decides which frames are
    // allowed and which version the answer carries.
    m_version = version;
    m_peer.name = name;
    try {
        // A known-stations list that cannot be reloaded refuses the sender instead of letting it
        // pass as a new one.
        m_known.Reload();
    } catch (const KalvoError &e) {
        refuse(TSecureOutcome::Refused, e.what());
        return false;
    }
    // A sender's address says nothing of who it is; only a name it claims can clash.
    m_peer.trust = m_known.Check(m_peer.key, m_peer.name, m_peer.address, false);
    // Comes before the view is asked, so `admit` cannot let a changed key through.
    if (m_peer.trust.verdict == TTrustCheck::Changed) {
        refuse(TSecureOutcome::Refused, ChangedKeyText(m_peer.trust, m_peer.key, m_peer.address, m_known.Path()));
        return false;
    }
    if (m_view.admit) {
        const std::string refusal = m_view.admit(m_peer);
        if (!refusal.empty()) {
            refuse(TSecureOutcome::Refused, "esta estação não aceita entregas de " + PeerShown(m_peer) + ": " + refusal);
            return false;
        }
    }
    m_connection->Send(EncodeHello(m_ownName, m_version));
    if (m_view.shown)
        m_view.shown(m_peer);
    // The send or the view may have ended the delivery, and the read loop must then stop.
    return !m_finished;
}

// For a plain offer m_remaining is what is still to come, and reaching 0 completes the delivery.
// For a streamed one it is only the room left, and end() completes it.
bool TSecureReceiver::offer(std::uint64_t size, bool streamed)
{
    // Asked before m_receiving is set, because the port's busy test looks at this receiver too.
    if (m_busy && m_busy()) {
        refuse(TSecureOutcome::Refused, "a estação já está recebendo outra entrega; tente de novo depois");
        return false;
    }
    // Set before `begin`, so that if `begin` throws, finish() has the view discard what was
    // started.
    m_receiving = true;
    m_streamed = streamed;
    // A streamed archive may be no larger than any delivery, whatever its sender says.
    m_remaining = streamed ? std::min<std::uint64_t>(size, TGrowingArchive::kMostBytes) : size;
    try {
        if (m_view.begin)
            m_view.begin(m_peer, streamed ? kStreamedSize : size);
    } catch (const KalvoError &e) {
        refuse(TSecureOutcome::Failed, e.what());
        return false;
    }
    m_connection->SetStallTimeout(StallTimeoutMs);
    // A streamed delivery reports bytes taken, so it starts at 0; a plain one reports bytes
    // remaining, so it starts at the full size.
    m_connection->Send(EncodeProgress(streamed ? 0 : m_remaining));
    if (!streamed && m_view.progress)
        m_view.progress(m_remaining);
    // An empty archive has no data frame to follow, so nothing else would complete it.
    if (!streamed && m_remaining == 0)
        complete();
    return true;
}

bool TSecureReceiver::end(std::uint64_t size)
{
    // m_taken counts bytes after unpacking, since packed() feeds data(). If 300 packed bytes
    // unpack to 1000, the sender has to say 1000.
    if (size != m_taken) {
        refuse(TSecureOutcome::Failed, "a estação em " + m_peer.address + " disse que o arquivo tinha " +
                                           std::to_string(size) + " bytes, mas mandou " + std::to_string(m_taken));
        return false;
    }
    m_remaining = 0;
    try {
        if (m_view.ended)
            m_view.ended(size);
    } catch (const KalvoError &e) {
        refuse(TSecureOutcome::Failed, e.what());
        return false;
    }
    m_connection->Send(EncodeProgress(m_taken));
    complete();
    return true;
}

bool TSecureReceiver::packed(std::string_view bytes)
{
    // Kept for the whole delivery, because the packed frames are pieces of a single stream.
    if (!m_unpacker)
        m_unpacker = std::make_unique<TWireUnpacker>();
    bool ok = true;
    // Each unpacked piece goes through data(), so the size limit, the writing and the reports work
    // as they do for plain frames.
    const bool read = m_unpacker->Take(bytes, [&](std::string_view piece) { return ok = data(piece) && !m_finished; });
    // `ok` tells the failures apart: when it is false, data() has already refused or the delivery
    // has ended, and no second refusal may follow.
    if (!read && ok) {
        refuse(TSecureOutcome::Failed, "a estação em " + m_peer.address + " mandou dados compactados que não se leem");
        return false;
    }
    return ok;
}

bool TSecureReceiver::data(std::string_view bytes)
{
    // Checked before the write, so the view gets no byte past the limit and the unsigned
    // subtraction below cannot wrap. With 10 bytes left, a frame of 11 is refused whole.
    if (bytes.size() > m_remaining) {
        refuse(TSecureOutcome::Failed, "a estação em " + m_peer.address + " mandou mais bytes do que ofereceu" +
                                           (m_streamed ? " (no máximo 2 GiB - 1)" : ""));
        return false;
    }
    try {
        if (m_view.write)
            m_view.write(bytes.data(), bytes.size());
    } catch (const KalvoError &e) {
        refuse(TSecureOutcome::Failed, e.what());
        return false;
    }
    // Counted only once the view has taken the bytes.
    m_remaining -= bytes.size();
    m_taken += bytes.size();
    m_sinceReport += bytes.size();
    if (m_streamed) {
        // Its end is said by the sender; what was taken is reported.
        if (m_sinceReport >= kReportEvery) {
            m_sinceReport = 0;
            m_connection->Send(EncodeProgress(m_taken));
        }
        return true;
    }
    // The last bytes are reported however few they are, so the sender is told 0 before the
    // verdict.
    if (m_sinceReport >= kReportEvery || m_remaining == 0) {
        m_sinceReport = 0;
        m_connection->Send(EncodeProgress(m_remaining));
        if (m_view.progress)
            m_view.progress(m_remaining);
    }
    if (m_remaining == 0)
        complete();
    return true;
}

void TSecureReceiver::complete()
{
    // The sender waits for the verdict, not for bytes: nothing more may come meanwhile.
    m_connection->SetStallTimeout(0);
    // Unpacking comes before the verdict, so an archive that fails to unpack is reported to the
    // sender as failed.
    try {
        if (m_view.unpack)
            m_view.unpack();
    } catch (const KalvoError &e) {
        refuse(TSecureOutcome::Failed, e.what());
        return;
    }
    std::string verdict = m_view.verdict ? m_view.verdict() : std::string();
    if (verdict.empty())
        verdict = kSecureDelivered;
    std::string text = verdict;
    try {
        // Reached only after unpacking went well, so a failed delivery does not record the
        // station. A key already known keeps its recorded name, even if the hello gave another.
        m_known.Remember(m_peer.key, m_peer.trust.verdict == TTrustCheck::Known ? m_peer.trust.station.name : m_peer.name,
                         m_peer.address);
    } catch (const KalvoError &e) {
        // The archive is already in, so failing to record the station does not fail the delivery.
        // The note goes into the local text only; the sender gets `verdict` without it.
        text += std::string(" (") + e.what() + ")";
    }
    m_connection->Send(EncodeVerdict(true, verdict));
    m_connection->Close();
    finish(TSecureOutcome::Delivered, text);
}

void TSecureReceiver::refuse(TSecureOutcome outcome, const std::string &why)
{
    const std::string text = std::string(kDeliveryFailed) + why;
    // On a connection that is no longer open no verdict can be sent, and only the local result is
    // given.
    if (m_connection->State() == TTlsConnection::TState::Open) {
        m_connection->Send(EncodeVerdict(false, text));
        m_connection->Close();
    }
    finish(outcome, text);
}

void TSecureReceiver::failed()
{
    finish(m_connection->Failure() == TTlsConnection::TFailure::Cancelled ? TSecureOutcome::Cancelled
                                                                           : TSecureOutcome::Failed,
           m_connection->FailureText());
}

void TSecureReceiver::finish(TSecureOutcome outcome, const std::string &text)
{
    if (m_finished)
        return;
    // Set before the callbacks, so a call that comes back in here while they run does nothing.
    m_finished = true;
    if (m_receiving && outcome != TSecureOutcome::Delivered && m_view.discard)
        m_view.discard();
    // Comes last because the handler may destroy this receiver; no member may be touched after it.
    if (m_view.finished)
        m_view.finished(m_peer, {outcome, text});
}

TSecureReceivingPort::TSecureReceivingPort(TTlsContext &context, TKnownStations &known, std::uint32_t listenAddress,
                                           int port, std::string ownName, TSecureReceiveView view)
    : m_context(context), m_known(known), m_ownName(std::move(ownName)), m_view(std::move(view))
{
    m_inner = m_view;
    // A receiver that ended is let go once the event loop is back, never inside its own call.
    m_inner.finished = [this](const TPeerIdentity &peer, const TSecureResult &result) {
        // A local copy, because the handler may destroy this port and m_alive with it.
        std::weak_ptr<int> alive = m_alive;
        if (m_view.finished)
            m_view.finished(peer, result);
        if (alive.expired())
            return;
        QTimer::singleShot(0, [this, alive] {
            if (alive.expired())
                return;
            // Sweeps out every ended receiver, so when several sweeps are queued the later ones
            // may simply find nothing.
            m_receivers.remove_if([](const std::unique_ptr<TSecureReceiver> &r) { return r->Finished(); });
        });
    };
    m_listener = std::make_unique<TSecureListener>(listenAddress, port,
                                                   [this](int fd, const std::string &from) { incoming(fd, from); });
}

TSecureReceivingPort::~TSecureReceivingPort()
{
    // The listener goes first so that no new connection arrives. The receivers follow while the
    // view still exists, since their destructors may call `discard`.
    m_listener.reset();
    m_receivers.clear();
}

bool TSecureReceivingPort::Busy() const
{
    for (const auto &r : m_receivers)
        if (r->Receiving())
            return true;
    return false;
}

void TSecureReceivingPort::Cancel()
{
    // A receiver's end reaches the view's `finished`, which may destroy this port and the list
    // being walked. Ended receivers otherwise stay in the list until the queued sweep, so
    // finishing one does not itself disturb the loop.
    std::weak_ptr<int> alive = m_alive;
    for (auto &r : m_receivers) {
        r->Cancel();
        if (alive.expired())
            return;
    }
}

void TSecureReceivingPort::incoming(int fd, const std::string &address)
{
    // Ended receivers that still wait for the sweep take up no place.
    size_t live = 0;
    for (const auto &r : m_receivers)
        live += r->Finished() ? 0 : 1;
    if (live >= kMaxConnections) {
        // A linger time of zero makes close reset the connection at once instead of shutting it
        // down in order.
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
        return;
    }
    // Several connections may be open side by side; the busy test runs when an offer comes, so
    // only a second delivery is turned away, not a second connection.
    m_receivers.push_back(std::make_unique<TSecureReceiver>(m_context, m_known, fd, address, m_ownName, m_inner,
                                                            [this] { return Busy(); }));
}
