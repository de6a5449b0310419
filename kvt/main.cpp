// kvt: pack, list, test and restore Kalvo archives from the command line.
#include "Archive.h"
#include "ArchiveFormat.h"
#include "Errors.h"
#include "FileSystem.h"
#include "FileTime.h"
#include "Peer.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const Usage =
    "Usage:\n"
    "  kvt pack [options] ARCHIVE PATH...   pack files into ARCHIVE (\"-\" writes to standard output)\n"
    "      PATH is a file, a pattern with * and ? in its file name, or a folder (taken with its\n"
    "      subfolders); a PATH ending in \" /s\" also takes the matches of every subfolder.\n"
    "      -l, --level LEVEL      fastest (default), none, default or max\n"
    "      -v, --volume-size N    split into volumes of at most N bytes (suffix k, M or G)\n"
    "      -t, --title TEXT       title written into the archive\n"
    "      -i, --incremental      only files changed since their last backup (sets -c)\n"
    "      -c, --clear-archive    mark every packed file as backed up\n"
    "      -d, --id-list          put the list of files, dates and sizes at the head\n"
    "  kvt list ARCHIVE            name, date-time, size and blocks of every entry\n"
    "  kvt test ARCHIVE            read and inflate everything, write nothing; exit 0 when sound\n"
    "  kvt restore [options] ARCHIVE [FOLDER]   restore into FOLDER (default: the current folder)\n"
    "      -m, --mode MODE        all (default), no-overwrite, newer, existing or existing-newer\n"
    "      -f, --full-paths       recreate the stored folders below FOLDER\n"
    "      -s, --stored-paths     write every file back to its stored full path (no FOLDER)\n"
    "  Common: -j, --threads N (0 = every core, the default), -q, --quiet (no progress line).\n"
    "  ARCHIVE \"-\" for list, test and restore reads standard input.\n"
    "Stations (the desktop station's wire protocol, without a window):\n";

[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "kvt: %s\n%s%s", message.c_str(), Usage, PeerUsage);
    std::exit(2);
}

struct Options {
    std::string command;
    std::vector<std::string> args;
    TCompressionLevel level = clFastest;
    int64_t volumeSize = 0;
    std::string title;
    bool incremental = false, clearArchive = false, idList = false;
    TRestoreMode mode = rmAll;
    bool fullPaths = false, storedPaths = false;
    int threads = 0;
    int64_t reserve = TBackupFile::DefaultReserve;
    bool quiet = false;
};

// A byte count with an optional unit (k, M, G); refused when it does not fit `limit`, which is
// checked before multiplying so that no value can wrap round.
int64_t parseSize(const std::string &text, int64_t minimum, int64_t limit, const std::string &what)
{
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE)
        usageError("not a size: " + text);
    const std::string unit = end;
    int64_t factor = 1;
    if (unit == "k" || unit == "K")
        factor = 1024;
    else if (unit == "m" || unit == "M")
        factor = 1024 * 1024;
    else if (unit == "g" || unit == "G")
        factor = 1024LL * 1024 * 1024;
    else if (!unit.empty())
        usageError("not a size: " + text);
    if (v < minimum || v > limit / factor || v * factor < minimum)
        usageError(what + ": " + text);
    return v * factor;
}

constexpr int MaxThreads = 256;

int parseThreads(const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < 0 || v > MaxThreads)
        usageError("the thread count must be from 0 to " + std::to_string(MaxThreads) + ": " + text);
    return int(v);
}

Options parse(int argc, char **argv)
{
    Options o;
    if (argc < 2)
        usageError("no command given");
    o.command = argv[1];
    if (o.command == "-h" || o.command == "--help") {
        std::fputs(Usage, stdout);
        std::fputs(PeerUsage, stdout);
        std::exit(0);
    }
    if (o.command == "-V" || o.command == "--version") {
        std::printf("kvt %s\n", TBackupFile().Version().c_str());
        std::exit(0);
    }
    static const option longOptions[] = {
        {"level", required_argument, nullptr, 'l'},       {"volume-size", required_argument, nullptr, 'v'},
        {"title", required_argument, nullptr, 't'},       {"incremental", no_argument, nullptr, 'i'},
        {"clear-archive", no_argument, nullptr, 'c'},     {"id-list", no_argument, nullptr, 'd'},
        {"mode", required_argument, nullptr, 'm'},        {"full-paths", no_argument, nullptr, 'f'},
        {"stored-paths", no_argument, nullptr, 's'},      {"reserve", required_argument, nullptr, 'r'},
        {"threads", required_argument, nullptr, 'j'},     {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},              {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    // The command stands where getopt expects the program's name.
    const int count = argc - 1;
    char **args = argv + 1;
    optind = 1;
    opterr = 0;
    for (;;) {
        const int ch = getopt_long(count, args, ":l:v:t:icdm:fsr:j:qhV", longOptions, nullptr);
        if (ch == -1)
            break;
        const std::string v = optarg ? optarg : "";
        switch (ch) {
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
                usageError("unknown level: " + v);
            break;
        case 'v': o.volumeSize = parseSize(v, 1, INT32_MAX, "the volume size must be from 1 byte to 2 GiB - 1"); break;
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
                usageError("unknown restore mode: " + v);
            break;
        case 'f': o.fullPaths = true; break;
        case 's': o.storedPaths = true; break;
        case 'r': o.reserve = parseSize(v, 0, INT64_MAX, "the reserve must be from 0 to 8 EiB"); break;
        case 'j': o.threads = parseThreads(v); break;
        case 'q': o.quiet = true; break;
        case 'h': std::fputs(Usage, stdout); std::fputs(PeerUsage, stdout); std::exit(0);
        case 'V': std::printf("kvt %s\n", TBackupFile().Version().c_str()); std::exit(0);
        case ':': usageError(std::string("missing value after ") + args[optind - 1]);
        default:
            usageError(std::string("unknown option: ") +
                       (optopt ? std::string("-") + char(optopt) : std::string(args[optind - 1])));
        }
    }
    for (int i = optind; i < count; ++i)
        o.args.push_back(args[i]);
    return o;
}

// The progress line on a terminal: percent, bytes so far and speed.
class ProgressLine {
public:
    explicit ProgressLine(bool quiet) : shown_(!quiet && isatty(STDERR_FILENO)), start_(Clock::now()) {}
    ~ProgressLine() { finish(); }
    void update(const TBackupFile &c, const std::string &file, int percent)
    {
        if (!shown_)
            return;
        const auto now = Clock::now();
        if (!file.empty() && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double mb = double(uint32_t(c.ProcessedSize())) / 1e6;
        std::string name = file;
        if (name.size() > 40)
            name = "..." + name.substr(name.size() - 37);
        std::fprintf(stderr, "\r%3d%%  %9.1f MB  %7.1f MB/s  %-40s", percent, mb, seconds > 0 ? mb / seconds : 0.0, name.c_str());
        dirty_ = true;
    }
    void finish()
    {
        if (dirty_)
            std::fputc('\n', stderr);
        dirty_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool shown_;
    bool dirty_ = false;
    Clock::time_point start_, last_{};
};

std::string dateTimeText(int32_t packed)
{
    time_t t;
    if (packed == -1 || !kalvo::unpackDosDateTime(packed, t))
        return "-                  ";
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Asks on the terminal for a volume that is not there; without a terminal nobody can bring it.
bool askForVolume(int number, const std::string &path)
{
    if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) {
        std::fprintf(stderr, "kvt: volume %d (%s) is missing\n", number, path.c_str());
        return false;
    }
    std::fprintf(stderr, "\nkvt: %s Put volume %d at %s and press Enter (q and Enter to stop): ",
                 TBackupFile::NeedDiskText, number, path.c_str());
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    return answer != "q" && answer != "Q";
}

std::unique_ptr<kalvo::TFileStream> standardStream(int fd, const char *name)
{
    const int copy = dup(fd);
    if (copy < 0)
        throw KalvoError(std::string("Cannot open ") + name);
    return std::make_unique<kalvo::TFileStream>(copy, name);
}

int pack(const Options &o)
{
    if (o.args.size() < 2)
        usageError("pack needs an archive and at least one path");
    const std::string archive = o.args[0];
    std::vector<std::string> lines;
    for (size_t i = 1; i < o.args.size(); ++i) {
        std::string p = o.args[i];
        // A folder on the command line means everything in it and below it.
        if (kalvo::directoryExists(p)) {
            while (p.size() > 1 && p.back() == '/')
                p.pop_back();
            p += "/* /s";
        }
        lines.push_back(p);
    }
    TBackupFile c;
    c.BackupTitle = o.title;
    c.CompressionLevel = o.level;
    c.MaxSize = int32_t(o.volumeSize);
    if (o.incremental)
        c.SetBackupMode(bmIncremental);
    if (o.clearArchive)
        c.SetArchiveFlag = true;
    c.SaveFileID = o.idList;
    c.Threads = o.threads;
    ProgressLine line(o.quiet || archive == "-");
    bool failed = false;
    c.OnProgress = [&](TBackupFile *s, const std::string &f, int p, bool &) { line.update(*s, f, p); };
    c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) {
        line.finish();
        std::fprintf(stderr, "kvt: skipped %s (%s)\n", f.c_str(), why.c_str());
    };
    c.OnNeedDisk = [&](TBackupFile *, uint16_t n, bool &) {
        line.finish();
        if (!o.quiet)
            std::fprintf(stderr, "kvt: volume %d: %s\n", n,
                         kalvo::archive::volumeName(archive, kalvo::archive::volumeDigits(n)).c_str());
    };
    c.OnError = [&](TBackupFile *, int32_t, const std::string &text) {
        line.finish();
        std::fprintf(stderr, "kvt: %s\n", text.c_str());
        failed = true;
    };
    std::unique_ptr<kalvo::TFileStream> out;
    if (archive == "-") {
        if (isatty(STDOUT_FILENO))
            usageError("refusing to write an archive to a terminal");
        out = standardStream(STDOUT_FILENO, "standard output");
        c.BackupStream = out.get();
    }
    const bool ok = c.Backup(lines, archive == "-" ? ":STREAM" : archive);
    line.finish();
    if (!ok || failed)
        return 1;
    if (!o.quiet && archive != "-")
        std::fprintf(stderr, "kvt: %d file(s), %d bytes packed into %s\n", c.FileCount(), c.TotalSize(), archive.c_str());
    return 0;
}

int listOrTest(const Options &o, bool test)
{
    if (o.args.size() != 1)
        usageError(std::string(test ? "test" : "list") + " needs exactly one archive");
    const std::string archive = o.args[0];
    std::unique_ptr<kalvo::TFileStream> in;
    if (archive == "-")
        in = standardStream(STDIN_FILENO, "standard input");
    bool headerShown = false;
    auto onEntry = [&](const TArchiveEntry &e) {
        if (test)
            return;
        if (!headerShown) {
            std::printf("%12s %7s  %-19s  %-7s %s\n", "Size", "Blocks", "Date-time", "Volume", "Name");
            headerShown = true;
        }
        const std::string vol = e.FirstVolume == e.LastVolume ? std::to_string(e.FirstVolume)
                                                                : std::to_string(e.FirstVolume) + "-" + std::to_string(e.LastVolume);
        std::printf("%12lld %7d  %s  %-7s %s\n", static_cast<long long>(e.Size), e.Blocks, dateTimeText(e.DateTime).c_str(),
                    vol.c_str(), e.Name.c_str());
    };
    const TArchiveInfo info = ReadArchiveInfo(archive == "-" ? ":STREAM" : archive, in.get(), askForVolume, onEntry);
    int64_t total = 0;
    for (const auto &e : info.Entries)
        total += e.Size;
    if (test) {
        std::printf("%s: sound; %zu entr%s, %lld bytes, %d volume(s)\n", archive.c_str(), info.Entries.size(),
                    info.Entries.size() == 1 ? "y" : "ies", static_cast<long long>(total), info.Volumes);
    } else {
        std::printf("Title: %s\nEntries: %zu  Bytes: %lld  Volumes: %d  (header: %d files, %d bytes)\n", info.Title.c_str(),
                    info.Entries.size(), static_cast<long long>(total), info.Volumes, info.FileCount, info.TotalSize);
    }
    return 0;
}

int restore(const Options &o)
{
    if (o.args.empty() || o.args.size() > 2)
        usageError("restore needs an archive and at most one folder");
    if (o.storedPaths && o.args.size() == 2)
        usageError("--stored-paths takes no folder");
    const std::string archive = o.args[0];
    const std::string folder = o.storedPaths ? std::string() : o.args.size() == 2 ? o.args[1] : std::string(".");
    if (archive != "-" && !kalvo::fileExists(archive)) {
        std::fprintf(stderr, "kvt: %s\n", kalvo::cannotOpenFileText(archive).c_str());
        return 1;
    }
    TBackupFile c;
    c.RestoreMode = o.mode;
    c.RestoreFullPath = o.fullPaths;
    c.Threads = o.threads;
    c.FreeSpaceReserve = o.reserve;
    ProgressLine line(o.quiet);
    c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) {
        line.finish();
        std::fprintf(stderr, "kvt: skipped %s (%s)\n", f.c_str(), why.c_str());
    };
    bool failed = false;
    c.OnProgress = [&](TBackupFile *s, const std::string &f, int p, bool &) { line.update(*s, f, p); };
    c.OnNeedDisk = [&](TBackupFile *, uint16_t n, bool &cont) {
        line.finish();
        const std::string path = kalvo::archive::volumeName(archive, kalvo::archive::volumeDigits(n));
        if (!kalvo::fileExists(path) && !askForVolume(n, path))
            cont = false;
    };
    c.OnError = [&](TBackupFile *, int32_t, const std::string &text) {
        line.finish();
        std::fprintf(stderr, "kvt: %s\n", text.c_str());
        failed = true;
    };
    std::unique_ptr<kalvo::TFileStream> in;
    if (archive == "-") {
        in = standardStream(STDIN_FILENO, "standard input");
        c.RestoreStream = in.get();
    }
    const bool ok = c.Restore(archive == "-" ? ":STREAM" : archive, folder);
    line.finish();
    if (!ok || failed)
        return 1;
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "send") == 0 || std::strcmp(argv[1], "receive") == 0)) {
        try {
            if (argv[1][0] == 'r')
                return PeerReceive(argc - 1, argv + 1);
            // Packed as `kvt pack` does, with the station's settings: fastest, one volume.
            return PeerSend(argc - 1, argv + 1, [](const std::vector<std::string> &paths, const std::string &archive, bool quiet) {
                Options p;
                p.command = "pack";
                p.args.push_back(archive);
                p.args.insert(p.args.end(), paths.begin(), paths.end());
                p.quiet = quiet;
                return pack(p);
            });
        } catch (const std::exception &e) {
            std::fprintf(stderr, "kvt: %s\n", e.what());
            return 1;
        }
    }
    const Options o = parse(argc, argv);
    try {
        if (o.command == "pack")
            return pack(o);
        if (o.command == "list")
            return listOrTest(o, false);
        if (o.command == "test")
            return listOrTest(o, true);
        if (o.command == "restore")
            return restore(o);
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvt: %s\n", e.what());
        return 1;
    }
    usageError("unknown command: " + o.command);
}
