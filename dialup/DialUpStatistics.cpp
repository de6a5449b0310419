/*
 * Finds dial-up adapters in the registry and keeps the link's sent and received byte counts, by
 * one of two routes chosen from the provider's platform. On Win9x a reading gives running totals,
 * and the visible counts are those totals minus a base that ResetStatistics moves. On other
 * platforms the counts come from walking a block of performance data and keep the highest value
 * met. On Win9x SetStatistics has to come before ReadStatistics, because its queries start the
 * counters that the later readings pick up.
 */
#include "DialUpStatistics.h"

#include "Events.h"
#include "Registry.h"

#include <QCollator>
#include <QLocale>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

std::int32_t TDialUpStatistics::PerfBufferSize = 0;

// Returns a reference to the one static pump, so assigning through it changes what every later
// walk calls.
TDialUpStatistics::EventPump &TDialUpStatistics::PendingEvents()
{
    static EventPump pump = kalvo::processPendingEvents;
    return pump;
}

namespace {
namespace reg = kalvo::reg;

const char EnumKeyPath[] = "System\\CurrentControlSet\\Control\\PerfStats\\Enum";
const char StartStatPath[] = "PerfStats\\StartStat";
const char StopStatPath[] = "PerfStats\\StopStat";
const char StatDataPath[] = "PerfStats\\StatData";
const char XmitStat[] = "TotalBytesXmit";
const char RecvdStat[] = "TotalBytesRecvd";
const char SpeedStat[] = "ConnectSpeed";
const char PerfObjectName[] = "906";

constexpr std::uint32_t SentCounter = 872;
constexpr std::uint32_t ReceivedCounter = 874;
constexpr std::uint32_t MaxCounters = 50;
constexpr std::size_t MinPerfData = 100;
constexpr std::int32_t FirstPerfBufferSize = 8192;
constexpr std::int32_t PerfBufferStep = 1024;
constexpr std::uint32_t MaxSourceName = 32;

// Statistics are named by adapter and statistic together: adapter "0000" gives
// "0000\TotalBytesXmit".
std::string valueName(const QString &adapter, const char *stat)
{
    return adapter.toStdString() + "\\" + stat;
}

// Lowest byte first, read bytewise so that the address needs no alignment: 00 20 00 00 gives 8192.
std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Reads of the performance layout, each refused when it would reach past the bytes the query returned.
class PerfView {
public:
    PerfView(const std::uint8_t *data, std::size_t length) : data_(data), length_(length) {}
    bool u32(std::uint64_t at, std::uint32_t &value) const
    {
        // The order matters: at > length_ is ruled out first, so the subtraction cannot wrap. With
        // 100 bytes, offset 96 is read and offset 97, with 3 bytes left, is refused.
        if (at > length_ || length_ - at < 4)
            return false;
        value = le32(data_ + at);
        return true;
    }

private:
    const std::uint8_t *data_;
    std::size_t length_;
};

// A zero length would visit the same structure again and again: such data is refused.
bool advance(std::uint64_t &position, std::uint32_t length)
{
    if (length == 0)
        return false;
    // The new position may lie past the data; the next PerfView read from it is what refuses it.
    position += length;
    return true;
}

struct CounterDefinition {
    std::uint32_t index;
    std::uint32_t offset;
};

// Keeps the highest value seen: with 500 stored, 300 changes nothing and 700 replaces it. A raw
// value with the top bit set turns negative as a signed number and is ignored.
void raiseTo(std::uint32_t &property, std::uint32_t raw)
{
    auto value = static_cast<std::int32_t>(raw);
    if (value >= 0 && static_cast<std::uint32_t>(value) > property)
        property = static_cast<std::uint32_t>(value);
}
} // namespace

void TDialUpStatistics::EnumDUNA()
{
    reg::Provider &p = reg::provider();
    // Off Win9x the adapter list is left exactly as it was, not emptied.
    if (p.platformId() != reg::PlatformWin9x)
        return;
    FDUNA.clear();

    reg::Key enumKey = 0;
    reg::Key startKey = 0;
    const bool enumOpen = p.openKey(reg::LocalMachine, EnumKeyPath, reg::Access::Read, enumKey) == reg::Success;
    // Opened only when the first key is, so no second handle has to be undone if the enumeration
    // key is missing.
    const bool startOpen =
        enumOpen && p.openKey(reg::DynData, StartStatPath, reg::Access::Read, startKey) == reg::Success;
    if (enumOpen && startOpen) {
        std::uint32_t count = 0;
        if (p.subKeyCount(enumKey, count) != reg::Success)
            count = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            char name[MaxSourceName + 1] = {};
            // The room includes the terminating NUL, and enumKey changes size, so it is set again
            // for each name.
            std::uint32_t size = sizeof name;
            const reg::Status status = p.enumKey(enumKey, i, name, size);
            if (status == reg::NoMoreItems)
                break;
            if (status != reg::Success)
                continue; // a name longer than the room is left out
            const std::string source(name, strnlen(name, std::min(size, MaxSourceName)));
            std::uint32_t valueSize = 0;
            // A null buffer asks only whether the value exists; adapters without a speed statistic
            // are not listed.
            if (p.queryValue(startKey, source + "\\" + SpeedStat, nullptr, valueSize) == reg::Success)
                FDUNA.append(QString::fromStdString(source));
        }
    }
    if (startOpen)
        p.closeKey(startKey);
    if (enumOpen)
        p.closeKey(enumKey);

    // Sorting decides more than the display order: SetStatistics with Refresh takes the first
    // entry as its adapter.
    if (!FDUNA.isEmpty()) {
        QCollator collator{QLocale()};
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(FDUNA.begin(), FDUNA.end(),
                         [&collator](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    }
}

bool TDialUpStatistics::SetStatistics(bool Start, bool Refresh)
{
    reg::Provider &p = reg::provider();
    const std::uint32_t family = p.platformId();
    if (family == reg::PlatformNone)
        return false;
    // These platforms have nothing to start or stop, so Refresh and the adapter key play no part
    // here.
    if (family != reg::PlatformWin9x) {
        const bool result = Start ? ReadStatistics() : true;
        ResetStatistics();
        return result;
    }

    if (Refresh) {
        EnumDUNA();
        if (FDUNA.isEmpty())
            return false;
        FDUNA_Key = FDUNA.first();
    }

    // From here on FDUNA_Key must name an adapter, either found just above or set earlier by the
    // caller.
    reg::Key key = 0;
    if (p.openKey(reg::DynData, Start ? StartStatPath : StopStatPath, reg::Access::AllAccess, key) != reg::Success)
        return false;
    bool queried = true;
    for (const char *stat : {XmitStat, RecvdStat, SpeedStat}) {
        const std::string name = valueName(FDUNA_Key, stat);
        std::uint32_t size = 0;
        // The first query, with no buffer, only learns the size; the second one below fetches that
        // many bytes.
        if (p.queryValue(key, name, nullptr, size) != reg::Success) {
            queried = false;
            break;
        }
        // The query itself starts or stops the statistic; its data is not used.
        try {
            // At least one byte, because an empty vector may hand out a null pointer and the call
            // would then be another size query.
            std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(size, 1));
            std::uint32_t room = size;
            if (p.queryValue(key, name, buffer.data(), room) != reg::Success) {
                queried = false;
                break;
            }
        } catch (const std::bad_alloc &) {
            queried = false;
            break;
        }
    }
    // Reached from each break as well as from a full pass, so the key is closed before any failure
    // is returned.
    p.closeKey(key);
    if (!queried)
        return false;

    // Read before reset: the reading brings the totals up to date, and the reset then makes them
    // the base, so counting starts at 0 from this moment. The reset happens even when the reading
    // failed, using the totals held by then.
    const bool result = Start ? ReadStatistics() : true;
    ResetStatistics();
    return result;
}

bool TDialUpStatistics::ReadStatistics()
{
    const std::uint32_t family = reg::provider().platformId();
    if (family == reg::PlatformNone)
        return false;
    if (family == reg::PlatformWin9x)
        return ReadStatistics9x();
    return ReadStatisticsNT();
}

// Moves the base up to the last totals: with a total of 5000 the base becomes 5000, and a later
// total of 5600 shows as 600. The performance-data route never sets the totals, so there this just
// zeroes the two counts, which can then rise again.
void TDialUpStatistics::ResetStatistics()
{
    FBaseBytesXmit = FTotalBytesXmit;
    FBaseBytesRecvd = FTotalBytesRecvd;
    FBytesXmit = 0;
    FBytesRecv = 0;
}

bool TDialUpStatistics::ReadStatistics9x()
{
    reg::Provider &p = reg::provider();
    reg::Key key = 0;
    if (p.openKey(reg::DynData, StatDataPath, reg::Access::Read, key) != reg::Success)
        return false;

    auto read = [&](const char *stat, std::uint32_t &target) {
        // Exactly 4 bytes of room; a shorter value is taken as the smaller number it is.
        std::uint8_t bytes[4] = {};
        std::uint32_t size = sizeof bytes;
        if (p.queryValue(key, valueName(FDUNA_Key, stat), bytes, size) != reg::Success)
            return false;
        target = le32(bytes);
        return true;
    };
    std::uint32_t speed = 0;
    // Stops at the first value that cannot be read. Totals read before it are already stored, but
    // the visible counts and the speed change only when all three succeed.
    const bool ok = read(XmitStat, FTotalBytesXmit) && read(RecvdStat, FTotalBytesRecvd) && read(SpeedStat, speed);
    p.closeKey(key);
    if (!ok)
        return false;

    // A count that went backwards started again: both directions count from here.
    if (FTotalBytesXmit < FBaseBytesXmit)
        ResetStatistics();
    if (FTotalBytesRecvd < FBaseBytesRecvd)
        ResetStatistics();
    FConnectionSpeed = speed;
    FBytesXmit = FTotalBytesXmit - FBaseBytesXmit;
    FBytesRecv = FTotalBytesRecvd - FBaseBytesRecvd;
    return true;
}

bool TDialUpStatistics::ReadStatisticsNT()
{
    reg::Provider &p = reg::provider();
    if (PerfBufferSize <= 0)
        PerfBufferSize = FirstPerfBufferSize;

    std::vector<std::uint8_t> buffer;
    std::uint32_t returned = 0;
    reg::Status status = reg::Success;
    try {
        for (;;) {
            // Both the buffer and returned are renewed on each round, since the query overwrites
            // returned. An answer of 9000 bytes fails at 8192 and fits at 9216, and the next call
            // starts at 9216 because the size is static.
            buffer = std::vector<std::uint8_t>(static_cast<std::size_t>(PerfBufferSize));
            returned = static_cast<std::uint32_t>(PerfBufferSize);
            status = p.queryValue(reg::PerformanceData, PerfObjectName, buffer.data(), returned);
            if (status != reg::MoreData)
                break;
            // Checked before adding, as signed overflow would be undefined.
            if (PerfBufferSize > std::numeric_limits<std::int32_t>::max() - PerfBufferStep)
                return false;
            PerfBufferSize += PerfBufferStep;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (status != reg::Success)
        return false;
    // The reported length is capped at the buffer's real size, so PerfView never reaches outside
    // it.
    const std::size_t length = std::min<std::size_t>(returned, buffer.size());
    if (length < MinPerfData)
        return false;

    const PerfView view(buffer.data(), length);
    std::uint32_t headerLength = 0;
    std::uint32_t objectCount = 0;
    if (!view.u32(24, headerLength) || !view.u32(28, objectCount) || objectCount == 0)
        return false;

    // Positions are 64-bit, so adding 32-bit lengths and offsets taken from the data does not wrap
    // back into the buffer.
    std::uint64_t object = 0;
    if (!advance(object, headerLength))
        return false;
    for (std::uint32_t n = 0; n < objectCount; ++n) {
        // The step is measured from the start of the previous object, so it does not depend on how
        // far that object's counters or instances were walked.
        if (n > 0) {
            std::uint32_t totalLength = 0;
            if (!view.u32(object, totalLength) || !advance(object, totalLength))
                return false;
        }
        // Handlers may run in the middle of the walk; the buffer and the positions are local, so a
        // nested reading cannot disturb them.
        PendingEvents()();

        std::uint32_t counterCount = 0;
        if (!view.u32(object + 32, counterCount))
            return false;
        if (counterCount == 0)
            continue;

        std::uint32_t objectHeader = 0;
        std::uint64_t definition = object;
        if (!view.u32(object + 8, objectHeader) || !advance(definition, objectHeader))
            return false;
        CounterDefinition definitions[MaxCounters];
        std::uint32_t collected = 0;
        for (std::uint32_t c = 0; c < counterCount; ++c) {
            // Tested before the array is touched: 50 counters fit, and a 51st fails the whole
            // reading.
            if (c == MaxCounters)
                return false;
            std::uint32_t byteLength = 0;
            CounterDefinition &d = definitions[collected];
            if (!view.u32(definition, byteLength) || !view.u32(definition + 4, d.index) ||
                !view.u32(definition + 36, d.offset))
                return false;
            ++collected;
            if (!advance(definition, byteLength))
                return false;
            PendingEvents()();
        }

        // Counter offsets are relative to the start of a counter block, so the same definitions
        // serve each instance's block in turn.
        auto readBlock = [&](std::uint64_t block) {
            for (std::uint32_t c = 0; c < collected; ++c) {
                const CounterDefinition &d = definitions[c];
                if (d.index != SentCounter && d.index != ReceivedCounter)
                    continue;
                std::uint32_t raw = 0;
                if (!view.u32(block + d.offset, raw))
                    return false;
                raiseTo(d.index == SentCounter ? FBytesXmit : FBytesRecv, raw);
            }
            return true;
        };

        std::uint32_t rawInstances = 0;
        if (!view.u32(object + 40, rawInstances))
            return false;
        // Signed on purpose: an object without instances can report -1, which as an unsigned
        // number would look like billions of them.
        const auto instanceCount = static_cast<std::int32_t>(rawInstances);
        std::uint64_t at = definition;
        // Without instances a single counter block follows the definitions directly.
        if (instanceCount < 1) {
            if (!readBlock(at))
                return false;
            continue;
        }
        for (std::int32_t i = 0; i < instanceCount; ++i) {
            std::uint32_t instanceLength = 0;
            // Each instance is a descriptor followed by its counter block; stepping over the
            // descriptor lands on the block.
            if (!view.u32(at, instanceLength) || !advance(at, instanceLength))
                return false;
            if (!readBlock(at))
                return false;
            // The block's own length leads to the next instance. After the last one there is
            // nothing to reach, so it is not read.
            if (i + 1 < instanceCount) {
                std::uint32_t blockLength = 0;
                if (!view.u32(at, blockLength) || !advance(at, blockLength))
                    return false;
            }
        }
    }
    return true;
}
