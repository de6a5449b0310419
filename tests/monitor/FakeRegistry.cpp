/*
 * Answers registry calls from memory, so a test decides what each key, value and performance query
 * returns. Setup calls fill keys_ under "root:path" strings; openKey turns such a string into a
 * numbered handle, and the calls that take a handle go back through handles_ until closeKey drops
 * it. The performance root needs no handle: queryValue answers it from perfData and notes the room
 * offered. buildPerf makes bytes fit for perfData and returns the offsets of their parts, so a
 * test can alter single fields with put32.
 */
#include "FakeRegistry.h"

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse the call.
#define KALVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KALVO_ASAN 1
#endif
#endif
#ifdef KALVO_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace reg = kalvo::reg;

std::string FakeRegistry::id(Key root, const std::string &path)
{
    // The number holds no colon, so the first colon always ends the root, even if the path has
    // colons of its own. queryValue relies on this to get the path back.
    return std::to_string(root) + ":" + path;
}

void FakeRegistry::addKey(Key root, const std::string &path)
{
    keys_[id(root, path)];
}

void FakeRegistry::removeKey(Key root, const std::string &path)
{
    keys_.erase(id(root, path));
}

void FakeRegistry::addSubKey(Key root, const std::string &path, const std::string &name)
{
    // Only lists the name under its parent. The child cannot be opened until addKey or a value
    // creates it under its full path.
    keys_[id(root, path)].subKeys.push_back(name);
}

void FakeRegistry::setValue(Key root, const std::string &path, const std::string &name, std::vector<std::uint8_t> data)
{
    keys_[id(root, path)].values[name] = std::move(data);
}

void FakeRegistry::setDword(Key root, const std::string &path, const std::string &name, std::uint32_t value)
{
    std::vector<std::uint8_t> b(4);
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(value >> (8 * i));
    setValue(root, path, name, std::move(b));
}

void FakeRegistry::removeValue(Key root, const std::string &path, const std::string &name)
{
    auto it = keys_.find(id(root, path));
    if (it != keys_.end())
        it->second.values.erase(name);
}

FakeRegistry::Status FakeRegistry::openKey(Key root, const std::string &subKey, reg::Access access, Key &result)
{
    // Logged before the lookup, so attempts on missing keys show up too.
    opened.push_back(subKey + (access == reg::Access::Read ? "|read" : "|all"));
    auto it = keys_.find(id(root, subKey));
    if (it == keys_.end())
        return reg::FileNotFound;
    // Numbers are not reused, so a closed handle stays invalid, and opening one path twice gives
    // two handles to close.
    result = nextHandle_++;
    handles_[result] = it->first;
    return reg::Success;
}

FakeRegistry::Status FakeRegistry::subKeyCount(Key key, std::uint32_t &count)
{
    auto h = handles_.find(key);
    if (h == handles_.end())
        return reg::InvalidHandle;
    count = static_cast<std::uint32_t>(keys_[h->second].subKeys.size());
    return reg::Success;
}

FakeRegistry::Status FakeRegistry::enumKey(Key key, std::uint32_t index, char *name, std::uint32_t &size)
{
    auto h = handles_.find(key);
    if (h == handles_.end())
        return reg::InvalidHandle;
    const auto &subKeys = keys_[h->second].subKeys;
    if (index >= subKeys.size())
        return reg::NoMoreItems;
    const std::string &s = subKeys[index];
    // The room must include the closing zero, but the size returned does not: "abc" needs 4 and
    // reports 3.
    if (s.size() + 1 > size)
        return reg::MoreData;
    std::memcpy(name, s.c_str(), s.size() + 1);
    size = static_cast<std::uint32_t>(s.size());
    return reg::Success;
}

FakeRegistry::Status FakeRegistry::queryValue(Key key, const std::string &name, std::uint8_t *data, std::uint32_t &size)
{
    if (key == reg::PerformanceData) {
        queries.push_back({name, "", data != nullptr});
        if (name != "906" || !data)
            return reg::FileNotFound;
        perfOffers.push_back(size);
        if (perfStatus != reg::Success)
            return perfStatus;
        // The larger of the two, so the copy below fits even if perfRequired is less than the
        // data. A perfRequired of 5000 with 300 bytes of data refuses any room under 5000. The
        // refusal leaves size as it was, so the caller must find a larger room by itself.
        const std::uint32_t needed = std::max<std::uint32_t>(perfRequired, static_cast<std::uint32_t>(perfData.size()));
        if (size < needed)
            return reg::MoreData;
        std::memcpy(data, perfData.data(), perfData.size());
        const std::uint32_t room = size;
        size = static_cast<std::uint32_t>(perfData.size());
        // Whatever lies past the answer must never be read.
        std::memset(data + size, 0x10, room - size);
#ifdef KALVO_ASAN
        if (poisonPastAnswer)
            __asan_poison_memory_region(data + size, room - size);
#endif
        return reg::Success;
    }
    auto h = handles_.find(key);
    if (h == handles_.end())
        return reg::InvalidHandle;
    const std::string path = h->second.substr(h->second.find(':') + 1);
    queries.push_back({path, name, data != nullptr});
    const auto &values = keys_[h->second].values;
    auto v = values.find(name);
    if (v == values.end())
        return reg::FileNotFound;
    const auto valueSize = static_cast<std::uint32_t>(v->second.size());
    // Without a buffer only the size is asked. Unlike the performance branch, a buffer that is too
    // short also gets the needed size back.
    if (!data) {
        size = valueSize;
        return reg::Success;
    }
    if (size < valueSize) {
        size = valueSize;
        return reg::MoreData;
    }
    std::memcpy(data, v->second.data(), valueSize);
    size = valueSize;
    return reg::Success;
}

FakeRegistry::Status FakeRegistry::closeKey(Key key)
{
    return handles_.erase(key) ? reg::Success : reg::InvalidHandle;
}

void put32(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

PerfLayout buildPerf(const std::vector<PerfObjectSpec> &objects)
{
    PerfLayout l;
    auto &b = l.bytes;
    b.assign(88, 0);
    b[0] = 'P', b[2] = 'E', b[4] = 'R', b[6] = 'F';
    put32(b, 24, 88);
    put32(b, 28, static_cast<std::uint32_t>(objects.size()));
    for (const auto &o : objects) {
        // Offsets are kept, not pointers, because each resize may move the bytes.
        const std::size_t start = b.size();
        l.objects.push_back(start);
        l.definitions.emplace_back();
        l.instances.emplace_back();
        l.blocks.emplace_back();
        b.resize(start + 64, 0);
        put32(b, start + 8, 64);
        put32(b, start + 32, static_cast<std::uint32_t>(o.counters.size()));
        put32(b, start + 40, static_cast<std::uint32_t>(o.numInstances));
        for (std::size_t c = 0; c < o.counters.size(); ++c) {
            const std::size_t d = b.size();
            l.definitions.back().push_back(d);
            b.resize(d + 40, 0);
            put32(b, d + 0, 40);
            put32(b, d + 4, o.counters[c]);
            put32(b, d + 32, 4);
            put32(b, d + 36, static_cast<std::uint32_t>(4 + 4 * c));
        }
        // Rounds up to a multiple of 8: one counter takes 8 bytes, two take 12 and become 16.
        const std::size_t blockLength = (4 + 4 * o.counters.size() + 7) & ~std::size_t(7);
        for (std::size_t row = 0; row < o.values.size(); ++row) {
            // The rows decide how many instances are written, while the count in the object comes
            // from numInstances, so a test can make them disagree.
            if (o.numInstances >= 1) {
                const std::size_t i = b.size();
                l.instances.back().push_back(i);
                b.resize(i + 24, 0);
                put32(b, i + 0, 24);
            }
            const std::size_t k = b.size();
            l.blocks.back().push_back(k);
            b.resize(k + blockLength, 0);
            put32(b, k, static_cast<std::uint32_t>(blockLength));
            for (std::size_t c = 0; c < o.values[row].size(); ++c)
                put32(b, k + 4 + 4 * c, static_cast<std::uint32_t>(o.values[row][c]));
        }
        // Lengths are known only once the object's rows are in place.
        put32(b, start, static_cast<std::uint32_t>(b.size() - start));
        put32(b, start + 4, static_cast<std::uint32_t>(64 + 40 * o.counters.size()));
    }
    put32(b, 20, static_cast<std::uint32_t>(b.size()));
    // Padding comes after the total was stored, so it is not counted: with no objects the field
    // says 88 and the buffer has 100 bytes.
    while (b.size() < 100)
        b.push_back(0);
    return l;
}
