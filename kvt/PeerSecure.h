#pragma once
// What kvt send and kvt receive need for secure deliveries: the station's key and the stations it
// knows, the name it gives itself, and the secure port.
#include "KnownStations.h"
#include "PeerRun.h"
#include "StationKey.h"
#include "TlsConnection.h"

#include <string>

struct TPeerStation {
    TStationKey key;
    TTlsContext tls;
    TKnownStations known;
    std::string name;
    // The key in the configuration folder, made on first use. Throws KalvoError naming the file and
    // the reason when it cannot be read or made: a damaged key is never replaced.
    explicit TPeerStation(const std::string &name);
};

// The secure port beside the legacy `port`: --secure-port, else the port file's second line, else
// `port` + 1. Throws KalvoError naming the port file when its second line is no port.
int peerSecurePort(const TPeerOptions &o, int port);
