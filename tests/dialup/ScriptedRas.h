#pragma once
// Control of the scripted dial-up module that the component tests load in place of the real one.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ras/RasDefs.h"

struct ScriptedRasControl {
    std::mutex lock;
    std::vector<std::string> entries;                         // the phone book, in order
    std::vector<std::string> log;                             // calls (and what tests add), in order
    ras::DWORD dialResult = 0;                                // what RasDialA answers
    bool storeHandleOnFailure = true;                         // a failed RasDialA still hands out a handle
    int statusAnswersBeforeGone = 2;                          // "still there" answers after a hang-up
    std::vector<std::pair<ras::RASCONNSTATE, ras::DWORD>> script; // played after an asynchronous dial
    std::set<ras::DWORD> codesWithoutText;                    // RasGetErrorStringA fails for these
    ras::RASDIALFUNC notifier = nullptr;                      // the notifier of the last dial
    ras::HRASCONN nextHandle = 0x51;
    std::map<ras::HRASCONN, int> hungUp;                      // handle -> answers left before it is gone
    std::atomic<int> notifierEntered{0};
    std::atomic<int> notifierReturned{0};
    std::atomic<int> playersRunning{0};
    std::string lastDialUser;

    void add(const std::string &line)
    {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(line);
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> g(lock);
        return log;
    }
};

using ScriptedRasFn = ScriptedRasControl *(*)();
// Plays notifications through the last dial's notifier from a thread of the module.
using ScriptedRasPlayFn = void (*)(const std::vector<std::pair<ras::RASCONNSTATE, ras::DWORD>> *notifications);
