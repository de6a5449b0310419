#include "Peer.h"
#include "PeerRun.h"

#include "Address.h"
#include "Archive.h"
#include "Errors.h"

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
    enum { optListen = 256, optPassBytes, optPauseMs, optFast, optKeepGoing, optTimeout, optAllow };
    static const option longOptions[] = {
        {"port", required_argument, nullptr, 'p'},        {"listen", required_argument, nullptr, optListen},
        {"pass-bytes", required_argument, nullptr, optPassBytes}, {"pause-ms", required_argument, nullptr, optPauseMs},
        {"fast", no_argument, nullptr, optFast},          {"keep-going", no_argument, nullptr, optKeepGoing},
        {"timeout", required_argument, nullptr, optTimeout}, {"quiet", no_argument, nullptr, 'q'},
        {"allow", required_argument, nullptr, optAllow},  {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},              {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    const char *const command = receiving ? "receive" : "send";
    auto receiveOnly = [&](const std::string &option) {
        if (!receiving)
            peerUsageError(option + " é uma opção de receive");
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
            if (!kalvo::parseAllowRule(v))
                peerUsageError("--allow espera ENDEREÇO ou ENDEREÇO/PREFIXO (0 a 32): " + v);
            o.allow.push_back(v);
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
    for (int i = optind; i < argc; ++i)
        o.args.push_back(argv[i]);
    return o;
}
