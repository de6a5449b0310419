/*
 * Builds the status texts of a transfer and cuts messages and paths down for their reader. Each
 * function works from its arguments alone, so calls need no order. A total of zero or less, or a
 * path outside the folder, gives an empty string.
 */
#include "PeerText.h"

#include <algorithm>
#include <cstdio>

namespace peertext {

std::string progressLine(long long done, long long total, double seconds)
{
    if (total <= 0)
        return {};
    // Keeps the percentage within 0 to 100 and the bytes left from going negative.
    done = std::clamp(done, 0LL, total);
    const double rate = seconds > 0 ? double(done) / seconds : 0.0;
    char left[32] = "--";
    // Without a rate the time left stays "--". With 512000 of 2048000 bytes after 10 s, 1536000 /
    // 51200 gives "30 s".
    if (rate > 0) {
        const long long s = (long long)(double(total - done) / rate + 0.5);
        if (s >= 3600)
            std::snprintf(left, sizeof left, "%lld h %02lld min", s / 3600, s / 60 % 60);
        else if (s >= 60)
            std::snprintf(left, sizeof left, "%lld min %02lld s", s / 60, s % 60);
        else
            std::snprintf(left, sizeof left, "%lld s", s);
    }
    char line[160];
    std::snprintf(line, sizeof line, "%3lld%%  %lld / %lld bytes  %.1f KB/s  faltam %s", done * 100 / total, done, total,
                  rate / 1024.0, left);
    return line;
}

std::string receiveSummary(int files, long long bytes, const std::string &from, const std::string &folder)
{
    return std::to_string(files) + (files == 1 ? " arquivo, " : " arquivos, ") + std::to_string(bytes)
           + (bytes == 1 ? " byte de " : " bytes de ") + from + " em " + folder;
}

std::string replacedKeptText(int replaced, int kept)
{
    return " (" + std::to_string(replaced) + (replaced == 1 ? " substituído, " : " substituídos, ") + std::to_string(kept)
           + (kept == 1 ? " mantido)" : " mantidos)");
}

std::string withoutWindowAdvice(const std::string &text)
{
    // Sentences end at ". " or at the end; one that names a button of the window is advice for it.
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(". ", start);
        // Keeps the full stop with its sentence; the space after it is skipped below.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string sentence = text.substr(start, end - start);
        const bool advice = sentence.find("\"Conectar\"") != std::string::npos
                            || sentence.find("\"Enviar\"") != std::string::npos;
        if (!advice)
            kept += (kept.empty() ? "" : " ") + sentence;
        start = end;
        while (start < text.size() && text[start] == ' ')
            ++start;
    }
    // If every sentence was advice, the whole text is returned, not an empty message.
    return kept.empty() ? text : kept;
}

std::string withoutFolder(const std::string &text, const std::string &folder)
{
    // An empty name matches everywhere and erasing it removes nothing, so the loop would never
    // end.
    if (folder.empty())
        return text;
    std::string result = text;
    for (size_t at = result.find(folder); at != std::string::npos; at = result.find(folder, at))
        result.erase(at, folder.size());
    return result;
}

std::string relativeTo(const std::string &path, const std::string &folder)
{
    // This is a plain prefix test: the closing '/' keeps "/srv/inbox/a" from counting as below
    // "/srv/in/".
    if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0)
        return {};
    return path.substr(folder.size());
}

} // namespace peertext
