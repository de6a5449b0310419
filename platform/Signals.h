#pragma once
// Termination signals (SIGTERM, SIGINT, SIGHUP) turned into an orderly close on the event loop, so a
// station that is told to stop cleans up as if its window were closed. A second signal ends the
// process at once.
#include <functional>

namespace kalvo {
// Catches the signals and runs `handler` from the event loop when one comes.
void onTerminationSignal(std::function<void()> handler);
// Also told of a caught signal (from the event loop, after the handler), without catching any
// itself; the number given back is what unwatchTermination takes.
int watchTermination(std::function<void()> watcher);
void unwatchTermination(int id);
// A caught signal has come: steps that hold the event loop (the receive passes) look at this to end
// early the orderly way.
bool terminationPending();
// Acts as if a termination signal had come (for tests, and for code that is told to stop otherwise).
void requestTermination();
} // namespace kalvo
