// The pppd module never signals a pid it has already reaped: this test program stands in for the C
// library's kill and waitpid (the module, loaded at run time, binds to the program's own), notes
// every pid the module reaps, and hangs up at the very moment of a reap.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <vector>

#include "DialUp.h"
#include "Events.h"

namespace {
// Catches signals sent to processes that have already been collected, whose pids the system may
// have given to someone else. The program defines kill and waitpid itself; both pass the call on
// to the C library and keep a record in shared sets and lists under watchLock. A test sets
// onReaped to hang up from inside waitpid, before the module has seen the result, and then checks
// that lateSignals stayed empty. The hook has to be in place before pppd can end.
std::mutex watchLock;
// Grows with each successful waitpid and is emptied only by SetUp.
std::set<pid_t> reaped;
std::vector<std::pair<pid_t, int>> lateSignals; // (target, signal) sent after the target was reaped
// Runs once, for the next reap, and is then cleared. Set and taken under watchLock.
std::function<void(pid_t)> onReaped;

using KillFn = int (*)(pid_t, int);
using WaitpidFn = pid_t (*)(pid_t, int *, int);
} // namespace

// RTLD_NEXT finds the next definition after this program's own, the C library's; calling kill by
// name here would recurse. Signal 0 is not recorded, as it only probes. A negative target means a
// process group, so kill(-4242, SIGKILL) is checked against pid 4242.
extern "C" int kill(pid_t pid, int sig)
{
    static const auto real = reinterpret_cast<KillFn>(::dlsym(RTLD_NEXT, "kill"));
    if (sig != 0) {
        std::lock_guard<std::mutex> g(watchLock);
        if (reaped.count(pid < 0 ? -pid : pid))
            lateSignals.emplace_back(pid, sig);
    }
    return real(pid, sig);
}

// Only a positive result is a collected child; 0 (none ready yet) and -1 (error) leave the record
// alone.
extern "C" pid_t waitpid(pid_t pid, int *status, int options)
{
    static const auto real = reinterpret_cast<WaitpidFn>(::dlsym(RTLD_NEXT, "waitpid"));
    const pid_t done = real(pid, status, options);
    if (done > 0) {
        std::function<void(pid_t)> hook;
        {
            std::lock_guard<std::mutex> g(watchLock);
            reaped.insert(done);
            // Taken out under the lock but called after it is released: the hook hangs up, which
            // may lead to kill above, and that locks the same mutex. A moved-from function has no
            // defined content, so it is set to null explicitly.
            hook = std::move(onReaped);
            onReaped = nullptr;
        }
        if (hook)
            hook(done);
    }
    return done;
}

using namespace dialup;

namespace {
// Does nothing, but a notifier has to be given for RasDial to return without waiting for the
// outcome.
void ignoreNotice(ras::UINT, ras::RASCONNSTATE, ras::DWORD) {}

class PppdReap : public ::testing::Test {
protected:
    // The records are global, so they are emptied for each test; a pid from an earlier test could
    // be in use again and make a proper signal look late.
    void SetUp() override
    {
        ASSERT_TRUE(peers.isValid());
        ASSERT_TRUE(state.isValid());
        qputenv("TRANSMISSOR_PPP_PEERS", peers.path().toUtf8());
        qputenv("TRANSMISSOR_PPPD", FAKE_PPPD);
        qputenv("FAKE_PPPD_STATE", state.path().toUtf8());
        setRasModuleFolder(DIALUP_BIN);
        std::lock_guard<std::mutex> g(watchLock);
        reaped.clear();
        lateSignals.clear();
        onReaped = nullptr;
    }
    void peer(const char *name, const char *text)
    {
        QFile f(peers.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    void touch(const char *name)
    {
        QFile f(state.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    pid_t pppdOf(const char *name)
    {
        QFile f(state.filePath(QString(name) + ".pid"));
        return f.open(QIODevice::ReadOnly) ? pid_t(f.readAll().trimmed().toInt()) : -1;
    }
    ras::HRASCONN dial(const char *name)
    {
        ras::RASDIALPARAMSA params{};
        params.dwSize = ras::RASDIALPARAMSA_SIZE;
        std::strcpy(params.szEntryName, name);
        ras::HRASCONN handle = 0;
        EXPECT_EQ(RasDial(nullptr, nullptr, &params, 0, reinterpret_cast<void *>(&ignoreNotice), &handle), 0u);
        return handle;
    }
    // True once the module no longer knows the handle, which is after the reap and its cleanup.
    bool gone(ras::HRASCONN handle)
    {
        ras::RASCONNSTATUSA st{};
        st.dwSize = ras::RASCONNSTATUSA_SIZE;
        return RasGetConnectStatus(handle, &st) == ras::ERROR_INVALID_HANDLE;
    }

    QTemporaryDir peers;
    QTemporaryDir state;
};
} // namespace

TEST_F(PppdReap, AHangUpAtTheMomentPppdIsReapedSignalsNothing)
{
    // pppd ends by itself, and the user hangs up just as the module collects it.
    peer("casa", "#fake say Connect: ppp0 <--> /dev/ttyS0\n#fake wait-for go\n#fake exit 16\n");
    const ras::HRASCONN handle = dial("casa");
    ASSERT_NE(handle, 0u);
    // Atomic because the hook runs on whichever thread calls waitpid. The starting values -1 and 0
    // show that it never ran.
    std::atomic<int> hangUpResult{-1};
    std::atomic<pid_t> hookPid{0};
    {
        // Released before "go" is created, since waitpid needs this lock to pick up the hook.
        std::lock_guard<std::mutex> g(watchLock);
        onReaped = [&](pid_t pid) {
            hookPid = pid;
            hangUpResult = int(RasHangUp(handle));
        };
    }
    // pppd ends only after this, so the hook can't come too late for the reap.
    touch("go");
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return gone(handle); }));
    // Shows that the hook ran, and for pppd itself rather than some other child.
    EXPECT_EQ(hookPid.load(), pppdOf("casa"));
    // A hang-up that arrives during the reap is still accepted; it just must not send a signal.
    EXPECT_EQ(hangUpResult.load(), 0);
    std::lock_guard<std::mutex> g(watchLock);
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(lateSignals.empty()) << "signal " << lateSignals.front().second << " to "
                                     << lateSignals.front().first;
}

TEST_F(PppdReap, HangUpsOfAStubbornPppdStopAtItsReap)
{
    // The hang-up is escalated to a kill; hanging up again as it is collected adds nothing.
    qputenv("TRANSMISSOR_PPPD_GRACE_MS", "50");
    peer("casa", "#fake ignore-term\n#fake say Connect: ppp0 <--> /dev/ttyS0\n#fake hold\n");
    const ras::HRASCONN handle = dial("casa");
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return QFile::exists(state.filePath("casa.child")); }));
    {
        std::lock_guard<std::mutex> g(watchLock);
        // The handle is captured by value, and the result is ignored: what counts is whether this
        // second hang-up sends anything.
        onReaped = [handle](pid_t) { RasHangUp(handle); };
    }
    EXPECT_EQ(RasHangUp(handle), 0u);
    ASSERT_TRUE(kalvo::waitDispatchingUntil(20000, [&] { return gone(handle); }));
    qunsetenv("TRANSMISSOR_PPPD_GRACE_MS");
    std::lock_guard<std::mutex> g(watchLock);
    // Without a recorded reap the empty list below would prove nothing.
    EXPECT_TRUE(reaped.count(pppdOf("casa")));
    EXPECT_TRUE(lateSignals.empty()) << "signal " << lateSignals.front().second << " to "
                                     << lateSignals.front().first;
}
