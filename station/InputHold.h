#pragma once
// While a delivery comes in, the station's windows take no user input at all: clicks, keys, wheel and
// shortcuts meant for them are dropped wherever they are dispatched (the archive's and the statistics'
// event pumps included), and input that was queued meanwhile is dropped when the hold ends instead of
// acting after the delivery. Repaints, timers and the window manager's requests go on. A box the delivery
// itself opens (a modal window that was not there when the hold began) takes input as usual.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <vector>

class TInputHold : public QObject {
public:
    explicit TInputHold(QObject *parent = nullptr) : QObject(parent) {}
    ~TInputHold() override;
    // Holds the given windows; popups and dialogs they own are held with them.
    void hold(const std::vector<QWidget *> &windows);
    void release();
    bool held() const { return m_held; }
    // How many input events were dropped since the program started (tests look at it).
    int dropped() const { return m_dropped; }
    // Whether an event of this type is user input.
    static bool isUserInput(int type);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool belongsToHeldWindow(QObject *watched) const;
    bool openedDuringHold(QWidget *window) const;
    std::vector<QPointer<QWidget>> m_windows;
    std::vector<QPointer<QWidget>> m_before; // the top-level windows when the hold began
    bool m_held = false;
    bool m_installed = false;
    bool m_releasing = false; // dropping what was queued during the hold
    bool m_heldAgain = false; // a hold was asked for while releasing
    int m_dropped = 0;
};
