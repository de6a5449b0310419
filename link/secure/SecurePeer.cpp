/*
 * Builds the text that shows a station by name and short fingerprint.
 */
#include "SecurePeer.h"

std::string PeerShown(const TPeerIdentity &peer) { return peer.name + " (" + ShortFingerprint(peer.key) + ")"; }
