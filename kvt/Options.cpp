#include "Options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kvt {

const char *const TryHelpText = "Tente 'kvt --help' para mais informações.";

const char *const HelpText =
    "Uso: kvt COMANDO [OPÇÕES] OPERANDOS...\n"
    "Compacta, lista, testa e restaura pacotes Kalvo (.kvt) e troca pacotes com as estações.\n"
    "\n"
    "Comandos:\n"
    "  kvt pack [opções] PACOTE CAMINHO...   compacta os CAMINHOs em PACOTE (\"-\" grava na saída padrão)\n"
    "      CAMINHO é um arquivo, uma pasta (levada com as subpastas) ou um padrão com * e ? no nome do\n"
    "      arquivo; um CAMINHO terminado em \" /s\" leva também o que casa em cada subpasta. Um CAMINHO\n"
    "      que não nomeia nada é um erro, visto antes de gravar qualquer coisa.\n"
    "  kvt list PACOTE                   nome, data e hora, tamanho e blocos de cada arquivo guardado\n"
    "  kvt test PACOTE                   lê e descompacta tudo sem gravar nada; saída 0 se está íntegro\n"
    "  kvt restore [opções] PACOTE [PASTA]   restaura em PASTA (padrão: a pasta atual)\n"
    "  PACOTE \"-\" em list, test e restore lê a entrada padrão.\n"
    "\n"
    "Opções de pack:\n"
    "  -l, --level NÍVEL          fastest (padrão), none, default ou max (também 1, 0, 6, 9)\n"
    "  -L, --volume-size N        divide em volumes de no máximo N bytes (sufixos k, M, G);\n"
    "                             os volumes seguintes se chamam PACOTE com .002, .003, ...\n"
    "  -t, --title TEXTO          título gravado no pacote\n"
    "  -i, --incremental          só os arquivos mudados desde o último backup (liga -c)\n"
    "  -c, --clear-archive        marca cada arquivo compactado como guardado\n"
    "  -d, --id-list              põe no início a lista de arquivos, datas e tamanhos\n"
    "\n"
    "Opções de restore:\n"
    "  -m, --mode MODO            all (padrão), no-overwrite, newer, existing ou existing-newer\n"
    "  -f, --full-paths           recria as pastas guardadas abaixo de PASTA\n"
    "  -R, --relative             recria as pastas abaixo da pasta que todos os nomes guardados\n"
    "                             têm em comum (a árvore que foi compactada)\n"
    "  -s, --stored-paths         grava cada arquivo no caminho completo guardado (sem PASTA)\n"
    "  -r, --reserve N            espaço livre que a restauração deixa no disco (sufixos k, M, G;\n"
    "                             padrão: o maior entre 64 MiB e 1 % do sistema de arquivos; 0: nenhum)\n"
    "\n"
    "Opções comuns:\n"
    "  -v, --verbose              lista cada arquivo ao ser compactado ou restaurado\n"
    "  -q, --quiet                sem linha de progresso nem resumo\n"
    "  -j, --threads N            threads de compressão (0 = uma por núcleo, o padrão; até 256)\n"
    "  -h, --help                 mostra esta ajuda e sai\n"
    "  -V, --version              mostra a versão e sai (também depois de um comando)\n"
    "\n"
    "Estações (o protocolo da estação de mesa, sem janela):\n";

const char *const HelpTail =
    "\n"
    "Ctrl-C (SIGINT), SIGTERM e SIGHUP interrompem: pack apaga o que gravou (um pacote anterior de\n"
    "mesmo nome fica como estava) e restore apaga os arquivos incompletos.\n"
    "\n"
    "Código de saída:\n"
    "  0  feito\n"
    "  1  falhou, ou algo pedido ficou de fora (a mensagem diz o arquivo ou o endereço e o motivo)\n"
    "  2  uso incorreto da linha de comando\n"
    "\n"
    "Variáveis de ambiente:\n"
    "  TRANSMISSOR_LISTEN_ADDRESS   o único endereço em que receive escuta (como --listen)\n"
    "  TRANSMISSOR_PASS_BYTES       bytes por passada ao receber (padrão 1024)\n"
    "  TRANSMISSOR_PASS_PAUSE_MS    pausa entre passadas ao receber, em ms (padrão 200)\n"
    "  XDG_CONFIG_HOME              onde fica a pasta kalvo-transmissor com a chave desta estação\n"
    "                               (estacao.pem) e as estações conhecidas (conhecidas); padrão ~/.config\n"
    "\n"
    "O bit de execução dos arquivos não é guardado no pacote.\n"
    "Mais detalhes: man kvt\n";

SizeCheck parseSize(const std::string &text, int64_t minimum, int64_t limit, int64_t &value)
{
    if (text.empty() || !(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9')))
        return SizeCheck::NotASize;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE)
        return SizeCheck::NotASize;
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
    if (v < minimum || v > limit / factor || v * factor < minimum)
        return SizeCheck::OutOfRange;
    value = v * factor;
    return SizeCheck::Ok;
}

namespace {

struct OptionDef {
    char shortName;
    const char *longName;
    bool takesValue;
};

const OptionDef Defs[] = {
    {'l', "level", true},        {'L', "volume-size", true}, {'t', "title", true},
    {'i', "incremental", false}, {'c', "clear-archive", false}, {'d', "id-list", false},
    {'m', "mode", true},         {'f', "full-paths", false},  {'s', "stored-paths", false},
    {'R', "relative", false},    {'r', "reserve", true},      {'j', "threads", true},
    {'q', "quiet", false},       {'v', "verbose", false},     {'h', "help", false},
    {'V', "version", false},
};

const OptionDef *byShort(char c)
{
    for (const OptionDef &s : Defs)
        if (s.shortName == c)
            return &s;
    return nullptr;
}

// The long option `name` or the one it is an unambiguous start of; null with `ambiguous` set
// when it starts several.
const OptionDef *byLong(const std::string &name, bool &ambiguous)
{
    ambiguous = false;
    const OptionDef *found = nullptr;
    for (const OptionDef &s : Defs) {
        const std::string full = s.longName;
        if (full == name)
            return &s;
        if (full.compare(0, name.size(), name) == 0) {
            if (found)
                ambiguous = true;
            found = &s;
        }
    }
    return ambiguous ? nullptr : found;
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
        switch (parseSize(v, 1, INT32_MAX, size)) {
        case SizeCheck::NotASize: return "não é um tamanho: " + v;
        case SizeCheck::OutOfRange: return "o tamanho de volume deve ser de 1 byte a 2 GiB - 1: " + v;
        case SizeCheck::Ok: o.volumeSize = size; break;
        }
        break;
    case 't': o.title = v; break;
    case 'i': o.incremental = true; break;
    case 'c': o.clearArchive = true; break;
    case 'd': o.idList = true; break;
    case 'm':
        if (v == "all")
            o.mode = rmAll;
        else if (v == "no-overwrite")
            o.mode = rmNoOverwrite;
        else if (v == "newer")
            o.mode = rmNewer;
        else if (v == "existing")
            o.mode = rmExisting;
        else if (v == "existing-newer")
            o.mode = rmExistingNewer;
        else
            return "modo de restauração desconhecido: " + v + " (all, no-overwrite, newer, existing ou existing-newer)";
        break;
    case 'f': o.fullPaths = true; break;
    case 's': o.storedPaths = true; break;
    case 'R': o.relative = true; break;
    case 'r':
        switch (parseSize(v, 0, INT64_MAX, size)) {
        case SizeCheck::NotASize: return "não é um tamanho: " + v;
        case SizeCheck::OutOfRange: return "a reserva deve ser de 0 a 8 EiB: " + v;
        case SizeCheck::Ok: o.reserve = size; break;
        }
        break;
    case 'j': {
        errno = 0;
        char *end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno == ERANGE || n < 0 || n > MaxThreads)
            return "o número de threads deve ser de 0 a " + std::to_string(MaxThreads) + ": " + v;
        o.threads = int(n);
        break;
    }
    case 'q': o.quiet = true; break;
    case 'v': o.verbose = true; break;
    case 'h': action = Action::Help; break;
    case 'V': action = Action::Version; break;
    }
    return {};
}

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
        if (int(o.fullPaths) + int(o.storedPaths) + int(o.relative) > 1)
            return "escolha só uma de -f, -R e -s";
        if (o.storedPaths && n == 2)
            return "-s (--stored-paths) não aceita pasta: cada arquivo vai ao caminho guardado";
    }
    return {};
}

} // namespace

ParseResult parseCommandLine(const std::vector<std::string> &args)
{
    ParseResult result;
    Options &o = result.options;
    size_t i = 0;
    if (!args.empty() && !(args[0].size() > 1 && args[0][0] == '-')) {
        o.command = args[0];
        i = 1;
        if (o.command != "pack" && o.command != "list" && o.command != "test" && o.command != "restore")
            return usage("comando desconhecido: " + o.command);
    }
    bool optionsEnded = false;
    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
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
            const auto eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            bool ambiguous = false;
            const OptionDef *def = byLong(name, ambiguous);
            if (!def)
                return usage((ambiguous ? "opção ambígua: --" : "opção desconhecida: --") + name);
            std::string value;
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
                    k = a.size();
                }
                if (const std::string e = apply(o, *def, value, action); !e.empty())
                    return usage(e);
            }
        }
        if (action != Action::Run) {
            result.action = action;
            return result;
        }
    }
    if (o.command.empty())
        return usage("falta o comando (pack, list, test, restore, send ou receive)");
    if (const std::string e = checkOperands(o); !e.empty())
        return usage(e);
    return result;
}

} // namespace kvt
