/*
 * Gathers the station's key, TLS context and known stations, and picks the secure port: a given
 * one above 0 skips the port file.
 */
#include "PeerSecure.h"

#include "Errors.h"
#include "SecureListener.h"
#include "StationState.h"


TPeerStation::TPeerStation(const std::string &givenName)
    : key(TStationKey::LoadOrCreate()), tls(key), known(TStationKey::ConfigFolder()),
      name(givenName.empty() ? LocalStationName() : givenName)
{
}

int peerSecurePort(const TPeerOptions &o, int port)
{
    if (o.securePort > 0)
        return o.securePort;
    return SecurePortFor(port, ReadPortFileSecondLine(), kPortFile);
}
