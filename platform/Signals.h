#pragma once
// Termination signals (SIGTERM, SIGINT, SIGHUP) turned into an orderly close on the event loop, so a
// station that is told to stop cleans up as if its window were closed. A second signal ends the
// process at once.
#include <functional>

namespace kalvo {
void onTerminationSignal(std::function<void()> handler);
}
