#include "Pump.h"

#include <atomic>

namespace kalvo {
namespace {
std::atomic<EventPump> g_pump{nullptr};
}

void processPendingEvents()
{
    if (const EventPump pump = g_pump.load(std::memory_order_acquire))
        pump();
}

void installEventPump(EventPump pump) { g_pump.store(pump, std::memory_order_release); }
} // namespace kalvo
