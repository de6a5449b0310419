// The dial-up service over pppd. The phone book is the folder of pppd peer files; dialing an entry
// runs "pppd call NAME nodetach" and turns its log lines into connection states; hanging up ends
// that pppd and everything it started.
#include "RasDefs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Lets a caller list, dial, query and hang up dial-up entries through six exported C functions.
// RasDialA starts the dialer with its output on a pipe and hands the pipe to a detached watch
// thread, which passes each line through handleLine, statesOfLine and advanceLocked, then reports
// the new states with notify. All connections sit in one Service record under one mutex, which the
// exported functions share with the watch threads. A handle stays valid after a failed dial or a
// lost link, so its state can still be read, until RasHangUpA releases it.
extern char **environ;

using namespace ras;

// C linkage keeps the names unmangled, so a loader can look up "RasDialA" as plain text; the
// visibility attribute keeps them exported even in a build that hides symbols by default.
#define RAS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// How long a hung-up pppd may take to end by itself before it is killed.
std::chrono::milliseconds killGrace()
{
    const char *env = std::getenv("TRANSMISSOR_PPPD_GRACE_MS");
    if (env && *env) {
        char *end = nullptr;
        const long ms = std::strtol(env, &end, 10);
        // The whole text must be a number from 0 to 600000: "250" gives 250 ms, while "5s" stops
        // at the 's' and falls back to 5000. A number too big for long is clamped by strtol and so
        // fails the range check too.
        if (end && *end == '\0' && ms >= 0 && ms <= 600000)
            return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(5000);
}
// A peer file is read up to this many bytes (1 MiB); what follows is ignored.
constexpr size_t kMaxPeerFile = 1 << 20;
// Log text that grows past this length without a newline is handled as a line, so the buffer in
// watch stays bounded.
constexpr size_t kMaxLine = 4096;

struct ErrorText {
    DWORD code;
    const char *text;
};

// Searched from the top by RasGetErrorStringA. A result code added elsewhere needs a row here, or
// asking for its text gives ERROR_INVALID_PARAMETER.
const ErrorText kErrorTexts[] = {
    {ERROR_FILE_NOT_FOUND, "The dial-up program (pppd) could not be started."},
    {ERROR_INVALID_HANDLE, "The connection handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory or resources to dial."},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
    {ERROR_INSUFFICIENT_BUFFER, "The text buffer is too small."},
    {ERROR_BUFFER_TOO_SMALL, "The buffer is too small for all the dial-up entries."},
    {ERROR_WRONG_INFO_SPECIFIED, "pppd refused the options of the dial-up entry."},
    {ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, "The dial-up entry does not exist in the peers folder."},
    {ERROR_DISCONNECTION, "The connection was closed."},
    {ERROR_REMOTE_DISCONNECTION, "The connection was closed by the remote computer."},
    {ERROR_INVALID_SIZE, "A record size field is not valid."},
    {ERROR_PORT_NOT_AVAILABLE, "The serial port is in use or cannot be opened."},
    {ERROR_UNKNOWN, "pppd failed with an unexpected error."},
    {ERROR_FROM_DEVICE, "The modem reported an error: the connect script failed."},
    {ERROR_LINE_BUSY, "The line is busy."},
    {ERROR_NO_ANSWER, "There was no answer."},
    {ERROR_NO_CARRIER, "No carrier was detected."},
    {ERROR_NO_DIALTONE, "There is no dial tone."},
    {ERROR_AUTHENTICATION_FAILURE, "Access denied: the user name or password was refused by the remote computer."},
    {ERROR_PPP_TIMEOUT, "The PPP negotiation did not complete."},
    {ERROR_DIAL_ALREADY_IN_PROGRESS, "This connection is already being dialed."},
};

std::string peersFolder()
{
    const char *env = std::getenv("TRANSMISSOR_PPP_PEERS");
    // An empty variable counts as unset, so the folder text is never empty and back() below is
    // valid.
    std::string folder = (env && *env) ? env : "/etc/ppp/peers";
    // Callers append the entry name directly, so the result must end in a slash.
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

// A name that stays inside the peers folder and cannot be read as an option.
bool plainEntryName(const std::string &name)
{
    // The length limit is what szEntryName can hold beside its terminator, so a listed name is
    // never cut. Refusing a leading dot shuts out "." and ".." as well as hidden files.
    if (name.empty() || name.size() > size_t(RAS_MaxEntryName) || name[0] == '.' || name[0] == '-')
        return false;
    // Read as unsigned so that the bytes of UTF-8 letters, which are above 0x7f, do not turn
    // negative and pass for control characters.
    for (unsigned char c : name)
        if (c == '/' || c < ' ' || c == 0x7f)
            return false;
    return true;
}

bool isPeerFile(const std::string &folder, const std::string &name)
{
    struct stat st;
    // The name is checked before it becomes part of a path. stat follows symbolic links, so a link
    // to a regular file counts as an entry, while a subfolder does not.
    return plainEntryName(name) && ::stat((folder + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> listPeers()
{
    std::vector<std::string> names;
    const std::string folder = peersFolder();
    DIR *dir = ::opendir(folder.c_str());
    // A missing or unreadable folder gives an empty phone book, not an error.
    if (!dir)
        return names;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (isPeerFile(folder, name))
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting gives callers the same list each time for the same
    // folder.
    std::sort(names.begin(), names.end());
    return names;
}

// Splits a peer file into option words the way pppd reads them: '#' comments, quotes, backslashes.
std::vector<std::string> optionWords(const std::string &text)
{
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i >= n)
            break;
        // A '#' starts a comment only where a word would start; in "ab#c" it is an ordinary
        // character.
        if (text[i] == '#') {
            while (i < n && text[i] != '\n')
                ++i;
            continue;
        }
        std::string word;
        char quote = 0;
        while (i < n) {
            const char c = text[i];
            // Inside quotes, blanks and the other kind of quote are plain text; only the matching
            // quote ends the section, and the word goes on after it. So connect "chat -v" gives
            // the two words connect and chat -v, and "a b"c gives the single word a bc.
            if (quote) {
                if (c == quote) {
                    quote = 0;
                    ++i;
                    continue;
                }
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                break;
            } else if (c == '"' || c == '\'') {
                quote = c;
                ++i;
                continue;
            }
            // The backslash is dropped and the next character is taken literally, inside quotes
            // too, so an escaped quote or blank does not end anything.
            if (c == '\\' && i + 1 < n) {
                word += text[i + 1];
                i += 2;
                continue;
            }
            word += c;
            ++i;
        }
        // Pushed even when empty, so a quoted empty value still takes its place and the words
        // after it keep their positions.
        words.push_back(word);
    }
    return words;
}

// A number dialled by the entry's chat script ("ATDT5551234"), when the peer file shows one.
std::string phoneNumberOf(const std::vector<std::string> &words)
{
    for (const std::string &w : words) {
        // For "ATDT5551234" the search stops at 0, k starts at 3, the T moves it to 4, and the
        // digits from there give 5551234. An ATD with no number after it is passed over and the
        // search resumes one character further on.
        for (size_t at = w.find("ATD"); at != std::string::npos; at = w.find("ATD", at + 1)) {
            size_t k = at + 3;
            if (k < w.size() && (w[k] == 'T' || w[k] == 'P'))
                ++k;
            std::string number;
            while (k < w.size() && (std::isdigit(static_cast<unsigned char>(w[k])) || std::strchr("*#,+-", w[k])))
                number += w[k++];
            if (!number.empty())
                return number;
        }
    }
    return {};
}

void copyField(char *dest, size_t size, const std::string &value)
{
    // Cuts the value to leave room for the terminator, so size must be at least 1.
    const size_t n = std::min(value.size(), size - 1);
    std::memcpy(dest, value.data(), n);
    dest[n] = '\0';
}

// Shared by the service map, the watch thread and a waiting RasDialA, so erasing it from the map
// does not free it under the others. The handle, pid, fd and notifier are set before the thread
// starts and stay fixed; the fields that change later are guarded by the service lock.
struct Connection {
    HRASCONN handle = 0;
    pid_t pid = -1;
    int fd = -1;
    RASDIALFUNC notifier = nullptr;
    std::string device;
    RASCONNSTATE state = RASCS_OpenPort;
    DWORD error = 0;
    DWORD hint = 0;       // what the log said went wrong, used when pppd gives up
    bool localAddress = false;
    bool remoteAddress = false;
    // Stays true after the link drops: it means the dial succeeded at some time, which errorOfExit
    // and the end of watch depend on.
    bool connected = false;
    // The dialer ended before the link came up, without a hang-up.
    bool failed = false;
    // Set once watch has settled the outcome; from then on a hang-up only has to remove the
    // record.
    bool exited = false;
    // Set, under the service lock, before pppd is reaped: its pid may be reused from then on.
    bool reaping = false;
    bool hungUp = false;
    bool killed = false;
    // Meaningful only once hungUp is set; escalateIfDue compares it with a steady clock, so
    // changes to the system time do not move it.
    Clock::time_point killDeadline;
};

struct Service {
    // Not recursive: code that holds it must not call notify, handleLine or an exported function
    // that takes it.
    std::mutex lock;
    // Wakes a RasDialA that was called without a notifier, when its connection comes up or ends.
    std::condition_variable changed;
    std::map<HRASCONN, std::shared_ptr<Connection>> connections;
    // Starts at 1 because 0 names no connection.
    HRASCONN nextHandle = 1;
};

// Never destroyed: reader threads may still run while the process ends.
Service &service()
{
    static Service *s = new Service;
    return *s;
}

// Called with the service lock held.
void signalGroup(const Connection &c, int sig)
{
    // The pid test matters because kill with -1 would address every process the user may signal.
    // Once reaping is set the number may belong to another process, so nothing is sent.
    if (c.pid > 0 && !c.reaping) {
        ::kill(-c.pid, sig);
        ::kill(c.pid, sig);
    }
}

// Moves the dial forward; returns whether the state is new (states only move forward).
bool advanceLocked(Connection &c, RASCONNSTATE state)
{
    // Repeated or late log lines are dropped here: with the state at RASCS_Projected (18), another
    // RASCS_Authenticate (5) changes nothing. RASCS_Disconnected does not pass through here; watch
    // assigns it directly.
    if (c.connected || state <= c.state)
        return false;
    c.state = state;
    if (state == RASCS_Connected)
        c.connected = true;
    return true;
}

bool contains(const std::string &line, const char *what) { return line.find(what) != std::string::npos; }

// The states that one log line of pppd (or its connect script) brings.
std::vector<RASCONNSTATE> statesOfLine(Connection &c, const std::string &line)
{
    std::vector<RASCONNSTATE> states;
    if (contains(line, "Serial connection established") || line.rfind("Using interface ", 0) == 0)
        states.push_back(RASCS_PortOpened);
    // "Connect: ppp0 <--> /dev/ttyS0" brings two states, and the text after the five characters of
    // the arrow, /dev/ttyS0, becomes the device name.
    if (line.rfind("Connect: ", 0) == 0) {
        states.push_back(RASCS_PortOpened);
        states.push_back(RASCS_DeviceConnected);
        const size_t arrow = line.find("<--> ");
        if (arrow != std::string::npos)
            c.device = line.substr(arrow + 5);
    }
    if (contains(line, "sent [PAP AuthReq") || contains(line, "rcvd [CHAP Challenge")
        || contains(line, "rcvd [EAP Request"))
        states.push_back(RASCS_Authenticate);
    // Both states are given because the log may not have shown the exchange itself; if it did,
    // advanceLocked drops the first.
    if (contains(line, "authentication succeeded")) {
        states.push_back(RASCS_Authenticate);
        states.push_back(RASCS_Authenticated);
    }
    // Only remembered here. The dial fails when the process exits, and errorOfExit then uses the
    // hint to choose the code.
    if (contains(line, "authentication failed"))
        c.hint = ERROR_AUTHENTICATION_FAILURE;
    const bool local = line.rfind("local  IP address", 0) == 0 || line.rfind("local IP address", 0) == 0
        || line.rfind("local  LL address", 0) == 0 || line.rfind("local LL address", 0) == 0;
    const bool remote = line.rfind("remote IP address", 0) == 0 || line.rfind("remote LL address", 0) == 0;
    if (local)
        c.localAddress = true;
    if (remote)
        c.remoteAddress = true;
    // The two addresses arrive on separate lines. The local one brings RASCS_Projected, and
    // RASCS_Connected follows once both are known, in whichever order they came.
    if (local || remote) {
        if (c.localAddress)
            states.push_back(RASCS_Projected);
        if (c.localAddress && c.remoteAddress)
            states.push_back(RASCS_Connected);
    }
    // What the modem answered, as the connect script reports it (its list of abort words aside).
    if (!contains(line, "abort on")) {
        if (contains(line, "NO CARRIER"))
            c.hint = ERROR_NO_CARRIER;
        else if (contains(line, "BUSY"))
            c.hint = ERROR_LINE_BUSY;
        else if (contains(line, "NO ANSWER"))
            c.hint = ERROR_NO_ANSWER;
        else if (contains(line, "NO DIALTONE") || contains(line, "NO DIAL TONE"))
            c.hint = ERROR_NO_DIALTONE;
    }
    return states;
}

// pppd's exit status as a dial-up error code.
DWORD errorOfExit(const Connection &c, int status)
{
    // Ended by a signal, so there is no exit status to interpret.
    if (!WIFEXITED(status))
        return ERROR_DISCONNECTION;
    const bool wasUp = c.connected;
    switch (WEXITSTATUS(status)) {
    case 0:
        return ERROR_REMOTE_DISCONNECTION;
    case 2:
        return ERROR_WRONG_INFO_SPECIFIED;
    case 5:
    case 12:
    case 13:
        return ERROR_DISCONNECTION;
    case 6:
    case 7:
        return ERROR_PORT_NOT_AVAILABLE;
    case 8:
        // The log can be more exact than the status: exit 8 after a BUSY line gives
        // ERROR_LINE_BUSY (676), and without a hint ERROR_FROM_DEVICE (651).
        return c.hint ? c.hint : ERROR_FROM_DEVICE;
    case 10:
        return c.hint == ERROR_AUTHENTICATION_FAILURE ? c.hint : ERROR_PPP_TIMEOUT;
    case 11:
    case 19:
        return ERROR_AUTHENTICATION_FAILURE;
    case 15:
        return wasUp ? ERROR_REMOTE_DISCONNECTION : ERROR_PPP_TIMEOUT;
    case 16:
        // The same status means a lost link if the connection had been up, and a failed call if it
        // had not.
        if (wasUp)
            return ERROR_REMOTE_DISCONNECTION;
        return c.hint ? c.hint : ERROR_NO_CARRIER;
    case 18:
        return ERROR_FROM_DEVICE;
    default:
        return c.hint ? c.hint : ERROR_UNKNOWN;
    }
}

void notify(const std::shared_ptr<Connection> &c, RASCONNSTATE state, DWORD error)
{
    if (!c->notifier)
        return;
    {
        std::lock_guard<std::mutex> lock(service().lock);
        if (c->hungUp)
            return; // a hang-up ends the reports
    }
    // Called with the lock released, so the notifier may itself call RasHangUpA or
    // RasGetConnectStatusA without deadlocking. It runs on the watch thread, and reading the log
    // waits until it returns.
    c->notifier(WM_RASDIALEVENT, state, error);
}

void handleLine(const std::shared_ptr<Connection> &c, std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    // New states are collected under the lock and reported after it is released, because notify
    // takes the same lock.
    std::vector<RASCONNSTATE> fresh;
    {
        std::lock_guard<std::mutex> lock(service().lock);
        for (RASCONNSTATE s : statesOfLine(*c, line))
            if (advanceLocked(*c, s))
                fresh.push_back(s);
        if (c->connected)
            service().changed.notify_all();
    }
    for (RASCONNSTATE s : fresh)
        notify(c, s, 0);
}

void escalateIfDue(Connection &c)
{
    std::lock_guard<std::mutex> lock(service().lock);
    // The killed flag makes this a single SIGKILL; watch keeps looping afterwards until it sees
    // the process end.
    if (c.hungUp && !c.killed && Clock::now() >= c.killDeadline) {
        c.killed = true;
        signalGroup(c, SIGKILL);
    }
}

// Reads pppd's log until it ends, then settles the connection.
void watch(std::shared_ptr<Connection> c)
{
    notify(c, RASCS_OpenPort, 0);
    std::string pending;
    char chunk[1024];
    bool eof = false;
    bool lostChild = false;
    int status = 0;
    for (;;) {
        if (!eof) {
            pollfd p{c->fd, POLLIN, 0};
            // The wait is limited to 100 ms so that a silent dialer still gets its exit and its
            // kill deadline checked.
            const int ready = ::poll(&p, 1, 100);
            if (ready > 0) {
                const ssize_t n = ::read(c->fd, chunk, sizeof chunk);
                if (n > 0) {
                    pending.append(chunk, size_t(n));
                    size_t nl;
                    while ((nl = pending.find('\n')) != std::string::npos) {
                        handleLine(c, pending.substr(0, nl));
                        pending.erase(0, nl + 1);
                    }
                    if (pending.size() > kMaxLine) {
                        handleLine(c, pending);
                        pending.clear();
                    }
                    continue;
                }
                // The end of the log is not the end of the process. The loop goes on without
                // reading, and the short sleep replaces poll, which would return at once on a
                // closed pipe.
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    eof = true;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        escalateIfDue(*c);
        // Looked at without reaping: while pppd is a zombie its pid, and so its group, stay ours.
        siginfo_t info{};
        const int seen = ::waitid(P_PID, id_t(c->pid), &info, WEXITED | WNOHANG | WNOWAIT);
        // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid then keeps the zero
        // it was given, so the pid comparison tells the two cases apart.
        if (seen == 0 && info.si_pid == c->pid)
            break;
        if (seen < 0 && errno == ECHILD) {
            lostChild = true; // reaped elsewhere: its pid is no longer ours to signal
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(service().lock);
        // What pppd left running in its group goes with it; after this nothing signals that pid.
        if (!lostChild)
            signalGroup(*c, SIGKILL);
        c->reaping = true;
    }
    // Repeats only when a signal interrupts the wait. The process has already ended, so this
    // collects its status without a long block.
    while (!lostChild && ::waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Lines written just before the end.
    for (;;) {
        // The pipe does not block, so this stops when it is empty even if some process outside the
        // group still holds the writing end.
        const ssize_t n = ::read(c->fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        pending.append(chunk, size_t(n));
    }
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        handleLine(c, pending.substr(0, nl));
        pending.erase(0, nl + 1);
    }
    if (!pending.empty())
        handleLine(c, pending);
    ::close(c->fd);

    bool report = false;
    DWORD code = 0;
    RASCONNSTATE state;
    {
        std::lock_guard<std::mutex> lock(service().lock);
        c->exited = true;
        code = errorOfExit(*c, status);
        // Three endings. After a hang-up the record goes and the handle becomes invalid. A link
        // that had been up stays listed as RASCS_Disconnected with its error, visible through
        // RasGetConnectStatusA but not sent to the notifier. A dial that never came up keeps the
        // last state it reached, and that state is reported with the error code.
        if (c->hungUp) {
            service().connections.erase(c->handle);
        } else if (c->connected) {
            c->state = RASCS_Disconnected;
            c->error = code;
        } else {
            c->failed = true;
            c->error = code;
            report = true;
        }
        state = c->state;
        service().changed.notify_all();
    }
    if (report)
        notify(c, state, code);
}

} // namespace

RAS_EXPORT DWORD RasEnumEntriesA(const char *reserved, const char *, RASENTRYNAMEA *lprasentryname, DWORD *lpcb,
                                 DWORD *lpcEntries)
{
    if (reserved || !lpcb || !lpcEntries)
        return ERROR_INVALID_PARAMETER;
    // Only the first record's size field is checked; the others are filled in below.
    if (lprasentryname && lprasentryname->dwSize != RASENTRYNAMEA_SIZE)
        return ERROR_INVALID_SIZE;
    const std::vector<std::string> names = listPeers();
    const DWORD needed = DWORD(names.size()) * RASENTRYNAMEA_SIZE;
    // A first call with no buffer learns the size: three entries need 3 * 264 = 792 bytes. That
    // call returns ERROR_BUFFER_TOO_SMALL even when there are no entries, with both counts at 0.
    if (!lprasentryname || *lpcb < needed) {
        *lpcb = needed;
        *lpcEntries = DWORD(names.size());
        return ERROR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        RASENTRYNAMEA &rec = lprasentryname[i];
        std::memset(&rec, 0, sizeof rec);
        rec.dwSize = RASENTRYNAMEA_SIZE;
        copyField(rec.szEntryName, sizeof rec.szEntryName, names[i]);
    }
    *lpcb = needed;
    *lpcEntries = DWORD(names.size());
    return ERROR_SUCCESS;
}

RAS_EXPORT DWORD RasGetEntryDialParamsA(const char *, RASDIALPARAMSA *lprasdialparams, BOOL *lpfPassword)
{
    if (!lprasdialparams)
        return ERROR_INVALID_PARAMETER;
    if (lprasdialparams->dwSize != RASDIALPARAMSA_SIZE)
        return ERROR_INVALID_SIZE;
    // The field may lack a terminator, so the length is bounded by its size.
    std::string name(lprasdialparams->szEntryName,
                     ::strnlen(lprasdialparams->szEntryName, sizeof lprasdialparams->szEntryName));
    const std::string folder = peersFolder();
    if (!isPeerFile(folder, name))
        return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    std::ifstream in(folder + name, std::ios::binary);
    if (!in)
        return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    std::string text(kMaxPeerFile, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));

    const std::vector<std::string> words = optionWords(text);
    std::string user;
    // The last "user" option wins, and one that is the final word of the file has no value and is
    // skipped.
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "user")
            user = words[i + 1];
    // Secrets stay with pppd (its secrets files): nothing of them is read here.
    copyField(lprasdialparams->szPhoneNumber, sizeof lprasdialparams->szPhoneNumber, phoneNumberOf(words));
    copyField(lprasdialparams->szCallbackNumber, sizeof lprasdialparams->szCallbackNumber, "");
    copyField(lprasdialparams->szUserName, sizeof lprasdialparams->szUserName, user);
    // The password field is wiped and the flag cleared, so the caller sees that no stored password
    // is supplied.
    std::memset(lprasdialparams->szPassword, 0, sizeof lprasdialparams->szPassword);
    copyField(lprasdialparams->szDomain, sizeof lprasdialparams->szDomain, "");
    if (lpfPassword)
        *lpfPassword = 0;
    return ERROR_SUCCESS;
}

RAS_EXPORT DWORD RasDialA(RASDIALEXTENSIONS *, const char *, RASDIALPARAMSA *lpRasDialParams, DWORD dwNotifierType,
                          void *lpvNotifier, HRASCONN *lphRasConn)
{
    // Only a type-0 notifier is supported; the type is ignored when no notifier is given.
    if (!lpRasDialParams || !lphRasConn || (lpvNotifier && dwNotifierType != 0))
        return ERROR_INVALID_PARAMETER;
    if (lpRasDialParams->dwSize != RASDIALPARAMSA_SIZE)
        return ERROR_INVALID_SIZE;
    const std::string name(lpRasDialParams->szEntryName,
                           ::strnlen(lpRasDialParams->szEntryName, sizeof lpRasDialParams->szEntryName));
    if (!isPeerFile(peersFolder(), name))
        return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;

    const char *env = std::getenv("TRANSMISSOR_PPPD");
    const std::string program = (env && *env) ? env : "pppd";

    int fds[2];
    // O_CLOEXEC keeps both ends out of other programs started by this process, where a stray
    // writing end would hold the log open. The copies made for the child's outputs 1 and 2 do not
    // carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_init(&attr);
    // Its own process group, so that a hang-up reaches everything it started.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, sig);
    // Group 0 means a new group numbered like the child's own pid, which is what lets signalGroup
    // address the group as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    // A blocked-signal mask is inherited by a started program; were SIGTERM blocked in the calling
    // thread, a hang-up would have to wait for SIGKILL.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string a0 = program, a1 = "call", a2 = name, a3 = "nodetach";
    // The argument array needs writable strings, hence the local copies. "nodetach" keeps the
    // dialer in the process that was spawned, so the pid stays the one to watch and signal.
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return ERROR_FILE_NOT_FOUND;
    }

    auto c = std::make_shared<Connection>();
    c->pid = pid;
    c->fd = fds[0];
    c->notifier = reinterpret_cast<RASDIALFUNC>(lpvNotifier);
    {
        std::lock_guard<std::mutex> lock(service().lock);
        c->handle = service().nextHandle++;
        // Listed before the thread starts, so the handle can already be found when the first
        // report goes out.
        service().connections[c->handle] = c;
    }
    try {
        std::thread(watch, c).detach();
    } catch (...) {
        signalGroup(*c, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(fds[0]);
        std::lock_guard<std::mutex> lock(service().lock);
        service().connections.erase(c->handle);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *lphRasConn = c->handle;
    if (c->notifier)
        return ERROR_SUCCESS;
    // Without a notifier the caller waits for the outcome.
    std::unique_lock<std::mutex> lock(service().lock);
    // The exited flag covers a dial hung up from another thread, which sets neither connected nor
    // failed. Its error is still 0, so the caller gets ERROR_UNKNOWN.
    service().changed.wait(lock, [&] { return c->connected || c->failed || c->exited; });
    if (c->connected)
        return ERROR_SUCCESS;
    return c->error ? c->error : ERROR_UNKNOWN;
}

RAS_EXPORT DWORD RasHangUpA(HRASCONN hrasconn)
{
    std::lock_guard<std::mutex> lock(service().lock);
    auto it = service().connections.find(hrasconn);
    if (it == service().connections.end())
        return ERROR_INVALID_HANDLE;
    Connection &c = *it->second;
    if (c.exited) {
        service().connections.erase(it);
        return ERROR_SUCCESS;
    }
    // Returns without waiting for the process to end; the watch thread removes the record later. A
    // second call in the meantime succeeds but sends no new signal and does not extend the
    // deadline.
    if (!c.hungUp) {
        c.hungUp = true;
        c.killDeadline = Clock::now() + killGrace();
        signalGroup(c, SIGTERM);
    }
    return ERROR_SUCCESS;
}

RAS_EXPORT DWORD RasGetConnectStatusA(HRASCONN hrasconn, RASCONNSTATUSA *lprasconnstatus)
{
    if (!lprasconnstatus)
        return ERROR_INVALID_PARAMETER;
    if (lprasconnstatus->dwSize != RASCONNSTATUSA_SIZE)
        return ERROR_INVALID_SIZE;
    std::lock_guard<std::mutex> lock(service().lock);
    auto it = service().connections.find(hrasconn);
    if (it == service().connections.end())
        return ERROR_INVALID_HANDLE;
    const Connection &c = *it->second;
    lprasconnstatus->rasconnstate = c.state;
    lprasconnstatus->dwError = c.error;
    copyField(lprasconnstatus->szDeviceType, sizeof lprasconnstatus->szDeviceType, "modem");
    // Until the log has named a device, "pppd" stands in for it.
    copyField(lprasconnstatus->szDeviceName, sizeof lprasconnstatus->szDeviceName,
              c.device.empty() ? std::string("pppd") : c.device);
    return ERROR_SUCCESS;
}

RAS_EXPORT DWORD RasGetErrorStringA(UINT ResourceId, char *lpszString, DWORD InBufSize)
{
    if (!lpszString)
        return ERROR_INVALID_PARAMETER;
    for (const ErrorText &e : kErrorTexts) {
        if (e.code != ResourceId)
            continue;
        const size_t len = std::strlen(e.text);
        // The terminator must fit too: "The line is busy." has 17 characters and needs a buffer of
        // 18. Nothing is written when it does not fit.
        if (len + 1 > InBufSize)
            return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(lpszString, e.text, len + 1);
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}
