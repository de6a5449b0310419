/*
 * Carries out the kvt command line and turns each outcome into an exit status: 0 for success, 1
 * for a failure, 2 for wrong usage. The route is runCommandLine, then run, which answers help and
 * version, hands the peer commands to a callback and sends the rest to pack, listOrTest or
 * restore; finishStandardOutput then has the last word on the status. Packing and restoring are
 * done by a TBackupFile whose callbacks feed one progress line and one verbose list, and the
 * progress line must be finished before other text is printed. packForPeer enters pack directly,
 * without parsing.
 */
#include "Commands.h"

#include "Archive.h"
#include "ArchiveFormat.h"
#include "Errors.h"
#include "FileSystem.h"
#include "FileTime.h"
#include "Help.h"
#include "Json.h"
#include "Interrupt.h"
#include "Options.h"
#include "Peer.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kvt::InterruptGuard;
using kvt::Options;

namespace kvt {
// Goes to stderr because stdout may be carrying the archive itself.
void say(const std::string &text) { std::fprintf(stderr, "kvt: %s\n", PrintableName(text).c_str()); }
} // namespace kvt

using kvt::say;

namespace {

// Leaves by std::exit, so destructors of the callers' locals do not run: call it before a backup
// or an interrupt guard exists.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "kvt: %s\n%s\n", message.c_str(), kvt::TryHelpText);
    std::exit(2);
}

// The whole help, or the command's own when one is named.
void printHelp(const std::string &command = std::string())
{
    // commandHelp answers a name it does not know with an empty text, and the whole help is
    // printed instead.
    const std::string text = command.empty() ? kvt::wholeHelp() : kvt::commandHelp(command);
    std::fputs((text.empty() ? kvt::wholeHelp() : text).c_str(), stdout);
}

void printVersion() { std::printf("%s\n", kvt::versionLine().c_str()); }

// The progress line on a terminal: percent, bytes so far and speed.
class ProgressLine {
public:
    // Redirected or piped stderr gets no progress, so logs are not filled with carriage returns.
    explicit ProgressLine(bool quiet) : shown_(!quiet && isatty(STDERR_FILENO)), start_(Clock::now()) {}
    ~ProgressLine() { finish(); }
    void update(const TBackupFile &c, const std::string &file, int percent)
    {
        if (!shown_)
            return;
        const auto now = Clock::now();
        // At most one redraw in 100 ms, so that many small files do not spend their time on the
        // terminal. A report without a file name is drawn at once, whatever the interval.
        if (!file.empty() && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        // The cast reads the count as unsigned 32 bits: -2147483648 would show as 2147.5 MB and
        // not as a negative amount.
        const double mb = double(uint32_t(c.ProcessedSize())) / 1e6;
        std::string name = file;
        // Three dots and the last 37 bytes make 40, the width of the name column. The end is kept
        // because it holds the file's own name. The column is padded with blanks to wipe out a
        // longer name drawn before.
        if (name.size() > 40)
            name = "..." + name.substr(name.size() - 37);
        std::fprintf(stderr, "\r%3d%%  %9.1f MB  %7.1f MB/s  %-40s", percent, mb, seconds > 0 ? mb / seconds : 0.0, PrintableName(name).c_str());
        dirty_ = true;
    }
    // Callers use this before any message, so that it starts on a line of its own. dirty_ makes a
    // second call do nothing, and the destructor covers the early returns.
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

// -v: each file once, when the component first reports work on it; a progress line being drawn
// on the terminal is ended first.
class VerboseList {
public:
    // Keeps a reference to the progress line, so the line must be declared first and outlive the
    // list.
    VerboseList(bool on, FILE *to, ProgressLine &line) : on_(on), to_(to), line_(line) {}
    void seen(const std::string &file)
    {
        // Only the previous name is remembered: repeated reports of one file are dropped while
        // they follow each other, and a file that comes back after another is listed again.
        if (!on_ || file.empty() || file == last_)
            return;
        last_ = file;
        line_.finish();
        std::fprintf(to_, "%s\n", PrintableName(file).c_str());
        // Flushed per name so the list keeps its place among the stderr messages when stdout is a
        // pipe or a file.
        std::fflush(to_);
    }

private:
    bool on_;
    FILE *to_;
    ProgressLine &line_;
    std::string last_;
};

// A packed value of -1, or one that is no real moment, gives a dash padded with blanks to keep the
// list's columns in line. The JSON output recognises that case by the leading dash, which a
// formatted date does not have.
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
    // Both are needed: the question goes out on stderr and the answer comes in on stdin.
    if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) {
        std::fprintf(stderr, "kvt: falta o volume %d (%s)\n", number, path.c_str());
        return false;
    }
    std::fprintf(stderr, "\nkvt: %s Ponha o volume %d em %s e tecle Enter (q e Enter para parar): ",
                 TBackupFile::NeedDiskText, number, path.c_str());
    std::string answer;
    // End of input counts as a refusal; otherwise a closed terminal could be asked again and
    // again.
    if (!std::getline(std::cin, answer))
        return false;
    // Anything else, a bare Enter included, means go on. Whether the volume is now there is not
    // looked at here.
    return answer != "q" && answer != "Q";
}

// An archive to read must be there and readable: said with its name and the system's reason
// before any reading starts. Empty when it is.
std::string unreadableArchive(const std::string &archive)
{
    if (archive == "-")
        return {};
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kalvo::cannotOpenFileText(archive, errno);
    struct stat st {};
    // Opening a folder for reading succeeds, so the type has to be asked for separately and is
    // reported as EISDIR.
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return folder ? kalvo::cannotOpenFileText(archive, EISDIR) : std::string();
}

// A failure that ends the reading of an archive, with the archive named when the text does not.
std::string aboutArchive(const std::string &archive, const std::string &text)
{
    // A text that already holds the name stays as it is: with archive "a.kvt", "a.kvt: x" is
    // unchanged, while "x" becomes "a.kvt: x".
    const std::string name = archive == "-" ? std::string("entrada padrão") : archive;
    return text.find(name) != std::string::npos ? text : name + ": " + text;
}

std::unique_ptr<kalvo::TFileStream> standardStream(int fd, const char *name)
{
    // The stream gets a duplicate, so even if it closes its descriptor the original stays open;
    // finishStandardOutput still has to flush and close stdout.
    const int copy = dup(fd);
    if (copy < 0)
        throw KalvoError(std::string("Não foi possível abrir a ") + name + ": " + kalvo::errnoReasonWithCode(errno));
    return std::make_unique<kalvo::TFileStream>(copy, name);
}

// `direct`: the caller owns the archive name (kvt send's own temporary file) and its cleanup; `into`:
// the caller's stream the archive goes to.
// `steer`: told of the pack's stored share and chunk level while it runs, and null once it ends;
// the level only at the fastest level, which is kvt's own choice (another is the user's).
int pack(const Options &o, bool direct = false, kalvo::TStream *into = nullptr,
         const std::function<void(std::atomic<int> *, std::atomic<int> *)> &steer = {})
{
    // args[0] is the archive and the sources follow, so lines[i] always comes from args[i + 1];
    // the problem report below depends on that.
    const std::string archive = o.args[0];
    const bool toStdout = archive == "-";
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
    // Comes before anything is opened or guarded, because usageError does not return.
    if (toStdout && isatty(STDOUT_FILENO))
        usageError("recuso gravar um pacote compactado num terminal");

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

    // Every path must name something, and the archive must have somewhere to go, before
    // anything is written.
    const std::vector<TSourceProblem> problems = c.CheckSources(lines);
    for (const TSourceProblem &p : problems) {
        const auto at = std::find(lines.begin(), lines.end(), p.Line);
        say((at == lines.end() ? p.Line : o.args[size_t(at - lines.begin()) + 1]) + ": " + p.Reason);
    }
    if (!problems.empty())
        return 1;
    if (!toStdout && kalvo::directoryExists(archive)) {
        say("não é possível gravar o pacote " + archive + ": " + kalvo::errnoReason(EISDIR));
        return 1;
    }

    // kvt send cleans up its own archive.
    std::unique_ptr<InterruptGuard> guard;
    if (!direct)
        guard = std::make_unique<InterruptGuard>();

    // No progress when the archive goes to stdout, even if stderr is a terminal.
    ProgressLine line(o.quiet || toStdout);
    // With the archive on stdout the names move to stderr; mixed in, they would corrupt the
    // archive.
    VerboseList verbose(o.verbose, toStdout ? stderr : stdout, line);
    bool failed = false;
    c.OnProgress = [&](TBackupFile *s, const std::string &f, int p, bool &) {
        verbose.seen(f);
        line.update(*s, f, p);
    };
    // A skipped file does not set failed; it is c.Incomplete() that is asked about the exit status
    // at the end.
    c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) {
        line.finish();
        say(f + " não foi compactado (" + why + ")");
    };
    c.OnWarning = [&](TBackupFile *, const std::string &, const std::string &text) {
        line.finish();
        say(text);
    };
    c.OnNeedDisk = [&](TBackupFile *, uint16_t n, bool &) {
        line.finish();
        if (!o.quiet)
            say("volume " + std::to_string(n) + ": " +
                kalvo::archive::volumeName(archive, kalvo::archive::volumeDigits(n)));
    };
    // Kept apart from Backup's own result: the pack counts as stored only when Backup returned
    // true and no error was reported on the way.
    c.OnError = [&](TBackupFile *, int32_t, const std::string &text) {
        line.finish();
        say(text);
        failed = true;
    };
    // BackupStream is a plain pointer, so the owner is declared outside the if and stays alive
    // through Backup.
    std::unique_ptr<kalvo::TFileStream> out;
    if (toStdout) {
        out = standardStream(STDOUT_FILENO, "saída padrão");
        c.BackupStream = out.get();
    } else if (into) {
        c.BackupStream = into;
    }
    // The pointers lead into c. Being declared after c, this object is destroyed first, so they
    // are withdrawn while the values still exist, also when Backup throws.
    struct Steering {
        const std::function<void(std::atomic<int> *, std::atomic<int> *)> &steer;
        ~Steering()
        {
            if (steer)
                steer(nullptr, nullptr);
        }
    } steering{steer};
    if (steer)
        steer(&c.StorePercent, c.CompressionLevel == clFastest ? &c.ChunkLevel : nullptr);
    // ":STREAM" stands in for a file name when the archive goes to BackupStream.
    const bool ok = c.Backup(lines, toStdout || into ? ":STREAM" : archive);
    line.finish();
    // kvt send tells what it delivered itself; its archive's name is its own business.
    const bool stored = ok && !failed;
    if (stored && !o.quiet && !toStdout && !direct)
        say(std::to_string(c.StoredFiles()) + " arquivo(s), " + std::to_string(c.StoredBytes()) + " bytes compactados em " +
            archive);
    if (!stored)
        return 1;
    // Asked only once the pack is stored: something was left out. The peer gets its own code so it
    // can tell a partial pack from a failed one, while the command line just reports 1.
    if (c.Incomplete())
        return direct ? PeerPackInPart : 1;
    return 0;
}

// Both commands read the archive through ReadArchiveInfo and differ in what onEntry prints.
// Entries are printed while reading goes on, so a damaged archive still shows those before the
// damage, then ends with status 1 and no summary.
int listOrTest(const Options &o, bool test)
{
    const std::string archive = o.args[0];
    if (const std::string problem = unreadableArchive(archive); !problem.empty()) {
        say(problem);
        return 1;
    }
    std::unique_ptr<kalvo::TFileStream> in;
    if (archive == "-")
        in = standardStream(STDIN_FILENO, "entrada padrão");
    // The heading waits for the first entry, so an archive without any shows just the totals.
    bool headerShown = false;
    auto onEntry = [&](const TArchiveEntry &e) {
        if (test) {
            // Testing prints no entries, only a warning for a date and time that DateTimeWarning
            // objects to.
            if (const std::string warning = DateTimeWarning(e.Name, e.DateTime); !warning.empty())
                say(warning);
            return;
        }
        if (o.json) {
            kvt::JsonLine line;
            line.text("tipo", "arquivo").text("nome", e.Name).number("tamanho", e.Size).number("blocos", e.Blocks);
            const std::string when = dateTimeText(e.DateTime);
            if (when[0] == '-')
                line.null("data_hora");
            else
                line.text("data_hora", when);
            line.number("volume_inicial", e.FirstVolume).number("volume_final", e.LastVolume);
            std::printf("%s\n", line.done().c_str());
            return;
        }
        if (!headerShown) {
            std::printf("%12s %7s  %-19s  %-7s %s\n", "Tamanho", "Blocos", "Data e hora", "Volume", "Nome");
            headerShown = true;
        }
        // A file within one volume shows "2"; one that starts in volume 2 and ends in 4 shows
        // "2-4".
        const std::string vol = e.FirstVolume == e.LastVolume ? std::to_string(e.FirstVolume)
                                                                : std::to_string(e.FirstVolume) + "-" + std::to_string(e.LastVolume);
        std::printf("%12lld %7d  %s  %-7s %s\n", static_cast<long long>(e.Size), e.Blocks, dateTimeText(e.DateTime).c_str(),
                    vol.c_str(), PrintableName(e.Name).c_str());
    };
    TArchiveInfo info;
    try {
        info = ReadArchiveInfo(archive == "-" ? ":STREAM" : archive, in.get(), askForVolume, onEntry);
    } catch (const std::exception &e) {
        // Stdout is buffered: flushing puts the entries already listed ahead of the error message.
        std::fflush(stdout);
        say(aboutArchive(archive, e.what()));
        return 1;
    }
    int64_t total = 0;
    for (const auto &e : info.Entries)
        total += e.Size;
    if (o.json) {
        // The closing record has "tipo" "pacote" where the entries have "arquivo". It is printed
        // only after the whole archive was read, so its absence tells a reader of the JSON that
        // the list is cut short.
        kvt::JsonLine line;
        line.text("tipo", "pacote").text("pacote", archive).text("titulo", info.Title)
            .number("arquivos", int64_t(info.Entries.size())).number("bytes", total).number("volumes", info.Volumes);
        std::printf("%s\n", line.done().c_str());
    } else if (test) {
        std::printf("%s: íntegro; %zu arquivo(s), %lld bytes, %d volume(s)\n", archive.c_str(), info.Entries.size(),
                    static_cast<long long>(total), info.Volumes);
    } else {
        std::printf("Título: %s\nArquivos: %zu  Bytes: %lld  Volumes: %d  (cabeçalho: %d arquivos, %d bytes)\n",
                    PrintableName(info.Title).c_str(), info.Entries.size(), static_cast<long long>(total), info.Volumes, info.FileCount,
                    info.TotalSize);
    }
    return 0;
}

} // namespace

namespace kvt {
// Returns an empty text when the folder can be used, otherwise the message to show. It is more
// than a question: a missing folder is created, together with its parents.
std::string targetFolderProblem(const std::string &folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // Only a missing folder is worth creating; a refusal such as EACCES is reported as it is.
        if (errno != ENOENT)
            return "não é possível restaurar em " + folder + ": " + kalvo::errnoReasonWithCode(errno);
        std::string made;
        for (size_t at = 0; at != std::string::npos;) {
            // Searching from at + 1 steps over a leading slash. "a/b/c" makes "a", "a/b" and then,
            // when no slash is left, the whole name, after which the loop ends. EEXIST is accepted
            // for every step; a plain file in the way is caught by the next mkdir or by the folder
            // test below.
            at = folder.find('/', at + 1);
            made = folder.substr(0, at);
            if (made.empty() || ::mkdir(made.c_str(), 0777) == 0 || errno == EEXIST)
                continue;
            return "não foi possível criar a pasta " + made + ": " + kalvo::errnoReasonWithCode(errno);
        }
        // Also fills st again for the folder test that follows, since the first stat failed.
        if (::stat(folder.c_str(), &st) != 0)
            return "não foi possível criar a pasta " + folder + ": " + kalvo::errnoReasonWithCode(errno);
    }
    if (!S_ISDIR(st.st_mode))
        return "não é possível restaurar em " + folder + ": não é uma pasta";
    // Creating entries in a folder takes both write and search permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "não é possível restaurar em " + folder + ": " + kalvo::errnoReasonWithCode(errno);
    return {};
}
} // namespace kvt

namespace {
using kvt::targetFolderProblem;

int restore(const Options &o)
{
    const std::string archive = o.args[0];
    // With stored paths the folder is empty, which also skips the target check below. Otherwise it
    // is the second argument, or the current folder when only the archive is given.
    const std::string folder = o.storedPaths ? std::string() : o.args.size() == 2 ? o.args[1] : std::string(".");
    if (const std::string problem = unreadableArchive(archive); !problem.empty()) {
        say(problem);
        return 1;
    }
    if (!folder.empty()) {
        if (const std::string problem = targetFolderProblem(folder); !problem.empty()) {
            say(problem);
            return 1;
        }
    }
    TBackupFile c;
    c.RestoreMode = o.mode;
    c.RestoreFullPath = o.fullPaths;
    c.RestoreRelative = o.relative;
    c.Threads = o.threads;
    c.FreeSpaceReserve = o.reserve;
    InterruptGuard guard;
    ProgressLine line(o.quiet);
    VerboseList verbose(o.verbose, stdout, line);
    c.OnFileSkipped = [&](TBackupFile *, const std::string &f, const std::string &why) {
        line.finish();
        say(f + " não foi restaurado (" + why + ")");
    };
    c.OnWarning = [&](TBackupFile *, const std::string &, const std::string &text) {
        line.finish();
        say(text);
    };
    bool failed = false;
    c.OnProgress = [&](TBackupFile *s, const std::string &f, int p, bool &) {
        verbose.seen(f);
        line.update(*s, f, p);
    };
    c.OnNeedDisk = [&](TBackupFile *, uint16_t n, bool &cont) {
        line.finish();
        const std::string path = kalvo::archive::volumeName(archive, kalvo::archive::volumeDigits(n));
        // A volume already in place goes through without a question; the user is asked only when
        // it is missing, and a refusal stops the restore through cont.
        if (!kalvo::fileExists(path) && !askForVolume(n, path))
            cont = false;
    };
    c.OnError = [&](TBackupFile *, int32_t, const std::string &text) {
        line.finish();
        say(text);
        failed = true;
    };
    std::unique_ptr<kalvo::TFileStream> in;
    if (archive == "-") {
        in = standardStream(STDIN_FILENO, "entrada padrão");
        c.RestoreStream = in.get();
    }
    bool ok = false;
    try {
        ok = c.Restore(archive == "-" ? ":STREAM" : archive, folder);
    } catch (const std::exception &e) {
        // The exception may arrive while the progress line is half drawn.
        line.finish();
        say(aboutArchive(archive, e.what()));
        return 1;
    }
    line.finish();
    // Restore may return true and still have reported an error or left files out, so all three are
    // asked.
    if (!ok || failed || c.Incomplete())
        return 1;
    return 0;
}

// Output that never reached standard output (a full disk, a closed pipe's error) is a failure.
int finishStandardOutput(int status)
{
    // Cleared so that a leftover from earlier work is not given as the reason.
    errno = 0;
    // Catches a write that failed earlier; its errno is long gone, so the message may have to do
    // without a reason.
    const bool bad = std::ferror(stdout) != 0;
    const bool flushFailed = std::fflush(stdout) != 0;
    const int err = errno;
    // fclose is reached only when the first two tests passed. If it fails, err is 0 and the reason
    // is taken from errno anew.
    if (bad || flushFailed || std::fclose(stdout) != 0) {
        const int why = err ? err : errno;
        std::fprintf(stderr, "kvt: erro ao gravar na saída padrão: %s\n",
                     why ? kalvo::errnoReasonWithCode(why).c_str() : "erro de gravação");
        // A status that already told of a failure is kept; only a success is turned into 1.
        return status == 0 ? 1 : status;
    }
    return status;
}

int run(int argc, char **argv, kvt::PeerCommand peer)
{
    if (argc > 1 && std::strcmp(argv[1], "help") == 0) {
        // argc counts the program name too: "kvt help list" is 3.
        if (argc > 3)
            usageError("help aceita no máximo um comando");
        if (argc == 3 && kvt::commandHelp(argv[2]).empty())
            usageError(std::string("comando desconhecido: ") + argv[2]);
        printHelp(argc == 3 ? argv[2] : "");
        return 0;
    }
    if (argc > 1 && (std::strcmp(argv[1], "send") == 0 || std::strcmp(argv[1], "receive") == 0 ||
                     std::strcmp(argv[1], "id") == 0 || std::strcmp(argv[1], "forget") == 0)) {
        // --help and --version mean the same after every command.
        for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            // The scan stops at "--", so a file really named --help can still be given after it.
            if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
                printVersion();
                return 0;
            }
            if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                printHelp(argv[1]);
                return 0;
            }
        }
        // The peer commands read their own arguments, so they never reach parseCommandLine.
        return peer(argc, argv);
    }
    const kvt::ParseResult parsed = kvt::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
    case kvt::Action::Help: printHelp(parsed.options.command); return 0;
    case kvt::Action::Version: printVersion(); return 0;
    // Does not fall through to Run, because usageError never returns.
    case kvt::Action::UsageError: usageError(parsed.error);
    case kvt::Action::Run: break;
    }
    const Options &o = parsed.options;
    // Exceptions from the commands, such as standardStream's when dup fails, end here as a message
    // and status 1.
    try {
        if (o.command == "pack")
            return pack(o);
        if (o.command == "list")
            return listOrTest(o, false);
        if (o.command == "test")
            return listOrTest(o, true);
        // Whatever is not pack, list or test is run as a restore, so an unknown command must have
        // become a UsageError before this point.
        return restore(o);
    } catch (const std::exception &e) {
        std::fflush(stdout);
        say(e.what());
        return 1;
    }
}
} // namespace

namespace kvt {
int packForPeer(const std::vector<std::string> &paths, const std::string &archive, bool quiet, kalvo::TStream *into,
                const std::function<void(std::atomic<int> *, std::atomic<int> *)> &steer)
{
    // The options not set here keep their defaults. The archive has to come first in args, as pack
    // expects. Exceptions from pack are not caught here and reach the caller.
    Options p;
    p.command = "pack";
    p.args.push_back(archive);
    p.args.insert(p.args.end(), paths.begin(), paths.end());
    p.quiet = quiet;
    return pack(p, true, into, steer);
}

// run has to end first, since the commands still print to the stream that finishStandardOutput
// closes. A usage error exits inside run and skips that step.
int runCommandLine(int argc, char **argv, PeerCommand peer) { return finishStandardOutput(run(argc, argv, peer)); }
} // namespace kvt
