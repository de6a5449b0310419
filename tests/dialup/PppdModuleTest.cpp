// The pppd dial-up module, loaded as the station loads it, with a scripted stand-in for pppd that
// prints pppd's log lines and exits with chosen statuses.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/types.h>

#include "DialUp.h"
#include "Events.h"

using namespace dialup;
using Log = std::vector<std::string>;

namespace {
std::mutex noticesLock;
std::condition_variable noticesChanged;
std::vector<std::pair<int, int>> notices;

// Handed to RasDial as a plain pointer, so its signature has to match what the module calls.
// noticesUntilOutcome blocks the test's thread on the condition variable, so notices have to come
// from another thread, hence the lock.
void collect(ras::UINT msg, ras::RASCONNSTATE state, ras::DWORD error)
{
    EXPECT_EQ(msg, ras::WM_RASDIALEVENT);
    std::lock_guard<std::mutex> g(noticesLock);
    notices.emplace_back(state, int(error));
    noticesChanged.notify_all();
}

// Lines of a dial that reaches the connected state, as pppd prints them.
const char *const kGoodDial = "#fake say Script /usr/sbin/chat -v -f /etc/chatscripts/casa finished (pid 4242), status = 0x0\n"
                              "#fake say Serial connection established.\n"
                              "#fake say using channel 7\n"
                              "#fake say Using interface ppp0\n"
                              "#fake say Connect: ppp0 <--> /dev/ttyUSB0\n"
                              "#fake say PAP authentication succeeded\n"
                              "#fake say local  IP address 10.64.64.64\n"
                              "#fake say remote IP address 10.112.112.112\n"
                              "#fake say primary   DNS address 10.11.12.13\n";

// Signal 0 delivers nothing and only asks whether the pid can be signalled. That also succeeds for
// a zombie, so the state letter in /proc decides.
bool processAlive(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    // A zombie has ended already.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The process may vanish between the probe and this open; a missing stat file then means it
    // has ended.
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may itself contain ")", so the last one is taken.
    // In "4242 (pppd) Z 1" it is at index 10 and the state letter at 12, which is close + 2. Text
    // without a parenthesis counts as alive.
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

class PppdModuleTest : public ::testing::Test {
protected:
    // Every test gets a new fixture and so two new, empty folders; pid files of an earlier test
    // can't be mistaken for its own. The module reads its peers folder, pppd program and state
    // folder from the environment, so these are set before the first call.
    void SetUp() override
    {
        ASSERT_TRUE(peers.isValid());
        ASSERT_TRUE(state.isValid());
        qputenv("TRANSMISSOR_PPP_PEERS", peers.path().toUtf8());
        qputenv("TRANSMISSOR_PPPD", FAKE_PPPD);
        qputenv("FAKE_PPPD_STATE", state.path().toUtf8());
        setRasModuleFolder(DIALUP_BIN);
        std::lock_guard<std::mutex> g(noticesLock);
        // The list is global and outlives the fixture, so notices of the previous test are dropped
        // here.
        notices.clear();
    }
    // Runs before the QTemporaryDir members are destroyed, so the pid files can still be read. It
    // matters when a failed assertion ended the test before its hang-up.
    void TearDown() override
    {
        // Leave no stand-in running.
        for (const pid_t pid : started())
            if (processAlive(pid))
                ::kill(pid, SIGKILL);
    }
    // The file is flushed and closed when f goes out of scope, so it is complete before the dial
    // that reads it. A failed assertion here leaves only this helper, not the test.
    void peer(const QString &name, const QByteArray &text)
    {
        QFile f(peers.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    pid_t pidOf(const QString &name, const char *what = "pid")
    {
        QFile f(state.filePath(name + "." + what));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        return pid_t(f.readAll().trimmed().toInt());
    }
    std::vector<pid_t> started()
    {
        std::vector<pid_t> pids;
        for (const QString &f : QDir(state.path()).entryList({"*.pid", "*.child"}, QDir::Files)) {
            QFile file(state.filePath(f));
            if (file.open(QIODevice::ReadOnly))
                pids.push_back(pid_t(file.readAll().trimmed().toInt()));
        }
        return pids;
    }
    // Dials asynchronously through the module with the collecting notifier.
    ras::HRASCONN dialAsync(const char *name, ras::DWORD expected = 0)
    {
        // Zeroed first, so user name, password and phone number go in as empty strings and only
        // the entry name is given.
        ras::RASDIALPARAMSA params{};
        params.dwSize = ras::RASDIALPARAMSA_SIZE;
        std::strcpy(params.szEntryName, name);
        ras::HRASCONN handle = 0;
        // A notifier that isn't null makes the call return before the outcome is known; the
        // outcome then arrives through collect.
        EXPECT_EQ(RasDial(nullptr, nullptr, &params, 0, reinterpret_cast<void *>(&collect), &handle), expected);
        return handle;
    }
    // Waits (bounded) until a notice with an error or the connected state has come.
    std::vector<std::pair<int, int>> noticesUntilOutcome()
    {
        std::unique_lock<std::mutex> g(noticesLock);
        // Only the newest notice is looked at: one without error and short of RASCS_Connected
        // keeps the wait going. After 20 seconds the list is returned as it stands, possibly
        // empty, and the caller's checks fail instead of the test hanging.
        noticesChanged.wait_for(g, std::chrono::seconds(20), [] {
            return !notices.empty() && (notices.back().second != 0 || notices.back().first == ras::RASCS_Connected);
        });
        // The copy is made while the lock is still held, so a late notice can't change it.
        return notices;
    }
    ras::DWORD status(ras::HRASCONN handle, ras::RASCONNSTATUSA &st)
    {
        // Clears what an earlier call left, so a test can't pass on old values; dwSize has to be
        // set again afterwards.
        std::memset(&st, 0, sizeof st);
        st.dwSize = ras::RASCONNSTATUSA_SIZE;
        return RasGetConnectStatus(handle, &st);
    }
    // An accepted hang-up doesn't mean pppd has ended. The handle stays known until the module is
    // done with it, so ERROR_INVALID_HANDLE from the status call is taken as the sign of the end,
    // for up to 20 seconds.
    void hangUpAndWait(ras::HRASCONN handle)
    {
        EXPECT_EQ(RasHangUp(handle), 0u);
        ras::RASCONNSTATUSA st;
        const bool gone = kalvo::waitDispatchingUntil(20000, [&] {
            return status(handle, st) == ras::ERROR_INVALID_HANDLE;
        });
        EXPECT_TRUE(gone);
    }

    // Holds one option file per phone book entry; the file's name is the entry's name.
    QTemporaryDir peers;
    QTemporaryDir state;
};

std::string errorText(ras::DWORD code)
{
    // One byte more than the size passed on, so the last byte stays zero and the text is
    // terminated whatever the module writes within its 100.
    char buffer[101] = {};
    if (RasGetErrorString(code, buffer, 100) != 0)
        return "(none)";
    return buffer;
}
} // namespace

TEST_F(PppdModuleTest, EntriesAreThePeerFilesInNameOrder)
{
    // Created out of order, so the order checked below has to come from the module. The hidden
    // file and the subfolder must not be listed.
    for (const char *name : {"zeta", "Alfa", "beta", ".hidden", "casa-2"})
        peer(name, "noauth\n");
    ASSERT_TRUE(QDir(peers.path()).mkdir("provider.d"));

    TDialUp d;
    Log listed;
    // The name comes as a reference to the whole fixed array; the string built from it stops at
    // the terminating zero.
    d.OnEntryGet = [&](TDialUp *, const char (&name)[ras::RAS_MaxEntryName + 1]) { listed.push_back(name); };
    EXPECT_EQ(d.GetEntries(), 0);
    EXPECT_EQ(listed, (Log{"Alfa", "beta", "casa-2", "zeta"}));
    EXPECT_EQ(d.Entries(), (QStringList{"Alfa", "beta", "casa-2", "zeta"}));

    // A buffer too small is told the size it needs.
    ras::RASENTRYNAMEA names[2];
    std::memset(names, 0, sizeof names);
    names[0].dwSize = ras::RASENTRYNAMEA_SIZE;
    // Room for two entries while four exist, so the call fails and bytes is raised from two entry
    // sizes to four.
    ras::DWORD bytes = sizeof names, count = 0;
    EXPECT_EQ(RasEnumEntries(nullptr, nullptr, names, &bytes, &count), ras::ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(bytes, 4 * ras::RASENTRYNAMEA_SIZE);
    // The buffer is still too small here, yet the wrong structure size is what gets reported, so
    // that check has to come first. bytes is set again because the call before overwrote it.
    names[0].dwSize = 100;
    bytes = sizeof names;
    EXPECT_EQ(RasEnumEntries(nullptr, nullptr, names, &bytes, &count), ras::ERROR_INVALID_SIZE);
}

TEST_F(PppdModuleTest, MissingPeersFolderIsAnEmptyPhoneBook)
{
    // A folder that was never created gives success with no entries, not an error.
    qputenv("TRANSMISSOR_PPP_PEERS", (peers.path() + "/none").toUtf8());
    TDialUp d;
    int listed = 0;
    d.OnEntryGet = [&](TDialUp *, const char (&)[ras::RAS_MaxEntryName + 1]) { ++listed; };
    EXPECT_EQ(d.GetEntries(), 0);
    EXPECT_EQ(listed, 0);
}

TEST_F(PppdModuleTest, DialParametersComeFromThePeerFileButNeverThePassword)
{
    peer("casa", "# home line\n/dev/ttyUSB0 115200\nuser \"maria silva\"\npassword s3cret\n"
                 "connect \"/usr/sbin/chat -v '' ATDT5551234 CONNECT ''\"\n");
    ras::RASDIALPARAMSA params;
    // Filled with a nonzero pattern, so a field that compares as empty below was really cleared by
    // the call. The 7 in stored serves the same purpose.
    std::memset(&params, 0x55, sizeof params);
    params.dwSize = ras::RASDIALPARAMSA_SIZE;
    std::strcpy(params.szEntryName, "casa");
    ras::BOOL stored = 7;
    EXPECT_EQ(RasGetEntryDialParams(nullptr, &params, &stored), 0u);
    EXPECT_STREQ(params.szUserName, "maria silva");
    // The number is taken out of the chat script's dial command: ATDT5551234 gives 5551234.
    EXPECT_STREQ(params.szPhoneNumber, "5551234");
    EXPECT_STREQ(params.szPassword, "");
    EXPECT_STREQ(params.szDomain, "");
    EXPECT_STREQ(params.szCallbackNumber, "");
    EXPECT_EQ(stored, 0);
    // Searches every byte of the structure, including those after the terminators, where a string
    // comparison wouldn't see a leftover password.
    const std::string raw(reinterpret_cast<const char *>(&params), sizeof params);
    EXPECT_EQ(raw.find("s3cret"), std::string::npos);

    // An unknown name, an empty one, one that climbs out of the folder, a hidden one and one with
    // a leading dash all get the same answer. "../casa" must not reach a file outside the peers
    // folder.
    for (const char *name : {"nada", "", "../casa", ".hidden", "-casa"}) {
        SCOPED_TRACE(name);
        std::memset(&params, 0, sizeof params);
        params.dwSize = ras::RASDIALPARAMSA_SIZE;
        std::strcpy(params.szEntryName, name);
        EXPECT_EQ(RasGetEntryDialParams(nullptr, &params, &stored), ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
    }
}

TEST_F(PppdModuleTest, AsynchronousDialReachesConnectedAndHangUpEndsPppdAndItsChildren)
{
    peer("casa", QByteArray(kGoodDial) + "#fake hold\n");
    const ras::HRASCONN handle = dialAsync("casa");
    ASSERT_NE(handle, 0u);
    const auto seen = noticesUntilOutcome();
    // The nine lines of the script give seven states, as not every line is a step of its own.
    // RASCS_OpenPort is reported even when pppd prints nothing, as the "options" case further down
    // shows.
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{ras::RASCS_OpenPort, 0},
                                                      {ras::RASCS_PortOpened, 0},
                                                      {ras::RASCS_DeviceConnected, 0},
                                                      {ras::RASCS_Authenticate, 0},
                                                      {ras::RASCS_Authenticated, 0},
                                                      {ras::RASCS_Projected, 0},
                                                      {ras::RASCS_Connected, 0}}));
    QFile args(state.filePath("casa.args"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // One argument per line. "call casa" makes pppd read the peer file of that name, and
    // "nodetach" keeps it in the foreground, so it remains the process the module started and can
    // wait for.
    EXPECT_EQ(args.readAll(), "call\ncasa\nnodetach\n");

    ras::RASCONNSTATUSA st;
    ASSERT_EQ(status(handle, st), 0u);
    EXPECT_EQ(st.rasconnstate, ras::RASCS_Connected);
    EXPECT_EQ(st.dwError, 0u);
    EXPECT_STREQ(st.szDeviceName, "/dev/ttyUSB0");

    // The child's pid file may appear later than the connected notice, so it is waited for before
    // the pid is read.
    kalvo::waitDispatchingUntil(10000, [&] { return pidOf("casa", "child") > 0; });
    const pid_t pppd = pidOf("casa"), child = pidOf("casa", "child");
    ASSERT_GT(pppd, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(processAlive(pppd));
    hangUpAndWait(handle);
    EXPECT_FALSE(processAlive(pppd));
    // pppd is already gone at this point, but its child may take a moment longer and gets a wait
    // of its own.
    kalvo::waitDispatchingUntil(5000, [&] { return !processAlive(child); });
    EXPECT_FALSE(processAlive(child));
    // No report follows a hang-up.
    EXPECT_EQ(notices.size(), 7u);
    // The handle was forgotten with the connection, so a second hang-up is refused.
    EXPECT_EQ(RasHangUp(handle), ras::ERROR_INVALID_HANDLE);
}

TEST_F(PppdModuleTest, APppdThatIgnoresTheHangUpIsKilled)
{
    // Shortens the time pppd is given to end by itself, so the test reaches the kill after about
    // 100 ms.
    qputenv("TRANSMISSOR_PPPD_GRACE_MS", "100");
    peer("casa", QByteArray("#fake ignore-term\n") + kGoodDial + "#fake hold\n");
    const ras::HRASCONN handle = dialAsync("casa");
    EXPECT_EQ(noticesUntilOutcome().back(), std::make_pair(int(ras::RASCS_Connected), 0));
    kalvo::waitDispatchingUntil(10000, [&] { return pidOf("casa", "child") > 0; });
    const pid_t pppd = pidOf("casa"), child = pidOf("casa", "child");
    ASSERT_GT(child, 0);
    hangUpAndWait(handle);
    // The variable belongs to the whole process and would shorten the grace time of later tests.
    // It stays set until the connection is gone.
    qunsetenv("TRANSMISSOR_PPPD_GRACE_MS");
    EXPECT_FALSE(processAlive(pppd));
    // The kill has to take the child along too: pppd gets no chance to end it when it is killed.
    kalvo::waitDispatchingUntil(5000, [&] { return !processAlive(child); });
    EXPECT_FALSE(processAlive(child));
}

TEST_F(PppdModuleTest, FailuresMapToErrorCodesWithTexts)
{
    // lastState is the state carried by the notice that brings the error, that is, how far the
    // dial had come.
    struct Case {
        const char *name;
        const char *script;
        ras::DWORD code;
        int lastState;
    };
    // Exit status 8 stands for four different errors here, so the printed lines have to decide.
    // chat also prints the words it watches for: the "busy" script contains "abort on (NO
    // CARRIER)" and "nocarrier" contains "abort on (BUSY)", and neither may be taken for the
    // modem's own answer. Exit status 0 is an error as well when the link closes before it was
    // connected.
    const Case cases[] = {
        {"busy", "#fake say abort on (BUSY)\n#fake say abort on (NO CARRIER)\n#fake say expect (CONNECT)\n"
                 "#fake say BUSY\n#fake say Connect script failed\n#fake exit 8\n",
         ras::ERROR_LINE_BUSY, ras::RASCS_OpenPort},
        {"nocarrier", "#fake say abort on (BUSY)\n#fake say NO CARRIER\n#fake say Connect script failed\n#fake exit 8\n",
         ras::ERROR_NO_CARRIER, ras::RASCS_OpenPort},
        {"noanswer", "#fake say NO ANSWER\n#fake exit 8\n", ras::ERROR_NO_ANSWER, ras::RASCS_OpenPort},
        {"chatfails", "#fake say Connect script failed\n#fake exit 8\n", ras::ERROR_FROM_DEVICE, ras::RASCS_OpenPort},
        {"authfail", "#fake say Serial connection established.\n#fake say Connect: ppp0 <--> /dev/ttyS0\n"
                     "#fake say PAP authentication failed\n#fake exit 19\n",
         ras::ERROR_AUTHENTICATION_FAILURE, ras::RASCS_DeviceConnected},
        {"hungup", "#fake say Serial connection established.\n#fake say Modem hangup\n#fake exit 16\n",
         ras::ERROR_NO_CARRIER, ras::RASCS_PortOpened},
        {"peerclosed", "#fake say Connect: ppp0 <--> /dev/ttyS0\n#fake say Connection terminated.\n#fake exit 0\n",
         ras::ERROR_REMOTE_DISCONNECTION, ras::RASCS_DeviceConnected},
        {"portbusy", "#fake say Device /dev/ttyS0 is locked by pid 77\n#fake exit 6\n", ras::ERROR_PORT_NOT_AVAILABLE,
         ras::RASCS_OpenPort},
        {"negotiation", "#fake say Connect: ppp0 <--> /dev/ttyS0\n#fake say LCP: timeout sending Config-Requests\n"
                        "#fake exit 10\n",
         ras::ERROR_PPP_TIMEOUT, ras::RASCS_DeviceConnected},
        {"options", "#fake exit 2\n", ras::ERROR_WRONG_INFO_SPECIFIED, ras::RASCS_OpenPort},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // SetUp runs once for the whole loop, so the last case's error would still be newest
            // and end the next wait at once. The inner block frees the lock before the dial, as
            // the wait below takes the same mutex.
            std::lock_guard<std::mutex> g(noticesLock);
            notices.clear();
        }
        peer(c.name, c.script);
        const ras::HRASCONN handle = dialAsync(c.name);
        const auto seen = noticesUntilOutcome();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), std::make_pair(c.lastState, int(c.code)));
        // Only the final notice may carry an error. Writing i + 1 < size avoids subtracting from
        // an unsigned size.
        for (size_t i = 0; i + 1 < seen.size(); ++i)
            EXPECT_EQ(seen[i].second, 0);
        const std::string text = errorText(c.code);
        EXPECT_NE(text, "(none)");
        EXPECT_LT(text.size(), 100u);
        ras::RASCONNSTATUSA st;
        // A failed dial keeps its handle, so the error can still be asked for until the hang-up.
        ASSERT_EQ(status(handle, st), 0u);
        EXPECT_EQ(st.dwError, c.code);
        hangUpAndWait(handle);
    }
}

TEST_F(PppdModuleTest, SynchronousDialBlocksUntilTheOutcome)
{
    peer("casa", QByteArray(kGoodDial) + "#fake hold\n");
    peer("busy", "#fake say BUSY\n#fake exit 8\n");
    ras::RASDIALPARAMSA params{};
    params.dwSize = ras::RASDIALPARAMSA_SIZE;
    std::strcpy(params.szEntryName, "casa");
    ras::HRASCONN handle = 0;
    // Without a notifier the call itself waits, so the state can be checked right after it with no
    // further wait.
    EXPECT_EQ(RasDial(nullptr, nullptr, &params, 0, nullptr, &handle), 0u);
    ras::RASCONNSTATUSA st;
    ASSERT_EQ(status(handle, st), 0u);
    EXPECT_EQ(st.rasconnstate, ras::RASCS_Connected);
    hangUpAndWait(handle);

    std::strcpy(params.szEntryName, "busy");
    handle = 0;
    EXPECT_EQ(RasDial(nullptr, nullptr, &params, 0, nullptr, &handle), ras::ERROR_LINE_BUSY);
    // The handle is filled in even though the dial failed, and it has to be hung up like any
    // other.
    EXPECT_NE(handle, 0u);
    hangUpAndWait(handle);
    std::lock_guard<std::mutex> g(noticesLock);
    // Neither dial was given a notifier, so the list is still as SetUp left it.
    EXPECT_TRUE(notices.empty());
}

TEST_F(PppdModuleTest, ConnectionDroppedAfterConnectingShowsAsDisconnected)
{
    // Stays up for a short while after connecting, then ends with the same line and status as the
    // "hungup" case.
    peer("casa", QByteArray(kGoodDial) + "#fake sleep 0.2\n#fake say Modem hangup\n#fake exit 16\n");
    const ras::HRASCONN handle = dialAsync("casa");
    EXPECT_EQ(noticesUntilOutcome().back(), std::make_pair(int(ras::RASCS_Connected), 0));
    ras::RASCONNSTATUSA st;
    const bool dropped = kalvo::waitDispatchingUntil(10000, [&] {
        // The && keeps st from being judged when the status call itself failed.
        return status(handle, st) == 0 && st.rasconnstate == ras::RASCS_Disconnected;
    });
    EXPECT_TRUE(dropped);
    // The "hungup" case gives ERROR_NO_CARRIER; once connected, the same ending counts as the
    // other side hanging up.
    EXPECT_EQ(st.dwError, ras::ERROR_REMOTE_DISCONNECTION);
    hangUpAndWait(handle);
}

TEST_F(PppdModuleTest, MissingPppdFailsAtOnce)
{
    peer("casa", "noauth\n");
    // A path inside the test's own new folder, so it can't exist by chance.
    qputenv("TRANSMISSOR_PPPD", (state.path() + "/no-such-pppd").toUtf8());
    TDialUp d;
    d.setLanguage(Portuguese);
    d.setEntry("casa");
    Log events;
    d.OnDialing = [&](TDialUp *) { events.push_back("OnDialing"); };
    d.OnError = [&](TDialUp *, int code, const QString &text) {
        events.push_back("OnError " + std::to_string(code) + " " + text.toStdString());
    };
    EXPECT_EQ(d.Dial(), int(ras::ERROR_FILE_NOT_FOUND));
    // OnDialing comes before the attempt and OnError follows once, inside Dial. The text stays
    // English although the component is set to Portuguese.
    EXPECT_EQ(events, (Log{"OnDialing", "OnError 2 The dial-up program (pppd) could not be started."}));
}

TEST_F(PppdModuleTest, ComponentDialsAndHangsUpThroughTheModule)
{
    peer("casa", QByteArray(kGoodDial) + "#fake hold\n");
    TDialUp d;
    d.setLanguage(Portuguese);
    d.setEntry("casa");
    Log texts;
    d.OnAsyncEvent = [&](TDialUp *, int, int error, const QString &text) {
        EXPECT_EQ(error, 0);
        texts.push_back(text.toUtf8().toStdString());
    };
    EXPECT_EQ(d.Dial(), 0);
    // The last state's text marks the end of the dial; the whole list is compared afterwards, so a
    // missing, doubled or reordered event shows.
    kalvo::waitDispatchingUntil(20000, [&] { return !texts.empty() && texts.back() == "Conectado"; });
    EXPECT_EQ(texts, (Log{"Abrindo a porta", "Porta aberta", "Componente conenctado", "Iniciando autenticaçao",
                          "Autenticado", "Enviando", "Conectado"}));
    kalvo::waitDispatchingUntil(10000, [&] { return pidOf("casa", "child") > 0; });
    const pid_t pppd = pidOf("casa");
    ASSERT_GT(pppd, 0);
    EXPECT_EQ(d.HangUp(), 0);
    // Checked with no wait in between: the component's HangUp must not return before pppd has
    // ended, whereas RasHangUp alone may.
    EXPECT_FALSE(processAlive(pppd));
    ras::RASCONNSTATUSA st;
    EXPECT_EQ(status(d.RasConn(), st), ras::ERROR_INVALID_HANDLE);
}

TEST_F(PppdModuleTest, ErrorStringsFollowTheBufferRules)
{
    char buffer[101];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(RasGetErrorString(12345, buffer, 100), ras::ERROR_INVALID_PARAMETER);
    // An unknown code leaves the caller's buffer untouched.
    EXPECT_EQ(buffer[0], 'x');
    // The text has 17 characters and needs 18 bytes with its terminator, so 5 are refused and 100
    // are enough.
    EXPECT_EQ(RasGetErrorString(ras::ERROR_LINE_BUSY, buffer, 5), ras::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(RasGetErrorString(ras::ERROR_LINE_BUSY, buffer, 100), 0u);
    EXPECT_STREQ(buffer, "The line is busy.");
    EXPECT_EQ(RasGetErrorString(ras::ERROR_LINE_BUSY, nullptr, 100), ras::ERROR_INVALID_PARAMETER);
}
