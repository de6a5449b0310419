#pragma once
// Where a secure delivery lands: the same steps a legacy delivery takes on its way in. The room is
// checked and the folder tried before a byte is taken, the archive is stored under the station's own
// name and restored into a stage while it arrives, the view unpacks it, and a delivery that does not
// end well keeps nothing. The desktop window and kvt receive both plug their TLinkView in unchanged.
#include "LinkView.h"
#include "SecureReceiver.h"
#include "StationState.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TStoredArchive;
class TDeliveryStage;

class TSecureStore {
public:
    // How the station's phase is set (Receiving, Unpacking, then back to rest), so its buttons follow;
    // unset: DeliveryPhase is set here and the view is told (PhaseChanged).
    using TSetPhase = std::function<void(TDeliveryPhase)>;
    // The phase a delivery ends in; unset: the phase it began in.
    using TRestingPhase = std::function<TDeliveryPhase()>;

    explicit TSecureStore(TLinkView &view, TSetPhase setPhase = {}, TRestingPhase restingPhase = {});
    // A delivery still under way is discarded.
    ~TSecureStore();
    TSecureStore(const TSecureStore &) = delete;
    TSecureStore &operator=(const TSecureStore &) = delete;

    // Sets `view`'s begin, write, unpack, discard and verdict to this store's; the rest stays as given.
    // The store must outlive every receiver that uses `view`.
    void Fill(TSecureReceiveView &view);

    // A delivery of `size` bytes begins: refused (KalvoError, the text the sender is told) while
    // another delivery is under way, when the room is not there or the target folder takes no file.
    // The archive goes to TLinkTimes::StoredArchive (ArchivePath is set to it).
    // kStreamedSize: the size comes at the end (Ended); the room is checked as the bytes come.
    void Begin(std::uint64_t size);
    // The next bytes, in order; throws KalvoError when they cannot be stored.
    void Write(const char *data, size_t length);
    // The last byte of a streamed delivery is in: it is `size` bytes.
    void Ended(std::uint64_t size);
    // Every byte is in: the stage ends, the view unpacks (TLinkView::Unpack, then Unpacked). Throws
    // KalvoError when nothing could be restored, or when every file was refused.
    void Unpack();
    // The delivery did not end well: the stored archive and the stage go, the phase rests again.
    void Discard();

    // A delivery began and has not ended.
    bool Active() const { return m_active; }
    // What the last delivery landed and left out (after Unpack).
    const TLinkView::TUnpacked &Unpacked() const { return m_unpacked; }
    // What the sender is told of the last delivery that landed: "Download encerrado!", or the files
    // that were left out ("Arquivos recusados: N de M: ...").
    const std::string &Verdict() const { return m_verdict; }
    // Bytes of the delivery under way still to come.
    std::uint64_t Remaining() const { return m_remaining; }

private:
    void showCount();
    void setPhase(TDeliveryPhase phase);
    // Ends the delivery: stage, archive and station state cleared, the phase back at rest.
    void end(bool keepArchive);

    TLinkView &m_view;
    TSetPhase m_setPhase;
    TRestingPhase m_restingPhase;
    TDeliveryPhase m_began = TDeliveryPhase::Idle;
    std::unique_ptr<TStoredArchive> m_stored;
    std::unique_ptr<TDeliveryStage> m_stage;
    std::uint64_t m_remaining = 0; // streamed: the most that may still come
    std::uint64_t m_received = 0;
    bool m_streamed = false;
    std::int64_t m_lastShownMs = -1;
    bool m_active = false;
    TLinkView::TUnpacked m_unpacked;
    std::string m_verdict;
};
