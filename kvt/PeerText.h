#pragma once
// What kvt send and kvt receive say, as pure functions: the progress line, the summary of a
// delivery, link texts made fit for a terminal, and paths told relative to the receiving folder.
#include <string>

namespace peertext {

// One progress line (no carriage return): percent, bytes so far of the total, rate, time left.
// `seconds` is the time since the bytes started to move.
std::string progressLine(long long done, long long total, double seconds);

// "3 arquivos, 12345 bytes de 10.0.0.7 em /srv/entradas"
std::string receiveSummary(int files, long long bytes, const std::string &from, const std::string &folder);

// " (1 substituído, 2 mantidos)": files a delivery replaced, and files already there it kept.
std::string replacedKeptText(int replaced, int kept);

// A link text without the sentences that send the user to the window's buttons ("Conectar",
// "Enviar"): a terminal has none.
std::string withoutWindowAdvice(const std::string &text);

// `text` with every mention of `folder` (which ends in '/') cut out, so that what is told to the
// peer names files by their place in the folder, never the folder's own path.
std::string withoutFolder(const std::string &text, const std::string &folder);

// `path` below `folder` (which ends in '/'), without it; empty when it is not below it.
std::string relativeTo(const std::string &path, const std::string &folder);

} // namespace peertext
