#pragma once
// The window's secure side: the station's key and the stations it knows, the secure port that takes
// deliveries from stations of this project, and "Conectar"/"Enviar" trying the secure port first. A
// station that answers nothing there is reached on the legacy wire, and the user is told so; a station
// known by its key never is, unless the user forgets it on purpose.
#include "LinkView.h"
#include "SecurePeer.h"
#include "SecureReceiver.h"

#include <QElapsedTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TStationKey;
class TTlsContext;
class TKnownStations;
class TSecureSender;
class TSecureStore;

// What the secure side asks of the window beyond its link view.
struct TSecureWindow {
    TLinkView &view;
    // Says which station a delivery went to or came from, and whether it was secure.
    std::function<void(const std::string &shown, const std::string &details)> showProtection;
    // The delivery is under way or over: the buttons follow.
    std::function<void(TDeliveryPhase)> setPhase;
    // The phase the station rests in (linked on the legacy wire or not).
    std::function<TDeliveryPhase()> restingPhase;
    // The receiving face, as a legacy link shows it.
    std::function<void()> showReceivingFace;
    // The legacy "Conectar" to `address`, when the secure port does not answer.
    std::function<void(const std::string &address)> legacyConectar;
    // A delivery from this station (name and address) landed.
    std::function<void(const std::string &from)> arrived;
};

class TSecureStation {
public:
    explicit TSecureStation(TSecureWindow window);
    ~TSecureStation();

    // Makes or reads the station's key and listens on the secure port beside the legacy `port`.
    // Throws KalvoError (the user is told; the station goes on with the legacy wire only).
    void Start(int port, const std::string &portFileSecondLine);
    bool Enabled() const { return m_key != nullptr; }
    bool Listening() const { return m_receiving != nullptr; }
    // "ABCD 1234 ..." in full, and its first groups.
    std::string FingerprintText() const;
    std::string ShortFingerprint() const;

    // "Conectar" with the address the user typed: the secure port is tried first.
    void Conectar(const std::string &address, int legacyPort);
    // The user stops the "Conectar" under way: the secure port is no longer tried and the legacy wire is not.
    void CancelConnect() { m_cancelled = true; }
    // Linked to a station that answers on its secure port: "Enviar" delivers there.
    bool Linked() const { return !m_target.empty(); }
    void Enviar();
    // Ends a delivery this station sends, at once (closing, or told to stop).
    void Abort();
    bool Sending() const { return m_sender != nullptr; }
    // The connection to the legacy peer ended: a secure target is kept.
    void Forget() { m_target.clear(); }

    // The first contact with an unknown key: the user compares the codes. Tests replace it.
    using TConfirm = std::function<bool(const TPeerIdentity &)>;
    static TConfirm &Confirm();
    // How long the secure port is tried before the legacy wire is.
    static int ProbeMs;

private:
    void sent(const TSecureResult &result);
    std::string ownName() const;

    TSecureWindow m_window;
    std::unique_ptr<TStationKey> m_key;
    std::unique_ptr<TTlsContext> m_tls;
    std::unique_ptr<TKnownStations> m_known;
    std::unique_ptr<TSecureStore> m_store;
    TSecureReceiveView m_receiveView;
    std::unique_ptr<TSecureReceivingPort> m_receiving;
    std::unique_ptr<TSecureSender> m_sender;
    std::string m_target;
    bool m_cancelled = false;
    std::int64_t m_total = -1;   // the size of the delivery coming in, as far as it is known
    std::int64_t m_received = 0; // its bytes so far
    QElapsedTimer m_shownAt;
    int m_securePort = 0;
};
