#include "SecureStore.h"

#include "DeliveryStage.h"
#include "GrowingArchive.h"
#include "Errors.h"
#include "LinkContext.h"
#include "StoredArchive.h"
#include "WireText.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

namespace {
constexpr std::int64_t kFrameMs = 16;

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The legacy count is 32 bits: a larger delivery shows its most until it fits.
std::int32_t countOf(std::uint64_t remaining)
{
    return std::int32_t(std::min<std::uint64_t>(remaining, INT32_MAX));
}
} // namespace

TSecureStore::TSecureStore(TLinkView &view, TSetPhase setPhase, TRestingPhase restingPhase)
    : m_view(view), m_setPhase(std::move(setPhase)), m_restingPhase(std::move(restingPhase))
{
}

TSecureStore::~TSecureStore()
{
    if (!m_active)
        return;
    // The view may be gone already: only the files and the shared state are put right.
    const bool handed = m_stored == nullptr;
    m_stage.reset();
    m_stored.reset();
    if (handed)
        RemoveOwnedArchive(ArchivePath);
    StagedDelivery.clear();
    StageFailure.clear();
    DeliveryPhase = m_began;
}

void TSecureStore::Fill(TSecureReceiveView &view)
{
    view.begin = [this](const TPeerIdentity &, std::uint64_t size) { Begin(size); };
    view.write = [this](const char *data, size_t length) { Write(data, length); };
    view.ended = [this](std::uint64_t size) { Ended(size); };
    view.unpack = [this] { Unpack(); };
    view.discard = [this] { Discard(); };
    view.verdict = [this] { return m_verdict; };
}

void TSecureStore::setPhase(TDeliveryPhase phase)
{
    if (m_setPhase) {
        m_setPhase(phase);
        return;
    }
    DeliveryPhase = phase;
    m_view.PhaseChanged(phase);
}

void TSecureStore::Begin(std::uint64_t size)
{
    if (m_active || PhaseBusy(DeliveryPhase))
        throw KalvoError("a estação já está ocupada com outra entrega; tente de novo depois.");
    const bool streamed = size == kStreamedSize;
    if (!streamed && size > std::uint64_t(INT64_MAX))
        throw KalvoError("o arquivo anunciado (" + std::to_string(size) + " bytes) é grande demais.");
    // A streamed delivery's room is looked at as it is written, the reserve kept as always.
    const std::uint64_t most = streamed ? TGrowingArchive::kMostBytes : size;
    m_unpacked = {};
    m_verdict.clear();
    // Whatever the sender calls it, the delivery is stored under the station's own name.
    ArchivePath = TLinkTimes::StoredArchive;
    CheckRoomFor(ArchivePath, streamed ? 0 : std::int64_t(size), TLinkTimes::StoredReserveBytes);
    const TLinkView::TDeliveryTarget target = m_view.DeliveryTarget();
    // A folder the files cannot land in is said now, not after every byte has come.
    if (!target.folder.empty())
        if (const std::string why = UnwritableFolder(target.folder); !why.empty())
            throw KalvoError(why);
    auto stored = std::make_unique<TStoredArchive>(ArchivePath, TLinkTimes::StoredReserveBytes);
    // Restored as the bytes come, into a stage nothing sees until the unpacking step.
    m_stage = TDeliveryStage::Start(target.folder, target.reserve, stored->handle(), std::int64_t(most), stored->name());
    m_stored = std::move(stored);
    m_remaining = most;
    m_received = 0;
    m_streamed = streamed;
    // A streamed delivery has no count of bytes still to come.
    BytesRemaining = streamed ? 0 : countOf(size);
    m_began = DeliveryPhase;
    m_active = true;
    m_lastShownMs = -1;
    setPhase(TDeliveryPhase::Receiving);
    m_view.SetCountVisible(true);
    showCount();
    m_view.Repaint();
}

void TSecureStore::showCount()
{
    if (m_streamed)
        m_view.ShowCount(std::to_string(m_received) + " bytes recebidos");
    else
        m_view.ShowCount(m_remaining >= 100 ? std::to_string(m_remaining) : std::string("Finalizando..."));
}

void TSecureStore::Ended(std::uint64_t size)
{
    if (!m_active || !m_streamed || size != m_received)
        throw KalvoError("o fim anunciado da entrega não confere com o que chegou.");
    m_remaining = 0;
    if (m_stage)
        m_stage->Ends(std::int64_t(size));
    m_view.ShowCount("Finalizando...");
    m_view.Repaint();
}

void TSecureStore::Write(const char *data, size_t length)
{
    if (!m_active || !m_stored)
        throw KalvoError("nenhuma entrega em curso.");
    if (length > m_remaining)
        throw KalvoError("a estação de origem mandou mais bytes do que ofereceu.");
    m_stored->write(data, length);
    if (m_stage)
        m_stage->Arrived(std::int64_t(length));
    m_remaining -= length;
    m_received += length;
    if (!m_streamed)
        BytesRemaining = countOf(m_remaining);
    // Bytes come far faster than a window paints: the count is drawn at most once a frame.
    const std::int64_t now = nowMs();
    if ((!m_streamed && m_remaining == 0) || m_lastShownMs < 0 || now - m_lastShownMs >= kFrameMs) {
        m_lastShownMs = now;
        showCount();
        m_view.Repaint();
    }
}

void TSecureStore::Unpack()
{
    if (!m_active || !m_stored)
        throw KalvoError("nenhuma entrega em curso.");
    if (m_remaining != 0) {
        const std::string why = m_streamed ? std::string("a entrega terminou antes do fim do arquivo; nada foi gravado.")
                                           : "faltavam " + std::to_string(m_remaining) + " bytes; nada foi gravado.";
        end(false);
        throw KalvoError(why);
    }
    try {
        m_stored->close();
        m_view.ShowCount("Descompactando...");
        m_view.Repaint();
        setPhase(TDeliveryPhase::Unpacking);
        if (m_stage) {
            StageFailure = m_stage->Finish();
            if (StageFailure.empty())
                StagedDelivery = m_stage->Folder();
        }
        // From here the unpacking step removes the stored archive.
        m_stored->handOver();
        m_stored.reset();
        m_view.Unpack();
        m_unpacked = m_view.Unpacked();
        // A delivery of which nothing landed failed, whatever the restore itself thought of it.
        if (m_unpacked.landed == 0 && !m_unpacked.refused.empty())
            throw KalvoError("nenhum arquivo da entrega foi gravado. "
                             + wire::refusedText(0, m_unpacked.refused).substr(std::string(wire::Refused).size()));
    } catch (const std::exception &e) {
        const std::string why = e.what();
        end(false);
        throw KalvoError(why);
    }
    // What was left out is told in the verdict, so the sender knows the delivery landed in part.
    m_verdict = m_unpacked.refused.empty() ? std::string(kSecureDelivered)
                                           : wire::refusedText(m_unpacked.landed, m_unpacked.refused);
    end(true);
}

void TSecureStore::Discard()
{
    if (m_active)
        end(false);
}

void TSecureStore::end(bool landed)
{
    const bool handed = m_stored == nullptr;
    // What the stage still holds goes before the sender hears of the end.
    m_stage.reset();
    m_stored.reset();
    if (handed && !landed)
        RemoveOwnedArchive(ArchivePath);
    StagedDelivery.clear();
    StageFailure.clear();
    m_active = false;
    m_remaining = 0;
    m_received = 0;
    m_streamed = false;
    BytesRemaining = 0;
    m_view.SetCountVisible(false);
    setPhase(m_restingPhase ? m_restingPhase() : m_began);
}
