#pragma once
// TDialUp: lists the dial-up entries, dials one (blocking, or notified state by state on the
// user-interface thread), hangs up, and reports through events.
#include <functional>
#include <QObject>
#include <QString>
#include <QStringList>

#include "DialUpStatistics.h"
#include "ras/RasDefs.h"

class QTimer;
class TDialUp;

enum TDialMode { dmAsync = 0, dmSync = 1 };
enum TLanguage { English = 0, Czech = 1, Portuguese = 2 };

// Events: an unassigned event is skipped. Sender is always the component.
using TOnEntryGet = std::function<void(TDialUp *Sender, const char (&EntryName)[ras::RAS_MaxEntryName + 1])>;
using TStandartEv = std::function<void(TDialUp *Sender)>;
using TOnNotConn = std::function<void(TDialUp *Sender, int ErrorCode, const QString &ErrorMessage)>;
using TOnAsyncEvent = std::function<void(TDialUp *Sender, int State, int Error, const QString &MessageText)>;
using TOnError = std::function<void(TDialUp *Sender, int ErrorCode, const QString &ErrorMessage)>;
using TRasConnStatusA = ras::RASCONNSTATUSA;
using TOnActiveConn = std::function<void(TDialUp *Sender, int Handle, const TRasConnStatusA &Status,
                                         const QString &StatusString,
                                         const char (&EntryName)[ras::RAS_MaxEntryName + 1],
                                         const char (&DeviceType)[ras::RAS_MaxDeviceType + 1],
                                         const char (&DeviceName)[ras::RAS_MaxDeviceName + 1])>;

// Destroying the component ends the connection it dialled last: it is hung up and waited for (the
// module kills what does not end within its grace time).
class TDialUp : public QObject, public TDialUpStatistics {
    Q_OBJECT
public:
    explicit TDialUp(QObject *AOwner = nullptr);
    ~TDialUp() override;

    // 0, or the dial-up error code.
    int GetEntries();
    // 0, or the error code of the step that failed. A call made while another is still under way
    // (from an event dispatched during its hang-up wait) returns ERROR_DIAL_ALREADY_IN_PROGRESS at
    // once, with no event.
    int Dial();
    bool DialInProgress() const { return FDialInProgress; }
    int HangUp();
    int HangUpConnection(ras::HRASCONN Handle);
    // FTimer's tick: delivers the notification waiting in the slot.
    virtual void AsyncTimerTick(QObject *Sender);

    // Texts for a connection state; a non-zero Error gives the dial-up error text instead.
    static QString StateTextEnglish(int State, int Error);
    static QString StateTextCzech(int State, int Error);
    static QString StateTextPortuguese(int State, int Error);
    // The dial-up error text for a code (what RasGetErrorString gives, up to its first NUL).
    static QString RasErrorText(int Error);

    const QStringList &Entries() const { return FEntries; }
    TDialMode DialMode() const { return FDialMode; }
    void setDialMode(TDialMode value) { FDialMode = value; }
    const QString &Entry() const { return FEntry; }
    void setEntry(const QString &value) { FEntry = value; }
    TLanguage Language() const { return FLanguage; }
    void setLanguage(TLanguage value) { FLanguage = value; }
    const QString &ServerIP() const { return FServerIP; }
    const QString &ClientIP() const { return FClientIP; }

    TOnEntryGet OnEntryGet;
    TStandartEv OnDialing;
    TStandartEv OnConnect;
    TOnNotConn OnNotConnected;
    TOnAsyncEvent OnAsyncEvent;
    TOnError OnError;
    TOnActiveConn OnActiveConnection;

    // For tests and the window: the connection this component dialled last (0 before the first dial),
    // and whether a notification waits in the slot.
    ras::HRASCONN RasConn() const { return FRasConn; }
    bool EventPending() const;
    QTimer *Timer() const { return FTimer; }

private:
    friend void DialNotifier(ras::UINT unMsg, ras::RASCONNSTATE rasconnstate, ras::DWORD dwError);

    QStringList FEntries;
    TDialMode FDialMode = dmAsync;
    QString FEntry;
    TLanguage FLanguage = English;
    QString FServerIP;
    QString FClientIP;
    QTimer *FTimer = nullptr;
    ras::HRASCONN FRasConn = 0;
    bool FDialInProgress = false;
    // The notification slot; written by the notifier thread, read on the user-interface thread,
    // both under the unit's slot lock.
    bool FEventPending = false;
    ras::UINT FEventMsg = 0;
    ras::DWORD FEventError = 0;
    ras::RASCONNSTATE FEventState = 0;
};

// The notifier handed to the module for asynchronous dials; runs on the module's thread.
void DialNotifier(ras::UINT unMsg, ras::RASCONNSTATE rasconnstate, ras::DWORD dwError);
// The component that last started an asynchronous dial (none at start, none once it is destroyed).
TDialUp *DialingComponent();
