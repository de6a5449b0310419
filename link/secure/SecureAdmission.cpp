/*
 * Turns allow-list text into addresses and keys, and judges a station's address and key against
 * them. The file reader hands its text to the parser, which offers each line that is neither blank
 * nor a comment to AddSecureAllowEntry as an address rule first and a fingerprint second. The
 * address list's active flag is the switch for the whole list, keys included.
 */
#include "SecureAdmission.h"

#include "Paths.h"

#include <algorithm>

bool AddSecureAllowEntry(TSecureAllowList &list, const std::string &entry)
{
    if (const auto rule = kalvo::parseAllowRule(entry)) {
        list.addresses.add(*rule);
        return true;
    }
    if (const auto key = ParseFingerprint(kalvo::trim(entry))) {
        list.addKey(*key);
        return true;
    }
    return false;
}

TSecureAllowText ParseSecureAllowList(std::string_view content)
{
    TSecureAllowText text;
    // On before any line is read: a file of nothing but comments or mistakes is a list without
    // entries, not a list that is off.
    text.list.addresses.activate();
    int number = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos)
            end = content.size();
        std::string line(content.substr(start, end - start));
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string trimmed = kalvo::trim(line);
        if (trimmed.empty() || trimmed[0] == '#')
            continue;
        if (!AddSecureAllowEntry(text.list, trimmed))
            text.badLines.emplace_back(number, line);
    }
    return text;
}

std::string AdmissionRefusal(const TSecureAllowList &list, const std::string &address, const TFingerprint &key,
                             const std::string &listName)
{
    if (!list.active())
        return {};
    if (std::find(list.keys.begin(), list.keys.end(), key) != list.keys.end())
        return {};
    // The key was not found above, so once any key is listed the address no longer counts.
    if (!list.keys.empty())
        return "a chave " + ShortFingerprint(key) + " (de " + address + ") não está em " + listName;
    if (list.addresses.allows(address))
        return {};
    return "o endereço " + address + " não está em " + listName;
}

TSecureAllowFile ReadSecureAllowList(const std::string &path)
{
    TSecureAllowFile file;
    const kalvo::AllowListContent read = kalvo::readAllowListContent(path);
    if (!read.present)
        return file;
    if (!read.why.empty()) {
        // Switched on without entries, so an unreadable file is not taken for an absent one.
        file.list.addresses.activate();
        file.problem = read.why;
        return file;
    }
    TSecureAllowText text = ParseSecureAllowList(read.content);
    file.list = std::move(text.list);
    file.badLines = std::move(text.badLines);
    return file;
}
