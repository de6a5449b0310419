#pragma once
// The command line of kvt pack / list / test / restore, read into one record by a pure function
// (no output, no exit), and the help text. send and receive read their own (Peer.h).
#include "Backup.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvt {

struct Options {
    std::string command;
    std::vector<std::string> args; // the operands, in order
    TCompressionLevel level = clFastest;
    int64_t volumeSize = 0; // 0: one file
    std::string title;
    bool incremental = false, clearArchive = false, idList = false;
    TRestoreMode mode = rmAll;
    bool fullPaths = false, storedPaths = false, relative = false;
    int threads = 0;
    int64_t reserve = TBackupFile::DefaultReserve;
    bool quiet = false;
    bool verbose = false;
    bool json = false; // list: one JSON object per line
};

enum class Action { Run, Help, Version, UsageError };

struct ParseResult {
    Action action = Action::Run;
    Options options;
    std::string error; // with UsageError: the one line that says what is wrong
};

// `args` is the command line without the program's name: the command, then its options and
// operands in any order ("--" ends the options; "-" is an operand). Short options bundle (-qj1),
// long ones take "=VALUE" or the next word, and may be shortened while they stay unambiguous.
// The operand counts of each command are checked too.
ParseResult parseCommandLine(const std::vector<std::string> &args);

// A byte count with an optional unit k, M or G (powers of 1024) between minimum and limit;
// false when it is not one.
enum class SizeCheck { Ok, NotASize, OutOfRange };
SizeCheck parseSize(const std::string &text, int64_t minimum, int64_t limit, int64_t &value);

constexpr int MaxThreads = 256;

// -m and -r of restore and receive: empty when `v` is taken, else the line that says why not.
std::string restoreModeProblem(const std::string &v, TRestoreMode &mode);
std::string reserveProblem(const std::string &v, int64_t &reserve);
// --store-share of send: "auto" (the link steers it: -1) or a share from 0 to 100 in percent; empty
// when `v` is taken, else the line that says why not.
std::string storeShareProblem(const std::string &v, int &share);

// The long option `name` stands for among `names` (without "--"): its index when it is one of them
// or starts exactly one; -1 otherwise, with the ones it starts ("--port", ...) in `fitting`.
int matchLongOption(const std::string &name, const std::vector<const char *> &names, std::vector<std::string> &fitting);
// "opção ambígua: --p pode ser --port, --pass-bytes ou --pause-ms"
std::string ambiguousOptionText(const std::string &name, const std::vector<std::string> &fitting);
// The second line of every usage error.
extern const char *const TryHelpText;

} // namespace kvt
