#include "PlainMessages.h"

#include "Errors.h"
#include "Paths.h"
#include "Reserve.h"
#include "StationState.h"

#include <cctype>
#include <unistd.h>

namespace plainmessages {
namespace {

bool startsWith(const std::string &text, size_t at, const std::string &word)
{
    return text.compare(at, word.size(), word) == 0;
}

// " (28)" right after the reason errno 28 has in words goes; any other number in brackets is the
// message's own.
std::string withoutErrorNumbers(const std::string &text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' && i + 2 < text.size() && text[i + 1] == '(' && std::isdigit((unsigned char)text[i + 2])) {
            size_t j = i + 2;
            while (j < text.size() && std::isdigit((unsigned char)text[j]) && j - i < 8)
                ++j;
            if (j < text.size() && text[j] == ')') {
                const int code = std::stoi(text.substr(i + 2, j - i - 2));
                const std::string reason = kalvo::errnoReason(code);
                if (out.size() >= reason.size() && out.compare(out.size() - reason.size(), reason.size(), reason) == 0) {
                    i = j + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

// Where the archive name stands in `text` from `at`: the whole word that ends in it (a folder before it,
// the partial prefix, a temporary suffix after it). npos when it is not there.
struct Mention {
    size_t begin = std::string::npos, end = 0;
    std::string folder;
};

Mention findArchive(const std::string &text, size_t from)
{
    const std::string name = kStoredArchiveName;
    const size_t at = text.find(name, from);
    if (at == std::string::npos)
        return {};
    Mention m;
    m.begin = at;
    while (m.begin > 0 && text[m.begin - 1] != ' ' && text[m.begin - 1] != '(' && text[m.begin - 1] != '"')
        --m.begin;
    m.end = at + name.size();
    // mkstemp's ".XXXXXX" after the name
    if (m.end < text.size() && text[m.end] == '.') {
        size_t e = m.end + 1;
        while (e < text.size() && std::isalnum((unsigned char)text[e]))
            ++e;
        if (e - m.end == 7)
            m.end = e;
    }
    const std::string word = text.substr(m.begin, at - m.begin);
    const size_t slash = word.rfind('/');
    if (slash != std::string::npos)
        m.folder = word.substr(0, slash + 1);
    return m;
}

std::string capitalized(std::string text)
{
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = char(text[0] - 'a' + 'A');
    return text;
}

} // namespace

std::string PlainMessage(const std::string &raw, const std::string &programFolder, const std::string &currentFolder)
{
    std::string text = withoutErrorNumbers(raw);

    // The station's archive is no file of the user's: the box says what it holds.
    for (size_t from = 0;;) {
        const Mention m = findArchive(text, from);
        if (m.begin == std::string::npos)
            break;
        const bool sending = !m.folder.empty() && m.folder == programFolder;
        const std::string what = sending ? "o pacote dos arquivos escolhidos (em " + programFolder + ")"
                                         : "a entrega recebida (em " + (m.folder.empty() ? currentFolder : m.folder) + ")";
        size_t begin = m.begin;
        // "criar o arquivo X" / "gravar arquivo: X" / "receber X": the verb stays, the noun is what it holds.
        static const char *const nouns[] = {"o arquivo ", "arquivo: "};
        for (const char *noun : nouns) {
            const std::string n = noun;
            if (begin >= n.size() && startsWith(text, begin - n.size(), n)) {
                begin -= n.size();
                break;
            }
        }
        std::string replacement = what;
        // Where writing failed, nothing was being created.
        const std::string create = "criar ", receive = "receber ";
        if (begin >= receive.size() && startsWith(text, begin - receive.size(), receive)) {
            replacement = "a entrega";
        } else if (begin >= create.size() && startsWith(text, begin - create.size(), create)) {
            begin -= create.size();
            replacement = "gravar " + what;
        }
        text.replace(begin, m.end - begin, replacement);
        from = begin + replacement.size();
    }

    // A delivery refused for the room it needs: how to change the reserve, when this station keeps it.
    const bool roomRefusal = startsWith(text, 0, "espaço insuficiente") || startsWith(text, 0, "inodes insuficientes");
    text = capitalized(text);
    if (roomRefusal && text.find(kReserveVariable) == std::string::npos) {
        if (!text.empty() && text.back() != '.')
            text += '.';
        text += std::string(" Libere espaço ou mude a reserva com a variável de ambiente ") + kReserveVariable
            + " (em MB de 1.000.000 bytes; 0 desliga).";
    }
    return text;
}

std::string PlainMessage(const std::string &raw)
{
    char folder[4096];
    std::string current = ::getcwd(folder, sizeof folder) ? std::string(folder) : std::string(".");
    if (current.empty() || current.back() != '/')
        current += '/';
    return PlainMessage(raw, kalvo::programFolder(), current);
}

} // namespace plainmessages
