#pragma once
// What kvt send and kvt receive share: their options, the terminal that stands where a station has
// its window, and the event loop with the sockets on the port.
#include "Backup.h"
#include "Fingerprint.h"
#include "Link.h"
#include "Sockets.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct TPeerOptions {
    int port = -1;
    int securePort = -1; // --secure-port; -1: the port rule
    std::string name;    // --name: the station's name in its hello; empty: the machine's
    std::string listen;
    std::vector<std::string> allow; // receive: ADDR[/PREFIX] or a fingerprint, as given
    // send: --secure refuses the legacy wire, --legacy skips the secure port, --expect names the key.
    bool secureOnly = false;
    bool legacyOnly = false;
    std::optional<TFingerprint> expect;
    // send --store-share: the share of the pack stored as it is, in percent, for the whole delivery;
    // -1: steered by what the link does.
    int storeShare = -1;
    TReceivePace pace = ReceivePace();
    bool quiet = false;
    bool verbose = false;
    bool keepGoing = false;
    int timeoutMs = 60000;
    bool json = false; // one JSON object per line on standard output
    // receive: the restore's mode and the free space it leaves (-1: the larger of 64 MiB and 1 %).
    TRestoreMode mode = rmAll;
    int64_t reserve = -1;
    // send ADDRESS -: standard input sent as one file named `fileName` (--name).
    bool fromStandardInput = false;
    bool nameGiven = false;
    std::string fileName;
    std::vector<std::string> args;
};

// One line on standard error, then "Tente 'kvt --help'...", exit status 2.
[[noreturn]] void peerUsageError(const std::string &message);
TPeerOptions parsePeerOptions(int argc, char **argv, bool receiving);

// What the link shows, on a terminal: the progress line (sender and receiver) and every failure as
// one line on standard error.
class TTerminalView : public TLinkView {
public:
    explicit TTerminalView(bool quiet);
    ~TTerminalView() override { endLine(); }

    std::function<void()> onReady; // sender: the receiver confirmed the link
    std::function<void(TDeliveryPhase)> onPhase;
    std::function<void()> onUnpack;
    TDeliveryTarget target; // where a receiver's files land: restored as they arrive
    long long total = 0; // bytes of the delivery under way
    bool completed = false;
    bool linkConfirmed = false;
    std::string peer, announced;

    void ShowCount(const std::string &text) override;
    void SetCountVisible(bool) override {}
    void Repaint() override {}
    void SetConectarEnabled(bool) override {}
    void SetEnviarEnabled(bool enabled) override;
    void ShowReceivingFace() override {}
    void PhaseChanged(TDeliveryPhase phase) override;
    std::string AskPeerAddress() override { return peer; }
    std::string AnnouncedAddress() override { return announced; }
    bool Pack() override { return false; } // packed before linking
    void Unpack() override;
    TDeliveryTarget DeliveryTarget() override { return target; }
    TUnpacked Unpacked() override { return unpacked; }
    void DeliveredInPart(const std::string &text) override { inPart = text; }
    TUnpacked unpacked;  // receiver: what the last delivery landed and left out
    std::string inPart;  // sender: what the receiver said it left out
    // Ends the progress line so that the next text starts on a line of its own.
    void endLine();
    // Prints "kvt: TEXT" on standard error, after the progress line.
    void say(const std::string &text);

private:
    using Clock = std::chrono::steady_clock;
    void progress(long long remaining, bool last);
    bool m_tty;
    bool m_dirty = false;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_drawn{};
};

// The event loop's part: the sockets on the port, the link over them, and the exit status.
struct TPeerRun {
    TPeerOptions options;
    TTerminalView view;
    kalvo::ServerSocket server;
    kalvo::ClientSocket client;
    TPeerLink link;
    int status = -1;
    std::string lastError;
    // What a failure is told as; by default it ends the run with status 1.
    std::function<void(const std::string &)> onFailure;

    explicit TPeerRun(const TPeerOptions &o);
    ~TPeerRun();
    // "ADDRESS:PORT" of the station at `address`.
    std::string at(const std::string &address) const;
    void failed(const std::string &message);
    // Decided from the event loop, so that a failure raised right after a phase change is seen first.
    void finish(int code);
};

// Runs `body` with a QCoreApplication; its exec() result is the status.
int runEventLoop(const std::function<int()> &body);
