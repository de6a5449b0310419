/*
 * Runs the installed programs as child processes and gives tests the loopback sockets, limited
 * waits and file helpers to drive them. installedFolder() makes one installation per test process;
 * Receiver builds a command line from it, hands it to Process and waits until the kernel's socket
 * table shows the port listening. Process sends the child's output to files, so out() and err()
 * can be read while it still runs. The looping waits measure their limit on the steady clock, so a
 * change of wall time neither stretches nor cuts them.
 */
#include "KvtPeerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;
namespace fs = std::filesystem;

namespace kvtpeer {

Root::Root()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kvt-peer-XXXXXX";
    path = ::mkdtemp(pattern) ? std::string(pattern) + "/" : std::string();
    std::filesystem::create_directories(path + "logs");
}

Root::~Root()
{
    // A destructor must not throw, so a failed removal lands in the error code and is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string randomBytes(size_t n, unsigned seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere;
    // each byte is the low eight bits of one draw.
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto &b : bytes)
        b = char(gen());
    return bytes;
}

std::string testName()
{
    // GoogleTest returns null here when no test is running, so call this only from a test or its
    // fixture.
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}
namespace {
std::string &installedRoot()
{
    static std::string root;
    return root;
}
void removeInstalled()
{
    std::error_code ec;
    if (!installedRoot().empty())
        fs::remove_all(installedRoot(), ec);
}
using Clock = std::chrono::steady_clock;
} // namespace

const std::string &installedFolder()
{
    // The initialiser runs once, at the first call. A failure is kept as well: later calls return
    // the same empty string without installing again.
    static const std::string folder = [] {
        char pattern[] = "/tmp/kvt-peer-installed-XXXXXX";
        if (!::mkdtemp(pattern))
            return std::string();
        installedRoot() = pattern;
        // Registered after installedRoot() has built its static string, so at exit the handler
        // runs before that string is destroyed.
        std::atexit(removeInstalled);
        const std::string dir = installedRoot() + "/";
        fs::create_directories(dir + "home");
        // The build macros are string literals joined to their neighbours. Single quotes let the
        // paths hold spaces, but a path must not contain a single quote itself. HOME points into
        // the temporary root, so what the installation writes there goes away with it.
        const std::string command = "HOME='" + dir + "home' '" KALVO_CMAKE_COMMAND "' --install '" KALVO_BUILD_DIR
                                    "' --prefix '" + dir + "prefix' > '" + dir + "install.log' 2>&1";
        if (std::system(command.c_str()) != 0)
            return std::string();
        return dir + "prefix/";
    }();
    return folder;
}

std::string readAll(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file; use exists()
    // to tell them apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

bool exists(const std::string &path)
{
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool waitUntil(const std::function<bool()> &done, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The condition is tried before the clock, so a limit of 0 still tests it once, and it is
        // tested again after the last sleep.
        if (done())
            return true;
        if (Clock::now() >= end)
            return false;
        sleepMs(20);
    }
}

std::map<std::string, std::string> tree(const std::string &root)
{
    std::map<std::string, std::string> files;
    std::error_code ec;
    // A missing root gives an empty map. An error on the way ends the walk and keeps what was
    // gathered until then.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_regular_file() follows links, so links are ruled out first; otherwise a link to a
        // file would be listed with its target's content.
        if (it->is_symlink() || !it->is_regular_file())
            continue;
        files[fs::relative(it->path(), root).string()] = readAll(it->path().string());
    }
    return files;
}

std::set<std::string> names(const std::string &folder)
{
    std::set<std::string> result;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec))
        result.insert(e.path().filename().string());
    return result;
}

Addresses addressesFor(const std::string &testName)
{
    // One network 127.A.B.0/24 per test, from its name; the port from the same hash, below the
    // kernel's ephemeral range, so that no connection made elsewhere, nor a test that listens on
    // every address at a port it was given, can hold it.
    const size_t h = std::hash<std::string>()(testName);
    const std::string base = "127." + std::to_string(100 + h % 100) + "." + std::to_string(1 + (h / 100) % 250) + ".";
    return {base + "1", base + "2", base + "3", int(21000 + (h / 25000) % 11000)};
}

Process::~Process()
{
    // running() also collects a child that has ended, so the signal goes only to one not yet
    // waited for, whose number cannot have been given to another process. The wait then keeps a
    // killed child from staying behind as a zombie.
    if (m_pid > 0 && running()) {
        ::kill(m_pid, SIGKILL);
        wait(5000);
    }
}

bool Process::start(const std::vector<std::string> &argv, const std::string &cwd, const std::string &outputDir,
                    const std::map<std::string, std::string> &env)
{
    // Shared by all instances; with the process number it gives each start output files of its
    // own, even within one folder.
    static int serial = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    // The folder is used as a plain prefix, so it must end in '/' and exist already, because the
    // child only creates the files.
    m_out = outputDir + "out-" + tag + ".txt";
    m_err = outputDir + "err-" + tag + ".txt";
    std::map<std::string, std::string> all;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // What the test process itself runs with must not steer the programs under test.
    for (const char *name : {"TRANSMISSOR_LISTEN_ADDRESS", "TRANSMISSOR_PASS_BYTES", "TRANSMISSOR_PASS_PAUSE_MS"})
        all.erase(name);
    // Applied after the removals above, so a caller can still set those three variables on
    // purpose. An empty value removes a variable, so one cannot be passed on as empty.
    for (const auto &[k, v] : env) {
        if (v.empty())
            all.erase(k);
        else
            all[k] = v;
    }
    std::vector<std::string> envText;
    for (const auto &[k, v] : all)
        envText.push_back(k + "=" + v);
    // These arrays point into the strings' own storage, so envText and argCopy must be complete
    // before the first pointer is taken and must not change afterwards.
    std::vector<char *> envp, args;
    for (auto &e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve wants writable text. The first element is the program's path, not searched for in
    // PATH, so argv must not be empty.
    std::vector<std::string> argCopy = argv;
    for (auto &a : argCopy)
        args.push_back(a.data());
    args.push_back(nullptr);
    // wait() returns a stored status without asking the kernel, so the result of an earlier run
    // has to be cleared.
    m_status = -1;
    // Everything that allocates memory comes before this. In a process with threads the child may
    // inherit a held allocator lock, so until execve it keeps to system calls.
    m_pid = ::fork();
    if (m_pid < 0)
        return false;
    if (m_pid == 0) {
        // Opened before the change of folder, so a relative output folder still means the one the
        // test process sees.
        const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The test's own descriptors stay with the test.
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
        // _exit skips the exit handlers inherited from the test process; exit() would run
        // removeInstalled() in the child and delete the installation. Status 126 means the folder
        // could not be entered, 127 that the program could not be run.
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        // A fresh signal state: nothing the test runner blocked or ignored.
        sigset_t none;
        // The blocked mask and ignored signals survive execve, unlike handlers, so they have to be
        // reset here.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            ::signal(s, SIG_DFL);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // True says only that the fork worked; a program that could not be run shows up later as
    // status 127.
    return true;
}

int Process::wait(int ms)
{
    if (m_pid <= 0)
        return m_status;
    // The kernel reports an ended child only once, so the status is kept and repeated calls return
    // the same value.
    if (m_status >= 0)
        return m_status;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // An exit with 3 gives 3 and an end by SIGKILL (9) gives 137. Both are at least 0,
            // which leaves -1 free to mean still running.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (Clock::now() >= end)
            return -1;
        sleepMs(20);
    }
}

// A limit of 0 makes a single attempt. That attempt collects a child that has ended, which is why
// this is not const.
bool Process::running() { return m_pid > 0 && wait(0) < 0; }

void Process::signal(int sig)
{
    if (running())
        ::kill(m_pid, sig);
}

std::string Process::out() const { return readAll(m_out); }
std::string Process::err() const { return readAll(m_err); }

bool listening(const std::string &address, int port)
{
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1)
        return false;
    char local[32];
    std::snprintf(local, sizeof local, "%08X:%04X", a.s_addr, port);
    std::istringstream table(readAll("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string sl, loc, rem, st;
        fields >> sl >> loc >> rem >> st;
        if (loc == local && st == "0A")
            return true;
    }
    return false;
}

namespace {
sockaddr_in endpoint(const std::string &address, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}
} // namespace

int listenOn(const std::string &address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the bind succeed while earlier connections on this port are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = endpoint(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int acceptWithin(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectTo(const std::string &from, const std::string &to, int port, int ms)
{
    // Non-blocking, so that the poll below limits the connecting time instead of the kernel's much
    // longer timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Port 0 lets the kernel pick one; only the address matters, as it is how the other side tells
    // peers apart.
    const sockaddr_in local = endpoint(from, 0);
    ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    const sockaddr_in remote = endpoint(to, port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connection also makes the socket writable, so SO_ERROR has to be read to learn
    // whether it was made.
    if (::poll(&p, 1, ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket is blocking again by now, so sendAll() waits for room instead of failing on a
    // full buffer. The caller owns it.
    return fd;
}

bool sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an error
        // instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::string readUntil(int fd, const std::function<bool(const std::string &)> &done, int ms)
{
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    // The condition sees everything read so far, as a message may arrive in pieces. A timeout, a
    // close and success all return the text, so the caller has to check it; bytes that came along
    // after the match are included.
    while (!done(got)) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) != 1)
            break;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, size_t(n));
    }
    return got;
}

std::string peerAddress(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char text[INET_ADDRSTRLEN] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return {};
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

bool closedWithin(int fd, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) != 1)
            return false;
        // Pending data is read and thrown away to reach the end of the stream behind it, so it is
        // lost to a later readUntil().
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
    }
}

Receiver::Receiver(Kind kind, const std::string &root, const Addresses &a, bool paced, std::vector<std::string> extraArgs,
                   bool keepGoing)
    : m_kind(kind), m_a(a), m_root(root), m_paced(paced), m_keepGoing(keepGoing), m_extra(std::move(extraArgs))
{
    m_cwd = root + "cwd/";
    m_folder = kind == Kvt ? root + "entradas/" : root + "prog/";
    fs::create_directories(m_cwd);
    fs::create_directories(m_folder);
    fs::create_directories(root + "home");
    fs::create_directories(root + "logs");
    writeAll(m_cwd + "Porta.kvt", std::to_string(a.port) + "\r\n");
    // A desktop station receives into its program folder, so it gets a copy and the shared
    // installation stays as it was. If the installation failed, nothing is copied and start()
    // returns false.
    if (kind == Desktop) {
        const std::string installed = installedFolder();
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(installed, ec))
            if (e.is_regular_file()) {
                fs::copy_file(e.path(), m_folder + e.path().filename().string(), fs::copy_options::overwrite_existing, ec);
                m_own.insert(e.path().filename().string());
            }
        // Listed though it is not copied here, so delivered() leaves it out; a delivery with one
        // of the listed names is hidden as well.
        m_own.insert("transmissor.kvt");
    }
}

bool Receiver::start()
{
    std::map<std::string, std::string> env = {
        {"HOME", m_root + "home"}, {"XDG_CONFIG_HOME", configFolder()}, {"TMPDIR", m_root + "logs"}};
    std::vector<std::string> argv;
    if (m_kind == Kvt) {
        argv = {installedFolder() + "kvt", "receive", "--listen", m_a.receiver, "-p", std::to_string(m_a.port)};
        if (!m_paced)
            argv.push_back("--fast");
        if (m_keepGoing)
            argv.push_back("--keep-going");
        argv.insert(argv.end(), m_extra.begin(), m_extra.end());
        argv.push_back(m_folder);
    } else {
        argv = {m_folder + "transmissor"};
        env["QT_QPA_PLATFORM"] = "offscreen";
        env["TRANSMISSOR_LISTEN_ADDRESS"] = m_a.receiver;
        env["TRANSMISSOR_PPP_PEERS"] = m_root + "home";
        env["KALVO_ERROR_LOG"] = m_root + "logs/errors.log";
        // When paced, these stay unset, because Process::start() removes them from the inherited
        // environment, and the program keeps its own pace.
        if (!m_paced) {
            env["TRANSMISSOR_PASS_BYTES"] = "65536";
            env["TRANSMISSOR_PASS_PAUSE_MS"] = "0";
        }
    }
    if (!m_process.start(argv, m_cwd, m_root + "logs/", env))
        return false;
    // kvt receive listens on the secure port too (the port rule: the next one).
    auto ready = [&] {
        return listening(m_a.receiver, m_a.port) && (m_kind != Kvt || listening(m_a.receiver, m_a.port + 1));
    };
    // Waiting also stops when the program ends, so a failed start does not use up the 20 seconds;
    // the last check tells the two cases apart.
    return waitUntil([&] { return ready() || !m_process.running(); }, 20000) && m_process.running();
}

std::map<std::string, std::string> Receiver::delivered() const
{
    auto files = tree(m_folder);
    for (const auto &name : m_own)
        files.erase(name);
    return files;
}

std::string Receiver::fingerprint() const { return stationFingerprint(configFolder()); }

std::string stationFingerprint(const std::string &configHome)
{
    Process id;
    std::error_code ec;
    // The output files of the run below go into this folder, so it must exist before the start.
    fs::create_directories(configHome, ec);
    if (!id.start({installedFolder() + "kvt", "id"}, "/", configHome + "/", {{"XDG_CONFIG_HOME", configHome}})
        || id.wait(20000) != 0)
        return {};
    const std::string out = id.out();
    const std::string label = "Hexadecimal: ";
    const size_t at = out.find(label);
    // Takes the 64 characters after the label; without the label the result is empty.
    return at == std::string::npos ? std::string() : out.substr(at + label.size(), 64);
}

std::vector<std::string> sendCommand(const Addresses &a, const std::vector<std::string> &paths,
                                     const std::vector<std::string> &extra)
{
    std::vector<std::string> withLegacy = {"--legacy"};
    withLegacy.insert(withLegacy.end(), extra.begin(), extra.end());
    return secureSendCommand(a, paths, withLegacy);
}

std::vector<std::string> secureSendCommand(const Addresses &a, const std::vector<std::string> &paths,
                                           const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {installedFolder() + "kvt", "send", "--listen", a.sender, "-p", std::to_string(a.port)};
    // Extra options go before the receiver's address, and the paths follow it.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(a.receiver);
    argv.insert(argv.end(), paths.begin(), paths.end());
    return argv;
}

} // namespace kvtpeer
