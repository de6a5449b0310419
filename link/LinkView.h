#pragma once
// What the link asks of whoever shows it (the desktop window, or kvt's terminal), the protocol's fixed
// texts and the receiving pace.
#include "StationState.h"

#include <cstdint>
#include <string>
#include <vector>

// What the link asks of the window.
class TLinkView {
public:
    virtual ~TLinkView() = default;
    virtual void ShowCount(const std::string &text) = 0; // ContagemT's caption
    virtual void SetCountVisible(bool visible) = 0;      // ContagemP
    virtual void Repaint() = 0;                          // paint now, without dispatching events
    virtual void SetConectarEnabled(bool enabled) = 0;
    virtual void SetEnviarEnabled(bool enabled) = 0;
    virtual void ShowReceivingFace() = 0;
    // The phase changed: the buttons follow it.
    virtual void PhaseChanged(TDeliveryPhase phase) = 0;
    // The prompt for the peer's address; empty when declined.
    virtual std::string AskPeerAddress() = 0;
    // What this station announces: status panel 1 from its 9th character.
    virtual std::string AnnouncedAddress() = 0;
    // The packing step; false when the user cancelled the file dialog.
    virtual bool Pack() = 0;
    // Where a delivery's files land, and the free space their restore leaves (as the restore's
    // FreeSpaceReserve): the archive is then restored as it arrives. An empty folder: only once whole.
    struct TDeliveryTarget {
        std::string folder;
        long long reserve = -1;
    };
    virtual TDeliveryTarget DeliveryTarget() { return {}; }
    // The unpacking step for the stored archive named by ArchivePath (its files already staged
    // in StagedDelivery when that is set); throws with the message the
    // user and the peer are shown when the delivery could not be restored whole.
    virtual void Unpack() = 0;
    // What the unpacking step just done landed, and what it left out (each name with its reason).
    struct TUnpacked {
        int landed = 0;
        std::vector<std::string> refused;
    };
    virtual TUnpacked Unpacked() { return {}; }
    // The receiver confirmed the delivery but landed it only in part: `text` says what it refused.
    virtual void DeliveredInPart(const std::string &text) { (void)text; }
    // How far the delivery under way has come: `done` bytes of `total` (-1 when the total is not known).
    virtual void Moved(std::int64_t done, std::int64_t total) { (void)done, (void)total; }
    // A delivery came in whole and its sender was told so.
    virtual void Delivered() {}
    // The link to the station at `address` ended while nothing was under way.
    virtual void LinkLost(const std::string &address) { (void)address; }
};

// The protocol's fixed texts.
namespace wire {
inline constexpr const char *Connected = "Conectado...";
inline constexpr const char *OfferKeyword = "Efetuar download do arquivo: ";
inline constexpr const char *Finished = "Download encerrado!";
} // namespace wire

// Pace of the archive receive: 1024 bytes per pass and 200 ms between passes, unless
// TRANSMISSOR_PASS_BYTES / TRANSMISSOR_PASS_PAUSE_MS say otherwise (read once; tests may change it).
struct TReceivePace {
    int passBytes;
    int pauseMs;
};
TReceivePace &ReceivePace();

// A peer's text as it may be shown: control characters escaped, cut to `max` characters.
std::string ShownText(const std::string &text, size_t max = 100);
