/*
 * Holds the default limits of the link's waits, a pause that refuses to nest, and two small
 * questions about the delivery phase. The stall limit may be replaced from the environment during
 * static initialization.
 */
#include "LinkContext.h"

#include "Platform.h"
#include "Sockets.h"

#include <cstdio>
#include <cstdlib>

int TLinkTimes::PauseMs = 5000;
int TLinkTimes::ConnectTimeoutMs = 30000;
int TLinkTimes::StallTimeoutMs = 60000;
namespace {
// Tests of the installed program shorten the stall rule through the environment.
const bool stallFromEnvironment = [] {
    const char *value = std::getenv("TRANSMISSOR_STALL_MS");
    int parsed = 0;
    // Zero, a negative number or text that does not parse leaves the 60000 set above.
    if (value && kalvo::tryStrToInt(value, parsed) && parsed > 0)
        TLinkTimes::StallTimeoutMs = parsed;
    return true;
}();

} // namespace
int TLinkTimes::StallMinBytes = 1024;
std::string TLinkTimes::StoredArchive = kStoredArchiveName;
int TLinkTimes::LinkGoneGraceMs = 1000;
int TLinkTimes::ConnectBackTimeoutMs = 5000;
int TLinkTimes::LinkHoldMs = 8000;
int TLinkTimes::LinkRetakeMs = 60000;
int TLinkTimes::FailureGatherMs = 300;
long long TLinkTimes::StoredReserveBytes = -1;

bool TPause::run(int ms)
{
    if (running)
        return false;
    // The wait dispatches events, so a handler may call run again on this object; the flag makes
    // that inner call return false at once.
    running = true;
    kalvo::waitDispatching(ms);
    running = false;
    return true;
}

TDeliveryPhase TLinkContext::restingPhase() const
{
    return client.Active() ? TDeliveryPhase::Linked : TDeliveryPhase::Idle;
}

bool SendingPhase(TDeliveryPhase phase)
{
    return phase == TDeliveryPhase::Offering || phase == TDeliveryPhase::Streaming
           || phase == TDeliveryPhase::AwaitingCompletion;
}

