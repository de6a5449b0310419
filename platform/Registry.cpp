/*
 * Keeps the process-wide provider as a plain pointer; while it is null, a LinuxRegistry built on
 * first use answers instead.
 */
#include "Registry.h"

namespace kalvo::reg {
namespace {
Provider *installed = nullptr;

Provider &linuxProvider()
{
    static LinuxRegistry instance;
    return instance;
}
} // namespace

Provider &provider()
{
    return installed ? *installed : linuxProvider();
}

Provider *setProvider(Provider *replacement)
{
    Provider *previous = &provider();
    installed = replacement;
    return previous;
}
} // namespace kalvo::reg
