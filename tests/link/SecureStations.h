#pragma once
// What the secure-delivery tests share: a station (its key, TLS context and known stations, in a
// configuration folder of its own), a wait that runs the event loop, and seeded random bytes.
#include "Events.h"
#include "KnownStations.h"
#include "StationKey.h"
#include "TlsConnection.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>

inline constexpr std::uint32_t kLoopback = 0x7F000001;

inline bool waitFor(const std::function<bool()> &done, int ms = 30000)
{
    return kalvo::waitDispatchingUntil(ms, [&] { return done(); });
}

inline std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen());
    return s;
}

struct Station {
    std::string folder;
    TStationKey key;
    TTlsContext tls;
    TKnownStations known;
    explicit Station(const std::string &f) : folder(f), key(TStationKey::LoadOrCreate(f)), tls(key), known(f) {}
};
