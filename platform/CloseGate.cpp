// The close gate's dealings with the window: kept apart from the event pump, which needs no widgets.
#include "Events.h"

#include <QCloseEvent>
#include <QWidget>

namespace kalvo {

void CloseGate::release()
{
    if (m_holds > 0)
        --m_holds;
    if (m_holds == 0 && m_window) {
        QPointer<QWidget> window = m_window;
        m_window = nullptr;
        // From the event loop, not from inside the step that just ended.
        QMetaObject::invokeMethod(window, [window] { if (window) window->close(); }, Qt::QueuedConnection);
    }
}

bool CloseGate::holdBack(QWidget *window, QCloseEvent *event)
{
    if (!held())
        return false;
    m_window = window;
    event->ignore();
    return true;
}

} // namespace kalvo
