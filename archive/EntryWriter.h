#pragma once
// Internal to the archive: where the format reader and a writer meet. The reader knows the byte
// layout and yields each entry's head and its data, block by block or, for a short list, whole;
// a writer decides where entries go and puts them there, and knows nothing of the layout.
// Restore is reader -> disk writer; the check of an archive is reader -> a writer that writes
// nothing, so that the two cannot disagree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kalvo::archive {

class Codec;

// One piece of a list held in memory: where it lies in the list's bytes, and what it became.
struct ListPiece {
    size_t at = 0;
    int32_t size = 0;
    bool compressed = false;
    int32_t written = 0; // bytes it decoded to
};

// A block list read whole, short enough to be handed over in one piece. `mark` is where it
// begins in the archive, for a writer that stops later and wants the reader back there.
struct WholeList {
    const std::vector<ListPiece> &pieces;
    const unsigned char *data;
    size_t length;
    int64_t mark;
};

// The file's bytes from a whole list, into `out` (grown as needed, never shrunk): -1, or the
// index of the piece that is broken (nothing after it is decoded). `total` is the bytes made.
int decodeWholeList(Codec &codec, const unsigned char *data, std::vector<ListPiece> &pieces,
                    std::vector<unsigned char> &out, size_t &total);

class EntryWriter {
public:
    virtual ~EntryWriter() = default;

    // The header, before any entry.
    virtual void header(const std::string &title, int32_t totalSize, int32_t fileCount) = 0;
    // An entry's head (`number` counts every entry from 0). True when its data is wanted; false
    // when the reader steps over it.
    virtual bool begin(const std::string &name, int32_t storedTime, int64_t number) = 0;
    enum class Take { Declined, Taken, Failed };
    // A wanted entry's list, whole: Taken (the reader steps over it), Declined (it comes block by
    // block instead) or Failed (the writer recorded why; the reader reads nothing more of it).
    virtual Take takeWhole(const WholeList &) { return Take::Declined; }
    enum class Open { Skip, Write, Failed };
    // Before a wanted list comes block by block: from its start, or (append) the part of the same
    // entry that a further volume holds.
    virtual Open open(bool append) = 0;
    // One block's bytes in order; `stored` when the archive kept them uncompressed, `broken` when
    // the block did not decode (no bytes). False when writing failed: the reader stops the list.
    virtual bool block(const unsigned char *data, int32_t size, bool stored, bool broken) = 0;
    enum class End { Complete, Stopped, ReadFailed };
    // After the list: how it ended, and whether the entry's data goes on in the next volume.
    virtual void close(End end, bool goesOn) = 0;
    // The list could not be read: cut (the message names the archive and why), or bytes that are
    // no list at all (`notAnArchive`).
    virtual void readFailed(const std::string &message, bool notAnArchive) = 0;
    // Everything handed over so far is done with, in archive order.
    virtual void settle() = 0;
    // False once the run is to stop (a failure or the user).
    virtual bool keepGoing() const = 0;
    // The run is over, whole or not: what is not complete goes.
    virtual void finish() = 0;
};

} // namespace kalvo::archive
