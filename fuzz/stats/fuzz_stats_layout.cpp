// Feeds any bytes to the statistics read as the performance data the system returned. The room past
// the answer is poisoned, so a read beyond the returned bytes stops the fuzzer.
#include "DialUpStatistics.h"
#include "Registry.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>

namespace {
class FuzzedRegistry : public kalvo::reg::Provider {
public:
    const std::uint8_t *bytes = nullptr;
    std::size_t length = 0;

    std::uint32_t platformId() const override { return kalvo::reg::PlatformNT; }
    kalvo::reg::Status openKey(kalvo::reg::Key, const std::string &, kalvo::reg::Access, kalvo::reg::Key &) override
    {
        return kalvo::reg::FileNotFound;
    }
    kalvo::reg::Status subKeyCount(kalvo::reg::Key, std::uint32_t &) override { return kalvo::reg::InvalidHandle; }
    kalvo::reg::Status enumKey(kalvo::reg::Key, std::uint32_t, char *, std::uint32_t &) override
    {
        return kalvo::reg::InvalidHandle;
    }
    kalvo::reg::Status closeKey(kalvo::reg::Key) override { return kalvo::reg::Success; }
    kalvo::reg::Status queryValue(kalvo::reg::Key key, const std::string &name, std::uint8_t *data,
                                  std::uint32_t &size) override
    {
        if (key != kalvo::reg::PerformanceData || name != "906" || !data)
            return kalvo::reg::FileNotFound;
        if (size < length)
            return kalvo::reg::MoreData;
        if (length)
            std::memcpy(data, bytes, length);
        __asan_poison_memory_region(data + length, size - length);
        size = static_cast<std::uint32_t>(length);
        return kalvo::reg::Success;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static FuzzedRegistry registry;
    static bool installed = (kalvo::reg::setProvider(&registry), true);
    (void)installed;
    registry.bytes = data;
    registry.length = size;
    TDialUpStatistics statistics;
    const bool read = statistics.ReadStatistics();
    // Whatever was read can only have come from counters that are not negative.
    if (read && (statistics.BytesXmit() > 0x7FFFFFFFu || statistics.BytesRecv() > 0x7FFFFFFFu))
        __builtin_trap();
    return 0;
}
