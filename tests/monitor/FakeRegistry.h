#pragma once
// A registry made of made-up keys, values and performance data, with a log of what was asked of it.
#include "Registry.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class FakeRegistry : public kalvo::reg::Provider {
public:
    using Key = kalvo::reg::Key;
    using Status = kalvo::reg::Status;

    explicit FakeRegistry(std::uint32_t platform) : platform(platform) {}

    std::uint32_t platformId() const override { return platform; }
    Status openKey(Key root, const std::string &subKey, kalvo::reg::Access access, Key &result) override;
    Status subKeyCount(Key key, std::uint32_t &count) override;
    Status enumKey(Key key, std::uint32_t index, char *name, std::uint32_t &size) override;
    Status queryValue(Key key, const std::string &name, std::uint8_t *data, std::uint32_t &size) override;
    Status closeKey(Key key) override;

    void addKey(Key root, const std::string &path);
    void removeKey(Key root, const std::string &path);
    void addSubKey(Key root, const std::string &path, const std::string &name);
    void setValue(Key root, const std::string &path, const std::string &name, std::vector<std::uint8_t> data);
    void setDword(Key root, const std::string &path, const std::string &name, std::uint32_t value);
    void removeValue(Key root, const std::string &path, const std::string &name);

    std::size_t openHandles() const { return handles_.size(); }

    struct Query {
        std::string key; // path of the key asked, or "906" on the performance root
        std::string name;
        bool withBuffer;
        bool operator==(const Query &) const = default;
    };
    std::vector<Query> queries;
    std::vector<std::string> opened; // "path|read" or "path|all"

    std::uint32_t platform;
    // Performance data: answered whole when the offered room holds `perfRequired` bytes (by default its
    // own size), else "more data". The room past the answer is poisoned for AddressSanitizer.
    std::vector<std::uint8_t> perfData;
    std::uint32_t perfRequired = 0;
    Status perfStatus = kalvo::reg::Success;
    std::vector<std::uint32_t> perfOffers;
    bool poisonPastAnswer = true;

private:
    struct KeyData {
        std::vector<std::string> subKeys;
        std::map<std::string, std::vector<std::uint8_t>> values;
    };
    static std::string id(Key root, const std::string &path);
    std::map<std::string, KeyData> keys_;
    std::map<Key, std::string> handles_;
    Key nextHandle_ = 1;
};

// Builds performance layouts: a data block of 88 bytes, objects of 64, counter definitions of 40,
// instance definitions of 24 and counter blocks holding each counter at 4 + 4 * its position.
struct PerfObjectSpec {
    std::vector<std::uint32_t> counters;             // name indexes, one definition each
    std::int32_t numInstances = -1;                  // below 1: one counter block, no instances
    std::vector<std::vector<std::int32_t>> values;   // one row per counter block
};
struct PerfLayout {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> objects;
    std::vector<std::vector<std::size_t>> definitions;
    std::vector<std::vector<std::size_t>> instances;
    std::vector<std::vector<std::size_t>> blocks;
};
PerfLayout buildPerf(const std::vector<PerfObjectSpec> &objects);
void put32(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint32_t value);

// Installs a provider for the life of the scope.
class ProviderScope {
public:
    explicit ProviderScope(kalvo::reg::Provider *p) : previous_(kalvo::reg::setProvider(p)) {}
    ~ProviderScope() { kalvo::reg::setProvider(previous_); }
    ProviderScope(const ProviderScope &) = delete;
    ProviderScope &operator=(const ProviderScope &) = delete;

private:
    kalvo::reg::Provider *previous_;
};
