#pragma once
// The default error box: every event handler runs inside guard(); a failure ends that handler,
// its message is shown, and the program goes on. No exception crosses the Qt event loop.
#include <functional>
#include <QString>

namespace kalvo {
using ErrorReporter = std::function<void(const QString &message)>;

// Runs the handler; returns false when it ended by a failure (already reported).
bool guard(const std::function<void()> &handler);
// Shows a message the way a failure is shown.
void reportError(const QString &message);
// Replaces the modal box (tests collect the messages instead); returns the previous reporter.
ErrorReporter setErrorReporter(ErrorReporter reporter);
} // namespace kalvo
