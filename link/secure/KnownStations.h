#pragma once
// The stations whose keys this station has accepted, like SSH's known hosts: the file "conhecidas" in
// the configuration folder, one line per key:
//
//     <fingerprint, 64 hex digits> <name> <address last seen, or ->
//
// Blanks or tabs separate the fields; "#" starts a comment line. A known key at a new address is
// fine (its address is brought up to date); a different key under a name or an address already
// known is refused loudly until the user removes that line. Nothing is trusted because an address
// matched: the key decides.
#include "Fingerprint.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TKnownStation {
    TFingerprint key{};
    std::string name;
    std::string address; // "-" when none was seen
    bool operator==(const TKnownStation &) const = default;
};

// A station's name as lines, messages and the peer's hello carry it: 1 to 64 bytes of UTF-8 with no
// blanks, no control or direction characters, not beginning with "#".
bool IsValidStationName(std::string_view name);
inline constexpr size_t kMaxStationName = 64;
// A name a peer sent, made into a valid one: what is not allowed becomes "_", too long is cut;
// nothing usable gives "estacao".
std::string StationNameFrom(std::string_view text);
// This machine's name as a station name (its host name, made valid); empty when it has none.
std::string LocalStationName();

// One line of the file (without its end of line).
struct TKnownLine {
    enum Kind { Blank, Entry, Bad } kind = Blank; // Blank: empty or comment
    TKnownStation station;
    std::string why; // Bad: what is wrong, in the user's words
};
inline constexpr size_t kMaxKnownLine = 512;
TKnownLine ParseKnownLine(std::string_view line);

// The whole file: its stations, and the lines that were ignored ("linha N: why"). A key seen twice,
// or a name given to two keys, is kept only at its first line.
struct TKnownText {
    std::vector<TKnownStation> stations;
    std::vector<std::string> problems;
};
TKnownText ParseKnownStations(std::string_view content);

// What a key presented by a peer is, against the known stations.
struct TTrustCheck {
    enum Verdict { Known, Changed, Unknown } verdict = Unknown;
    // Known: the key's line. Changed: the line of the station the peer claims to be, with its own key.
    TKnownStation station;
    bool sameName = false;
    bool sameAddress = false;
};
// Known when the key is listed (whatever the name or address). Otherwise Changed when another key is
// listed under `name`, or, when `matchAddress`, under `address` (a sender reaching the address its user
// typed); else Unknown.
TTrustCheck CheckTrust(const std::vector<TKnownStation> &known, const TFingerprint &key, std::string_view name,
                       std::string_view address, bool matchAddress);

// The loud refusal of a changed key: which station, what may have happened, how to accept the new key
// on purpose (removing the line from `knownPath`, or `kvt forget NAME`).
std::string ChangedKeyText(const TTrustCheck &check, const TFingerprint &presented, const std::string &address,
                           const std::string &knownPath);

class TKnownStations {
public:
    static constexpr const char *kFileName = "conhecidas";
    // Reads `folder`/conhecidas; none there is an empty list. Throws KalvoError when it is there and
    // cannot be read.
    explicit TKnownStations(std::string folder);

    const std::vector<TKnownStation> &Stations() const { return m_text.stations; }
    // Lines that were ignored, "conhecidas, linha N: ..." (the file keeps them as they are).
    const std::vector<std::string> &Problems() const { return m_text.problems; }
    const std::string &Path() const { return m_path; }

    TTrustCheck Check(const TFingerprint &key, std::string_view name, std::string_view address,
                      bool matchAddress) const
    {
        return CheckTrust(m_text.stations, key, name, address, matchAddress);
    }

    // The key was accepted at `address`: a known key gets its address brought up to date, a new one a
    // line of its own. Throws KalvoError when `name` belongs to another key (its line must go first).
    void Remember(const TFingerprint &key, const std::string &name, const std::string &address);
    // Removes the lines of the station with this name or fingerprint; how many went.
    int Forget(const std::string &nameOrFingerprint);

    // Each change re-reads the file under a lock, changes only its own lines and puts the new file in
    // place whole (0600): two programs changing it at once lose neither change, comments stay.
    void Reload();

private:
    template <typename Change> void change(Change &&edit);
    std::string m_folder;
    std::string m_path;
    TKnownText m_text;
};
