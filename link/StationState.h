#pragma once
// The state one station shares between its window, its peer link and its packing steps (one copy
// per process), and the phase of the delivery or connection under way.
#include <cstdint>
#include <string>
#include <sys/types.h>

extern std::string ArchivePath;
extern std::string LastReceivedText;
extern std::int32_t BytesRemaining;
extern bool ReceivingArchive;
// While a delivery is unpacked: the stage its files were restored into as it arrived (for the
// restore's StagedFolder); empty when it was not staged.
extern std::string StagedDelivery;
// Why the stage of the delivery being unpacked failed (the archive is broken, a file could not be
// written): the unpacking step fails with it and restores nothing. Empty otherwise.
extern std::string StageFailure;

// What the station is doing; it decides which buttons are enabled and which messages are taken.
enum class TDeliveryPhase {
    Idle,               // no link
    Connecting,         // waiting for the client socket (connecting out or back)
    Linked,             // link up, nothing under way
    Offering,           // offer sent, pausing before the archive
    Streaming,          // archive bytes going out
    AwaitingCompletion, // archive out; reports and the completion notice expected
    Receiving,          // offer accepted, archive coming in
    Unpacking,          // stored archive being restored
};
extern TDeliveryPhase DeliveryPhase;
const char *PhaseName(TDeliveryPhase phase);
// A delivery or connection is under way: the user may not start another.
bool PhaseBusy(TDeliveryPhase phase);

// The name every delivery is stored under, in the current folder, whatever the offer says.
inline constexpr const char *kStoredArchiveName = "Compactado.kvt";
// What a failed delivery is answered with instead of the completion notice.
inline constexpr const char *kDeliveryFailed = "Falha na entrega: ";

// The port file in the current folder, and the port when there is none.
inline constexpr const char *kPortFile = "Porta.kvt";
inline constexpr int kDefaultPort = 12121;
// The port both sockets use: the first line of the port file, read anew at every call.
int ReadPortFile();
// The port file's second line (the secure port, when it names one); empty when there is none.
std::string ReadPortFileSecondLine();

// The archive file this station created and may delete: only a file that is still the one it made
// (same device and inode) is ever removed, so a name a peer or a user reused is left alone.
void ClaimArchive(const std::string &path);
bool OwnsArchive(const std::string &path);
// Deletes the claimed file if it is still ours; a missing file is no error.
void RemoveOwnedArchive(const std::string &path);
