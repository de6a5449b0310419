/*
 * Turns the words after send or receive into one TPeerOptions record, or ends the process: a
 * mistake goes to standard error with status 2, while help and version print and leave with 0. A
 * single option table, filtered by side, feeds getopt, the search for ambiguous abbreviations and
 * the refusal messages. Ambiguity is looked for first, then getopt walks the options and checks
 * each value by itself. Conflicts between options, and the meaning of --name, are settled after
 * that walk, because options may come in any order and the operands are not known earlier.
 */
#include "Peer.h"
#include "PeerRun.h"

#include "Address.h"
#include "Archive.h"
#include "Help.h"
#include "Options.h"
#include "Errors.h"
#include "KnownStations.h"
#include "SecureAdmission.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

// Callers depend on this never returning: they go on as if the value were good, and the ':' case
// of the option switch has no break after it.
[[noreturn]] void peerUsageError(const std::string &message)
{
    std::fprintf(stderr, "kvt: %s\nTente 'kvt --help' para mais informações.\n", message.c_str());
    std::exit(2);
}

namespace {
// The range is tested only once the text has parsed, and both ends are included. A '$' anywhere is
// refused even if tryStrToInt would accept the text, so only plain numbers pass.
int number(const std::string &text, int minimum, int maximum, const std::string &what)
{
    int value = 0;
    if (!kalvo::tryStrToInt(text, value) || text.find('$') != std::string::npos || value < minimum || value > maximum)
        peerUsageError(what + " deve ser um número de " + std::to_string(minimum) + " a " + std::to_string(maximum)
                       + ": " + text);
    return value;
}
} // namespace

namespace {
// Long options without a letter start at 256, above every character code, so a getopt result can
// never be mistaken for a short option such as 'p' (112).
enum { optListen = 256, optPassBytes, optPauseMs, optFast, optKeepGoing, optTimeout, optAllow, optSecurePort,
       optSecure, optLegacy, optExpect, optName, optJson, optStoreShare };
enum Side { Both, SendOnly, ReceiveOnly };
struct PeerOption {
    option def;
    Side side;
};
// A new option needs an entry here and a case in the switch of parsePeerOptions; one with a letter
// also needs that letter in the getopt string of each side that takes it, followed by ':' when it
// has a value.
const PeerOption PeerOptionTable[] = {
    {{"port", required_argument, nullptr, 'p'}, Both},
    {{"listen", required_argument, nullptr, optListen}, Both},
    {{"timeout", required_argument, nullptr, optTimeout}, Both},
    {{"quiet", no_argument, nullptr, 'q'}, Both},
    {{"secure-port", required_argument, nullptr, optSecurePort}, Both},
    {{"name", required_argument, nullptr, optName}, Both},
    {{"json", no_argument, nullptr, optJson}, Both},
    {{"help", no_argument, nullptr, 'h'}, Both},
    {{"version", no_argument, nullptr, 'V'}, Both},
    {{"secure", no_argument, nullptr, optSecure}, SendOnly},
    {{"legacy", no_argument, nullptr, optLegacy}, SendOnly},
    {{"expect", required_argument, nullptr, optExpect}, SendOnly},
    {{"store-share", required_argument, nullptr, optStoreShare}, SendOnly},
    {{"allow", required_argument, nullptr, optAllow}, ReceiveOnly},
    {{"keep-going", no_argument, nullptr, optKeepGoing}, ReceiveOnly},
    {{"pass-bytes", required_argument, nullptr, optPassBytes}, ReceiveOnly},
    {{"pause-ms", required_argument, nullptr, optPauseMs}, ReceiveOnly},
    {{"fast", no_argument, nullptr, optFast}, ReceiveOnly},
    {{"verbose", no_argument, nullptr, 'v'}, ReceiveOnly},
    {{"mode", required_argument, nullptr, 'm'}, ReceiveOnly},
    {{"reserve", required_argument, nullptr, 'r'}, ReceiveOnly},
};

// For an option of one side, the two truth values must agree: SendOnly while sending compares
// false with false and is taken, while receiving it compares false with true and is not.
bool takes(Side side, bool receiving) { return side == Both || (side == ReceiveOnly) == receiving; }

// What is wrong with an option getopt did not take: one of the other command's, an abbreviation
// that fits several of this command's (all named), or none at all.
[[noreturn]] void refuseOption(const std::string &given, int shortName, bool receiving)
{
    const char *const command = receiving ? "receive" : "send";
    const char *const other = receiving ? "send" : "receive";
    if (given.rfind("--", 0) == 0) {
        // Keeps only the name: in "--allow=x" the '=' is at 7, so 5 characters from position 2
        // give "allow".
        const std::string name = given.substr(2, given.find('=') == std::string::npos ? std::string::npos : given.find('=') - 2);
        std::vector<const char *> mine, theirs;
        for (const PeerOption &o : PeerOptionTable)
            (takes(o.side, receiving) ? mine : theirs).push_back(o.def.name);
        std::vector<std::string> fitting;
        // This command's own options come first, so an abbreviation that fits several of them is
        // called ambiguous even if it would also fit one of the other command's.
        if (kvt::matchLongOption(name, mine, fitting) < 0 && fitting.size() > 1)
            peerUsageError(kvt::ambiguousOptionText(name, fitting));
        if (kvt::matchLongOption(name, theirs, fitting) >= 0)
            peerUsageError(fitting.empty() ? "--" + name + " é uma opção de " + other
                                           : fitting[0] + " é uma opção de " + other);
        peerUsageError(std::string("opção desconhecida para ") + command + ": --" + name);
    }
    // The letter is looked up by the value getopt would have returned for it, so "-m" given to
    // send is explained as an option of receive instead of an unknown one.
    for (const PeerOption &o : PeerOptionTable)
        if (shortName && o.def.val == shortName && !takes(o.side, receiving))
            peerUsageError(std::string("-") + char(shortName) + " é uma opção de " + other);
    peerUsageError(std::string("opção desconhecida para ") + command + ": "
                   + (shortName ? std::string("-") + char(shortName) : given));
}
} // namespace

TPeerOptions parsePeerOptions(int argc, char **argv, bool receiving)
{
    std::vector<option> longOptions;
    for (const PeerOption &o : PeerOptionTable)
        if (takes(o.side, receiving))
            longOptions.push_back(o.def);
    // getopt_long finds the end of the table by this all-zero entry; without it, it would read
    // past the vector.
    longOptions.push_back({nullptr, 0, nullptr, 0});
    const char *const command = receiving ? "receive" : "send";
    // An abbreviation that fits several options is refused naming them all, before getopt picks one.
    {
        std::vector<const char *> names;
        for (const PeerOption &p : PeerOptionTable)
            if (takes(p.side, receiving))
                names.push_back(p.def.name);
        // Starts after the command's name and stops at "--", since what follows that are operands.
        // Words shorter than three characters, such as "-" or "-q", cannot hold a long name.
        for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
            const std::string a = argv[i];
            if (a.size() < 3 || a.compare(0, 2, "--") != 0)
                continue;
            const std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
            std::vector<std::string> fitting;
            if (kvt::matchLongOption(name, names, fitting) < 0 && fitting.size() > 1)
                peerUsageError(kvt::ambiguousOptionText(name, fitting));
        }
    }
    TPeerOptions o;
    optind = 1;
    // getopt stays silent so that every message has the form of peerUsageError. For the same
    // reason the option strings below begin with ':', which makes a missing value come back as ':'
    // and not as '?'.
    opterr = 0;
    for (;;) {
        const int ch = getopt_long(argc, argv, receiving ? ":p:qvhVm:r:" : ":p:qhV", longOptions.data(), nullptr);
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
            // The probe list is thrown away: it only shows that the entry can be read. The text
            // itself is kept, and receive parses it again into the lists it builds.
            if (TSecureAllowList probe; !AddSecureAllowEntry(probe, v))
                peerUsageError("--allow espera ENDEREÇO, ENDEREÇO/PREFIXO (0 a 32) ou a impressão digital de uma "
                               "chave (64 dígitos hexadecimais): " + v);
            o.allow.push_back(v);
            break;
        case optName:
            // Checked once the operands are known: with "-" it names the file sent, not the station.
            o.name = v;
            // Tells an empty --name from none at all: for standard input the first is refused
            // below, the second gets a default.
            o.nameGiven = true;
            break;
        case optSecurePort: o.securePort = number(v, 1, 65535, "a porta segura"); break;
        case optSecure: o.secureOnly = true; break;
        case optLegacy: o.legacyOnly = true; break;
        case optExpect:
            o.expect = ParseFingerprint(v);
            if (!o.expect)
                peerUsageError("--expect espera a impressão digital de uma chave (64 dígitos hexadecimais, como "
                               "'kvt id' a mostra): " + v);
            break;
        case optStoreShare:
            if (const std::string e = kvt::storeShareProblem(v, o.storeShare); !e.empty())
                peerUsageError(e);
            break;
        case optPassBytes: o.pace.passBytes = number(v, 1, 1 << 24, "--pass-bytes"); break;
        case optPauseMs: o.pace.pauseMs = number(v, 0, 60000, "--pause-ms"); break;
        // Replaces the whole pace, so the order counts: "--pause-ms 50 --fast" loses the 50, while
        // "--fast --pause-ms 50" keeps it.
        case optFast: o.pace = {65536, 0}; break;
        case optKeepGoing: o.keepGoing = true; break;
        // Given in seconds, kept in milliseconds. The upper bound, 2147483, becomes 2147483000 and
        // still fits a 32-bit int.
        case optTimeout: o.timeoutMs = number(v, 1, INT_MAX / 1000, "--timeout") * 1000; break;
        case optJson: o.json = true; break;
        case 'm':
            if (const std::string e = kvt::restoreModeProblem(v, o.mode); !e.empty())
                peerUsageError(e);
            break;
        case 'r':
            if (const std::string e = kvt::reserveProblem(v, o.reserve); !e.empty())
                peerUsageError(e);
            break;
        case 'q': o.quiet = true; break;
        case 'v': o.verbose = true; break;
        // Leaves in the middle of the walk: options before this one have been checked, later ones
        // and the operands have not.
        case 'h': std::fputs(kvt::commandHelp(command).c_str(), stdout); std::exit(0);
        case 'V': std::printf("%s\n", kvt::versionLine().c_str()); std::exit(0);
        case ':': peerUsageError(std::string("falta o valor depois de ") + argv[optind - 1]);
        default: refuseOption(argv[optind - 1], optopt, receiving);
        }
    }
    if (o.secureOnly && o.legacyOnly)
        peerUsageError("--secure e --legacy não podem ser usadas juntas");
    if (o.legacyOnly && o.expect)
        peerUsageError("--expect não serve com --legacy: uma entrega sem criptografia não mostra chave");
    if (o.port > 0 && o.securePort == o.port)
        peerUsageError("a porta segura não pode ser a mesma das entregas sem criptografia: " + std::to_string(o.port));
    // GNU getopt_long moves operands behind the options as it goes, so by now they stand together
    // from optind on, in the order typed.
    for (int i = optind; i < argc; ++i)
        o.args.push_back(argv[i]);
    // Only the second operand, the first path after the station, can mean standard input; a "-"
    // further on stays an ordinary argument.
    o.fromStandardInput = !receiving && o.args.size() >= 2 && o.args[1] == "-";
    if (o.fromStandardInput) {
        if (o.args.size() > 2)
            peerUsageError("send com \"-\" envia só a entrada padrão: nenhum outro CAMINHO");
        if (!o.nameGiven)
            o.name = "entrada-padrão";
        // The name must work as a single path component, hence no '/' and neither "." nor "..".
        // The limit of 255 counts bytes, not characters.
        if (o.name.empty() || o.name == "." || o.name == ".." || o.name.find('/') != std::string::npos
            || o.name.find('\0') != std::string::npos || o.name.size() > 255)
            peerUsageError("--name espera o nome de um arquivo (sem '/', nem \".\" ou \"..\", até 255 bytes) para a "
                           "entrada padrão: " + o.name);
        // The bytes must be unsigned: as signed chars, those of UTF-8 letters would be negative
        // and fall under 0x20, which would refuse even the default name with its "ã".
        for (const unsigned char c : o.name)
            if (c < 0x20 || c == 0x7F)
                peerUsageError("--name espera um nome sem caracteres de controle para a entrada padrão: " + PrintableName(o.name));
        o.fileName = o.name;
        o.name.clear(); // the station keeps the machine's name
    } else if (o.nameGiven && !IsValidStationName(o.name)) {
        peerUsageError("--name espera um nome de 1 a 64 bytes, sem espaços nem caracteres de controle, que "
                       "não comece com '#': " + PrintableName(o.name));
    }
    return o;
}
