#pragma once
// What the link offers, in one include:
//  - TPeerLink, the wire protocol between two stations over its two connections, and TLinkView, what
//    it asks of whoever shows it (the desktop window, or kvt's terminal) (PeerLink.h)
//  - TPeerLink::Abort, the reset a sender uses when it is closed or told to stop mid-delivery, and
//    TPeerLink::SetAllowList with kalvo::AllowList (platform/Address.h), who may link
//  - the protocol's texts read as pure functions: the offer's size, the receiver's report stream (WireText.h)
//  - the state a station shares, the delivery phase, and the archive it owns (StationState.h)
#include "PeerLink.h"
#include "StationState.h"
#include "WireText.h"
