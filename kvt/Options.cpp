/*
 * Turns the arguments of pack, list, test and restore into an Action and filled Options.
 * parseCommandLine() takes the command from the first argument, finds each option in Defs by
 * byLong() or byShort(), and lets apply() check the value and store it. Checks report by returning
 * an error text, where empty means accepted, and the first error ends the parse as a UsageError.
 * Operand counts are checked last, once the whole line has been read. The functions outside the
 * unnamed namespace hold the value and name rules that other parsers can share.
 */
#include "Options.h"

#include "ArchiveFormat.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kvt {

const char *const TryHelpText = "Tente 'kvt --help' para mais informações.";

// Reads a decimal number with an optional k, M or G in powers of 1024, so "2k" is 2048. `value` is
// written only on Ok. With a limit of INT32_MAX, "1G" passes, but "2G" is out of range: the limit
// divided by 2^30 is 1, and 2 is above it.
SizeCheck parseSize(const std::string &text, int64_t minimum, int64_t limit, int64_t &value)
{
    // strtoll() would skip leading blanks, so the first character is checked here. A minus sign is
    // let through, so that "-5" is reported as out of range and not as no size at all.
    if (text.empty() || !(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9')))
        return SizeCheck::NotASize;
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for a new one.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // A lone "-" or "+" passes the first check but holds no digits, which leaves `end` at the
    // start.
    if (end == text.c_str() || errno == ERANGE)
        return SizeCheck::NotASize;
    // Whatever follows the digits has to be exactly one known letter or nothing; "10kb" is
    // refused.
    const std::string unit = end;
    int64_t factor = 1;
    if (unit == "k" || unit == "K")
        factor = 1024;
    else if (unit == "m" || unit == "M")
        factor = 1024 * 1024;
    else if (unit == "g" || unit == "G")
        factor = 1024LL * 1024 * 1024;
    else if (!unit.empty())
        return SizeCheck::NotASize;
    // Checked before multiplying, so that no value can wrap round.
    if (v < 0 || v > limit / factor || v * factor < minimum)
        return SizeCheck::OutOfRange;
    value = v * factor;
    return SizeCheck::Ok;
}

namespace {

// Options with no short form carry a code below ' ', which no argument's letter matches.
constexpr char JsonOption = 1;

// shortName is also the case label apply() switches on, so it has to be unique even for an option
// that has no short form.
struct OptionDef {
    char shortName;
    const char *longName;
    bool takesValue;
};

// A new row also needs a case in apply(); without one the option would be accepted and do nothing.
const OptionDef Defs[] = {
    {'l', "level", true},        {'L', "volume-size", true}, {'t', "title", true},
    {'i', "incremental", false}, {'c', "clear-archive", false}, {'d', "id-list", false},
    {'m', "mode", true},         {'f', "full-paths", false},  {'s', "stored-paths", false},
    {'R', "relative", false},    {'r', "reserve", true},      {'j', "threads", true},
    {'q', "quiet", false},       {'v', "verbose", false},     {'h', "help", false},
    {'V', "version", false},     {JsonOption, "json", false},
};

// The test against ' ' keeps a control character typed in an argument from matching JsonOption.
// Null when no option has this letter.
const OptionDef *byShort(char c)
{
    for (const OptionDef &s : Defs)
        if (s.shortName == c && c >= ' ')
            return &s;
    return nullptr;
}

// The long option `name` or the one it is an unambiguous start of; null when it is none, or when
// it starts several (then listed in `fitting`).
const OptionDef *byLong(const std::string &name, std::vector<std::string> &fitting)
{
    fitting.clear();
    std::vector<const char *> names;
    for (const OptionDef &s : Defs)
        names.push_back(s.longName);
    // `names` is filled in the order of Defs, so the index returned is also the index into Defs.
    const int at = matchLongOption(name, names, fitting);
    return at >= 0 ? &Defs[at] : nullptr;
}

// Applies one option; an error text when its value is refused.
std::string apply(Options &o, const OptionDef &def, const std::string &v, Action &action)
{
    int64_t size = 0;
    switch (def.shortName) {
    case 'l':
        if (v == "fastest" || v == "1")
            o.level = clFastest;
        else if (v == "none" || v == "0")
            o.level = clNone;
        else if (v == "default" || v == "6")
            o.level = clDefault;
        else if (v == "max" || v == "9")
            o.level = clMax;
        else
            return "nível desconhecido: " + v + " (fastest, none, default ou max)";
        break;
    case 'L':
        // volumeSize is assigned on Ok alone; a refused value leaves the option as it was.
        switch (parseSize(v, kalvo::archive::SmallestVolume, INT32_MAX, size)) {
        case SizeCheck::NotASize: return "não é um tamanho: " + v;
        case SizeCheck::OutOfRange:
            // A smaller volume cannot hold one block with what surrounds it.
            return "o tamanho de volume deve ser de " + std::to_string(kalvo::archive::SmallestVolume)
                   + " bytes (um bloco e o que o cerca) a 2 GiB - 1: " + v;
        case SizeCheck::Ok: o.volumeSize = size; break;
        }
        break;
    case 't': o.title = v; break;
    case 'i': o.incremental = true; break;
    case 'c': o.clearArchive = true; break;
    case 'd': o.idList = true; break;
    // The check's text is this function's result too: empty when the mode was stored, else the
    // error to show.
    case 'm': return restoreModeProblem(v, o.mode);
    case 'f': o.fullPaths = true; break;
    case 's': o.storedPaths = true; break;
    case 'R': o.relative = true; break;
    case 'r': return reserveProblem(v, o.reserve);
    case 'j': {
        errno = 0;
        char *end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // An empty text has to be refused by itself: strtol() gives 0 for it with `end` on the
        // final null, which would pass as zero threads. Text after the digits, as in "4x", is
        // caught by *end.
        if (v.empty() || *end != '\0' || errno == ERANGE || n < 0 || n > MaxThreads)
            return "o número de threads deve ser de 0 a " + std::to_string(MaxThreads) + ": " + v;
        o.threads = int(n);
        break;
    }
    case 'q': o.quiet = true; break;
    case 'v': o.verbose = true; break;
    // Help and version store nothing in the options; the changed action makes parseCommandLine()
    // return as soon as this argument is done.
    case 'h': action = Action::Help; break;
    case 'V': action = Action::Version; break;
    case JsonOption: o.json = true; break;
    }
    return {};
}

// Starts from a fresh result, so options read before the error do not reach the caller.
ParseResult usage(const std::string &error)
{
    ParseResult r;
    r.action = Action::UsageError;
    r.error = error;
    return r;
}

std::string checkOperands(const Options &o)
{
    const size_t n = o.args.size();
    if (o.command == "pack") {
        if (n < 2)
            return "pack precisa de um pacote e de pelo menos um caminho";
    } else if (o.command == "list" || o.command == "test") {
        if (n != 1)
            return o.command + " precisa de exatamente um pacote";
    } else if (o.command == "restore") {
        if (n < 1 || n > 2)
            return "restore precisa de um pacote e de no máximo uma pasta";
        // Each flag counts as 0 or 1, so a sum above 1 means that at least two were given.
        // Repeating the same one is accepted.
        if (int(o.fullPaths) + int(o.storedPaths) + int(o.relative) > 1)
            return "escolha só uma de -f, -R e -s";
        if (o.storedPaths && n == 2)
            return "-s (--stored-paths) não aceita pasta: cada arquivo vai ao caminho guardado";
    }
    return {};
}

} // namespace

// Returns the error text, or empty once `mode` is set. An unknown word leaves `mode` untouched, so
// the caller's default survives.
std::string restoreModeProblem(const std::string &v, TRestoreMode &mode)
{
    if (v == "all")
        mode = rmAll;
    else if (v == "no-overwrite")
        mode = rmNoOverwrite;
    else if (v == "newer")
        mode = rmNewer;
    else if (v == "existing")
        mode = rmExisting;
    else if (v == "existing-newer")
        mode = rmExistingNewer;
    else
        return "modo de restauração desconhecido: " + v + " (all, no-overwrite, newer, existing ou existing-newer)";
    return {};
}

std::string reserveProblem(const std::string &v, int64_t &reserve)
{
    int64_t size = 0;
    // The largest int64_t is one byte below 8 EiB: "8589934591G" still fits, "8589934592G" does
    // not. Zero is allowed and means no reserve.
    switch (parseSize(v, 0, INT64_MAX, size)) {
    case SizeCheck::NotASize: return "não é um tamanho: " + v;
    case SizeCheck::OutOfRange: return "a reserva deve ser de 0 a 8 EiB: " + v;
    case SizeCheck::Ok: reserve = size; break;
    }
    return {};
}

std::string storeShareProblem(const std::string &v, int &share)
{
    if (v == "auto") {
        // -1 stands for auto, which no number can produce, since a sign is refused below.
        share = -1;
        return {};
    }
    // Digits only: no sign, no blank, no other base.
    int value = 0;
    // Three characters are enough for 100. Leading zeros count towards the length: "007" gives 7,
    // "0100" is refused.
    bool digits = !v.empty() && v.size() <= 3;
    for (const char c : v) {
        digits = digits && c >= '0' && c <= '9';
        value = value * 10 + (c - '0');
    }
    if (!digits || value > 100)
        return "--store-share espera auto ou um número de 0 a 100 (por cento): " + v;
    share = value;
    return {};
}

// Returns an index into `names`, or -1. After -1, `fitting` tells the two failures apart: empty
// means unknown, several entries mean ambiguous. Among kvt's options "full" finds full-paths,
// while "re" fits relative and reserve and gives -1.
int matchLongOption(const std::string &name, const std::vector<const char *> &names, std::vector<std::string> &fitting)
{
    fitting.clear();
    int found = -1;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string full = names[i];
        // An exact name wins even when it also begins a longer one, so entries gathered before it
        // are dropped.
        if (full == name) {
            fitting.clear();
            return int(i);
        }
        // An empty name would be the start of every option; "--=x" is therefore reported as
        // unknown and not as ambiguous.
        if (!name.empty() && full.compare(0, name.size(), name) == 0) {
            fitting.push_back("--" + full);
            found = int(i);
        }
    }
    return fitting.size() == 1 ? found : -1;
}

// Joins with commas and puts " ou " before the last: "--v" gives "--volume-size, --verbose ou
// --version".
std::string ambiguousOptionText(const std::string &name, const std::vector<std::string> &fitting)
{
    std::string list;
    for (size_t i = 0; i < fitting.size(); ++i)
        list += (i == 0 ? "" : i + 1 == fitting.size() ? " ou " : ", ") + fitting[i];
    return "opção ambígua: --" + name + " pode ser " + list;
}

ParseResult parseCommandLine(const std::vector<std::string> &args)
{
    ParseResult result;
    Options &o = result.options;
    size_t i = 0;
    // An argument that starts with '-' and has more after it is an option, and then the command
    // stays empty, which lets `kvt --help` work. A lone "-" is taken as a command and refused as
    // unknown.
    if (!args.empty() && !(args[0].size() > 1 && args[0][0] == '-')) {
        o.command = args[0];
        i = 1;
        if (o.command != "pack" && o.command != "list" && o.command != "test" && o.command != "restore")
            return usage("comando desconhecido: " + o.command);
    }
    bool optionsEnded = false;
    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
        // A lone "-" is an operand, as it names standard input or output. After "--" everything
        // is, so a path may begin with '-'.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            o.args.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        Action action = Action::Run;
        if (a[1] == '-') {
            // The first '=' splits name from value, so "--title=a=b" gives the title "a=b".
            const auto eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            std::vector<std::string> fitting;
            const OptionDef *def = byLong(name, fitting);
            if (!def)
                return usage(fitting.empty() ? "opção desconhecida: --" + name : ambiguousOptionText(name, fitting));
            std::string value;
            // "--title=" gives an empty value, which differs from a missing one. Without '=', the
            // next argument is the value even if it begins with '-', and ++i keeps it from being
            // read again as an option or operand.
            if (def->takesValue) {
                if (eq != std::string::npos)
                    value = a.substr(eq + 1);
                else if (i + 1 < args.size())
                    value = args[++i];
                else
                    return usage(std::string("falta o valor depois de --") + def->longName);
            } else if (eq != std::string::npos) {
                return usage(std::string("a opção --") + def->longName + " não aceita valor");
            }
            if (const std::string e = apply(o, *def, value, action); !e.empty())
                return usage(e);
        } else {
            // Letters may be joined: "-ql9" sets quiet, then level 9. The loop stops at h or V, so
            // letters after them are not looked at.
            for (size_t k = 1; k < a.size() && action == Action::Run; ++k) {
                const OptionDef *def = byShort(a[k]);
                if (!def)
                    return usage(std::string("opção desconhecida: -") + a[k]);
                std::string value;
                if (def->takesValue) {
                    if (k + 1 < a.size())
                        value = a.substr(k + 1);
                    else if (i + 1 < args.size())
                        value = args[++i];
                    else
                        return usage(std::string("falta o valor depois de -") + a[k]);
                    // The value took the rest of the argument, so none of it may be read as
                    // further letters. This has to come after the uses of a[k] above.
                    k = a.size();
                }
                if (const std::string e = apply(o, *def, value, action); !e.empty())
                    return usage(e);
            }
        }
        // Leaves before the checks below, so `kvt pack --help` needs no operands. An error in an
        // earlier argument has already been returned and wins over the help.
        if (action != Action::Run) {
            result.action = action;
            return result;
        }
    }
    // Reached with no arguments at all or when the line began with an option.
    if (o.command.empty())
        return usage("falta o comando (pack, list, test, restore, send, receive, id, forget ou help)");
    // Checked after the loop and not in apply(), which does not look at the command.
    if (o.json && o.command != "list")
        return usage("--json é uma opção de list, send e receive");
    if (const std::string e = checkOperands(o); !e.empty())
        return usage(e);
    return result;
}

} // namespace kvt
