// TDialUp against the scripted module: listing, both dial modes with their orders of events,
// hang-up waits, and the hand-over of notifications from the module's thread.
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

#include "DialUpComponent.h"
#include "ErrorBox.h"
#include "Errors.h"
#include "Events.h"
#include "ScriptedFixture.h"

using Log = std::vector<std::string>;

namespace {
// Module calls and component events go into one log, ctl's, so a single list comparison checks
// their order. Tests that assign their own OnAsyncEvent after record() must raise asyncEvents
// themselves, or waitForAsyncEvents() runs to its bound and fails.
class DialUpTest : public ScriptedRasTest {
protected:
    // Every event lands in the module's log, so calls and events show in one order.
    void record(TDialUp &d)
    {
        d.OnDialing = [this](TDialUp *s) { event(s, "OnDialing"); };
        d.OnConnect = [this](TDialUp *s) { event(s, "OnConnect"); };
        d.OnNotConnected = [this](TDialUp *s, int code, const QString &text) {
            event(s, "OnNotConnected " + std::to_string(code) + " " + text.toStdString());
        };
        d.OnError = [this](TDialUp *s, int code, const QString &text) {
            event(s, "OnError " + std::to_string(code) + " " + text.toStdString());
        };
        d.OnAsyncEvent = [this](TDialUp *s, int state, int error, const QString &text) {
            // Notifications start on the module's thread. This checks that the component has moved
            // them to the application's thread before calling user code.
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            event(s, "OnAsyncEvent " + std::to_string(state) + " " + std::to_string(error) + " "
                         + text.toUtf8().toStdString());
            ++asyncEvents;
        };
        // Borrowed pointer: event() compares each sender with it. A test that builds a component
        // per round calls record() each time, which points it at the new one.
        component = &d;
    }
    void event(TDialUp *sender, const std::string &text)
    {
        EXPECT_EQ(sender, component);
        ctl->add(text);
    }
    // Dispatches events until `count` notifications have been delivered (bounded, so a fault fails).
    void waitForAsyncEvents(int count)
    {
        // The wait stops at count or more, and the equality check below then fails both for a
        // timeout with too few and for a burst that delivered too many.
        kalvo::waitDispatchingUntil(10000, [&] { return asyncEvents >= count; });
        EXPECT_EQ(asyncEvents, count);
    }
    Log callsAndEvents() { return ctl->snapshot(); }

    TDialUp *component = nullptr;
    int asyncEvents = 0;
};

// Keeps the list's order, so a comparison with a Log checks sequence as well as content.
Log namesOf(const TDialUp &d)
{
    Log names;
    for (const QString &n : d.Entries())
        names.push_back(n.toStdString());
    return names;
}
} // namespace

TEST_F(DialUpTest, CreatedIdle)
{
    TDialUp d;
    EXPECT_EQ(d.DialMode(), dmAsync);
    EXPECT_EQ(d.Language(), English);
    EXPECT_TRUE(d.Entry().isEmpty());
    EXPECT_TRUE(d.ServerIP().isEmpty());
    EXPECT_TRUE(d.ClientIP().isEmpty());
    EXPECT_TRUE(d.Entries().isEmpty());
    EXPECT_EQ(d.RasConn(), 0u);
    EXPECT_FALSE(d.EventPending());
    EXPECT_FALSE(d.Timer()->isActive());
    // The interval is already set at construction although the timer is not running.
    EXPECT_EQ(d.Timer()->interval(), 1);
}

TEST_F(DialUpTest, GetEntriesListsUpToOneHundredEntries)
{
    struct Case {
        int count;
        int result;
    };
    // The limit lies between 100 and 101: 100 entries are all listed, while 101 gives 603 and an
    // empty list, not the first 100.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{3, 0}, Case{100, 0}, Case{101, 603}, Case{250, 603}}) {
        SCOPED_TRACE(c.count);
        Log book;
        for (int i = 0; i < c.count; ++i)
            book.push_back("Entry " + std::to_string(1000 + i));
        // Three names out of alphabetical order show that the listing keeps the module's order.
        // The middle one has 256 characters, the longest that fits the name array with its
        // terminator.
        if (c.count == 3)
            book = {"Provedor", std::string(256, 'x'), "Casa"};
        {
            // The lock is held just for this block, so it is released before the component calls
            // into the module.
            std::lock_guard<std::mutex> g(ctl->lock);
            ctl->entries = {"Antiga"};
            ctl->log.clear();
        }
        TDialUp d;
        Log events;
        d.OnEntryGet = [&](TDialUp *s, const char (&name)[ras::RAS_MaxEntryName + 1]) {
            EXPECT_EQ(s, &d);
            // The last element must be the terminator even for the 256-character name, because
            // push_back below reads the array as a C string.
            EXPECT_EQ(name[ras::RAS_MaxEntryName], '\0');
            events.push_back(name);
        };
        // Left over from an earlier listing: cleared first.
        EXPECT_EQ(d.GetEntries(), 0);
        EXPECT_EQ(namesOf(d), Log{"Antiga"});
        // Drops the event for "Antiga", so events holds what the second listing raises and nothing
        // else.
        events.clear();
        {
            std::lock_guard<std::mutex> g(ctl->lock);
            ctl->entries = book;
        }
        EXPECT_EQ(d.GetEntries(), c.result);
        // The buffer size does not depend on the number of entries: 26400 bytes is room for 100
        // records of 264 bytes, also when 101 or 250 entries exist.
        EXPECT_EQ(ctl->snapshot().back(), "RasEnumEntriesA(26400)");
        if (c.result == 0) {
            EXPECT_EQ(namesOf(d), book);
            EXPECT_EQ(events, book);
        } else {
            // A failed listing also loses the earlier "Antiga": the old list is cleared before the
            // outcome is known, and no entry event is raised.
            EXPECT_TRUE(d.Entries().isEmpty());
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST_F(DialUpTest, SyncDialSuccess)
{
    ctl->entries = {"Casa"};
    TDialUp d;
    record(d);
    d.setDialMode(dmSync);
    d.setEntry("Casa");
    EXPECT_EQ(d.Dial(), 0);
    // Even a first dial begins with a hang-up, here of handle 0. OnDialing comes after the
    // parameters have been read and directly before RasDialA, and OnConnect is raised before Dial
    // returns.
    EXPECT_EQ(callsAndEvents(), (Log{"RasHangUpA(0)", "RasGetEntryDialParamsA(Casa, size 1052)", "OnDialing",
                                     "RasDialA(Casa, sync, type 0, handle 0)", "OnConnect"}));
    // The log prints handles in decimal, so 0x51 here is the 81 seen in other tests' logs. The
    // next successful dial gets 0x52, which is 82.
    EXPECT_EQ(d.RasConn(), 0x51u);
    // The record reaches the dial as the module filled it.
    EXPECT_EQ(ctl->lastDialUser, "user-of-Casa");
    EXPECT_EQ(asyncEvents, 0);
}

TEST_F(DialUpTest, SyncDialFailureHangsUpThePartialConnectionThenReports)
{
    ctl->entries = {"Casa"};
    ctl->dialResult = 678;
    TDialUp d;
    record(d);
    d.setDialMode(dmSync);
    d.setEntry("Casa");
    EXPECT_EQ(d.Dial(), 678);
    // RasDialA failed but stored handle 81, so that handle is hung up and polled until the module
    // says it is gone. Only then does OnNotConnected run, so a handler that dials again finds the
    // line released.
    EXPECT_EQ(callsAndEvents(),
              (Log{"RasHangUpA(0)", "RasGetEntryDialParamsA(Casa, size 1052)", "OnDialing",
                   "RasDialA(Casa, sync, type 0, handle 0)", "RasHangUpA(81)", "RasGetConnectStatusA(81) up",
                   "RasGetConnectStatusA(81) up", "RasGetConnectStatusA(81) gone",
                   "OnNotConnected 678 Scripted error 678"}));
}

TEST_F(DialUpTest, SyncDialFailureWithoutHandleHangsUpNothing)
{
    ctl->entries = {"Casa"};
    ctl->dialResult = 676;
    // With no handle stored there is nothing to end, so OnNotConnected follows RasDialA directly,
    // without a hang-up or status poll between them.
    ctl->storeHandleOnFailure = false;
    TDialUp d;
    record(d);
    d.setDialMode(dmSync);
    d.setEntry("Casa");
    EXPECT_EQ(d.Dial(), 676);
    EXPECT_EQ(callsAndEvents(), (Log{"RasHangUpA(0)", "RasGetEntryDialParamsA(Casa, size 1052)", "OnDialing",
                                     "RasDialA(Casa, sync, type 0, handle 0)", "OnNotConnected 676 Scripted error 676"}));
}

TEST_F(DialUpTest, AsyncDialSuccessDeliversEveryStateInOrderOnTheWindowThread)
{
    ctl->entries = {"Casa"};
    // Each pair is a connection state and an error code, reported in this order by the module's
    // thread.
    ctl->script = {{0, 0}, {1, 0}, {3, 0}, {8192, 0}};
    TDialUp d;
    record(d);
    d.setLanguage(Portuguese);
    d.setEntry("Casa");
    // In async mode 0 means that the dial was started, not that it connected. The outcome arrives
    // later through OnAsyncEvent, once the test dispatches events.
    EXPECT_EQ(d.Dial(), 0);
    EXPECT_EQ(DialingComponent(), &d);
    waitForAsyncEvents(4);
    EXPECT_EQ(callsAndEvents(),
              (Log{"RasHangUpA(0)", "RasGetEntryDialParamsA(Casa, size 1052)", "OnDialing",
                   "RasDialA(Casa, async, type 0, handle 0)", "OnAsyncEvent 0 0 Abrindo a porta",
                   "OnAsyncEvent 1 0 Porta aberta", "OnAsyncEvent 3 0 Componente conenctado",
                   "OnAsyncEvent 8192 0 Conectado"}));
    // After the last delivery the slot is empty and the timer has stopped, so an idle component
    // does not keep ticking.
    EXPECT_FALSE(d.EventPending());
    EXPECT_FALSE(d.Timer()->isActive());
}

TEST_F(DialUpTest, AsyncDialFailureEndsWithTheErrorTextWhateverTheLanguage)
{
    for (TLanguage language : {English, Czech, Portuguese}) {
        SCOPED_TRACE(int(language));
        {
            // Clearing the log here also removes the hang-up that the previous round's component
            // made in its destructor.
            std::lock_guard<std::mutex> g(ctl->lock);
            ctl->entries = {"Casa"};
            ctl->script = {{0, 0}, {3, 0}, {5, 691}};
            ctl->log.clear();
        }
        // The counter belongs to the fixture and outlives each round's component. Left at 3, it
        // would end the next wait before anything was delivered.
        asyncEvents = 0;
        TDialUp d;
        record(d);
        d.setLanguage(language);
        d.setEntry("Casa");
        EXPECT_EQ(d.Dial(), 0);
        waitForAsyncEvents(3);
        const Log log = callsAndEvents();
        // Four entries come from Dial (hang-up, parameters, OnDialing, RasDialA) and three from
        // the script. The assertion also guards the fixed indexes below.
        ASSERT_EQ(log.size(), 7u);
        EXPECT_EQ(log[2], "OnDialing");
        // With a non-zero error the text is the module's error string. The language chooses the
        // wording of states that carry no error.
        EXPECT_EQ(log[6], "OnAsyncEvent 5 691 Scripted error 691");
        // Nothing after the failure: no hang-up, no other event.
        kalvo::waitDispatching(20);
        EXPECT_EQ(callsAndEvents().size(), 7u);
    }
}

TEST_F(DialUpTest, AsyncDialThatFailsAtOnceRaisesOnErrorAndKeepsTheHandleForTheNextDial)
{
    ctl->entries = {"Casa"};
    ctl->dialResult = 633;
    TDialUp d;
    record(d);
    d.setEntry("Casa");
    EXPECT_EQ(d.Dial(), 633);
    EXPECT_EQ(callsAndEvents(), (Log{"RasHangUpA(0)", "RasGetEntryDialParamsA(Casa, size 1052)", "OnDialing",
                                     "RasDialA(Casa, async, type 0, handle 0)", "OnError 633 Scripted error 633"}));
    // Unlike a failed sync dial, a refused async dial does not hang up the stored handle. It stays
    // in RasConn until the next Dial ends it, as the second half of the test shows.
    EXPECT_EQ(d.RasConn(), 0x51u);
    kalvo::waitDispatching(20);
    EXPECT_EQ(asyncEvents, 0);

    ctl->log.clear();
    ctl->dialResult = 0;
    EXPECT_EQ(d.Dial(), 0);
    const Log log = callsAndEvents();
    // The wait logs two "up" answers before "gone", so the first four entries are hang-up, up, up,
    // gone. More may follow, hence a lower bound instead of an exact size.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], "RasHangUpA(81)");
    EXPECT_EQ(log[3], "RasGetConnectStatusA(81) gone");
    EXPECT_EQ(d.RasConn(), 0x52u);
}

TEST_F(DialUpTest, UnreadableDialParametersRaiseOnlyOnErrorInBothModes)
{
    ctl->entries = {"Casa"};
    for (TDialMode mode : {dmAsync, dmSync}) {
        SCOPED_TRACE(int(mode));
        ctl->log.clear();
        TDialUp d;
        record(d);
        d.setDialMode(mode);
        d.setEntry("Nada");
        EXPECT_EQ(d.Dial(), 623);
        // Reading the parameters precedes OnDialing, so a failure there raises neither OnDialing
        // nor, in sync mode, OnNotConnected.
        EXPECT_EQ(callsAndEvents(), (Log{"RasHangUpA(0)", "RasGetEntryDialParamsA(Nada, size 1052)",
                                         "OnError 623 GetEntryDialParams failed"}));
        EXPECT_EQ(d.RasConn(), 0u);
    }
}

TEST_F(DialUpTest, UnreadableDialParametersKeepThePreviousHandle)
{
    ctl->entries = {"Casa"};
    TDialUp d;
    record(d);
    d.setDialMode(dmSync);
    d.setEntry("Casa");
    EXPECT_EQ(d.Dial(), 0);
    d.setEntry("Nada");
    EXPECT_EQ(d.Dial(), 623);
    // The second Dial had already hung up 0x51 before the parameters failed. RasConn changes when
    // a dial stores a new handle, so a non-zero value does not prove a live connection.
    EXPECT_EQ(d.RasConn(), 0x51u);
}

TEST_F(DialUpTest, EntryTooLongForTheRecordIsRefusedWithoutDialing)
{
    // The module does know this entry, so the refusal comes from its length alone: 257 characters
    // leave no room for the terminator in a field that holds 256.
    ctl->entries = {std::string(257, 'a')};
    TDialUp d;
    record(d);
    d.setEntry(QString(257, 'a'));
    EXPECT_EQ(d.Dial(), 623);
    // The length check runs after the opening hang-up but before RasGetEntryDialParamsA, so the
    // module never sees a shortened name.
    EXPECT_EQ(callsAndEvents(), (Log{"RasHangUpA(0)", "OnError 623 GetEntryDialParams failed"}));
}

TEST_F(DialUpTest, DialingAgainHangsUpTheConnectionAndWaitsForIt)
{
    ctl->entries = {"Casa"};
    ctl->statusAnswersBeforeGone = 3;
    TDialUp d;
    record(d);
    d.setDialMode(dmSync);
    d.setEntry("Casa");
    EXPECT_EQ(d.Dial(), 0);
    ctl->log.clear();
    EXPECT_EQ(d.Dial(), 0);
    // Three "up" answers and then "gone" must pass before the new dial reads its parameters.
    // Dialing earlier would overlap with a connection that is still closing.
    EXPECT_EQ(callsAndEvents(),
              (Log{"RasHangUpA(81)", "RasGetConnectStatusA(81) up", "RasGetConnectStatusA(81) up",
                   "RasGetConnectStatusA(81) up", "RasGetConnectStatusA(81) gone",
                   "RasGetEntryDialParamsA(Casa, size 1052)", "OnDialing", "RasDialA(Casa, sync, type 0, handle 0)",
                   "OnConnect"}));
    EXPECT_EQ(d.RasConn(), 0x52u);
    // HangUp leaves the handle as it was.
    EXPECT_EQ(d.HangUp(), 0);
    EXPECT_EQ(d.RasConn(), 0x52u);
    // Hanging up handle 0 returns an error code, yet a component's first Dial starts with just
    // such a call and carries on.
    EXPECT_EQ(d.HangUpConnection(0), int(ras::ERROR_INVALID_HANDLE));
}

TEST_F(DialUpTest, StateWithoutRowGivesAnEmptyText)
{
    ctl->entries = {"Casa"};
    ctl->script = {{22, 0}, {8192, 0}};
    TDialUp d;
    record(d);
    d.setLanguage(Czech);
    d.setEntry("Casa");
    EXPECT_EQ(d.Dial(), 0);
    waitForAsyncEvents(2);
    const Log log = callsAndEvents();
    // The state is still delivered, with its number and no text, so the logged line ends in the
    // separating space.
    EXPECT_EQ(log[log.size() - 2], "OnAsyncEvent 22 0 ");
    EXPECT_EQ(log.back(), "OnAsyncEvent 8192 0 Spojeno");
}

TEST_F(DialUpTest, SecondNotificationWaitsUntilTheFirstHandlerHasReturned)
{
    ctl->entries = {"Casa"};
    ctl->script = {{0, 0}, {8192, 0}};
    TDialUp d;
    record(d);
    d.setLanguage(Portuguese);
    d.setEntry("Casa");
    bool secondHeld = false;
    int inside = 0;
    // Replaces the handler set by record(), so this one does its own logging and counting.
    d.OnAsyncEvent = [&](TDialUp *, int state, int, const QString &text) {
        ++inside;
        if (state == 0) {
            // The module's thread has handed over the second one and is held by the full slot.
            for (int i = 0; i < 10000 && ctl->notifierEntered < 2; ++i)
                QThread::msleep(1);
            EXPECT_EQ(ctl->notifierEntered.load(), 2);
            // One callback has returned and the second has not, while the slot still reads as full
            // inside the first handler: it is freed after the handler returns, not before the
            // call.
            secondHeld = ctl->notifierReturned == 1 && d.EventPending();
            kalvo::processPendingEvents(); // a nested dispatch must not deliver the second one
            EXPECT_EQ(inside, 1);
        }
        // Logged after the nested dispatch on purpose. A second notification delivered inside it
        // would write its line first and break the order checked at the end.
        ctl->add(std::to_string(state) + " " + text.toStdString());
        --inside;
        ++asyncEvents;
    };
    EXPECT_EQ(d.Dial(), 0);
    waitForAsyncEvents(2);
    EXPECT_TRUE(secondHeld);
    const Log log = callsAndEvents();
    EXPECT_EQ(Log(log.end() - 2, log.end()), (Log{"0 Abrindo a porta", "8192 Conectado"}));
}

TEST_F(DialUpTest, UnassignedAsyncEventStillEmptiesTheSlot)
{
    ctl->entries = {"Casa"};
    ctl->script = {{0, 0}, {1, 0}, {3, 0}, {8192, 0}};
    TDialUp d;
    d.setEntry("Casa");
    EXPECT_EQ(d.Dial(), 0);
    // The module's thread can return from all four calls only if each one is taken from the slot,
    // even with no handler assigned.
    kalvo::waitDispatchingUntil(10000, [&] { return ctl->notifierReturned == 4; });
    EXPECT_EQ(ctl->notifierReturned.load(), 4);
    // The fourth call may return while its notification is still in the slot, so emptying it needs
    // a separate wait.
    kalvo::waitDispatchingUntil(10000, [&] { return !d.EventPending(); });
    EXPECT_FALSE(d.EventPending());
}

TEST_F(DialUpTest, TickWithAnEmptySlotDoesNothing)
{
    TDialUp d;
    record(d);
    // Called directly, as if a tick came after its notification had already been taken.
    d.AsyncTimerTick(&d);
    EXPECT_EQ(asyncEvents, 0);
    EXPECT_FALSE(d.Timer()->isActive());
}

TEST_F(DialUpTest, AFailingHandlerIsReportedAndTheNextNotificationStillArrives)
{
    ctl->entries = {"Casa"};
    ctl->script = {{0, 0}, {8192, 0}};
    std::vector<QString> reported;
    // The reporter captures a local by reference, so the old one must be put back before the test
    // ends. That happens after the inner block has destroyed the component.
    const auto old = kalvo::setErrorReporter([&](const QString &m) { reported.push_back(m); });
    {
        TDialUp d;
        record(d);
        d.setEntry("Casa");
        d.OnAsyncEvent = [&](TDialUp *, int state, int, const QString &) {
            ++asyncEvents;
            if (state == 0)
                throw KalvoError("handler failed");
        };
        EXPECT_EQ(d.Dial(), 0);
        waitForAsyncEvents(2);
    }
    kalvo::setErrorReporter(old);
    EXPECT_EQ(reported, std::vector<QString>{"handler failed"});
}

TEST_F(DialUpTest, ComponentDestroyedDuringADialIsDetached)
{
    ctl->entries = {"Casa"};
    auto *d = new TDialUp;
    int delivered = 0;
    d->OnAsyncEvent = [&](TDialUp *, int, int, const QString &) { ++delivered; };
    d->setEntry("Casa");
    // No script is set, so this dial reports nothing by itself and the notifier counts below come
    // from play() alone.
    EXPECT_EQ(d->Dial(), 0);
    ASSERT_EQ(DialingComponent(), d);

    // Two reports arrive while nothing is dispatched: the second waits for the full slot.
    const std::vector<std::pair<ras::RASCONNSTATE, ras::DWORD>> two{{0, 0}, {1, 0}};
    play(&two);
    // Sleeps instead of dispatching, because dispatching would deliver the first report and free
    // the slot for the second.
    for (int i = 0; i < 10000 && ctl->notifierEntered < 2; ++i)
        QThread::msleep(1);
    ASSERT_EQ(ctl->notifierEntered.load(), 2);
    // At this moment one report sits in the slot and the module's thread is blocked with another.
    // Destruction has to drop the first and release the thread.
    delete d;
    EXPECT_EQ(DialingComponent(), nullptr);
    // The waiting report is let go, and later ones reach nothing.
    const std::vector<std::pair<ras::RASCONNSTATE, ras::DWORD>> later{{3, 0}, {8192, 0}};
    play(&later);
    // Two released or ignored calls from each play() make four. A thread still stuck on the
    // destroyed component's slot would keep the count lower.
    kalvo::waitDispatchingUntil(10000, [&] { return ctl->notifierReturned == 4; });
    EXPECT_EQ(ctl->notifierReturned.load(), 4);
    EXPECT_EQ(delivered, 0);
}

TEST_F(DialUpTest, ADialCalledDuringTheHangUpWaitReturnsAtOnce)
{
    ctl->entries = {"Casa", "Trabalho"};
    ctl->statusAnswersBeforeGone = 3;
    TDialUp d;
    record(d);
    d.setDialMode(dmSync);
    d.setEntry("Casa");
    EXPECT_EQ(d.Dial(), 0);
    ctl->log.clear();
    // Runs at the first event dispatched inside the next Dial: its hang-up wait.
    int nested = -1;
    bool inProgress = false;
    // A zero timer fires at the next dispatch. The second Dial below dispatches while it polls the
    // old connection, so the lambda runs in the middle of that call.
    QTimer::singleShot(0, [&] {
        inProgress = d.DialInProgress();
        // A different entry makes any module call by the nested dial recognisable in the log. The
        // name is set back before the outer dial goes on, which must still use "Casa".
        d.setEntry("Trabalho");
        nested = d.Dial();
        ctl->add("nested dial returned");
        d.setEntry("Casa");
    });
    EXPECT_EQ(d.Dial(), 0);
    EXPECT_TRUE(inProgress);
    EXPECT_EQ(nested, int(ras::ERROR_DIAL_ALREADY_IN_PROGRESS));
    // The nested call made no call of its own and came back before the wait ended.
    Log log = callsAndEvents();
    const auto marker = std::find(log.begin(), log.end(), "nested dial returned");
    ASSERT_NE(marker, log.end());
    EXPECT_LT(marker - log.begin(), std::find(log.begin(), log.end(), "RasGetConnectStatusA(81) gone") - log.begin());
    // Without the marker the log must equal that of an ordinary redial, which shows that the
    // refused call left no trace.
    log.erase(marker);
    EXPECT_EQ(log, (Log{"RasHangUpA(81)", "RasGetConnectStatusA(81) up", "RasGetConnectStatusA(81) up",
                        "RasGetConnectStatusA(81) up", "RasGetConnectStatusA(81) gone",
                        "RasGetEntryDialParamsA(Casa, size 1052)", "OnDialing",
                        "RasDialA(Casa, sync, type 0, handle 0)", "OnConnect"}));
    EXPECT_EQ(d.RasConn(), 0x52u);
    EXPECT_FALSE(d.DialInProgress());
    // Refused only while one is under way.
    ctl->log.clear();
    // The in-progress state ends with the outer call, so this dial runs through to OnConnect.
    EXPECT_EQ(d.Dial(), 0);
    EXPECT_EQ(ctl->snapshot().back(), "OnConnect");
}

TEST_F(DialUpTest, DestroyingTheComponentEndsItsLastConnection)
{
    ctl->entries = {"Casa"};
    ctl->statusAnswersBeforeGone = 2;
    {
        TDialUp idle;
    }
    EXPECT_TRUE(callsAndEvents().empty()); // nothing dialled, nothing to end

    for (const TDialMode mode : {dmSync, dmAsync}) {
        SCOPED_TRACE(int(mode));
        ctl->log.clear();
        auto d = std::make_unique<TDialUp>();
        d->setDialMode(mode);
        d->setEntry("Casa");
        EXPECT_EQ(d->Dial(), 0);
        // Read before the component is gone. Each round gets another handle from the module, so
        // the expected lines are built from it instead of a fixed number.
        const std::string handle = std::to_string(d->RasConn());
        ctl->log.clear();
        d.reset();
        // The destructor waits for "gone" just as a redial does, in both modes, so the connection
        // has ended by the time reset() returns.
        EXPECT_EQ(callsAndEvents(), (Log{"RasHangUpA(" + handle + ")", "RasGetConnectStatusA(" + handle + ") up",
                                         "RasGetConnectStatusA(" + handle + ") up",
                                         "RasGetConnectStatusA(" + handle + ") gone"}));
    }
}
