/*
 * Puts together kvt's Portuguese help as strings; nothing here prints, the caller gets the text
 * back. The wording sits in constant blocks and in a table that gives a command its usage line,
 * summary and option blocks. wholeHelp() walks commandNames() for the order and looks up every
 * name in that table, then adds the option blocks once, while commandHelp() goes straight to the
 * table and joins the blocks of one entry. The blocks are joined with nothing between them, so a
 * block has to end in its own newline, and a blank line is added where two are put together.
 */
#include "Help.h"

#include "Backup.h"

#include <map>

namespace kvt {
namespace {

// Holds borrowed pointers to string literals and constants, so nothing is owned or freed. usage
// comes without "Uso: ", which commandHelp() adds. summary starts in lower case and has no newline
// at its end: commandHelp() raises the first letter, and both users append the final newline
// themselves.
struct Command {
    const char *usage;       // "kvt pack [opções] PACOTE CAMINHO..."
    const char *summary;     // what it does, as the whole help gives it
    // Printed in this order with no separator. Left empty for a command with no options of its
    // own, which also makes commandHelp() drop one blank line.
    std::vector<const char *> options; // the option groups it takes
};

// Ends in a newline; wholeHelp() adds one more before "Comandos:", which gives the blank line
// between them.
const char *const Intro =
    "Uso: kvt COMANDO [OPÇÕES] OPERANDOS...\n"
    "Compacta, lista, testa e restaura pacotes Kalvo (.kvt) e troca pacotes com as estações.\n";

// Carries its own heading, so pack's help and the whole help can both print it as it is. The sizes
// are plain text here: the parser checks against kalvo::archive::SmallestVolume and INT32_MAX (2
// GiB - 1), so a change of either limit has to be repeated by hand in this block.
const char *const PackOptions =
    "Opções de pack:\n"
    "  -l, --level NÍVEL          fastest (padrão), none, default ou max (também 1, 0, 6, 9)\n"
    "  -L, --volume-size N        divide em volumes de no máximo N bytes (sufixos k, M, G), de 16489\n"
    "                             bytes (um bloco e o que o cerca) a 2 GiB - 1; os volumes seguintes\n"
    "                             se chamam PACOTE com .002, .003, ...\n"
    "  -t, --title TEXTO          título gravado no pacote\n"
    "  -i, --incremental          só os arquivos mudados desde o último backup (liga -c)\n"
    "  -c, --clear-archive        marca cada arquivo compactado como guardado\n"
    "  -d, --id-list              põe no início a lista de arquivos, datas e tamanhos\n";

// Has no heading because restore and receive share it under different ones: restore's entry puts
// "Opções de restore:" before it, and receive prints it after ReceiveOptions. The five words are
// those restoreModeProblem() compares with; a new mode needs both places changed.
const char *const ModeOption =
    "  -m, --mode MODO            all (padrão: substitui), no-overwrite (mantém o que existe), newer\n"
    "                             (só substitui um arquivo mais antigo que o guardado), existing (só\n"
    "                             substitui, não cria) ou existing-newer\n";

// Without a heading for the same reason as ModeOption. The suffixes are those of parseSize(),
// where k is 1024 and not 1000.
const char *const ReserveOption =
    "  -r, --reserve N            espaço livre que a restauração deixa no disco (sufixos k, M, G;\n"
    "                             padrão: o maior entre 64 MiB e 1 % do sistema de arquivos; 0: nenhum)\n";

// These three exclude one another: checkOperands() refuses a second one, and refuses -s together
// with a folder. No heading here, since the text continues the list that ModeOption begins.
const char *const RestoreOptions =
    "  -f, --full-paths           recria as pastas guardadas abaixo de PASTA\n"
    "  -R, --relative             recria as pastas abaixo da pasta que todos os nomes guardados\n"
    "                             têm em comum (a árvore que foi compactada)\n"
    "  -s, --stored-paths         grava cada arquivo no caminho completo guardado (sem PASTA)\n";

// Brings its own heading, as it follows other blocks both in the entry of pack and in that of
// restore. The thread limit is written out as text, while apply() checks MaxThreads.
const char *const ArchiveCommon =
    "Opções comuns de pack e restore:\n"
    "  -v, --verbose              lista cada arquivo ao ser compactado ou restaurado\n"
    "  -q, --quiet                sem linha de progresso nem resumo\n"
    "  -j, --threads N            threads de compressão (0 = uma por núcleo, o padrão; até 256)\n";

// The option's help text. Options.cpp has a char constant of the same name; both are in unnamed
// namespaces of separate source files, so they do not clash.
const char *const JsonOption =
    "  --json                     na saída padrão, um objeto JSON por linha (list: um por arquivo e um\n"
    "                             do pacote; send e receive: um por entrega, e com -v um por arquivo\n"
    "                             recebido), para scripts; as mensagens continuam na saída de erro\n";

// Shared by the entries of send and receive. The port, listen, timeout, secure-port and name
// options are absent from the table in Options.cpp, whose parser refuses these two commands, so a
// change there does not reach them. -q is described again because receive still writes a line per
// delivery with it.
const char *const PeerOptions =
    "Opções de send e receive:\n"
    "  -p, --port N               porta das estações (padrão: a primeira linha de \"Porta.kvt\" na pasta\n"
    "                             atual, senão 12121)\n"
    "  --listen ENDEREÇO          o único endereço em que escuta e de onde saem as conexões (padrão: todos\n"
    "                             os endereços; send anuncia o endereço pelo qual alcança ENDEREÇO)\n"
    "  --timeout SEGUNDOS         quanto tempo um par calado é esperado (padrão 60)\n"
    "  -q, --quiet                sem linha de progresso; receive ainda escreve uma linha por entrega\n"
    "                             (arquivos, bytes, de onde, em que pasta, com ou sem criptografia)\n"
    "  --secure-port N            porta com criptografia (padrão: a segunda linha de \"Porta.kvt\", senão\n"
    "                             a porta das estações mais um)\n"
    "  --name NOME                nome desta estação nas entregas com criptografia (padrão: o da máquina);\n"
    "                             em send com CAMINHO \"-\", o nome do arquivo lido da entrada padrão\n";

// The values given for --store-share follow storeShareProblem(): the word auto, or a number from 0
// to 100 written in digits without a sign or suffix.
const char *const SendOptions =
    "Opções de send:\n"
    "  --secure                   só com criptografia: recusa entregar sem ela\n"
    "  --legacy                   sem criptografia, sem tentar a porta com criptografia (a escolha\n"
    "                             explícita para uma estação antiga ou para uma conhecida cuja porta\n"
    "                             com criptografia não responde)\n"
    "  --expect IMPRESSÃO         a chave que o destino deve mostrar (como 'kvt id' a mostra lá), para\n"
    "                             scripts; sem ela e sem terminal, uma chave desconhecida é recusada.\n"
    "                             Num terminal, a primeira entrega a uma chave mostra a impressão digital\n"
    "                             e um código de seis dígitos e pergunta \"Os códigos conferem? [s/N]\"\n"
    "  --store-share auto|N       quanto do pacote vai guardado sem compressão, em porcentagem: auto (o\n"
    "                             padrão) guarda mais enquanto a rede leva os bytes mais depressa do que\n"
    "                             a compressão os dá e comprime mais quando ela atrasa; N (0 a 100) fixa a\n"
    "                             parte na entrega toda (0: comprime tudo o que encolhe). Para uma\n"
    "                             estação de outra máquina que a aceita, a entrega vai ainda compactada\n"
    "                             no caminho (zstd)\n";

// -v is listed here and not in PeerOptions because send does not offer it. --fast is described by
// the two options it stands for, so its numbers have to change together with its effect.
const char *const ReceiveOptions =
    "Opções de receive:\n"
    "  --allow END[/PREFIXO]|IMPRESSÃO   só aceita entregas desse endereço ou rede, ou da chave com essa\n"
    "                             impressão digital (repetível; soma-se às linhas de \"Permitidos.kvt\" na\n"
    "                             pasta atual); uma chave só vale na porta com criptografia\n"
    "  --keep-going               espera a próxima entrega depois de cada uma (até Ctrl-C)\n"
    "  --pass-bytes N             bytes por passada (padrão 1024, como uma estação)\n"
    "  --pause-ms N               pausa entre passadas em ms (padrão 200)\n"
    "  --fast                     velocidade máxima (--pass-bytes 65536 --pause-ms 0)\n"
    "  -v, --verbose              lista cada arquivo restaurado (saída padrão)\n";

// No heading: commandHelp() writes one before it, while wholeHelp() lets it follow ArchiveCommon
// directly.
const char *const HelpOptions =
    "  -h, --help                 mostra a ajuda e sai (depois de um comando: a ajuda dele)\n"
    "  -V, --version              mostra a versão e sai (também depois de um comando)\n";

// Appears in wholeHelp() but not in the help of a single command. What it says of pack and restore
// rests on the handler in Interrupt.cpp, which removes the partial files before the process dies.
const char *const Signals =
    "Ctrl-C (SIGINT), SIGTERM e SIGHUP interrompem: pack apaga o que gravou (um pacote anterior de\n"
    "mesmo nome fica como estava), restore apaga os arquivos incompletos, e send e receive cancelam a\n"
    "entrega em curso (a conexão é interrompida, o outro lado não guarda nada dela, e os arquivos\n"
    "temporários são apagados).\n";

// Ends both the whole help and the help of one command, so a change in the meaning of a status is
// made once, here.
const char *const ExitCodes =
    "Código de saída:\n"
    "  0  feito\n"
    "  1  falhou, ou algo pedido ficou de fora (a mensagem diz o arquivo ou o endereço e o motivo);\n"
    "     receive sem --keep-going: a entrega falhou, veio incompleta ou não veio\n"
    "  2  uso incorreto da linha de comando\n";

// Used by wholeHelp() alone. The defaults for bytes and pause repeat those given for --pass-bytes
// and --pause-ms in ReceiveOptions, so the two blocks have to be changed together.
const char *const Environment =
    "Variáveis de ambiente:\n"
    "  TRANSMISSOR_LISTEN_ADDRESS   o único endereço em que receive escuta (como --listen)\n"
    "  TRANSMISSOR_PASS_BYTES       bytes por passada ao receber (padrão 1024)\n"
    "  TRANSMISSOR_PASS_PAUSE_MS    pausa entre passadas ao receber, em ms (padrão 200)\n"
    "  XDG_CONFIG_HOME              onde fica a pasta kalvo-transmissor com a chave desta estação\n"
    "                               (estacao.pem) e as estações conhecidas (conhecidas); padrão ~/.config\n";

// Built on the first call and kept until the program ends, so references and pointers into it stay
// valid. The map sorts by name (forget, help, id, list, ...), which is why the order shown to the
// user lives in commandNames() and not here.
const std::map<std::string, Command> &commands()
{
    // An entry is the name, then usage, summary and option blocks. The blocks' order is the
    // printed order: restore needs its bare heading string first, because ModeOption and the
    // blocks after it have none. A command added here also has to be added to commandNames(), or
    // the whole help leaves it out.
    static const std::map<std::string, Command> table = {
        {"pack",
         {"kvt pack [opções] PACOTE CAMINHO...",
          "compacta os CAMINHOs em PACOTE (\"-\" grava na saída padrão). CAMINHO é um arquivo, uma\n"
          "pasta (levada com as subpastas) ou um padrão com * e ? no nome do arquivo; um CAMINHO\n"
          "terminado em \" /s\" leva também o que casa em cada subpasta. Um CAMINHO que não nomeia nada\n"
          "é um erro, visto antes de gravar qualquer coisa.",
          {PackOptions, ArchiveCommon}}},
        {"list",
         {"kvt list [--json] PACOTE",
          "mostra tamanho, blocos, data e hora, volume e nome de cada arquivo guardado (\"-\": lê a entrada\n"
          "padrão). Colunas: Tamanho, Blocos, Data e hora, Volume, Nome; depois Título e a soma.",
          {JsonOption}}},
        {"test",
         {"kvt test PACOTE",
          "lê e descompacta tudo sem gravar nada; saída 0 se está íntegro (\"-\": lê a entrada padrão).\n"
          "Um bloco guardado sem compressão não tem verificação própria: um dano dentro dele só se acha\n"
          "comparando os arquivos restaurados com os originais.",
          {}}},
        {"restore",
         {"kvt restore [opções] PACOTE [PASTA]",
          "restaura em PASTA (padrão: a pasta atual; criada quando falta; \"-\": lê a entrada padrão).",
          {"Opções de restore:\n", ModeOption, RestoreOptions, ReserveOption, ArchiveCommon}}},
        {"send",
         {"kvt send [opções] ENDEREÇO CAMINHO...",
          "compacta os CAMINHOs (como pack) e os entrega à estação em ENDEREÇO (IPv4 ou nome de máquina,\n"
          "resolvido para IPv4); CAMINHO \"-\" (sozinho) envia a entrada padrão como um arquivo chamado\n"
          "--name (padrão \"entrada-padrão\"). Um CAMINHO que não nomeia nada é um erro, visto antes de\n"
          "qualquer conexão; um arquivo que não pode ser compactado fica de fora, o resto é entregue e a\n"
          "saída é 1. Tenta primeiro a porta com criptografia; se nada responde ali, entrega sem\n"
          "criptografia e diz isso (\"sem criptografia\"), a não ser que o endereço seja de uma estação\n"
          "conhecida.",
          {PeerOptions, SendOptions, JsonOption}}},
        {"receive",
         {"kvt receive [opções] [PASTA]",
          "espera uma entrega e a restaura em PASTA (padrão: a pasta atual; criada quando falta): cada\n"
          "arquivo no seu lugar abaixo da pasta que os nomes enviados têm em comum. Por padrão (-m all)\n"
          "um arquivo de mesmo nome é substituído, como numa estação; o resumo diz quantos foram\n"
          "substituídos e quantos mantidos. \"Porta.kvt\" e \"Permitidos.kvt\" nunca são gravados em\n"
          "PASTA, nem os arquivos do programa quando PASTA é a pasta do programa.",
          {PeerOptions, ReceiveOptions, ModeOption, ReserveOption, JsonOption}}},
        {"id",
         {"kvt id",
          "mostra a impressão digital da chave desta estação, para ler em voz alta a quem a confere (a\n"
          "chave é criada no primeiro uso, em $XDG_CONFIG_HOME/kalvo-transmissor ou\n"
          "~/.config/kalvo-transmissor).",
          {}}},
        {"forget",
         {"kvt forget NOME|IMPRESSÃO",
          "esquece uma estação conhecida (arquivo \"conhecidas\" na mesma pasta da chave), para aceitar de\n"
          "propósito a chave nova dela.",
          {}}},
        {"help",
         {"kvt help [COMANDO]", "mostra a ajuda de COMANDO, ou a de todos.", {}}},
    };
    return table;
}

// Puts `by` before every line of `text` and a newline at the end: "a\nb" with two blanks becomes "
// a\n  b\n". `text` should not end in a newline itself, or a line holding nothing but the indent
// would follow.
std::string indented(const std::string &text, const std::string &by)
{
    // The first line has no newline before it, so its indent is set here and not in the loop.
    std::string out = by;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += by;
    }
    return out + "\n";
}

} // namespace

// Every name has to be a key of commands(), since wholeHelp() looks it up with at(), which throws
// std::out_of_range for a missing one.
const std::vector<std::string> &commandNames()
{
    static const std::vector<std::string> names = {"pack", "list", "test", "restore", "send", "receive", "id", "forget", "help"};
    return names;
}

std::string wholeHelp()
{
    // The conversion to std::string makes the + work; two plain character pointers cannot be
    // added.
    std::string text = std::string(Intro) + "\nComandos:\n";
    for (const std::string &name : commandNames()) {
        const Command &c = commands().at(name);
        // Two blanks before the usage and six before the summary, so that a reader can find the
        // commands by their indent. The summary's final newline comes from indented().
        text += std::string("  ") + c.usage + "\n" + indented(c.summary, "      ");
    }
    text += "\n";
    // The headings for restore and for --json are written here because their blocks carry none.
    // Here -m and -r are said to belong to receive too, so that these blocks need not be printed
    // twice.
    text += std::string(PackOptions) + "\nOpções de restore (e -m, -r de receive):\n" + ModeOption + RestoreOptions + ReserveOption
            + "\n" + ArchiveCommon + HelpOptions + "\nOpções de list, send e receive:\n" + JsonOption + "\n" + PeerOptions
            + "\n" + SendOptions + "\n" + ReceiveOptions + "\n" + Signals + "\n" + ExitCodes + "\n" + Environment
            + "\nO bit de execução dos arquivos não é guardado no pacote.\nAjuda de um comando: kvt help COMANDO. "
              "Mais detalhes: man kvt\n";
    return text;
}

// The name has to match exactly, case included; "Pack" yields the empty string.
std::string commandHelp(const std::string &command)
{
    const auto found = commands().find(command);
    // find() and not at(): the name may come from the user, and an unknown one is an ordinary
    // result for the caller to report.
    if (found == commands().end())
        return {};
    const Command &c = found->second;
    // Raises the first letter, so "compacta os..." becomes "Compacta os...". This needs a summary
    // that is not empty and starts with an ASCII letter, as toupper() works on one byte and an
    // accented letter takes two in UTF-8. toupper() returns an int; the cast makes it append as a
    // character.
    std::string text = std::string("Uso: ") + c.usage + "\n" + char(std::toupper(c.summary[0])) + (c.summary + 1) + "\n";
    text += "\n";
    for (const char *group : c.options)
        text += group;
    // Without option blocks the blank line added above is enough; a second one would leave a gap,
    // as in the help of test or id.
    if (!c.options.empty())
        text += "\n";
    text += std::string("Opções de todos os comandos:\n") + HelpOptions + "\n" + ExitCodes
            + "\nTodos os comandos: kvt --help. Mais detalhes: man kvt\n";
    return text;
}

// The format version is asked of a temporary TBackupFile, so it comes from the archive code and
// not from a copy kept here. The temporary lives until the whole return expression is evaluated,
// so what Version() returns can still be read while the string is joined.
std::string versionLine()
{
    return std::string("kvt ") + KALVO_VERSION + " (Kalvo Transmissor; formato de pacote " + TBackupFile().Version() + ")";
}

} // namespace kvt
