#pragma once
// Internal to the archive: the format reader. It reads the header, the entries and their block
// lists across volumes, from a file or the caller's stream, decodes and checks every block, and
// hands each entry to an EntryWriter. It knows no path on disk but the archive's own volumes.
#include "Engine.h"
#include "EntryWriter.h"
#include "Source.h"
#include "Streams.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kalvo::archive {

class ArchiveReader {
public:
    struct Settings {
        int threads = 0;
        // A volume-change record is a broken archive (an archive that arrives whole).
        bool singleVolume = false;
        // Asked for volume `number` (the file `path`) before each look for it; false when nobody
        // answered (or, asked only when missing, when the run is not to wait for it).
        std::function<bool(int number, const std::string &path)> askVolume;
        bool askOnlyWhenMissing = false;
    };
    // `stream` is the caller's (read from its position, never closed) for ":STREAM".
    ArchiveReader(const std::string &archiveName, kalvo::TStream *stream, Settings settings);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader &) = delete;
    ArchiveReader &operator=(const ArchiveReader &) = delete;

    // Every entry to the writer, in order. Throws KalvoError for what ends the run (a cut header
    // or entry head, bytes that are no archive, a missing volume), named with the archive.
    void run(EntryWriter &writer);

    // The stored names, read ahead without reading data; a fault ends the look quietly.
    void scanNames(const std::function<void(const std::string &)> &each);
    // True when the input can be read twice (a file, or a stream that can go back).
    bool canGoBack();
    // For a stream that cannot: the rest of it, piece by piece (0 at its end, -1 with errno).
    int64_t readInput(void *buffer, int64_t count);
    // The copy made of it, read from its start instead; kept by the reader.
    void useCopy(std::unique_ptr<kalvo::TFileStream> copy);
    // What messages call the archive.
    std::string label() const;
    // The archive file itself, when known: a cleaner of temporary files must spare it.
    const struct stat *identity() const { return known_ ? &identity_ : nullptr; }
    // The volume being read (1 for the first).
    int volume() const { return volume_; }
    // Back to a place a writer was given (WholeList::mark), after it stopped there.
    void rewind(int64_t mark) { source_.rewind(mark); }

    // Lists of at most this many blocks that are already buffered whole go to the writer whole.
    static constexpr int WorthHandingOver = 16;

private:
    void entry(EntryWriter &w, const std::string &name);
    bool offerWhole(EntryWriter &w);
    void changeVolume(EntryWriter &w, const std::string &record);
    void writeList(EntryWriter &w, bool append);
    void skipList(EntryWriter &w);
    bool volumeRecordFollows();
    EntryWriter::End readBlocks(EntryWriter &w);
    bool fillWindow(int head, int &inFlight, int &fresh, bool &endSeen, bool firstFill);
    void handOver(int head, int from, int to, bool here);
    void dropReadAhead(int head, int inFlight, int64_t consumedPos);
    std::string readFailure(const std::exception &e) const;
    [[noreturn]] void namedInvalid(const KalvoError &e);

    static constexpr size_t SmallListBytes = 64 * 1024;
    static constexpr size_t LongListBytes = 192 * 1024;

    Settings settings_;
    std::string archiveName_;
    std::string volumeName_;
    bool streamMode_ = false;
    kalvo::TStream *input_ = nullptr;  // what is read: the caller's stream, or its copy
    kalvo::TStream *caller_ = nullptr; // the caller's stream, which names it in messages
    std::unique_ptr<kalvo::TFileStream> copy_;
    Source source_;
    Engine engine_;
    int volume_ = 1;
    int64_t entryNumber_ = 0;
    int head_ = 0; // the job ring: where the next block list starts
    std::exception_ptr readError_;
    std::vector<ListPiece> pieces_;
    struct stat identity_ {};
    bool known_ = false;
};

} // namespace kalvo::archive
