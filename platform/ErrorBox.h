#pragma once
// The default error box: every event handler runs inside guard(); a failure ends that handler,
// its message is shown, and the program goes on. No exception crosses the Qt event loop.
//
// Only one box is open at a time. A failure reported while it is open (from an event handled inside the
// box's own loop) opens no box inside it: it waits in a short queue and the open box says how many are
// waiting; once the box closes the next one is shown. Repeats of a waiting message and whatever overflows
// the queue are only counted.
//
// When the environment variable KALVO_ERROR_LOG names a file, every reported message is also appended to
// it as one line, control characters escaped.
#include <functional>
#include <QString>

class QWidget;

namespace kalvo {
using ErrorReporter = std::function<void(const QString &message)>;

// Runs the handler; returns false when it ended by a failure (already reported).
bool guard(const std::function<void()> &handler);
// Shows a message the way a failure is shown.
void reportError(const QString &message);
// Replaces the modal box (tests collect the messages instead); returns the previous reporter.
ErrorReporter setErrorReporter(ErrorReporter reporter);
// Rewrites each message for the box or the reporter; the log, and standard error when the text changed,
// keep it as it came.
using ShownTextFilter = std::function<QString(const QString &message)>;
void setShownTextFilter(ShownTextFilter filter);
// Appends a message to the log, as reportError does.
void logMessage(const QString &message);

// The program is ending: the open box closes, waiting ones are dropped, and later messages go to the
// log and standard error only.
void closeErrorBoxes();

// The window a box belongs to when no window of the program is active (the station's main window).
void setErrorBoxOwner(QWidget *window);
// How many error boxes are open right now (0 or 1).
int openErrorBoxes();
// The longest message a box shows; a longer one is cut and ends in "...".
inline constexpr int kErrorBoxTextLimit = 1000;
// How many different messages wait while a box is open; further ones are only counted.
inline constexpr int kErrorQueueLimit = 16;
// The message as a box shows it: control characters other than line breaks escaped, cut to the limit.
QString errorBoxText(const QString &message);
// The message as the log holds it: one line, every control character and the backslash escaped.
QString errorLogLine(const QString &message);
} // namespace kalvo
