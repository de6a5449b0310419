#pragma once
// What a box tells the user, without the plumbing: the system's error numbers and the station's own
// archive name stay in the log, the box names the user's files and the reason in words.
#include <string>

namespace plainmessages {
// `raw` as a box shows it. `programFolder` is where the sender's archive is packed; `currentFolder` where
// a delivery is stored while it arrives (both end in '/').
std::string PlainMessage(const std::string &raw, const std::string &programFolder, const std::string &currentFolder);
// The same with the station's own folders.
std::string PlainMessage(const std::string &raw);
} // namespace plainmessages
