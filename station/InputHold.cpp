/*
 * Keeps user input away from chosen windows between hold and release, by a filter on the whole
 * application. eventFilter drops an event when a hold is on, its type is input and its target
 * belongs to a held window. hold also swaps the event pump used by TDialUpStatistics for one that
 * leaves input out. release first flushes the queue through the filter and then puts the normal
 * pump back.
 */
#include "InputHold.h"

#include "DialUpStatistics.h"
#include "Events.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

TInputHold::~TInputHold()
{
    if (m_installed && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    // Destroyed in the middle of a hold, the object must still give back the normal pump.
    if (m_held)
        TDialUpStatistics::PendingEvents() = kalvo::processPendingEvents;
}


bool TInputHold::isUserInput(int type)
{
    switch (QEvent::Type(type)) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::InputMethod:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::Drop:
    case QEvent::DragEnter:
    case QEvent::DragMove:
        return true;
    default:
        return false;
    }
}

void TInputHold::hold(const std::vector<QWidget *> &windows)
{
    // A second hold replaces the windows but keeps m_before from the first, so a box opened since
    // then still counts as new.
    m_windows.clear();
    for (QWidget *window : windows)
        if (window)
            m_windows.emplace_back(window);
    if (m_releasing)
        m_heldAgain = true;
    if (m_held)
        return;
    m_held = true;
    m_before.clear();
    for (QWidget *w : QApplication::topLevelWidgets())
        m_before.emplace_back(w);
    if (!m_installed && QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
        m_installed = true;
    }
    // The monitor's read lets pending events run; inside a delivery only the harmless ones.
    TDialUpStatistics::PendingEvents() = kalvo::dispatchNonInput;
}

void TInputHold::release()
{
    // The test of m_releasing stops a call made from an event pumped below from starting a second
    // flush.
    if (!m_held || m_releasing)
        return;
    // What the user did during the delivery is dropped now, while the filter still sees it; sockets
    // wait for the event loop. A hold asked for meanwhile (a new delivery) keeps it.
    m_releasing = true;
    m_heldAgain = false;
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
    m_releasing = false;
    if (m_heldAgain)
        return;
    m_held = false;
    TDialUpStatistics::PendingEvents() = kalvo::processPendingEvents;
}

bool TInputHold::openedDuringHold(QWidget *window) const
{
    // A box the delivery itself had to show (an error, a message of the archive) is answered as usual.
    if (window->windowModality() == Qt::NonModal && !window->isModal())
        return false;
    // A window destroyed since the hold began leaves a null pointer, so a new one at the same
    // address is not mistaken for it.
    for (const QPointer<QWidget> &w : m_before)
        if (w == window)
            return false;
    return true;
}

bool TInputHold::belongsToHeldWindow(QObject *watched) const
{
    QWidget *widget = qobject_cast<QWidget *>(watched);
    if (widget && openedDuringHold(widget->window()))
        return false;
    if (!widget) {
        // Native input reaches the QWindow before any widget, so it is matched by the held
        // widget's own window handle.
        if (auto *window = qobject_cast<QWindow *>(watched)) {
            for (const QPointer<QWidget> &held : m_windows)
                if (held && held->windowHandle() == window)
                    return true;
        }
        return false;
    }
    // Parents are followed across window borders, which is how a dialog or popup owned by a held
    // window is found.
    for (QWidget *w = widget; w; w = w->parentWidget())
        for (const QPointer<QWidget> &held : m_windows)
            if (held && w == held)
                return true;
    return false;
}

bool TInputHold::eventFilter(QObject *watched, QEvent *event)
{
    if (m_held && isUserInput(event->type()) && belongsToHeldWindow(watched)) {
        ++m_dropped;
        return true;
    }
    return false;
}
