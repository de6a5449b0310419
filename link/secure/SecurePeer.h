#pragma once
// What both secure roles tell their view about the other station, and how a delivery ended.
#include "Fingerprint.h"
#include "KnownStations.h"

#include <string>

struct TPeerIdentity {
    std::string address; // the peer's IPv4 address
    std::string name;    // the name its hello gave, made a valid station name
    TFingerprint key{};
    std::string code;    // the six digits both ends show (VerifyCodeText for "123 456")
    TTrustCheck trust;   // its key against this station's known stations
};

// "escritorio (AB12 CD34 EF56 7890)": which station, as status lines say it.
std::string PeerShown(const TPeerIdentity &peer);

enum class TSecureOutcome {
    Delivered, // the receiver said "Download encerrado!"
    Failed,    // the delivery began and did not end well (the receiver's failure text, or why)
    NoAnswer,  // nothing answered on the secure port: the peer may be a legacy station
    Refused,   // the peer's key was not trusted (changed, not confirmed), or the peer refused this one
    Cancelled,
};

struct TSecureResult {
    TSecureOutcome outcome = TSecureOutcome::Failed;
    std::string text; // what the user is shown, in Portuguese
};

// The receiver's completion text, the same as the legacy wire's.
inline constexpr const char *kSecureDelivered = "Download encerrado!";
