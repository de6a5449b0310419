// A dial-up module whose answers the tests choose, and which records every call made to it.
#include "ScriptedRas.h"

#include <cstring>
#include <thread>

using namespace ras;

#define RAS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Made on first use and never deleted, so a detached player thread can still use it while the
// process exits.
ScriptedRasControl &control()
{
    static ScriptedRasControl *c = new ScriptedRasControl;
    return *c;
}

// Takes c.lock itself, and std::mutex is not recursive, so the caller must not hold it. The list
// is passed by value and copied into the thread, so it does not depend on the caller's storage.
void playOnThread(std::vector<std::pair<RASCONNSTATE, DWORD>> notifications)
{
    ScriptedRasControl &c = control();
    RASDIALFUNC fn;
    {
        std::lock_guard<std::mutex> g(c.lock);
        fn = c.notifier;
    }
    if (!fn || notifications.empty())
        return;
    // Counted before the thread exists. Counting inside the thread would let TearDown see zero
    // while a player was still about to start.
    ++c.playersRunning;
    std::thread([&c, fn, notifications] {
        for (const auto &[state, error] : notifications) {
            // Two counters, so that a test can tell a notifier still running (entered 1, returned
            // 0) from one that has come back.
            ++c.notifierEntered;
            fn(WM_RASDIALEVENT, state, error);
            ++c.notifierReturned;
        }
        --c.playersRunning;
    }).detach();
}

// The field may be filled to its last byte without a terminator, so the search for the zero stops
// at size.
std::string nameOf(const char *field, size_t size) { return std::string(field, ::strnlen(field, size)); }
} // namespace

RAS_EXPORT ScriptedRasControl *ScriptedRas() { return &control(); }

RAS_EXPORT void ScriptedRasPlay(const std::vector<std::pair<RASCONNSTATE, DWORD>> *notifications)
{
    playOnThread(*notifications);
}

RAS_EXPORT DWORD RasEnumEntriesA(const char *reserved, const char *phonebook, RASENTRYNAMEA *names, DWORD *lpcb,
                                 DWORD *lpcEntries)
{
    ScriptedRasControl &c = control();
    std::lock_guard<std::mutex> g(c.lock);
    c.log.push_back("RasEnumEntriesA(" + std::to_string(*lpcb) + (reserved || phonebook ? ", book" : "") + ")");
    // The caller must set dwSize in the first record even for an empty phone book, because this
    // check comes before the count is looked at.
    if (!names || names[0].dwSize != RASENTRYNAMEA_SIZE)
        return ERROR_INVALID_SIZE;
    const DWORD needed = DWORD(c.entries.size()) * RASENTRYNAMEA_SIZE;
    // With three entries and room for one, the caller gets the size of three records in *lpcb and
    // may call again; names and *lpcEntries stay untouched. An empty phone book needs 0 bytes and
    // succeeds with a count of 0.
    if (*lpcb < needed) {
        *lpcb = needed;
        return ERROR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < c.entries.size(); ++i) {
        // strncpy writes no terminator when the name fills its limit; the zero left by this memset
        // ends it.
        std::memset(&names[i], 0, sizeof names[i]);
        names[i].dwSize = RASENTRYNAMEA_SIZE;
        std::strncpy(names[i].szEntryName, c.entries[i].c_str(), RAS_MaxEntryName);
    }
    *lpcEntries = DWORD(c.entries.size());
    return 0;
}

RAS_EXPORT DWORD RasGetEntryDialParamsA(const char *, RASDIALPARAMSA *params, BOOL *password)
{
    ScriptedRasControl &c = control();
    std::lock_guard<std::mutex> g(c.lock);
    const std::string name = nameOf(params->szEntryName, sizeof params->szEntryName);
    c.log.push_back("RasGetEntryDialParamsA(" + name + ", size " + std::to_string(params->dwSize) + ")");
    bool known = false;
    for (const std::string &e : c.entries)
        known = known || e == name;
    if (!known)
        return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    std::strcpy(params->szUserName, ("user-of-" + name).substr(0, UNLEN).c_str());
    if (password)
        *password = 1;
    return 0;
}

RAS_EXPORT DWORD RasDialA(RASDIALEXTENSIONS *, const char *, RASDIALPARAMSA *params, DWORD notifierType,
                          void *notifier, HRASCONN *handle)
{
    ScriptedRasControl &c = control();
    std::vector<std::pair<RASCONNSTATE, DWORD>> script;
    DWORD result;
    {
        std::lock_guard<std::mutex> g(c.lock);
        // The handle is logged as it came in, before it is overwritten below, so a test can see
        // what the caller had put there.
        c.log.push_back("RasDialA(" + nameOf(params->szEntryName, sizeof params->szEntryName) + ", "
                        + (notifier ? "async" : "sync") + ", type " + std::to_string(notifierType) + ", handle "
                        + std::to_string(*handle) + ")");
        c.lastDialUser = params->szUserName;
        c.notifier = reinterpret_cast<RASDIALFUNC>(notifier);
        result = c.dialResult;
        // Handles count up from nextHandle: after a reset the first is 0x51, logged as 81, and the
        // next 82. A failed dial uses one up too when it stores it.
        if (result == 0 || c.storeHandleOnFailure)
            *handle = c.nextHandle++;
        if (result == 0 && notifier)
            script = c.script;
    }
    // Called after the lock is released, as playOnThread takes it again. A failed or synchronous
    // dial leaves the script empty, which plays nothing. Notifications may reach the caller before
    // RasDialA has returned.
    playOnThread(script);
    return result;
}

RAS_EXPORT DWORD RasHangUpA(HRASCONN handle)
{
    ScriptedRasControl &c = control();
    std::lock_guard<std::mutex> g(c.lock);
    c.log.push_back("RasHangUpA(" + std::to_string(handle) + ")");
    if (handle == 0)
        return ERROR_INVALID_HANDLE;
    // Starts the countdown that RasGetConnectStatusA runs down; hanging up the same handle again
    // starts it afresh.
    c.hungUp[handle] = c.statusAnswersBeforeGone;
    return 0;
}

RAS_EXPORT DWORD RasGetConnectStatusA(HRASCONN handle, RASCONNSTATUSA *status)
{
    ScriptedRasControl &c = control();
    std::lock_guard<std::mutex> g(c.lock);
    if (status->dwSize != RASCONNSTATUSA_SIZE)
        return ERROR_INVALID_SIZE;
    // With a count of 2, the calls after a hang-up answer up (2 to 1), up (1 to 0), then gone from
    // there on. A handle that was never hung up is not in the map and stays up, except 0.
    auto it = c.hungUp.find(handle);
    if (handle == 0 || (it != c.hungUp.end() && it->second == 0)) {
        c.log.push_back("RasGetConnectStatusA(" + std::to_string(handle) + ") gone");
        return ERROR_INVALID_HANDLE;
    }
    if (it != c.hungUp.end())
        --it->second;
    c.log.push_back("RasGetConnectStatusA(" + std::to_string(handle) + ") up");
    status->rasconnstate = RASCS_Connected;
    return 0;
}

RAS_EXPORT DWORD RasGetErrorStringA(UINT code, char *buffer, DWORD size)
{
    ScriptedRasControl &c = control();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.codesWithoutText.count(code))
        return ERROR_INVALID_PARAMETER;
    const std::string text = "Scripted error " + std::to_string(code);
    // The terminator counts: "Scripted error 691" has 18 characters and needs a size of at least
    // 19.
    if (text.size() + 1 > size)
        return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}
