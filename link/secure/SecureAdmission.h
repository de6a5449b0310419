#pragma once
// Who may deliver to this station over the secure port: the allow list ("Permitidos.kvt", or
// `kvt receive --allow`) with addresses and networks beside fingerprints. Pure functions, so the
// rules are tested by tables.
//
// A list that is off (no file, nothing given) admits every key; a key never seen before is then
// taken for a first delivery and remembered. A list that is on decides alone: a listed key is
// admitted from any address; when the list names any key, no other key is; when it names only
// addresses, a key is admitted from those addresses. A known station is not admitted past the list.
#include "Address.h"
#include "Fingerprint.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TSecureAllowList {
    kalvo::AllowList addresses; // on as soon as the list is
    std::vector<TFingerprint> keys;
    bool active() const { return addresses.active(); }
    void addKey(const TFingerprint &key)
    {
        addresses.activate();
        keys.push_back(key);
    }
};

// One entry a line: an address, a network (10.0.0.0/8) or a fingerprint; "#" starts a comment.
struct TSecureAllowText {
    TSecureAllowList list;
    std::vector<std::pair<int, std::string>> badLines; // 1-based line number, the line
};
TSecureAllowText ParseSecureAllowList(std::string_view content);
// The list file as the secure port reads it: none is off; one that is there but cannot be read as a
// small regular file of text allows nobody, and `problem` says why.
struct TSecureAllowFile {
    TSecureAllowList list;
    std::vector<std::pair<int, std::string>> badLines;
    std::string problem;
};
TSecureAllowFile ReadSecureAllowList(const std::string &path = kalvo::kAllowListFile);
// One entry, as `--allow` gives it: true when it was an address, a network or a fingerprint.
bool AddSecureAllowEntry(TSecureAllowList &list, const std::string &entry);

// Empty when the station with `key` at `address` may deliver; else why not, in Portuguese, naming
// the address and the key.
std::string AdmissionRefusal(const TSecureAllowList &list, const std::string &address, const TFingerprint &key,
                             const std::string &listName = "Permitidos.kvt");
