#include "Peer.h"
#include "PeerRun.h"

#include "Address.h"
#include "Archive.h"
#include "Errors.h"
#include "KnownStations.h"
#include "SecureAdmission.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

[[noreturn]] void peerUsageError(const std::string &message)
{
    std::fprintf(stderr, "kvt: %s\nTente 'kvt --help' para mais informações.\n", message.c_str());
    std::exit(2);
}

namespace {
int number(const std::string &text, int minimum, int maximum, const std::string &what)
{
    int value = 0;
    if (!kalvo::tryStrToInt(text, value) || text.find('$') != std::string::npos || value < minimum || value > maximum)
        peerUsageError(what + " deve ser um número de " + std::to_string(minimum) + " a " + std::to_string(maximum)
                       + ": " + text);
    return value;
}
} // namespace

TPeerOptions parsePeerOptions(int argc, char **argv, bool receiving)
{
    enum { optListen = 256, optPassBytes, optPauseMs, optFast, optKeepGoing, optTimeout, optAllow, optSecurePort,
           optSecure, optLegacy, optExpect, optName };
    static const option longOptions[] = {
        {"port", required_argument, nullptr, 'p'},        {"listen", required_argument, nullptr, optListen},
        {"pass-bytes", required_argument, nullptr, optPassBytes}, {"pause-ms", required_argument, nullptr, optPauseMs},
        {"fast", no_argument, nullptr, optFast},          {"keep-going", no_argument, nullptr, optKeepGoing},
        {"timeout", required_argument, nullptr, optTimeout}, {"quiet", no_argument, nullptr, 'q'},
        {"allow", required_argument, nullptr, optAllow},  {"verbose", no_argument, nullptr, 'v'},
        {"secure-port", required_argument, nullptr, optSecurePort}, {"secure", no_argument, nullptr, optSecure},
        {"legacy", no_argument, nullptr, optLegacy},      {"expect", required_argument, nullptr, optExpect},
        {"name", required_argument, nullptr, optName},
        {"help", no_argument, nullptr, 'h'},              {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    const char *const command = receiving ? "receive" : "send";
    auto receiveOnly = [&](const std::string &option) {
        if (!receiving)
            peerUsageError(option + " é uma opção de receive");
    };
    auto sendOnly = [&](const std::string &option) {
        if (receiving)
            peerUsageError(option + " é uma opção de send");
    };
    TPeerOptions o;
    optind = 1;
    opterr = 0;
    for (;;) {
        const int ch = getopt_long(argc, argv, ":p:qvhV", longOptions, nullptr);
        if (ch == -1)
            break;
        const std::string v = optarg ? optarg : "";
        switch (ch) {
        case 'p': o.port = number(v, 1, 65535, "a porta"); break;
        case optListen:
            if (!kalvo::isIPv4Literal(v))
                peerUsageError("não é um endereço IPv4: " + v);
            o.listen = v;
            break;
        case optAllow:
            receiveOnly("--allow");
            if (TSecureAllowList probe; !AddSecureAllowEntry(probe, v))
                peerUsageError("--allow espera ENDEREÇO, ENDEREÇO/PREFIXO (0 a 32) ou a impressão digital de uma "
                               "chave (64 dígitos hexadecimais): " + v);
            o.allow.push_back(v);
            break;
        case optName:
            if (!IsValidStationName(v))
                peerUsageError("--name espera um nome de 1 a 64 bytes, sem espaços nem caracteres de controle, que "
                               "não comece com '#': " + v);
            o.name = v;
            break;
        case optSecurePort: o.securePort = number(v, 1, 65535, "a porta segura"); break;
        case optSecure: sendOnly("--secure"); o.secureOnly = true; break;
        case optLegacy: sendOnly("--legacy"); o.legacyOnly = true; break;
        case optExpect:
            sendOnly("--expect");
            o.expect = ParseFingerprint(v);
            if (!o.expect)
                peerUsageError("--expect espera a impressão digital de uma chave (64 dígitos hexadecimais, como "
                               "'kvt id' a mostra): " + v);
            break;
        case optPassBytes: receiveOnly("--pass-bytes"); o.pace.passBytes = number(v, 1, 1 << 24, "--pass-bytes"); break;
        case optPauseMs: receiveOnly("--pause-ms"); o.pace.pauseMs = number(v, 0, 60000, "--pause-ms"); break;
        case optFast: receiveOnly("--fast"); o.pace = {65536, 0}; break;
        case optKeepGoing: receiveOnly("--keep-going"); o.keepGoing = true; break;
        case optTimeout: o.timeoutMs = number(v, 1, INT_MAX / 1000, "--timeout") * 1000; break;
        case 'q': o.quiet = true; break;
        case 'v': receiveOnly("-v"); o.verbose = true; break;
        case 'h': std::fputs(PeerUsage, stdout); std::exit(0);
        case 'V': std::printf("kvt %s\n", TBackupFile().Version().c_str()); std::exit(0);
        case ':': peerUsageError(std::string("falta o valor depois de ") + argv[optind - 1]);
        default:
            peerUsageError(std::string("opção desconhecida para ") + command + ": "
                           + (optopt ? std::string("-") + char(optopt) : std::string(argv[optind - 1])));
        }
    }
    if (o.secureOnly && o.legacyOnly)
        peerUsageError("--secure e --legacy não podem ser usadas juntas");
    if (o.legacyOnly && o.expect)
        peerUsageError("--expect não serve com --legacy: uma entrega sem criptografia não mostra chave");
    if (o.port > 0 && o.securePort == o.port)
        peerUsageError("a porta segura não pode ser a mesma das entregas sem criptografia: " + std::to_string(o.port));
    for (int i = optind; i < argc; ++i)
        o.args.push_back(argv[i]);
    return o;
}
