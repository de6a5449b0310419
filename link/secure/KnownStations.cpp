/*
 * Keeps a text file of accepted keys, one station per line, and judges a presented key against it.
 * Reading goes from file to lines to checked entries, dropping a later line that repeats a kept
 * key or name; CheckTrust works on that list in memory. Remember and Forget hand an edit of the
 * raw lines to change, which locks the folder, reads the file afresh, writes the result and
 * rebuilds the list, so both edit what is on disk and not what was loaded earlier.
 */
#include "KnownStations.h"

#include <climits>
#include <unistd.h>

#include "Address.h"
#include "Errors.h"
#include "PrivateFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
constexpr size_t kMaxKnownFile = 1 << 20;

// The next UTF-8 character of `text` at `i` (advanced past it); -1 for a malformed one.
long nextCodePoint(std::string_view text, size_t &i)
{
    // One byte is consumed even when it is malformed, so the callers' loops end; `i` must be below
    // the size on entry.
    const auto b = static_cast<unsigned char>(text[i++]);
    if (b < 0x80)
        return b;
    int more;
    long cp;
    // The smallest value this length may encode. A longer form of a smaller value is refused
    // below: C0 80 decodes to 0, under 0x80.
    long least;
    if ((b & 0xE0) == 0xC0) {
        more = 1, cp = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        more = 2, cp = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        more = 3, cp = b & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    for (; more > 0; --more) {
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            return -1;
        // For C3 A9, cp goes from 3 to (3 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    return cp;
}

// Blanks, controls, and the characters that change how the text around them is shown.
bool allowedInName(long cp)
{
    if (cp <= 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0))
        return false;
    // Soft hyphen, wide and zero-width spaces, direction marks and overrides, line separators,
    // byte order mark: with these, two different names could look alike or a message be shown in
    // another order.
    if (cp == 0xAD || cp == 0x061C || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
        (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF)
        return false;
    return true;
}

// The fields are views into `line`, which must outlive them. A run of blanks or tabs counts as one
// separator, so no field is empty and ParseKnownLine may read fields[0][0] once it knows there is
// a field.
std::vector<std::string_view> fieldsOf(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::vector<std::string_view> linesOf(std::string_view content)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        std::string_view line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string entryLine(const TKnownStation &s) { return FingerprintHex(s.key) + " " + s.name + " " + s.address; }

const char *const kHeader =
    "# Estações cujas chaves esta estação aceitou: impressão digital (SHA-256 da chave pública), nome e\n"
    "# o último endereço em que foi vista. Uma chave diferente para um nome ou endereço daqui é recusada;\n"
    "# para aceitar de propósito a chave nova de uma estação, apague a linha dela (ou: kvt forget NOME).\n";
} // namespace

bool IsValidStationName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxStationName || name[0] == '#')
        return false;
    for (size_t i = 0; i < name.size();) {
        const long cp = nextCodePoint(name, i);
        if (cp < 0 || !allowedInName(cp))
            return false;
    }
    return true;
}

std::string StationNameFrom(std::string_view text)
{
    std::string name;
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const long cp = nextCodePoint(text, i);
        const std::string_view piece = cp >= 0 && allowedInName(cp) ? text.substr(start, i - start) : "_";
        // With 63 bytes kept, a two-byte letter is left out whole, since half of it would make the
        // name invalid.
        if (name.size() + piece.size() > kMaxStationName)
            break;
        name += piece;
    }
    if (!name.empty() && name[0] == '#')
        name[0] = '_';
    // This also holds for an empty name, so empty text gives the fallback, as does text of blanks
    // alone, which is all underscores by now.
    if (name.find_first_not_of('_') == std::string::npos)
        return "estacao";
    return name;
}

TKnownLine ParseKnownLine(std::string_view line)
{
    TKnownLine result;
    auto bad = [&](std::string why) {
        result.kind = TKnownLine::Bad;
        result.why = std::move(why);
        return result;
    };
    if (line.size() > kMaxKnownLine)
        return bad("linha longa demais");
    // Runs before the comment test, so a comment with a control character is reported too; a tab
    // passes as a separator.
    for (char c : line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
            return bad("caractere de controle na linha");
    const auto fields = fieldsOf(line);
    if (fields.empty() || fields[0][0] == '#')
        return result;
    if (fields.size() != 3)
        return bad("esperados três campos (impressão digital, nome, endereço), há " + std::to_string(fields.size()));
    const auto key = ParseFingerprint(fields[0]);
    // ParseFingerprint also takes ':' and '-' between digits; the length test holds the file to
    // the plain 64-digit form.
    if (!key || fields[0].size() != 64)
        return bad("a impressão digital deve ter 64 dígitos hexadecimais");
    if (!IsValidStationName(fields[1]))
        return bad("nome de estação inválido");
    if (fields[2] != "-" && !kalvo::isIPv4Literal(std::string(fields[2])))
        return bad("o endereço deve ser um IPv4 como 10.0.0.7, ou -");
    result.kind = TKnownLine::Entry;
    result.station = {*key, std::string(fields[1]), std::string(fields[2])};
    return result;
}

TKnownText ParseKnownStations(std::string_view content)
{
    TKnownText text;
    std::vector<int> lineOf;
    int number = 0;
    for (std::string_view raw : linesOf(content)) {
        ++number;
        const TKnownLine line = ParseKnownLine(raw);
        auto problem = [&](const std::string &why) {
            text.problems.push_back(std::string(TKnownStations::kFileName) + ", linha " + std::to_string(number) +
                                    ": " + why + " (linha ignorada)");
        };
        if (line.kind == TKnownLine::Bad) {
            problem(line.why);
            continue;
        }
        if (line.kind != TKnownLine::Entry)
            continue;
        bool duplicate = false;
        // Compared with kept lines only, so a dropped line does not block a later one: after key A
        // as ana and key A as rui, key B as rui is kept.
        for (size_t i = 0; i < text.stations.size() && !duplicate; ++i) {
            if (text.stations[i].key == line.station.key) {
                problem("esta chave já está na linha " + std::to_string(lineOf[i]));
                duplicate = true;
            } else if (text.stations[i].name == line.station.name) {
                problem("o nome " + line.station.name + " já é de outra chave, na linha " + std::to_string(lineOf[i]));
                duplicate = true;
            }
        }
        if (!duplicate) {
            text.stations.push_back(line.station);
            lineOf.push_back(number);
        }
    }
    return text;
}

TTrustCheck CheckTrust(const std::vector<TKnownStation> &known, const TFingerprint &key, std::string_view name,
                       std::string_view address, bool matchAddress)
{
    TTrustCheck check;
    // The whole list is searched by key first, so a listed key is Known even if its name or
    // address matches another station's line.
    for (const TKnownStation &s : known)
        if (s.key == key) {
            check.verdict = TTrustCheck::Known;
            check.station = s;
            check.sameName = s.name == name;
            check.sameAddress = s.address == address;
            return check;
        }
    for (const TKnownStation &s : known) {
        const bool sameName = s.name == name;
        const bool sameAddress = matchAddress && s.address != "-" && s.address == address;
        if (sameName || sameAddress) {
            check.verdict = TTrustCheck::Changed;
            // The scan goes on after an address match, in case a later line has the name; among
            // address-only matches the last one stays.
            check.station = s;
            check.sameName = sameName;
            check.sameAddress = sameAddress;
            // A line with the name itself beats one that only shares the address.
            if (sameName)
                break;
        }
    }
    return check;
}

// Meant for a Changed verdict, where check.station holds the listed key. Both keys are shown in
// the same grouping so that a person can compare them, and a name match decides the wording over
// an address match.
std::string ChangedKeyText(const TTrustCheck &check, const TFingerprint &presented, const std::string &address,
                           const std::string &knownPath)
{
    const TKnownStation &s = check.station;
    const std::string how = check.sameName ? "se apresenta como " + s.name
                                           : "em " + address + ", o endereço da estação " + s.name + ",";
    return "ATENÇÃO: A CHAVE DA ESTAÇÃO MUDOU. A estação que " + how + " mostrou a chave " + FingerprintText(presented) +
           ", mas a chave conhecida de " + s.name + " é " + FingerprintText(s.key) +
           ". Pode ser alguém no meio da conexão se passando por ela, ou a estação foi reinstalada e tem uma chave "
           "nova. A entrega foi recusada. Se você confirmou com quem usa a estação que a chave nova é a dela, "
           "aceite-a de propósito apagando a linha de " + s.name + " em " + knownPath + " (ou: kvt forget " + s.name +
           ") e conecte de novo.";
}

TKnownStations::TKnownStations(std::string folder) : m_folder(std::move(folder))
{
    m_path = m_folder + "/" + kFileName;
    Reload();
}

namespace {
// A missing file is an empty list, as on first use. Other errors throw, because taking an
// unreadable list as empty would make a changed key look merely unknown.
std::string readKnown(const std::string &path)
{
    std::string content;
    mode_t mode = 0;
    uid_t owner = 0;
    const int err = secure_files::ReadSmallFile(path, kMaxKnownFile, content, mode, owner);
    if (err == ENOENT)
        return {};
    if (err == EFBIG)
        throw KalvoError("O arquivo de estações conhecidas " + path + " é grande demais (mais de 1 MiB).");
    if (err == EINVAL)
        throw KalvoError("O arquivo de estações conhecidas " + path + " não é um arquivo comum.");
    if (err != 0)
        throw KalvoError("Não foi possível ler as estações conhecidas em " + path + ": " +
                         kalvo::errnoReasonWithCode(err));
    return content;
}
} // namespace

void TKnownStations::Reload() { m_text = ParseKnownStations(readKnown(m_path)); }

// The edit runs with the lock held and must not call change again: a second open of the folder
// would wait on this one's lock for good. If the edit throws, neither the file nor m_text changes.
template <typename Change> void TKnownStations::change(Change &&edit)
{
    secure_files::MakePrivateFolder(m_folder);
    // The folder is locked, not the file: the file is replaced whole, so a lock on it would stay
    // with the old one.
    const int lock = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        if (lock >= 0)
            ::close(lock);
        throw KalvoError("Não foi possível alterar as estações conhecidas em " + m_path + ": " +
                         kalvo::errnoReasonWithCode(err));
    }
    // Closing the descriptor releases the lock, on a throw as well.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    const std::string content = readKnown(m_path);
    std::vector<std::string> lines;
    for (std::string_view line : linesOf(content))
        lines.emplace_back(line);
    edit(lines);
    std::string out;
    for (const std::string &line : lines)
        out += line + "\n";
    // An edit that changes nothing writes nothing, unless the file had CRLF ends or no final line
    // feed, which the join above normalizes.
    if (out != content)
        secure_files::WritePrivateFile(m_path, out, true);
    m_text = ParseKnownStations(out);
}

void TKnownStations::Remember(const TFingerprint &key, const std::string &name, const std::string &address)
{
    if (!IsValidStationName(name))
        throw KalvoError("Nome de estação inválido: " + StationNameFrom(name));
    // Anything but an IPv4 literal becomes "-", the one other form ParseKnownLine accepts.
    const std::string seenAt = kalvo::isIPv4Literal(address) ? address : "-";
    change([&](std::vector<std::string> &lines) {
        // Only an empty or missing file gets the header; its lines parse as comments, so the loop
        // below passes over them.
        if (lines.empty())
            for (std::string_view line : linesOf(kHeader))
                lines.emplace_back(line);
        // The file as it is now decides; the lines that count are those ParseKnownStations keeps.
        std::vector<TKnownStation> kept;
        for (std::string &line : lines) {
            const TKnownLine parsed = ParseKnownLine(line);
            if (parsed.kind != TKnownLine::Entry)
                continue;
            // The same first-line-wins rule as the loader's; without it, a line the list ignores
            // could be updated or raise a name conflict.
            bool shadowed = false;
            for (const TKnownStation &k : kept)
                shadowed = shadowed || k.key == parsed.station.key || k.name == parsed.station.name;
            if (shadowed)
                continue;
            kept.push_back(parsed.station);
            if (parsed.station.key == key) {
                if (parsed.station.address != seenAt) {
                    TKnownStation s = parsed.station;
                    s.address = seenAt;
                    // The listed name stays, even if the peer now uses another.
                    line = entryLine(s);
                }
                return;
            }
            if (parsed.station.name == name)
                throw KalvoError("O nome " + name + " já é de outra chave em " + m_path +
                                 "; apague aquela linha para aceitar esta.");
        }
        lines.push_back(entryLine({key, name, seenAt}));
    });
}

int TKnownStations::Forget(const std::string &nameOrFingerprint)
{
    const auto key = ParseFingerprint(nameOrFingerprint);
    int removed = 0;
    change([&](std::vector<std::string> &lines) {
        std::vector<std::string> left;
        for (std::string &line : lines) {
            const TKnownLine parsed = ParseKnownLine(line);
            // Duplicates that the loader ignores go too; one left behind would take the removed
            // line's place at the next read.
            if (parsed.kind == TKnownLine::Entry &&
                (parsed.station.name == nameOrFingerprint || (key && parsed.station.key == *key))) {
                ++removed;
                continue;
            }
            left.push_back(std::move(line));
        }
        lines = std::move(left);
    });
    return removed;
}

std::string LocalStationName()
{
    // The last byte is not offered to gethostname and stays zero, so a cut name is still
    // terminated. On failure the empty text makes StationNameFrom answer "estacao".
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = 0;
    return StationNameFrom(host);
}
