/*
 * Holds one process-wide pump function in an atomic pointer and runs it on request, either at once
 * or throttled per thread.
 */
#include "Pump.h"

#include <atomic>
#include <chrono>

namespace kalvo {
namespace {
std::atomic<EventPump> g_pump{nullptr};
}

void processPendingEvents()
{
    if (const EventPump pump = g_pump.load(std::memory_order_acquire))
        pump();
}

void processPendingEventsNowAndThen()
{
    using Clock = std::chrono::steady_clock;
    constexpr auto every = std::chrono::milliseconds(2);
    thread_local Clock::time_point last{};
    const Clock::time_point now = Clock::now();
    if (now - last < every)
        return;
    processPendingEvents();
    // Taken after the pump has run, so a slow dispatch does not use up the 2 ms gap.
    last = Clock::now();
}

void installEventPump(EventPump pump) { g_pump.store(pump, std::memory_order_release); }
} // namespace kalvo
