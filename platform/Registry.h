#pragma once
// The registry and performance-data operations the link statistics read, as an interface of our own,
// with the platform identifier of the version query. The statistics logic runs over whatever provider
// is installed: the Linux one by default, made-up data in tests.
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

// Answers as the NT family from the kernel's interface counters. Object "906" holds one instance per
// interface other than loopback, point-to-point interfaces first, with counter 872 = bytes sent and
// 874 = bytes received, each counted from this provider's first reading.
class LinuxRegistry : public Provider {
public:
    explicit LinuxRegistry(std::string netDevPath = "/proc/net/dev", std::string sysNetPath = "/sys/class/net");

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
    // The interfaces as the next layout will list them, in order, counts already counted from the
    // first reading. False when the counters cannot be read.
    bool readInterfaces(std::vector<Interface> &out);

private:
    struct Base {
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
    };
    bool interfaceFlags(const std::string &name, unsigned &flags) const;
    std::vector<std::uint8_t> buildLayout(const std::vector<Interface> &interfaces) const;

    std::string netDevPath_;
    std::string sysNetPath_;
    bool firstReadingDone_ = false;
    std::map<std::string, Base> base_;
};
} // namespace kalvo::reg
