#pragma once
// The small private files of the configuration folder (the key, the known stations): read whole with
// a size limit, and written so that a reader never sees half a file.
#include <string>
#include <sys/types.h>

namespace secure_files {
// Makes `folder` and the folders above it; one this call makes is 0700. Throws KalvoError naming
// the folder and the reason.
void MakePrivateFolder(const std::string &folder);

// Reads the regular file at `path` (a symbolic link is not followed) into `content`; `mode` and
// `owner` get its permission bits and owner. 0, or the errno: ENOENT when there is none, EFBIG when
// it is larger than `maxBytes`, EINVAL when it is no regular file.
int ReadSmallFile(const std::string &path, size_t maxBytes, std::string &content, mode_t &mode, uid_t &owner);

// Writes `content` to a new file (0600) beside `path`, flushes it to disk, and puts it in place:
// over what is there when `replace`, else only when nothing is (false when something was).
// Throws KalvoError naming the file and the reason; a failed write leaves no file behind.
bool WritePrivateFile(const std::string &path, const std::string &content, bool replace);

// Text of a mode as octal, "0644".
std::string ModeText(mode_t mode);
} // namespace secure_files
