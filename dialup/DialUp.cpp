#include "DialUpComponent.h"

#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ErrorBox.h"
#include "Events.h"
#include "RasLoader.h"

using namespace dialup;

namespace {
// Guards DialingComponent and every component's slot; the notifier waits on slotFreed. Never
// destroyed: a module thread may still be inside the notifier while the program ends.
std::mutex &slotLock = *new std::mutex;
std::condition_variable &slotFreed = *new std::condition_variable;
TDialUp *dialingComponent = nullptr;

constexpr int kEntryBufferCount = 100;
} // namespace

TDialUp *DialingComponent()
{
    std::lock_guard<std::mutex> lock(slotLock);
    return dialingComponent;
}

TDialUp::TDialUp(QObject *AOwner) : QObject(AOwner)
{
    FEventPending = false;
    FTimer = new QTimer(this);
    FTimer->setInterval(1);
    FTimer->stop();
    // A failure while delivering shows in the error box; it never crosses the event loop.
    connect(FTimer, &QTimer::timeout, this, [this] { kalvo::guard([this] { AsyncTimerTick(FTimer); }); });
    EnumDUNA();
}

TDialUp::~TDialUp()
{
    {
        // A dial still under way must not reach a destroyed component: detach the notifier, and
        // release a notifier thread that is waiting for this component's slot.
        std::lock_guard<std::mutex> lock(slotLock);
        if (dialingComponent == this)
            dialingComponent = nullptr;
        slotFreed.notify_all();
    }
    // No pppd outlives the program: the last connection is hung up and waited for. Events are not
    // dispatched here, the window being on its way out.
    if (FRasConn == 0)
        return;
    try {
        if (RasHangUp(FRasConn) != 0)
            return;
        ras::RASCONNSTATUSA status;
        std::memset(&status, 0, sizeof status);
        status.dwSize = ras::RASCONNSTATUSA_SIZE;
        while (RasGetConnectStatus(FRasConn, &status) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } catch (...) {
        // The module is gone: there is nothing left to end.
    }
}

bool TDialUp::EventPending() const
{
    std::lock_guard<std::mutex> lock(slotLock);
    return FEventPending;
}

int TDialUp::GetEntries()
{
    FEntries.clear();
    std::vector<ras::RASENTRYNAMEA> buffer(kEntryBufferCount);
    std::memset(buffer.data(), 0, buffer.size() * sizeof(ras::RASENTRYNAMEA));
    buffer[0].dwSize = ras::RASENTRYNAMEA_SIZE;
    ras::DWORD bytes = kEntryBufferCount * ras::RASENTRYNAMEA_SIZE;
    ras::DWORD count = 0;
    const ras::DWORD r = RasEnumEntries(nullptr, nullptr, buffer.data(), &bytes, &count);
    if (r != 0)
        return int(r);
    // A module that claims more records than the buffer holds is not believed past the buffer.
    const ras::DWORD n = std::min<ras::DWORD>(count, kEntryBufferCount);
    for (ras::DWORD i = 0; i < n; ++i) {
        ras::RASENTRYNAMEA &rec = buffer[i];
        rec.szEntryName[ras::RAS_MaxEntryName] = '\0';
        FEntries.append(QString::fromUtf8(rec.szEntryName));
        if (OnEntryGet)
            OnEntryGet(this, rec.szEntryName);
    }
    return 0;
}

int TDialUp::Dial()
{
    // The hang-up wait below dispatches events, and with them another click of the dial button:
    // a second dial would lose this one's connection.
    if (FDialInProgress)
        return int(ras::ERROR_DIAL_ALREADY_IN_PROGRESS);
    FDialInProgress = true;
    struct InProgress {
        bool &flag;
        ~InProgress() { flag = false; }
    } inProgress{FDialInProgress};

    HangUp();

    ras::RASDIALPARAMSA params;
    std::memset(&params, 0, sizeof params);
    params.dwSize = ras::RASDIALPARAMSA_SIZE;
    const QByteArray entry = FEntry.toUtf8();
    if (entry.size() > ras::RAS_MaxEntryName) {
        // Cut short it would name another entry; the phone book cannot hold such a name anyway.
        if (OnError)
            OnError(this, int(ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY), QStringLiteral("GetEntryDialParams failed"));
        return int(ras::ERROR_CANNOT_FIND_PHONEBOOK_ENTRY);
    }
    std::memcpy(params.szEntryName, entry.constData(), size_t(entry.size()));

    ras::BOOL passwordStored = 0;
    ras::DWORD r = RasGetEntryDialParams(nullptr, &params, &passwordStored);
    if (r != 0) {
        if (OnError)
            OnError(this, int(r), QStringLiteral("GetEntryDialParams failed"));
        return int(r);
    }

    FRasConn = 0;
    if (FDialMode == dmSync) {
        if (OnDialing)
            OnDialing(this);
        r = RasDial(nullptr, nullptr, &params, 0, nullptr, &FRasConn);
        // The stored password goes no further than the module.
        std::memset(params.szPassword, 0, sizeof params.szPassword);
        if (r == 0) {
            if (OnConnect)
                OnConnect(this);
        } else {
            if (FRasConn != 0)
                HangUpConnection(FRasConn);
            const QString text = RasErrorText(int(r));
            if (OnNotConnected)
                OnNotConnected(this, int(r), text);
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(slotLock);
            dialingComponent = this;
        }
        if (OnDialing)
            OnDialing(this);
        r = RasDial(nullptr, nullptr, &params, 0, reinterpret_cast<void *>(&DialNotifier), &FRasConn);
        std::memset(params.szPassword, 0, sizeof params.szPassword);
        if (r != 0) {
            const QString text = RasErrorText(int(r));
            if (OnError)
                OnError(this, int(r), text);
        }
    }
    return int(r);
}

int TDialUp::HangUp() { return HangUpConnection(FRasConn); }

int TDialUp::HangUpConnection(ras::HRASCONN Handle)
{
    ras::RASCONNSTATUSA status;
    std::memset(&status, 0, sizeof status);
    status.dwSize = ras::RASCONNSTATUSA_SIZE;
    const ras::DWORD r = RasHangUp(Handle);
    if (r == 0) {
        // The connection is gone only when the handle is no longer known; keep the window alive
        // meanwhile, sleeping in the event loop rather than spinning.
        while (RasGetConnectStatus(Handle, &status) != ras::ERROR_INVALID_HANDLE)
            kalvo::waitDispatching(2);
    }
    return int(r);
}

void DialNotifier(ras::UINT unMsg, ras::RASCONNSTATE rasconnstate, ras::DWORD dwError)
{
    std::unique_lock<std::mutex> lock(slotLock);
    TDialUp *component = nullptr;
    for (;;) {
        component = dialingComponent;
        if (!component)
            return; // nobody listens any more
        if (!component->FEventPending)
            break;
        slotFreed.wait(lock);
    }
    component->FEventPending = true;
    component->FEventMsg = unMsg;
    component->FEventState = rasconnstate;
    component->FEventError = dwError;
    // The timer belongs to the user-interface thread: start it there. The component cannot go away
    // while the lock is held, and a queued call to a timer destroyed meanwhile is dropped.
    QMetaObject::invokeMethod(component->FTimer, "start", Qt::QueuedConnection);
}

void TDialUp::AsyncTimerTick(QObject *)
{
    FTimer->stop();
    ras::RASCONNSTATE state;
    ras::DWORD error;
    {
        std::lock_guard<std::mutex> lock(slotLock);
        if (!FEventPending)
            return;
        state = FEventState;
        error = FEventError;
    }
    // The slot is emptied once the handler has returned, also when the text or the handler fails:
    // otherwise the module's thread would wait for ever.
    struct EmptySlot {
        TDialUp *self;
        ~EmptySlot()
        {
            std::lock_guard<std::mutex> lock(slotLock);
            self->FEventPending = false;
            slotFreed.notify_all();
        }
    } emptySlot{this};
    if (OnAsyncEvent) {
        QString text;
        switch (FLanguage) {
        case Czech:
            text = StateTextCzech(state, int(error));
            break;
        case Portuguese:
            text = StateTextPortuguese(state, int(error));
            break;
        default:
            text = StateTextEnglish(state, int(error));
            break;
        }
        OnAsyncEvent(this, state, int(error), text);
    }
}

// The class is declared in DialUpComponent.h.
#include "moc_DialUpComponent.cpp"
