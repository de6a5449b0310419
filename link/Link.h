#pragma once
// What the link offers, in one include:
//  - TPeerLink, the wire protocol between two stations over its two connections, and TLinkView, what
//    it asks of whoever shows it (the desktop window, or kvt's terminal) (PeerLink.h)
//  - the state a station shares, the delivery phase, and the archive it owns (StationState.h)
#include "PeerLink.h"
#include "StationState.h"
