#include "ArchiveReader.h"

#include "ArchiveFormat.h"
#include "BlockList.h"
#include "Errors.h"
#include "FileSystem.h"
#include "Messages.h"
#include "Pump.h"

#include <cstring>

namespace kalvo::archive {

int decodeWholeList(Codec &codec, const unsigned char *data, std::vector<ListPiece> &pieces,
                    std::vector<unsigned char> &out, size_t &total)
{
    if (out.size() < pieces.size() * size_t(ChunkSize))
        out.resize(pieces.size() * size_t(ChunkSize)); // grown only: resizing fills the new room
    total = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        ListPiece &b = pieces[i];
        if (b.compressed) {
            if (!codec.inflateInto(data + b.at, b.size, out.data() + total, b.written))
                return int(i);
        } else {
            std::memcpy(out.data() + total, data + b.at, size_t(b.size));
            b.written = b.size;
        }
        total += size_t(b.written);
    }
    return -1;
}

ArchiveReader::ArchiveReader(const std::string &archiveName, TStream *stream, Settings settings)
    : settings_(std::move(settings)), archiveName_(archiveName), volumeName_(archiveName),
      streamMode_(archiveName == ":STREAM"), input_(stream), caller_(stream), engine_(settings_.threads, ZlibLevels[0])
{
    if (!streamMode_)
        known_ = ::stat(archiveName.c_str(), &identity_) == 0;
    else if (const auto *file = dynamic_cast<const TFileStream *>(input_))
        known_ = ::fstat(file->Handle(), &identity_) == 0;
}

ArchiveReader::~ArchiveReader()
{
    // The caller's stream is consumed to its end when it had to be copied; its reader is done.
    source_.release();
}

std::string ArchiveReader::label() const
{
    if (!streamMode_)
        return volumeName_;
    if (const auto *file = dynamic_cast<const TFileStream *>(caller_))
        return file->FileName();
    // A stream that knows what it holds (a delivery's stored archive) says so.
    if (caller_ && caller_->Label() != "fluxo")
        return caller_->Label();
    return archiveName_;
}

// Bytes that are no archive of ours are said with the volume they are in.
void ArchiveReader::namedInvalid(const KalvoError &e)
{
    if (std::strcmp(e.what(), InvalidArchiveText) == 0)
        throw KalvoError(invalidArchiveText(label()));
    throw;
}

std::string ArchiveReader::readFailure(const std::exception &e) const
{
    const std::string reason = std::strcmp(e.what(), InvalidArchiveText) == 0 ? std::string("tipo de arquivo inválido")
                               : source_.readErrno()                           ? systemReason(source_.readErrno())
                                                                               : std::string(CutArchiveReason);
    return cannotReadText(label(), reason);
}

void ArchiveReader::run(EntryWriter &w)
{
    if (streamMode_)
        source_.attach(input_, label());
    else
        source_.openFile(archiveName_);

    int32_t total, count;
    std::string title;
    try {
        const int32_t titleLength = source_.readInt();
        if (titleLength < 0 || titleLength > MaxTextLength)
            throwInvalidArchive();
        title.resize(size_t(titleLength));
        source_.read(title.data(), title.size());
        total = source_.readInt();
        count = source_.readInt();
    } catch (const KalvoError &e) {
        namedInvalid(e); // a cut header is said by the source, with the archive's name
    }
    w.header(title, total, count);

    int32_t length;
    try {
        do {
            length = source_.readInt();
            if (length < 0 || length > MaxTextLength)
                throwInvalidArchive();
            if (length > 0) {
                std::string name(size_t(length), '\0');
                source_.read(name.data(), name.size());
                if (name.compare(0, 9, VolumeRecordPrefix) == 0)
                    changeVolume(w, name);
                else
                    entry(w, name);
            }
        } while (length != 0 && w.keepGoing());
    } catch (const KalvoError &e) {
        w.settle(); // the entries before the fault are done with, as they would have been one by one
        namedInvalid(e);
    } catch (...) {
        w.settle();
        throw;
    }
    w.settle();
    w.finish();
    source_.release();
}

void ArchiveReader::entry(EntryWriter &w, const std::string &name)
{
    const int32_t stored = source_.readInt();
    if (!w.begin(name, stored, entryNumber_++)) {
        skipList(w);
        return;
    }
    if (offerWhole(w))
        return;
    w.settle();
    if (w.keepGoing())
        writeList(w, false);
}

// A list already buffered whole, short and within this volume is offered in one piece; false
// when it comes block by block (a long list, a volume change after it, a list cut or broken:
// the ordinary way says so, in order).
bool ArchiveReader::offerWhole(EntryWriter &w)
{
    const unsigned char *p = nullptr;
    std::vector<ListPiece> &pieces = pieces_;
    size_t length = 0;
    // Most lists end within the first look; a longer one is looked at once more, further.
    for (const size_t look : {SmallListBytes, LongListBytes}) {
        const size_t avail = source_.peek(p, look);
        pieces.clear();
        try {
            BufferedBytes bytes(p, avail);
            BlockListParser<BufferedBytes> parser(bytes);
            parser.begin();
            BlockHead head;
            while (parser.next(head)) {
                if (int(pieces.size()) >= WorthHandingOver)
                    return false;
                pieces.push_back({bytes.offset(), head.size, head.compressed, 0});
                parser.skipData(head);
            }
            length = bytes.offset();
            break;
        } catch (const BufferedBytes::NotBuffered &) {
            if (avail < look)
                return false; // the archive ends first: the ordinary way says so
        } catch (const std::exception &) {
            return false;
        }
    }
    if (length == 0)
        return false;
    // What follows: a volume-change record means the entry goes on in the next volume.
    const size_t avail = source_.peek(p, length + 4 + size_t(VolumeRecordLength));
    if (avail < length + 4)
        return false;
    if (getInt32(p + length) == VolumeRecordLength &&
        (avail < length + 4 + size_t(VolumeRecordLength) || std::memcmp(p + length + 4, VolumeRecordPrefix, 9) == 0))
        return false;
    // Stepped over first: a writer that lands earlier lists meanwhile may stop and want the
    // reader back at one of them. The list stays in the buffer, so going back is free.
    const int64_t mark = source_.position();
    source_.skip(int64_t(length));
    const EntryWriter::Take take = w.takeWhole(WholeList{pieces, p, length, mark});
    if (take == EntryWriter::Take::Taken)
        return true;
    if (source_.position() == mark + int64_t(length))
        source_.rewind(mark);
    return take == EntryWriter::Take::Failed;
}

void ArchiveReader::skipList(EntryWriter &w)
{
    BlockListParser<Source> parser(source_);
    parser.begin();
    for (;;) {
        BlockHead head;
        const bool more = parser.next(head);
        if (more)
            parser.skipData(head);
        processPendingEventsNowAndThen();
        if (!more || !w.keepGoing())
            break;
    }
}

void ArchiveReader::writeList(EntryWriter &w, bool append)
{
    switch (w.open(append)) {
    case EntryWriter::Open::Skip: skipList(w); return;
    case EntryWriter::Open::Failed: return;
    case EntryWriter::Open::Write: break;
    }
    const EntryWriter::End end = readBlocks(w);
    w.close(end, end == EntryWriter::End::Complete && volumeRecordFollows());
}

// True when the volume goes on with the data of the entry just read. A volume that ends
// before the next record can tell is taken as going on: the entry is then not complete.
bool ArchiveReader::volumeRecordFollows()
{
    const unsigned char *p = nullptr;
    const size_t n = source_.peek(p, 4 + size_t(VolumeRecordLength));
    if (n < 4)
        return true;
    if (getInt32(p) != VolumeRecordLength)
        return false;
    return n < 4 + size_t(VolumeRecordLength) || std::memcmp(p + 4, VolumeRecordPrefix, 9) == 0;
}

// A list block by block: blocks are read ahead and decoded on the workers, then handed to the
// writer in order, so that the bytes and events are those of one block after the other. The
// pieces: fillWindow (reading ahead), handOver (to the workers or the caller's thread) and
// dropReadAhead (after a stop).
EntryWriter::End ArchiveReader::readBlocks(EntryWriter &w)
{
    bool endSeen = false;
    int inFlight = 0;
    try {
        BlockListParser<Source>(source_).begin();
    } catch (const std::exception &e) {
        w.readFailed(readFailure(e), std::strcmp(e.what(), InvalidArchiveText) == 0);
        return EntryWriter::End::ReadFailed;
    }
    const int window = engine_.window();
    int head = head_;
    int64_t consumedPos = source_.position();
    bool firstFill = true;

    bool readFailed = false;
    for (;;) {
        int fresh = inFlight; // read, not yet handed over
        if (!readFailed)
            readFailed = !fillWindow(head, inFlight, fresh, endSeen, firstFill);
        // A list read whole in one go that is not worth handing over (a small file) is
        // decoded here: workers only take lists long enough to pay for the hand-offs.
        handOver(head, fresh, inFlight, firstFill && inFlight <= WorthHandingOver);
        firstFill = false;
        if (inFlight == 0) {
            head_ = head;
            if (readFailed) {
                try {
                    std::rethrow_exception(readError_);
                } catch (const std::exception &e) {
                    w.readFailed(readFailure(e), std::strcmp(e.what(), InvalidArchiveText) == 0);
                }
                return EntryWriter::End::ReadFailed;
            }
            break;
        }
        Job &job = engine_.job(head);
        engine_.wait(job);
        head = (head + 1) % window;
        --inFlight;
        consumedPos = job.endPos;
        const bool broken = job.status == Job::InitFailed || job.status == Job::CodecFailed;
        const bool stored = job.kind == Job::Copy;
        const unsigned char *data = stored ? job.in : job.out;
        const int32_t size = broken ? 0 : stored ? job.inLen : job.outLen;
        if (!w.block(data, size, stored, broken) || !w.keepGoing()) {
            head_ = head;
            dropReadAhead(head, inFlight, consumedPos);
            return EntryWriter::End::Stopped;
        }
    }
    return EntryWriter::End::Complete;
}

// Reads blocks into the free jobs after head until the window is full or the list ends; false
// when reading failed (readError_ tells why). Jobs read are handed over as they come, except in
// the first fill, which waits until more than one batch was read; `fresh` is the first job not
// handed over yet.
bool ArchiveReader::fillWindow(int head, int &inFlight, int &fresh, bool &endSeen, bool firstFill)
{
    const int window = engine_.window();
    BlockListParser<Source> parser(source_);
    while (inFlight < window && !endSeen) {
        Job &job = engine_.job((head + inFlight) % window);
        try {
            if (!parser.nextInto(job)) {
                endSeen = true;
                break;
            }
            job.endPos = source_.position();
        } catch (const std::exception &) {
            readError_ = std::current_exception();
            return false;
        }
        ++inFlight;
        if (!firstFill || inFlight > WorthHandingOver) {
            handOver(head, fresh, inFlight, false);
            fresh = inFlight;
        }
    }
    return true;
}

// Jobs from..to after head go to the workers, or are run on the caller's thread now.
void ArchiveReader::handOver(int head, int from, int to, bool here)
{
    const int window = engine_.window();
    for (int i = from; i < to; ++i) {
        Job &job = engine_.job((head + i) % window);
        if (here)
            engine_.runHere(job);
        else
            engine_.submit(job);
    }
}

// After a stop: the workers finish with the jobs read ahead, which are dropped, and the archive
// goes back to just after the last block taken. A pipe cannot go back; nothing is read after a
// stop, so only the caller's stream position is lost then.
void ArchiveReader::dropReadAhead(int head, int inFlight, int64_t consumedPos)
{
    for (int i = 0; i < inFlight; ++i)
        engine_.wait(engine_.job((head + i) % engine_.window()));
    source_.rewind(consumedPos);
}

void ArchiveReader::changeVolume(EntryWriter &w, const std::string &record)
{
    w.settle();
    // Only NEXT:DISK and three digits, each volume after the one before: a chain that pointed
    // back would be read without end. An archive taken as one volume has no other.
    if (record.size() != size_t(VolumeRecordLength) || settings_.singleVolume)
        throwInvalidArchive();
    const std::string digits = record.substr(9, 3);
    int number = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9')
            throwInvalidArchive();
        number = number * 10 + (ch - '0');
    }
    if (number <= volume_ || streamMode_)
        throwInvalidArchive();

    source_.release();
    volumeName_ = volumeName(volumeName_, digits);
    if (settings_.askOnlyWhenMissing) {
        while (!fileExists(volumeName_) && settings_.askVolume && settings_.askVolume(number, volumeName_)) {
        }
    } else {
        for (;;) {
            const bool someoneAsked = settings_.askVolume ? settings_.askVolume(number, volumeName_) : false;
            if (fileExists(volumeName_) || !w.keepGoing() || !someoneAsked)
                break;
        }
    }
    if (!fileExists(volumeName_))
        throw KalvoError("Volume não encontrado: " + volumeName_);
    // Told not to go on while the volume is there: it is still opened and its first block read,
    // after which the cleared flag ends the run.
    source_.openFile(volumeName_);
    volume_ = number;
    writeList(w, true);
}

void ArchiveReader::scanNames(const std::function<void(const std::string &)> &each)
{
    Source scan;
    int64_t start = 0;
    TStream *stream = input_;
    if (streamMode_) {
        start = stream->Position();
        scan.attach(stream, label());
    } else {
        scan.openFile(archiveName_);
    }
    std::string volume = archiveName_;
    int number = 1;
    try {
        const int32_t titleLength = scan.readInt();
        if (titleLength < 0 || titleLength > MaxTextLength)
            throwInvalidArchive();
        scan.skip(titleLength);
        scan.readInt();
        scan.readInt();
        std::string name;
        for (;;) {
            const int32_t length = scan.readInt();
            if (length <= 0 || length > MaxTextLength)
                break;
            name.resize(size_t(length));
            scan.read(name.data(), name.size());
            if (name.compare(0, 9, VolumeRecordPrefix) == 0) {
                const std::string digits = name.substr(9);
                const int next = std::atoi(digits.c_str());
                if (streamMode_ || name.size() != size_t(VolumeRecordLength) || next <= number)
                    break;
                volume = volumeName(volume, digits);
                if (!fileExists(volume))
                    break;
                number = next;
                scan.openFile(volume);
            } else {
                each(name);
                scan.readInt();
            }
            BlockListParser<Source> parser(scan);
            parser.begin();
            BlockHead head;
            while (parser.next(head))
                parser.skipData(head);
        }
    } catch (const std::exception &) {
    }
    scan.release();
    if (streamMode_)
        stream->Seek(start, TSeekOrigin::soBeginning);
}

bool ArchiveReader::canGoBack()
{
    if (!streamMode_)
        return true;
    const int64_t start = input_->Position();
    return start >= 0 && input_->Seek(start, TSeekOrigin::soBeginning) == start;
}

int64_t ArchiveReader::readInput(void *buffer, int64_t count)
{
    errno = 0;
    return input_->Read(buffer, count);
}

void ArchiveReader::useCopy(std::unique_ptr<TFileStream> copy)
{
    copy_ = std::move(copy);
    copy_->Seek(0, TSeekOrigin::soBeginning);
    input_ = copy_.get();
}

} // namespace kalvo::archive
