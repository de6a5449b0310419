#pragma once
// kvt's command line: help, version, pack, list, test and restore; send and receive are handed to
// the caller's runner, so that a run that only archives loads no toolkit.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kalvo {
class TStream;
}

namespace kvt {
// Runs send or receive; argv[1] is the command. Returns the process's exit status.
using PeerCommand = int (*)(int argc, char **argv);
// The whole command line; the result is the exit status, standard output flushed and checked.
int runCommandLine(int argc, char **argv, PeerCommand peer);
// Packs as `kvt pack` does for kvt send: fastest, one volume, the archive's name the caller's.
// PeerPackDone when everything was packed; PeerPackInPart when the archive was made but files named on
// standard error were left out; 1 when there is no archive to deliver.
int packForPeer(const std::vector<std::string> &paths, const std::string &archive, bool quiet, kalvo::TStream *into,
                const std::function<void(std::atomic<int> *, std::atomic<int> *)> &steer);
// "kvt: TEXT" on standard error.
void say(const std::string &text);
// A folder to restore into must be one that can be written before anything is read; a missing
// one is made, with the folders above it. Empty when it is usable, else the line that says why.
std::string targetFolderProblem(const std::string &folder);
} // namespace kvt
