#pragma once
// The registry and performance-data operations the link statistics read, as an interface of our own,
// with the platform identifier of the version query. The statistics logic runs over whatever provider
// is installed: the Linux one by default, made-up data in tests.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kalvo::reg {
using Key = std::uintptr_t;
using Status = std::int32_t;

// Predefined roots, with the handle values the system gives them.
inline constexpr Key LocalMachine = 0x80000002u;
inline constexpr Key PerformanceData = 0x80000004u;
inline constexpr Key DynData = 0x80000006u;

inline constexpr Status Success = 0;
inline constexpr Status FileNotFound = 2;
inline constexpr Status AccessDenied = 5;
inline constexpr Status InvalidHandle = 6;
inline constexpr Status MoreData = 234;
inline constexpr Status NoMoreItems = 259;

// Platform identifiers: 0 has no counters, 1 is the 95/98/Me family, any other value the NT family.
inline constexpr std::uint32_t PlatformNone = 0;
inline constexpr std::uint32_t PlatformWin9x = 1;
inline constexpr std::uint32_t PlatformNT = 2;

enum class Access { Read, AllAccess };

class Provider {
public:
    virtual ~Provider() = default;
    virtual std::uint32_t platformId() const = 0;
    // Opens `subKey` under `root`; Success means `result` holds a key to close later.
    virtual Status openKey(Key root, const std::string &subKey, Access access, Key &result) = 0;
    virtual Status subKeyCount(Key key, std::uint32_t &count) = 0;
    // `size` comes in as the room in `name` counting the terminator and goes out as the name's
    // length without it; MoreData when the name does not fit.
    virtual Status enumKey(Key key, std::uint32_t index, char *name, std::uint32_t &size) = 0;
    // With `data` null: Success when the value exists, `size` set to its size. With a buffer:
    // `size` comes in as its room and goes out as the bytes written; MoreData when the room is too
    // small. Under PerformanceData the value names an object and the answer is its layout.
    virtual Status queryValue(Key key, const std::string &name, std::uint8_t *data, std::uint32_t &size) = 0;
    virtual Status closeKey(Key key) = 0;
};

// The process-wide provider.
Provider &provider();
// Installs another provider (not owned); nullptr restores the Linux one. Returns the one replaced.
Provider *setProvider(Provider *replacement);

// Answers as the NT family from the kernel's interface counters. Object "906" holds the interfaces of
// the dial-up link: every point-to-point interface that is up; when there is none, the one interface
// that carries the default route; loopback never. Counter 872 = bytes sent, 874 = bytes received,
// counted from this provider's first reading. An interface that becomes an instance later goes on
// from the highest count shown so far, so the counts keep rising when the link changes (a dial comes
// up or ends) and the rising rule of the statistics follows the new link at once.
class LinuxRegistry : public Provider {
public:
    explicit LinuxRegistry(std::string netDevPath = "/proc/net/dev", std::string sysNetPath = "/sys/class/net",
                           std::string routePath = "/proc/net/route");

    std::uint32_t platformId() const override;
    Status openKey(Key root, const std::string &subKey, Access access, Key &result) override;
    Status subKeyCount(Key key, std::uint32_t &count) override;
    Status enumKey(Key key, std::uint32_t index, char *name, std::uint32_t &size) override;
    Status queryValue(Key key, const std::string &name, std::uint8_t *data, std::uint32_t &size) override;
    Status closeKey(Key key) override;

    struct Interface {
        std::string name;
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
        bool pointToPoint = false;
    };
    // Takes a reading: the instances the next layout lists, in the order of the counters file, with
    // their counts. False when the counters cannot be read.
    bool readInterfaces(std::vector<Interface> &out);

private:
    // Per direction: 0 received, 1 sent.
    using Pair = std::array<std::uint64_t, 2>;
    struct Instance {
        Pair rawAtJoin{};   // the kernel's count from which this instance counts
        Pair levelAtJoin{}; // the count it started from
        Pair lastRaw{};
        Pair shown{};
    };
    bool interfaceFlags(const std::string &name, unsigned &flags) const;
    std::string defaultRouteInterface() const;
    std::vector<std::uint8_t> buildLayout(const std::vector<Interface> &interfaces) const;

    std::string netDevPath_;
    std::string sysNetPath_;
    std::string routePath_;
    bool firstReadingDone_ = false;
    std::map<std::string, Pair> seen_;          // every interface's kernel counts at the last reading
    std::map<std::string, Instance> instances_; // the instances of the last reading
    Pair level_{};                              // the highest count shown so far
};
} // namespace kalvo::reg
