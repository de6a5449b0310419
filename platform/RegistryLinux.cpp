/*
 * Answers a performance-data query by reading the kernel's interface counters and packing them
 * into one binary block. queryValue drives it: readInterfaces picks the interfaces to show and
 * turns their raw counts into levels that carry over from one reading to the next, then
 * buildLayout writes them out. Every reading that succeeds updates instances_, seen_ and level_,
 * even when the caller's buffer then proves too small for the answer. Opening and listing keys is
 * refused, since the data does not come from keys.
 */
#include "Registry.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <QString>

namespace kalvo::reg {
namespace {
constexpr unsigned IffUp = 0x1;
constexpr unsigned IffLoopback = 0x8;
constexpr unsigned IffPointToPoint = 0x10;
constexpr unsigned RtfUp = 0x1;

constexpr std::uint32_t ObjectIndex = 906;
constexpr std::uint32_t SentIndex = 872;
constexpr std::uint32_t ReceivedIndex = 874;

// Sizes of the published layout's fixed parts.
constexpr std::size_t DataBlockSize = 88;
constexpr std::size_t ObjectTypeSize = 64;
constexpr std::size_t CounterDefinitionSize = 40;
constexpr std::size_t InstanceDefinitionSize = 24;
constexpr std::size_t CounterBlockSize = 16; // ByteLength, two 32-bit counters, padded to 8

constexpr std::uint32_t PerfCounterRawcount = 0x00010000;
constexpr std::uint32_t PerfDetailNovice = 100;
constexpr std::int32_t PerfNoInstances = -1;
constexpr std::int32_t PerfNoUniqueId = -1;

// Writes the lowest byte first whatever the host's byte order. The caller must make sure that at +
// 3 still lies inside the buffer.
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rounds up to a multiple of 8: 34 becomes 40, and 40 stays 40.
std::size_t padTo8(std::size_t n)
{
    return (n + 7) & ~std::size_t(7);
}

// The layout carries 32-bit counters; beyond that the count stays at its highest value.
std::uint32_t counter32(std::uint64_t v)
{
    // The ceiling is the signed maximum, 2147483647, so the field never reads as negative when
    // taken as a signed number.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
}
} // namespace

LinuxRegistry::LinuxRegistry(std::string netDevPath, std::string sysNetPath, std::string routePath)
    : netDevPath_(std::move(netDevPath)), sysNetPath_(std::move(sysNetPath)), routePath_(std::move(routePath))
{
}

std::uint32_t LinuxRegistry::platformId() const
{
    return PlatformNT;
}

Status LinuxRegistry::openKey(Key, const std::string &, Access, Key &result)
{
    // There are no PerfStats keys here: the counters come from the performance data alone.
    result = 0;
    return FileNotFound;
}

Status LinuxRegistry::subKeyCount(Key, std::uint32_t &count)
{
    count = 0;
    return InvalidHandle;
}

Status LinuxRegistry::enumKey(Key, std::uint32_t, char *, std::uint32_t &)
{
    return InvalidHandle;
}

Status LinuxRegistry::closeKey(Key key)
{
    return key == PerformanceData ? Success : InvalidHandle;
}

// The file holds one hexadecimal number such as 0x1003; base 16 accepts the prefix, and comparing
// `used` with the length rejects anything trailing. On false, `flags` keeps the caller's value.
bool LinuxRegistry::interfaceFlags(const std::string &name, unsigned &flags) const
{
    std::ifstream in(sysNetPath_ + "/" + name + "/flags");
    std::string text;
    if (!in || !(in >> text))
        return false;
    try {
        std::size_t used = 0;
        unsigned long v = std::stoul(text, &used, 16);
        if (used != text.size())
            return false;
        flags = static_cast<unsigned>(v);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::string LinuxRegistry::defaultRouteInterface() const
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: a default route is an up route to
    // 0.0.0.0/0; of several, the lowest metric wins, then the first listed.
    std::ifstream in(routePath_);
    std::string line, best;
    std::uint64_t bestMetric = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask))
            continue;
        try {
            std::size_t used = 0;
            // The heading's "Destination" parses as hexadecimal DE from its first two letters,
            // which is not zero, so that line already ends here.
            if (std::stoul(destination, &used, 16) != 0 || used != destination.size())
                continue;
            if (std::stoul(mask, &used, 16) != 0 || used != mask.size())
                continue;
            if ((std::stoul(flags, &used, 16) & RtfUp) == 0 || used != flags.size())
                continue;
            const std::uint64_t m = std::stoull(metric, &used, 10);
            if (used != metric.size())
                continue;
            // An equal metric does not replace the earlier line: of 100, 100 and 50 the third
            // wins, of 100 and 100 the first.
            if (best.empty() || m < bestMetric) {
                best = iface;
                bestMetric = m;
            }
        } catch (const std::exception &) {
            continue; // the heading, or a line that is not a route
        }
    }
    return best;
}

// Runs in two steps: collect every usable row except loopback, then choose the link's rows and
// convert their counts. When the file cannot be opened it returns before touching the stored
// state, so the next good reading continues from the last one.
bool LinuxRegistry::readInterfaces(std::vector<Interface> &out)
{
    out.clear();
    std::ifstream in(netDevPath_);
    if (!in)
        return false;
    struct Row {
        std::string name;
        Pair raw;
        bool pointToPoint = false;
        bool up = false;
    };
    std::vector<Row> rows;
    std::map<std::string, Pair> seen;
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue; // the two heading lines
        std::string name = line.substr(0, colon);
        // For a name of blanks only, the first erase empties the string; the second search then
        // gives npos, and npos + 1 wraps to 0, which erases nothing more.
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name.empty())
            continue;
        std::istringstream fields(line.substr(colon + 1));
        // Nine numbers are needed because the first is the bytes received and the ninth the bytes
        // sent; a line with fewer is skipped.
        std::uint64_t v[9];
        bool ok = true;
        for (auto &f : v)
            if (!(fields >> f)) {
                ok = false;
                break;
            }
        if (!ok)
            continue;
        unsigned flags = 0;
        const bool known = interfaceFlags(name, flags);
        // Without readable flags the name alone tells loopback. Such an interface counts as
        // neither up nor point-to-point, but it can still be chosen through the default route.
        const bool loopback = known ? (flags & IffLoopback) != 0 : name == "lo";
        if (loopback)
            continue;
        Row r;
        r.name = name;
        r.raw = {v[0], v[8]};
        r.pointToPoint = known && (flags & IffPointToPoint) != 0;
        r.up = known && (flags & IffUp) != 0;
        // Rows that end up not chosen are recorded too, so that an interface joining later can
        // count from its previous reading.
        seen[name] = r.raw;
        rows.push_back(r);
    }

    // The link watched: the dial-up (point-to-point) interfaces that are up, else the default route's.
    std::vector<const Row *> chosen;
    for (const Row &r : rows)
        if (r.pointToPoint && r.up)
            chosen.push_back(&r);
    if (chosen.empty()) {
        const std::string route = defaultRouteInterface();
        for (const Row &r : rows)
            if (!route.empty() && r.name == route) {
                chosen.push_back(&r);
                break;
            }
    }

    // Taken before the loop because level_ rises as instances are handled, and every instance that
    // joins or restarts must begin from the same earlier level.
    const Pair levelBefore = level_;
    std::map<std::string, Instance> instances;
    for (const Row *r : chosen) {
        Instance t;
        auto known = instances_.find(r->name);
        if (known != instances_.end()) {
            t = known->second;
            // Each direction is checked by itself. With a level of 5000, a raw count that falls
            // from 900 to 300 is shown as 5000 + 300 = 5300.
            for (int d = 0; d < 2; ++d)
                if (r->raw[d] < t.lastRaw[d]) {
                    // Made again since the last reading: all it counts is new.
                    t.rawAtJoin[d] = 0;
                    t.levelAtJoin[d] = levelBefore[d];
                }
        } else {
            auto before = seen_.find(r->name);
            for (int d = 0; d < 2; ++d) {
                t.levelAtJoin[d] = levelBefore[d];
                // The very first reading starts every count at zero, whatever the kernel has
                // counted so far. Later, with a level of 5000, an interface seen at 700 and now at
                // 900 joins at 5000 + 200 = 5200.
                if (!firstReadingDone_)
                    t.rawAtJoin[d] = r->raw[d];
                else if (before != seen_.end() && r->raw[d] >= before->second[d])
                    t.rawAtJoin[d] = before->second[d]; // what it carried since the last reading
                else
                    t.rawAtJoin[d] = 0; // appeared since: all its traffic is new
            }
        }
        for (int d = 0; d < 2; ++d) {
            t.lastRaw[d] = r->raw[d];
            // The unsigned subtraction cannot wrap: a count that fell had rawAtJoin set to 0
            // above, and otherwise rawAtJoin is at most the current raw count.
            t.shown[d] = t.levelAtJoin[d] + (r->raw[d] - t.rawAtJoin[d]);
            level_[d] = std::max(level_[d], t.shown[d]);
        }
        instances[r->name] = t;
        Interface i;
        i.name = r->name;
        i.received = t.shown[0];
        i.sent = t.shown[1];
        i.pointToPoint = r->pointToPoint;
        out.push_back(i);
    }
    // An interface not chosen this time loses its instance here. If it is chosen again later, it
    // joins anew from the level reached by then.
    instances_ = std::move(instances);
    seen_ = std::move(seen);
    firstReadingDone_ = true;
    return true;
}

// Works out all sizes first, then fills a buffer of exactly that size: data block, object type,
// two counter definitions, then for each interface its instance definition, name and counter
// block.
std::vector<std::uint8_t> LinuxRegistry::buildLayout(const std::vector<Interface> &interfaces) const
{
    std::vector<std::size_t> instanceSizes;
    std::size_t instancesSize = 0;
    std::vector<std::u16string> names;
    for (const auto &i : interfaces) {
        names.push_back(QString::fromStdString(i.name).toStdU16String());
        // The name counts in UTF-16 with its terminator: "ppp0" takes 10 bytes, 24 + 10 = 34 is
        // padded to 40, and with the 16-byte counter block the instance takes 56.
        std::size_t nameBytes = (names.back().size() + 1) * 2;
        std::size_t s = padTo8(InstanceDefinitionSize + nameBytes);
        instanceSizes.push_back(s);
        instancesSize += s + CounterBlockSize;
    }
    if (interfaces.empty())
        instancesSize = CounterBlockSize; // one block of zeros: the read still succeeds

    const std::size_t definitionLength = ObjectTypeSize + 2 * CounterDefinitionSize;
    const std::size_t objectSize = definitionLength + instancesSize;
    // Everything starts as zero, so fields not written below, the names' terminators and the
    // padding need no code of their own. Without interfaces the size is 88 + 144 + 16 = 248 bytes.
    std::vector<std::uint8_t> b(DataBlockSize + objectSize, 0);

    // PERF_DATA_BLOCK
    const char16_t signature[4] = {u'P', u'E', u'R', u'F'};
    for (int k = 0; k < 4; ++k) {
        b[2 * k] = static_cast<std::uint8_t>(signature[k]);
        b[2 * k + 1] = 0;
    }
    put32(b, 8, 1);  // LittleEndian
    put32(b, 12, 1); // Version
    put32(b, 16, 1); // Revision
    put32(b, 20, static_cast<std::uint32_t>(b.size()));
    put32(b, 24, DataBlockSize);
    put32(b, 28, 1); // NumObjectTypes
    put32(b, 32, ObjectIndex);

    // PERF_OBJECT_TYPE
    std::size_t o = DataBlockSize;
    put32(b, o + 0, static_cast<std::uint32_t>(objectSize));
    put32(b, o + 4, static_cast<std::uint32_t>(definitionLength));
    put32(b, o + 8, ObjectTypeSize);
    put32(b, o + 12, ObjectIndex);
    put32(b, o + 20, ObjectIndex + 1);
    put32(b, o + 28, PerfDetailNovice);
    put32(b, o + 32, 2); // NumCounters
    put32(b, o + 36, 0);
    put32(b, o + 40, static_cast<std::uint32_t>(interfaces.empty() ? PerfNoInstances
                                                                    : static_cast<std::int32_t>(interfaces.size())));
    put32(b, o + 44, 0); // names in UTF-16

    // PERF_COUNTER_DEFINITION x2
    const std::uint32_t indexes[2] = {SentIndex, ReceivedIndex};
    std::size_t d = o + ObjectTypeSize;
    for (int k = 0; k < 2; ++k, d += CounterDefinitionSize) {
        put32(b, d + 0, CounterDefinitionSize);
        put32(b, d + 4, indexes[k]);
        put32(b, d + 12, indexes[k] + 1);
        put32(b, d + 24, PerfDetailNovice);
        put32(b, d + 28, PerfCounterRawcount);
        put32(b, d + 32, 4);
        // Offsets 4 and 8 inside a counter block, for sent and received. They must match the order
        // in which the counter blocks are written below.
        put32(b, d + 36, static_cast<std::uint32_t>(4 + 4 * k));
    }

    // The loop has left d just past the second definition, which is where the first instance
    // begins.
    std::size_t p = d;
    if (interfaces.empty()) {
        put32(b, p, CounterBlockSize);
        return b;
    }
    for (std::size_t n = 0; n < interfaces.size(); ++n) {
        const auto &i = interfaces[n];
        // PERF_INSTANCE_DEFINITION and its name
        put32(b, p + 0, static_cast<std::uint32_t>(instanceSizes[n]));
        put32(b, p + 12, static_cast<std::uint32_t>(PerfNoUniqueId));
        put32(b, p + 16, InstanceDefinitionSize);
        put32(b, p + 20, static_cast<std::uint32_t>((names[n].size() + 1) * 2));
        // Each UTF-16 unit goes in low byte first.
        for (std::size_t c = 0; c < names[n].size(); ++c) {
            b[p + InstanceDefinitionSize + 2 * c] = static_cast<std::uint8_t>(names[n][c]);
            b[p + InstanceDefinitionSize + 2 * c + 1] = static_cast<std::uint8_t>(names[n][c] >> 8);
        }
        p += instanceSizes[n];
        // PERF_COUNTER_BLOCK
        put32(b, p + 0, CounterBlockSize);
        put32(b, p + 4, counter32(i.sent));
        put32(b, p + 8, counter32(i.received));
        p += CounterBlockSize;
    }
    return b;
}

Status LinuxRegistry::queryValue(Key key, const std::string &name, std::uint8_t *data, std::uint32_t &size)
{
    if (key != PerformanceData)
        return InvalidHandle;
    if (name != std::to_string(ObjectIndex))
        return FileNotFound;
    std::vector<Interface> interfaces;
    if (!readInterfaces(interfaces))
        return FileNotFound;
    std::vector<std::uint8_t> layout = buildLayout(interfaces);
    // The layout is built anew on every call and grows when an interface joins, so a size reported
    // by one call may be too small for the next.
    if (!data || size < layout.size()) {
        size = static_cast<std::uint32_t>(layout.size());
        return MoreData;
    }
    std::memcpy(data, layout.data(), layout.size());
    size = static_cast<std::uint32_t>(layout.size());
    return Success;
}
} // namespace kalvo::reg
