#pragma once
// A real `transmissor` process in folders of its own, and a scripted peer that plays the other
// station byte by byte on loopback: each on a loopback address of its own, both on one port.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace peerscript {

std::string readAll(const std::string &path);
void writeAll(const std::string &path, const std::string &content);
bool exists(const std::string &path);
// Keeps asking until `done` holds or `ms` have passed; true when it held.
bool waitUntil(const std::function<bool()> &done, int ms, int stepMs = 20);
void sleepMs(int ms);

// Every file and folder under a root, by path relative to it: what a test compares before
// and after a station has met a peer.
struct FileState {
    char kind = 'f'; // 'f' file, 'd' folder, 'l' link, 'o' other
    int64_t size = 0;
    unsigned mode = 0;
    int64_t mtimeNs = 0;
    uint64_t hash = 0;
    bool operator==(const FileState &) const = default;
};
using Snapshot = std::map<std::string, FileState>;
Snapshot snapshot(const std::string &root, const std::set<std::string> &skip = {});
// Paths added, removed or changed between two snapshots, each with a word saying which.
std::vector<std::string> differences(const Snapshot &before, const Snapshot &after);

// An archive laid out byte by byte, for what the archive writer would never produce.
class ArchiveBuilder {
public:
    explicit ArchiveBuilder(std::string title = {}) : m_title(std::move(title)) {}
    ArchiveBuilder &file(const std::string &name, const std::string &content);
    // Its second block's zlib stream is damaged in the middle (needs more than one block).
    ArchiveBuilder &brokenFile(const std::string &name, const std::string &content);
    // `size` bytes of zeros from one compressed chunk repeated: a small archive, a big file.
    ArchiveBuilder &zeros(const std::string &name, int64_t size);
    ArchiveBuilder &volumeChange(int number);
    std::string bytes() const;
private:
    void name(const std::string &name);
    void blocks(const std::string &content, bool breakSecond);
    std::string m_title;
    std::string m_body;
    int64_t m_total = 0;
    int32_t m_count = 0;
};

// An archive made by the project's own writer: fastest level, one volume (or volumes of
// `volumeSize` bytes; the first one is returned). Files are written into `workDir` first.
std::string honestArchive(const std::string &workDir, const std::vector<std::pair<std::string, std::string>> &files,
                          int32_t volumeSize = 0);

// The program folder as `cmake --install` lays it out, made once per run; empty when that failed.
const std::string &installedProgramFolder();

// The station program in a program folder and a separate current folder, both under one root
// that tests compare before and after. Canary files stand for the user's own.
class StationProcess {
public:
    // `root` must exist; the layout is root/box/prog, root/box/cwd, root/home. `aside` holds what
    // is not compared: the error log, the station's output, the desktop's cache folders.
    // It listens on `address` only (each test on its own loopback addresses, so tests run side by side).
    StationProcess(std::string root, std::string aside, int port, std::string address = "127.0.0.2");
    ~StationProcess();

    std::string root() const { return m_root; }
    std::string programFolder() const { return m_root + "box/prog/"; }
    std::string currentFolder() const { return m_root + "box/cwd/"; }
    std::string home() const { return m_root + "home/"; }
    std::string errorLog() const { return m_aside + "errors.log"; }
    std::string outputLog() const { return m_aside + "station.out"; }
    int port() const { return m_port; }
    const std::string &address() const { return m_address; }
    pid_t pid() const { return m_pid; }

    // Copies what `cmake --install` puts in the program folder (once) and writes the port file
    // and the canaries; false when there was nothing to copy.
    bool install();
    void setEnv(const std::string &name, const std::string &value) { m_extraEnv[name] = value; }
    // Starts the program and waits until it listens; false when it did not.
    bool start(int ms = 20000);
    bool alive();
    bool listening() const;
    // Sends the signal and waits for the end; true when it ended.
    bool stop(int signal, int ms = 10000);
    // Lines the station wrote to its error log.
    std::vector<std::string> errors() const;
    bool errorsContain(const std::string &text) const;
    // Resident memory in KiB, -1 when not running.
    long residentKiB() const;
    // Files mapped into the running process.
    std::set<std::string> mappedFiles() const;

private:
    std::string m_root, m_aside;
    int m_port;
    std::string m_address;
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_installed = false;
    std::map<std::string, std::string> m_extraEnv;
};

// The other station, scripted. Texts travel as raw bytes; every wait has a limit.
class ScriptedPeer {
public:
    // Listens on `own` at `port` (0: a free port that the station is then given) and speaks to the
    // station at `station`, from `own`.
    explicit ScriptedPeer(std::string own = "127.0.0.1", std::string station = "127.0.0.2", int port = 0);
    ~ScriptedPeer();
    int port() const { return m_port; }
    const std::string &own() const { return m_own; }
    // Whether anything connected to our listening socket (the station connecting back).
    bool calledBack();

    // A new connection to the station's listening socket; -1 when refused.
    int open();
    bool send(int fd, const std::string &bytes);
    void close(int fd);
    // True once the station has read everything sent on `fd` (or closed it).
    bool waitTaken(int fd, int ms);
    // True once the station has closed `fd` (end of stream or reset seen here).
    bool waitClosedByStation(int fd, int ms);
    bool closedByStation(int fd);

    // The link as an honest sender makes it: announce 127.0.0.1 on the forward connection,
    // take the station's connection back and its "Conectado...", then let its 5-second notice pass.
    bool link(int ms = 20000);
    bool linked() const { return m_back >= 0; }
    int forward();           // the forward connection, opened anew when the station closed it
    void forgetLink();       // after the station was restarted

    // Texts that came back on the station's connections, in order, glued as they came.
    std::string backlog();
    size_t mark();
    // Everything since `from`.
    std::string backSince(size_t from);
    bool waitBack(const std::function<bool(const std::string &)> &seen, int ms);

    // The offer as a sender builds it: size in 10 zero-padded digits, keyword, path.
    static std::string offerText(int64_t size, const std::string &path);
    // Offer, pause until the station has taken the offer alone, stream the bytes.
    void offerAndStream(int fd, const std::string &archive, const std::string &path);

    enum class Outcome { Completed, Failed, Nothing };
    // Waits for "Download encerrado!" or "Falha na entrega: " after `from`; the failure's message
    // goes to `message`.
    Outcome outcome(size_t from, int ms, std::string *message = nullptr);

private:
    void pump(int ms);
    std::string m_own, m_station;
    int m_listen = -1;
    int m_port = 0;
    int m_forward = -1;
    int m_back = -1;
    std::vector<int> m_backs;
    std::string m_backlog;
    std::set<int> m_open;
};

const char *outcomeName(ScriptedPeer::Outcome outcome);

} // namespace peerscript
