// kvt id: the fingerprint of this station's key, in the groups a person reads aloud, the short form
// the station's status lines show, and the bare hex form scripts pass on.
#include "Options.h"
#include "Peer.h"

#include "StationKey.h"

#include <cstdio>

int PeerId(int argc, char **argv)
{
    (void)argv;
    if (argc > 1) {
        std::fprintf(stderr, "kvt: id não aceita argumentos\n%s\n", kvt::TryHelpText);
        return 2;
    }
    const TStationKey key = TStationKey::LoadOrCreate();
    const std::string text = FingerprintText(key.Fingerprint());
    std::printf("Chave desta estação: %s\n", key.Path().c_str());
    std::printf("Impressão digital (SHA-256 da chave pública):\n  %s\n  %s\n", text.substr(0, 39).c_str(),
                text.substr(40).c_str());
    std::printf("Forma curta: %s\n", ShortFingerprint(key.Fingerprint()).c_str());
    std::printf("Hexadecimal: %s\n", FingerprintHex(key.Fingerprint()).c_str());
    return 0;
}
