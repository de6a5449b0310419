/*
 * Plays a peer against a real station process: it records folder states, builds sound or damaged
 * archives byte by byte, runs the installed station in folders of its own and talks to it over
 * plain sockets. A usual run goes through install() and start(), then link(), offerAndStream() on
 * the socket from forward(), and outcome(). The peer has no thread, so what the station sends is
 * gathered only while pump() runs, directly or inside the waits. It all lands in one growing
 * backlog, so take a mark() before an action to tell its answer from older text.
 */
#include "PeerScript.h"

#include "Archive.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

extern char **environ;

namespace peerscript {
namespace fs = std::filesystem;
using kalvo::archive::ChunkSize;
using kalvo::archive::putInt32;

std::string readAll(const std::string &path)
{
    // A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string &path, const std::string &content)
{
    // Makes no folders: with a missing parent folder nothing is written and no error is raised.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string &path)
{
    // Looks at the entry itself, so a dangling link exists too.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool waitUntil(const std::function<bool()> &done, int ms, int stepMs)
{
    // The condition is tested at least once, even with a limit of 0, and once more after the last
    // sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        sleepMs(stepMs);
    }
}

// ---- snapshots

namespace {
uint64_t hashFile(const std::string &path)
{
    // Each byte is mixed in by xor and then a multiplication that wraps at 64 bits, so the order
    // of the bytes counts as well as their values. A file that cannot be read gives this start
    // value, the same as an empty one.
    uint64_t h = 1469598103934665603ull;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        // The last read is usually short and puts the stream in a failed state, yet its bytes
        // count; gcount() tells how many there are.
        const std::streamsize n = in.gcount();
        for (std::streamsize i = 0; i < n; ++i) {
            h ^= uint8_t(buffer[size_t(i)]);
            h *= 1099511628211ull;
        }
    }
    return h;
}
} // namespace

Snapshot snapshot(const std::string &root, const std::set<std::string> &skip)
{
    Snapshot shot;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string full = it->path().string();
        // Lexically: a link is known by its own name, not by where it points.
        const std::string rel = it->path().lexically_relative(root).string();
        // Matched by the path relative to root. Skipping "logs" must also stop the descent,
        // because "logs/a.txt" is a different name and would otherwise be recorded.
        if (skip.count(rel)) {
            if (it->is_directory(ec))
                it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        // An entry that vanished since the walk found it is left out, as if removed before the
        // snapshot.
        if (::lstat(full.c_str(), &st) != 0)
            continue;
        FileState s;
        // A folder's own size can change with the entries in it, so it is recorded as 0.
        s.size = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size);
        // Keeps the permission, setuid, setgid and sticky bits; the file type goes into kind.
        s.mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) {
            s.kind = 'f';
            // Kept to the nanosecond, so a file rewritten with the same content can still be told
            // from an untouched one.
            s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            s.hash = hashFile(full);
        } else if (S_ISDIR(st.st_mode)) {
            s.kind = 'd'; // its time moves with every allowed change inside it
        } else if (S_ISLNK(st.st_mode)) {
            s.kind = 'l';
            // Hashes the text of the link and not its target's content, so pointing it elsewhere
            // shows up as a change.
            s.hash = std::hash<std::string>()(fs::read_symlink(it->path(), ec).string());
        } else {
            // Pipes, sockets and devices are noted but not opened, since reading a pipe could
            // block for good.
            s.kind = 'o';
        }
        shot[rel] = s;
    }
    return shot;
}

std::vector<std::string> differences(const Snapshot &before, const Snapshot &after)
{
    // The first pass finds what was removed or changed, the second what is new. A renamed file
    // therefore appears twice, as removed and as added.
    std::vector<std::string> out;
    for (const auto &[path, state] : before) {
        const auto it = after.find(path);
        if (it == after.end())
            out.push_back(path + " (removed)");
        else if (!(it->second == state))
            out.push_back(path + " (changed)");
    }
    for (const auto &[path, state] : after)
        if (!before.count(path))
            out.push_back(path + " (added)");
    return out;
}

// ---- archives

namespace {
std::string int32Bytes(int64_t value)
{
    unsigned char b[4];
    // Only the low 32 bits are kept, which is why bytes() caps the total before passing it here.
    putInt32(b, int32_t(value));
    return std::string(reinterpret_cast<char *>(b), 4);
}

int32_t dosNow()
{
    const time_t now = ::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);
    // Packed DOS time: years since 1980, month and day in the upper half; hour, minute and halved
    // seconds in the lower. 10:20:30 becomes 10 << 11 | 20 << 5 | 15 = 0x528F. The shifts are
    // unsigned because years from 2044 on reach the top bit.
    return int32_t(uint32_t(t.tm_year - 80) << 25 | uint32_t(t.tm_mon + 1) << 21 | uint32_t(t.tm_mday) << 16
                   | uint32_t(t.tm_hour) << 11 | uint32_t(t.tm_min) << 5 | uint32_t(t.tm_sec / 2));
}

std::string deflateChunk(const char *data, size_t size)
{
    // The bound is the worst case for this size, so the output always has room. compress2 then
    // replaces it with the real length, to which the string is cut. A real stream is never empty,
    // so an empty result can stand for failure.
    uLongf room = compressBound(uLong(size));
    std::string out(room, '\0');
    if (::compress2(reinterpret_cast<Bytef *>(out.data()), &room, reinterpret_cast<const Bytef *>(data), uLong(size), 1)
        != Z_OK)
        return {};
    out.resize(room);
    return out;
}
} // namespace

void ArchiveBuilder::name(const std::string &name)
{
    // An entry starts with the name's length, the name, its time and the block marker. The name
    // goes in unchecked, so a test can use any path it likes.
    m_body += int32Bytes(int64_t(name.size())) + name + int32Bytes(dosNow());
    m_body.append(kalvo::archive::BlockMarker, 4);
    ++m_count;
}

void ArchiveBuilder::blocks(const std::string &content, bool breakSecond)
{
    // Content is cut into chunks, each written as a length and its data. A positive length
    // announces a compressed stream, a negative one a chunk stored as it is, and zero ends the
    // entry. Empty content is therefore just the closing zero.
    int index = 0;
    for (size_t at = 0; at < content.size(); at += size_t(ChunkSize), ++index) {
        const size_t size = std::min(content.size() - at, size_t(ChunkSize));
        std::string block = deflateChunk(content.data() + at, size);
        // The limit is the full chunk size, not this chunk's own: a short last chunk that grows a
        // little under compression is still written compressed.
        if (block.empty() || block.size() > size_t(ChunkSize)) {
            // As the writer does: a chunk whose stream does not fit one chunk is stored as it is.
            m_body += int32Bytes(-int64_t(size)) + content.substr(at, size);
            continue;
        }
        // Flips bits in up to 16 bytes from a third of the way in; in a block of 90 bytes these
        // are bytes 30 to 45. The length stays right, so the framing still holds and only the
        // stream is damaged. Index 1 is the second chunk, so the content must be longer than one
        // chunk, and a chunk stored as it is stays whole.
        if (breakSecond && index == 1)
            for (size_t i = block.size() / 3; i < block.size() / 3 + 16 && i < block.size(); ++i)
                block[i] = char(block[i] ^ 0x5a);
        m_body += int32Bytes(int64_t(block.size())) + block;
    }
    m_body += int32Bytes(0);
    // Counts the unpacked size, not the bytes written.
    m_total += int64_t(content.size());
}

ArchiveBuilder &ArchiveBuilder::file(const std::string &entry, const std::string &content)
{
    name(entry);
    blocks(content, false);
    return *this;
}

ArchiveBuilder &ArchiveBuilder::brokenFile(const std::string &entry, const std::string &content)
{
    name(entry);
    blocks(content, true);
    return *this;
}

ArchiveBuilder &ArchiveBuilder::zeros(const std::string &entry, int64_t size)
{
    name(entry);
    const std::string zero(size_t(ChunkSize), '\0');
    // One full chunk of zeros is compressed once and its frame repeated, so a huge entry costs
    // little time and only its packed size in memory. A size of two chunks plus 5 bytes gives the
    // frame twice and a tail made from 5 zeros.
    const std::string block = deflateChunk(zero.data(), zero.size());
    const std::string framed = int32Bytes(int64_t(block.size())) + block;
    int64_t left = size;
    for (; left >= ChunkSize; left -= ChunkSize)
        m_body += framed;
    // An exact multiple of the chunk size has no tail, only the closing zero.
    if (left > 0) {
        const std::string tail = deflateChunk(zero.data(), size_t(left));
        m_body += int32Bytes(int64_t(tail.size())) + tail;
    }
    m_body += int32Bytes(0);
    m_total += size;
    return *this;
}

ArchiveBuilder &ArchiveBuilder::volumeChange(int number)
{
    // A reserved length announces the record. It goes in where the body ends now, after the
    // entries added so far, so the order of the builder's calls is the order in the archive.
    m_body += int32Bytes(kalvo::archive::VolumeRecordLength) + kalvo::archive::volumeRecord(number);
    return *this;
}

std::string ArchiveBuilder::bytes() const
{
    // The field is a signed 32-bit number, so the total stops at its maximum: 3 GiB of zeros are
    // announced as 2147483647.
    const int64_t total = std::min<int64_t>(m_total, INT32_MAX);
    // Title, total and entry count come before the body, and a zero closes the archive. Nothing is
    // changed here, so more entries can be added afterwards and the bytes taken again.
    return int32Bytes(int64_t(m_title.size())) + m_title + int32Bytes(total) + int32Bytes(m_count) + m_body
           + int32Bytes(0);
}

std::string honestArchive(const std::string &workDir, const std::vector<std::pair<std::string, std::string>> &files,
                          int32_t volumeSize)
{
    // Gives each call a folder of its own, so sources and archives of earlier calls are not
    // overwritten.
    static int serial = 0;
    const std::string dir = workDir + "honest-" + std::to_string(++serial) + "/";
    fs::create_directories(dir + "src");
    std::vector<std::string> paths;
    for (const auto &[name, content] : files) {
        // Names must be plain file names, because writeAll() makes no folders.
        writeAll(dir + "src/" + name, content);
        paths.push_back(dir + "src/" + name);
    }
    TBackupFile backup;
    backup.SetBackupMode(bmAll);
    backup.CompressionLevel = clFastest;
    backup.RestoreMode = rmAll;
    backup.MaxSize = volumeSize;
    backup.SetArchiveFlag = false;
    backup.RestoreFullPath = false;
    backup.SaveFileID = false;
    // Answers the request for another disk at once, so a backup split into volumes goes on without
    // anyone present.
    backup.OnNeedDisk = [](TBackupFile *, uint16_t, bool &Continue) { Continue = true; };
    backup.Backup(paths, dir + "Compactado.kvt");
    return readAll(dir + "Compactado.kvt");
}

// ---- the station process

namespace {
// /proc/net/tcp spells an IPv4 endpoint as the address's four bytes in memory order, in hex.
std::string procEndpoint(const char *address, int port)
{
    in_addr a{};
    ::inet_pton(AF_INET, address, &a);
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", a.s_addr, unsigned(port));
    return text;
}

// One row of the kernel's table. For a connection, txQueue counts bytes the other end has not
// acknowledged yet and rxQueue those its own program has not read.
struct TcpLine {
    std::string local, remote;
    unsigned state = 0;
    unsigned long txQueue = 0, rxQueue = 0;
};

std::vector<TcpLine> tcpTable()
{
    std::vector<TcpLine> lines;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first line holds column titles, which would not parse as numbers.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        TcpLine l;
        l.local = local;
        l.remote = remote;
        l.state = unsigned(std::stoul(state, nullptr, 16));
        const auto colon = queues.find(':');
        // Both queues share one column in hex: "00000000:0000000A" means nothing to send and 10
        // bytes to read.
        l.txQueue = std::stoul(queues.substr(0, colon), nullptr, 16);
        l.rxQueue = std::stoul(queues.substr(colon + 1), nullptr, 16);
        lines.push_back(l);
    }
    return lines;
}
} // namespace

StationProcess::StationProcess(std::string root, std::string aside, int port, std::string address)
    : m_root(std::move(root)), m_aside(std::move(aside)), m_port(port), m_address(std::move(address))
{
    // Neither path may be empty, as back() needs a character. The slash lets later names simply be
    // appended.
    if (m_root.back() != '/')
        m_root += '/';
    if (m_aside.back() != '/')
        m_aside += '/';
    fs::create_directories(programFolder());
    fs::create_directories(currentFolder());
    fs::create_directories(home());
    for (const char *sub : {"peers", "cache", "config", "data", "runtime"})
        fs::create_directories(m_aside + sub);
    // The XDG rules want the runtime folder open to its owner alone, whatever the umask left.
    fs::permissions(m_aside + "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

StationProcess::~StationProcess()
{
    if (alive())
        stop(SIGKILL, 5000);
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
} // namespace

const std::string &installedProgramFolder()
{
    // Installed once per run, with its own HOME: the installation also announces itself to the
    // desktop of whoever runs it.
    static const std::string folder = [] {
        // Runs at the first call only; a failed installation is remembered as an empty string and
        // not tried again.
        char pattern[] = "/tmp/kalvo-installed-XXXXXX";
        if (!::mkdtemp(pattern))
            return std::string();
        installedRoot() = pattern;
        // Comes after the static string was built, so the handler can still read it at exit.
        std::atexit(removeInstalled);
        const std::string dir = installedRoot() + "/";
        fs::create_directories(dir + "home");
        const std::string command = "HOME='" + dir + "home' '" KALVO_CMAKE_COMMAND "' --install '" KALVO_BUILD_DIR
                                    "' --prefix '" + dir + "prefix' > '" + dir + "install.log' 2>&1";
        if (std::system(command.c_str()) != 0)
            return std::string();
        return dir + "prefix/";
    }();
    return folder;
}

bool StationProcess::install()
{
    // The program is copied only once per object, while the files further down are written at
    // every call, which puts them back as they were between runs.
    if (!m_installed) {
        const std::string from = installedProgramFolder();
        if (from.empty())
            return false;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(from)) {
            if (!entry.is_regular_file())
                continue;
            fs::copy_file(entry.path(), programFolder() + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing, ec);
            // m_installed stays false after a failed copy, so another call starts over;
            // overwriting is allowed for that reason.
            if (ec)
                return false;
        }
        // An address history the station keeps beside itself.
        writeAll(programFolder() + "transmissor.kvt", "127.0.0.9\n");
        m_installed = true;
    }
    writeAll(currentFolder() + "Porta.kvt", std::to_string(m_port) + "\r\n");
    // The user's own files, which nothing a peer sends may touch.
    writeAll(currentFolder() + "notes.txt", "minhas notas: não apagar\n");
    writeAll(currentFolder() + ".bashrc", "alias ll='ls -l'\n");
    writeAll(home() + ".bashrc", "export PATH=$HOME/bin:$PATH\n");
    writeAll(home() + ".profile", ". ~/.bashrc\n");
    return exists(programFolder() + "transmissor");
}

bool StationProcess::start(int ms)
{
    // A second start would overwrite m_pid, and the first process could no longer be stopped or
    // collected.
    if (alive())
        return false;
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["TRANSMISSOR_LISTEN_ADDRESS"] = m_address;
    env["TRANSMISSOR_PASS_BYTES"] = "65536";
    env["TRANSMISSOR_PASS_PAUSE_MS"] = "0";
    env["KALVO_ERROR_LOG"] = errorLog();
    env["TRANSMISSOR_PPP_PEERS"] = m_aside + "peers";
    env["HOME"] = home();
    env["XDG_CACHE_HOME"] = m_aside + "cache";
    env["XDG_CONFIG_HOME"] = m_aside + "config";
    env["XDG_DATA_HOME"] = m_aside + "data";
    env["XDG_RUNTIME_DIR"] = m_aside + "runtime";
    // Keeps the test runner's library path from deciding which libraries the station loads. The
    // extra variables come last, so a test can override any setting made here.
    env.erase("LD_LIBRARY_PATH");
    for (const auto &[name, value] : m_extraEnv)
        env[name] = value;
    // The pointers taken below refer to these strings, so the list must be complete first.
    std::vector<std::string> entries;
    for (const auto &[name, value] : env)
        entries.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = programFolder() + "transmissor";
    char *argv[] = {program.data(), nullptr};

    // The child carries these out in the order they are added: descriptor 1 has to be open before
    // 2 is made a copy of it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The log and the program are looked up after this change of folder, so relative paths would
    // start from the new folder.
    posix_spawn_file_actions_addchdir_np(&actions, currentFolder().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier runs when the station is started again.
    posix_spawn_file_actions_addopen(&actions, 1, outputLog().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno. m_pid goes back to -1 so that
    // alive() has nothing to wait for.
    if (rc != 0) {
        m_pid = -1;
        return false;
    }
    // An early end stops the wait as well, so the last alive() decides whether the start
    // succeeded. On a timeout the station is left running and the result is still true.
    return waitUntil([this] { return !alive() || listening(); }, ms) && alive();
}

bool StationProcess::alive()
{
    if (m_pid <= 0)
        return false;
    // Zero means still running. Any other answer means there is nothing left to wait for, and
    // m_pid is cleared so that no later signal can reach a process that was given the same number.
    const pid_t r = ::waitpid(m_pid, &m_status, WNOHANG);
    if (r == 0)
        return true;
    m_pid = -1;
    return false;
}

bool StationProcess::listening() const
{
    const std::string own = procEndpoint(m_address.c_str(), m_port);
    // 0x0A is the listening state; the local endpoint must be exactly this address and port.
    for (const TcpLine &l : tcpTable())
        if (l.local == own && l.state == 0x0A)
            return true;
    return false;
}

bool StationProcess::stop(int signal, int ms)
{
    // A station that has already ended counts as stopped. False means it outlived the limit and is
    // still running.
    if (!alive())
        return true;
    ::kill(m_pid, signal);
    return waitUntil([this] { return !alive(); }, ms, 10);
}

std::vector<std::string> StationProcess::errors() const
{
    std::vector<std::string> lines;
    std::ifstream in(errorLog());
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool StationProcess::errorsContain(const std::string &text) const
{
    for (const std::string &line : errors())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

long StationProcess::residentKiB() const
{
    if (m_pid <= 0)
        return -1;
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    // The line looks like "VmRSS:   12345 kB": the label is 6 characters, and stol skips the
    // blanks and stops at the unit.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::set<std::string> StationProcess::mappedFiles() const
{
    std::set<std::string> files;
    if (m_pid <= 0)
        return files;
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/maps");
    std::string line;
    while (std::getline(in, line)) {
        // The path starts at the first slash; lines without one, such as the heap, are passed
        // over. A file mapped in several segments appears once in the set.
        const auto slash = line.find('/');
        if (slash != std::string::npos)
            files.insert(line.substr(slash));
    }
    return files;
}

// ---- the scripted peer

ScriptedPeer::ScriptedPeer(std::string own, std::string station, int port)
    : m_own(std::move(own)), m_station(std::move(station))
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, m_own.c_str(), &addr.sin_addr);
    ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(m_listen, 16);
    // With port 0 the kernel picks a free one, so the real number is read back. open() calls the
    // station on this same number, so the station has to be started with it.
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
}

ScriptedPeer::~ScriptedPeer()
{
    // The two lists never share a descriptor: one holds connections made here, the other those
    // accepted, so nothing is closed twice.
    for (int fd : m_open)
        ::close(fd);
    for (int fd : m_backs)
        ::close(fd);
    ::close(m_listen);
}

int ScriptedPeer::open()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // From our own address, as another machine's connections would come.
    ::inet_pton(AF_INET, m_own.c_str(), &addr.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // The same structure now becomes the destination. The port was still 0 during the bind, so the
    // kernel chose the local one.
    addr.sin_port = htons(uint16_t(m_port));
    ::inet_pton(AF_INET, m_station.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // A station that stops reading makes send() fail after 30 seconds instead of hanging the test.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    m_open.insert(fd);
    return fd;
}

bool ScriptedPeer::send(int fd, const std::string &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        // A call may take only part of the bytes. When the time limit passes, the result is false
        // though some bytes may already have gone out.
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

void ScriptedPeer::close(int fd)
{
    // Only a descriptor still listed is closed, so a repeated call cannot close a number the
    // system has since given to something else.
    if (m_open.erase(fd))
        ::close(fd);
    if (fd == m_forward)
        m_forward = -1;
}

bool ScriptedPeer::waitTaken(int fd, int ms)
{
    // Both ends are on this machine, so the kernel's table shows both queues. Bytes may still wait
    // on our side or unread on the station's, and only when both are empty has its program read
    // them all. A connection no longer in the table counts as taken too, so true does not show
    // that the station is alive.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return true;
    const std::string mine = procEndpoint(m_own.c_str(), ntohs(addr.sin_port));
    const std::string station = procEndpoint(m_station.c_str(), m_port);
    return waitUntil(
        [&] {
            for (const TcpLine &l : tcpTable()) {
                if (l.local == station && l.remote == mine && l.rxQueue > 0)
                    return false;
                if (l.local == mine && l.remote == station && l.txQueue > 0)
                    return false;
            }
            return true;
        },
        ms, 2);
}

bool ScriptedPeer::closedByStation(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR))
        return true;
    // Peeking leaves the data in place. Unread bytes hide an end of stream behind them, so in that
    // case the answer stays false until they are read.
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool ScriptedPeer::waitClosedByStation(int fd, int ms)
{
    return waitUntil([&] { return closedByStation(fd); }, ms, 10);
}

void ScriptedPeer::pump(int ms)
{
    // The listener is entry 0, and the rest is a copy of m_backs as it stands now. The loop below
    // goes over the copy, so it may erase from m_backs, and a connection accepted in this call is
    // first read in the next one.
    std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
    for (int fd : m_backs)
        fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), nfds_t(fds.size()), ms) <= 0)
        return;
    if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The newest connection becomes the current one; older ones stay open and are still
            // read.
            m_backs.push_back(fd);
            m_back = fd;
        }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[65536];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            // Text of all connections goes into the one backlog in the order it is read, without a
            // note of where it came from.
            m_backlog.append(buffer, size_t(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(fds[i].fd);
            m_backs.erase(std::find(m_backs.begin(), m_backs.end(), fds[i].fd));
            // Losing the current connection leaves none current, even if an older one is still
            // open.
            if (m_back == fds[i].fd)
                m_back = -1;
        }
    }
}

std::string ScriptedPeer::backlog()
{
    pump(0);
    return m_backlog;
}

size_t ScriptedPeer::mark()
{
    // What has already arrived is read first, so it counts as old.
    pump(0);
    return m_backlog.size();
}

std::string ScriptedPeer::backSince(size_t from)
{
    pump(0);
    return from < m_backlog.size() ? m_backlog.substr(from) : std::string();
}

bool ScriptedPeer::waitBack(const std::function<bool(const std::string &)> &seen, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pump(0);
        // The condition gets the whole backlog, old text included, so the caller has to search
        // from a mark of its own.
        if (seen(m_backlog))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Waits up to 20 ms but returns as soon as something arrives, so an answer is seen without
        // delay.
        pump(20);
    }
}

bool ScriptedPeer::calledBack()
{
    pump(0);
    // True only while such a connection is open, because pump() drops the closed ones.
    return !m_backs.empty();
}

bool ScriptedPeer::link(int ms)
{
    // Taken before anything is sent, so the notice of an earlier link is not mistaken for this
    // one. Then the peer announces its address as text and waits for the station to connect back
    // and confirm.
    const size_t from = mark();
    if (m_forward >= 0)
        close(m_forward);
    m_forward = open();
    if (m_forward < 0 || !send(m_forward, m_own))
        return false;
    if (!waitBack([&](const std::string &all) { return m_back >= 0 && all.find("Conectado...", from) != std::string::npos; },
                  ms))
        return false;
    // An honest sender shows the notice for 5 seconds before its user can click "Enviar".
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5500);
    // Pumping instead of sleeping notices a connection the station closes meanwhile, and the
    // result then tells that the link was lost.
    while (std::chrono::steady_clock::now() < end)
        pump(50);
    return m_back >= 0;
}

int ScriptedPeer::forward()
{
    // A connection the station has closed is replaced by a new one, on which no address is
    // announced. The result is -1 when that cannot be made.
    if (m_forward < 0 || closedByStation(m_forward)) {
        if (m_forward >= 0)
            close(m_forward);
        m_forward = open();
    }
    return m_forward;
}

void ScriptedPeer::forgetLink()
{
    for (int fd : m_backs)
        ::close(fd);
    // The backlog is kept, so marks taken earlier stay valid.
    m_backs.clear();
    m_back = -1;
    if (m_forward >= 0)
        close(m_forward);
}

std::string ScriptedPeer::offerText(int64_t size, const std::string &path)
{
    char digits[32];
    // The size is padded to ten digits: 1234 gives "0000001234" directly followed by the keyword
    // and the path. A longer number is not cut.
    std::snprintf(digits, sizeof digits, "%010lld", static_cast<long long>(size));
    return digits + std::string("Efetuar download do arquivo: ") + path;
}

void ScriptedPeer::offerAndStream(int fd, const std::string &archive, const std::string &path)
{
    send(fd, offerText(int64_t(archive.size()), path));
    // A real sender pauses 5 seconds; the station only needs to have read the offer alone.
    waitTaken(fd, 5000);
    // An empty queue shows that the offer was read, not that it was acted on; the pause leaves
    // time for that.
    sleepMs(300);
    send(fd, archive);
}

ScriptedPeer::Outcome ScriptedPeer::outcome(size_t from, int ms, std::string *message)
{
    static const std::string done = "Download encerrado!", failed = "Falha na entrega: ";
    const bool seen = waitBack(
        [&](const std::string &all) {
            return all.find(done, from) != std::string::npos || all.find(failed, from) != std::string::npos;
        },
        ms);
    if (!seen)
        return Outcome::Nothing;
    const std::string since = backSince(from);
    const auto f = since.find(failed);
    const auto d = since.find(done);
    // Both texts may have come, and the earlier one decides: a failure at 0 with the other at 40
    // is Failed, the reverse is Completed.
    if (f != std::string::npos && (d == std::string::npos || f < d)) {
        // The message may come in more than one piece.
        for (int i = 0; i < 10; ++i)
            pump(30);
        // The backlog only grows, so the position found in the older copy still holds in this new
        // one. Everything after the prefix is handed over, later text included.
        if (message)
            *message = backSince(from).substr(f + failed.size());
        return Outcome::Failed;
    }
    return Outcome::Completed;
}

const char *outcomeName(ScriptedPeer::Outcome outcome)
{
    switch (outcome) {
    case ScriptedPeer::Outcome::Completed: return "\"Download encerrado!\"";
    case ScriptedPeer::Outcome::Failed: return "\"Falha na entrega: ...\"";
    case ScriptedPeer::Outcome::Nothing: return "no answer";
    }
    return "?";
}

} // namespace peerscript
