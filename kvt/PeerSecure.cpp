#include "PeerSecure.h"

#include "Errors.h"
#include "SecureListener.h"
#include "StationState.h"

#include <climits>
#include <fstream>
#include <unistd.h>

TPeerStation::TPeerStation(const std::string &givenName)
    : key(TStationKey::LoadOrCreate()), tls(key), known(TStationKey::ConfigFolder()),
      name(givenName.empty() ? peerStationName() : givenName)
{
}

std::string peerStationName()
{
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = 0;
    return StationNameFrom(host);
}

std::string portFileSecondLine()
{
    std::ifstream in(kPortFile, std::ios::binary);
    if (!in)
        return {};
    std::string line;
    std::getline(in, line);
    line.clear();
    // A port is a few digits: a longer line is no port, and is said so without reading it all.
    char c;
    while (line.size() < 64 && in.get(c) && c != '\n')
        line += c;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

int peerSecurePort(const TPeerOptions &o, int port)
{
    if (o.securePort > 0)
        return o.securePort;
    return SecurePortFor(port, portFileSecondLine(), kPortFile);
}
