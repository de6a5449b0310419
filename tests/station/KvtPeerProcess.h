#pragma once
// Installed `kvt` and `transmissor` run as real processes on loopback addresses of their own, and
// the byte-level pieces a scripted peer needs: plain sockets with a limit on every wait.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kvtpeer {

// The program folder `cmake --install` lays out, made once per test process; empty when that failed.
const std::string &installedFolder();

std::string readAll(const std::string &path);
void writeAll(const std::string &path, const std::string &content);
bool exists(const std::string &path);
void sleepMs(int ms);
bool waitUntil(const std::function<bool()> &done, int ms);
// Every regular file under `root` by path relative to it, with its content.
std::map<std::string, std::string> tree(const std::string &root);
// Names directly in `folder`.
std::set<std::string> names(const std::string &folder);

// A folder of the test's own under /tmp (ending in '/', with logs/ in it), removed at the end.
struct Root {
    std::string path;
    Root();
    ~Root();
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;
};
// `n` bytes from a generator seeded with `seed`: the same for the same seed.
std::string randomBytes(size_t n, unsigned seed);
// "Suite.Test" of the test running now.
std::string testName();

// Three addresses 127.A.B.1..3 of this test's own, and a port, so that tests run side by side.
struct Addresses {
    std::string sender, receiver, stranger;
    int port;
};
Addresses addressesFor(const std::string &testName);

// A program started with its own environment, current folder and output files.
class Process {
public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();
    // `env` adds to (or, with an empty value, removes from) this process's environment.
    bool start(const std::vector<std::string> &argv, const std::string &cwd, const std::string &outputDir,
               const std::map<std::string, std::string> &env = {});
    // Exit status; 128 + N when ended by signal N; -1 when it has not ended within `ms`.
    int wait(int ms);
    bool running();
    void signal(int sig);
    std::string out() const;
    std::string err() const;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_out, m_err;
};

// Whether something listens on address:port (read from the kernel's table, no connection made).
bool listening(const std::string &address, int port);

// Plain blocking-with-limit sockets for the scripted side.
int listenOn(const std::string &address, int port);
int acceptWithin(int listener, int ms);
// From `from` (bound) to `to`:`port`; -1 when refused or not made within `ms`.
int connectTo(const std::string &from, const std::string &to, int port, int ms = 5000);
bool sendAll(int fd, const std::string &bytes);
// Reads what comes until `done` holds on everything read so far, the peer closes, or `ms` pass.
std::string readUntil(int fd, const std::function<bool(const std::string &)> &done, int ms);
// The address a connection came from.
std::string peerAddress(int fd);
// True once the other side has closed (end of stream or reset) within `ms`.
bool closedWithin(int fd, int ms);

// A `kvt receive` or a desktop station taking deliveries at `a.receiver`, in a folder of its own.
class Receiver {
public:
    enum Kind { Kvt, Desktop };
    // `root` must exist. `extraArgs` go to kvt receive before FOLDER. `paced`: the designed
    // 1024 bytes every 200 ms instead of full speed.
    Receiver(Kind kind, const std::string &root, const Addresses &a, bool paced = false,
             std::vector<std::string> extraArgs = {}, bool keepGoing = true);
    bool start();
    // Where deliveries land: FOLDER for kvt receive, the program folder for a station.
    std::string folder() const { return m_folder; }
    std::string currentFolder() const { return m_cwd; }
    Process &process() { return m_process; }
    Kind kind() const { return m_kind; }
    // Files in the receiving folder that a delivery put there (the station's own left out).
    std::map<std::string, std::string> delivered() const;
    // Its configuration folder (XDG_CONFIG_HOME), and its key's fingerprint (64 hex digits).
    std::string configFolder() const { return m_root + "home/.config"; }
    std::string fingerprint() const;

private:
    Kind m_kind;
    Addresses m_a;
    std::string m_root, m_folder, m_cwd;
    bool m_paced, m_keepGoing;
    std::vector<std::string> m_extra;
    std::set<std::string> m_own;
    Process m_process;
};

// `kvt send --legacy` from `a.sender` to `a.receiver`: the stations' plain wire, and no key.
std::vector<std::string> sendCommand(const Addresses &a, const std::vector<std::string> &paths,
                                     const std::vector<std::string> &extra = {});
// `kvt send` as a user types it: the secure port first (give it an XDG_CONFIG_HOME of its own).
std::vector<std::string> secureSendCommand(const Addresses &a, const std::vector<std::string> &paths,
                                           const std::vector<std::string> &extra = {});
// The fingerprint (64 hex digits) of the key in `configHome`/kalvo-transmissor, made when there is
// none, as `kvt id` prints it; empty when that failed.
std::string stationFingerprint(const std::string &configHome);

} // namespace kvtpeer
