// kvt forget: a station's key is no longer accepted, so that a key it changed on purpose can be
// accepted anew (at the next delivery, with its code compared again).
#include "Options.h"
#include "Peer.h"

#include "KnownStations.h"
#include "StationKey.h"

#include <cstdio>
#include <cstring>

int PeerForget(int argc, char **argv)
{
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--") == 0)
        first = 2;
    if (argc - first != 1) {
        std::fprintf(stderr, "kvt: forget precisa de um NOME ou de uma impressão digital\n%s\n", kvt::TryHelpText);
        return 2;
    }
    const std::string which = argv[first];
    TKnownStations known(TStationKey::ConfigFolder());
    // A fingerprint may be given in any of the forms it is shown in.
    const int gone = known.Forget(which);
    if (gone == 0) {
        std::fprintf(stderr, "kvt: nenhuma estação conhecida com o nome ou a chave %s em %s\n", which.c_str(),
                     known.Path().c_str());
        return 1;
    }
    std::printf("Esquecida: %s (%d %s de %s). A próxima entrega a essa estação pede de novo a confirmação do "
                "código.\n",
                which.c_str(), gone, gone == 1 ? "linha" : "linhas", known.Path().c_str());
    return 0;
}
