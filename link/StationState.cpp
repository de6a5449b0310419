/*
 * Holds the state shared across the process, remembers which archive file the station made, and
 * reads the port file. There is a single ownership record: ClaimArchive overwrites it, and
 * OwnsArchive and RemoveOwnedArchive compare a path against it, so a new claim ends the one
 * before.
 */
#include "StationState.h"

#include "Errors.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

std::string ArchivePath;
std::string LastReceivedText;
std::int32_t BytesRemaining = 0;
bool ReceivingArchive = false;
std::string StagedDelivery;
std::string StageFailure;
TDeliveryPhase DeliveryPhase = TDeliveryPhase::Idle;

namespace {
struct TOwned {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    bool valid = false;
};
TOwned &owned()
{
    static TOwned o;
    return o;
}
bool sameFile(const TOwned &o, const std::string &path)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so a link put in the archive's place fails the
    // regular-file test. Paths are compared as text: "./a" is not "a".
    return o.valid && o.path == path && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == o.dev
           && st.st_ino == o.ino;
}
} // namespace

const char *PhaseName(TDeliveryPhase phase)
{
    switch (phase) {
    case TDeliveryPhase::Idle: return "idle";
    case TDeliveryPhase::Connecting: return "connecting";
    case TDeliveryPhase::Linked: return "linked";
    case TDeliveryPhase::Offering: return "offering";
    case TDeliveryPhase::Streaming: return "streaming";
    case TDeliveryPhase::AwaitingCompletion: return "awaiting completion";
    case TDeliveryPhase::Receiving: return "receiving";
    case TDeliveryPhase::Unpacking: return "unpacking";
    }
    return "?";
}

bool PhaseBusy(TDeliveryPhase phase) { return phase != TDeliveryPhase::Idle && phase != TDeliveryPhase::Linked; }

void ClaimArchive(const std::string &path)
{
    struct stat st {};
    TOwned &o = owned();
    // Claiming a missing path or something other than a regular file leaves the record invalid,
    // and nothing is deleted later.
    o.valid = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    o.path = path;
    o.dev = st.st_dev;
    o.ino = st.st_ino;
}

bool OwnsArchive(const std::string &path) { return sameFile(owned(), path); }

void RemoveOwnedArchive(const std::string &path)
{
    if (OwnsArchive(path))
        ::unlink(path.c_str());
    // The claim ends even if the file was no longer ours; a claim on another path stays.
    if (owned().path == path)
        owned().valid = false;
}

int ReadPortFile()
{
    int port = kDefaultPort;
    struct stat st {};
    if (::stat(kPortFile, &st) == 0) {
        std::ifstream in(kPortFile, std::ios::binary);
        // Only a missing file gives the default port. The directory test is needed because opening
        // a directory for reading can succeed on Linux.
        if (!in || S_ISDIR(st.st_mode))
            throw KalvoError(kalvo::cannotOpenFileText(kPortFile));
        std::string line;
        char c;
        while (in.get(c) && c != '\r' && c != '\n')
            line += c;
        port = kalvo::strToInt(line);
        if (port < 1 || port > 65535)
            throw KalvoError("A porta " + std::to_string(port) + " de Porta.kvt não é válida: use um número de 1 a 65535.");
    }
    return port;
}

std::string ReadPortFileSecondLine()
{
    std::ifstream in(kPortFile, std::ios::binary);
    if (!in)
        return {};
    std::string line;
    // Reads past the first line, whose content does not matter here.
    std::getline(in, line);
    line.clear();
    // A port is a few digits: a longer line is no port, and is said so without reading it all.
    char c;
    while (line.size() < 64 && in.get(c) && c != '\n')
        line += c;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}
