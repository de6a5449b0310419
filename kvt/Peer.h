#pragma once
// kvt send / kvt receive: a station without a window, speaking the stations' wire protocol through
// the same link the desktop station drives, with a terminal in place of the window.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kalvo {
class TStream;
}

// What a pack for a delivery ended in.
enum TPeerPacked { PeerPackDone = 0, PeerPackFailed = 1, PeerPackInPart = 3 };
// What a sender is given of a pack under way: the share of it stored as it is, in percent, which
// it may change from any thread; null once the pack has ended.
using TPackSteer = std::function<void(std::atomic<int> *storePercent, std::atomic<int> *chunkLevel)>;
// Packs `paths` into `archive` the way `kvt pack` does (level fastest, one volume), or into `into`
// when given (the archive is then only named in messages). PeerPackInPart: whole, but with files
// left out (each said on standard error).
using TPeerPacker = std::function<int(const std::vector<std::string> &paths, const std::string &archive, bool quiet,
                                      kalvo::TStream *into, const TPackSteer &steer)>;

// argv[0] is the command ("send" or "receive"); the result is the process's exit status.
int PeerSend(int argc, char **argv, const TPeerPacker &pack);
int PeerReceive(int argc, char **argv);
// kvt id: this station's key fingerprint (the key is made on first use).
int PeerId(int argc, char **argv);
// kvt forget NAME|FINGERPRINT: a known station's key is no longer accepted.
int PeerForget(int argc, char **argv);
