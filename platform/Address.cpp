#include "Address.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace kalvo {

std::string formatIPv4(const unsigned char bytes[4])
{
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

bool isLoopback(std::uint32_t networkOrderAddress)
{
    return (ntohl(networkOrderAddress) >> 24) == 127;
}

namespace {
std::string format(std::uint32_t networkOrderAddress)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &networkOrderAddress, 4);
    return formatIPv4(bytes);
}

std::vector<std::uint32_t> hostEntryAddresses()
{
    std::vector<std::uint32_t> result;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0)
        return result;
    for (addrinfo *a = list; a; a = a->ai_next) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
        result.push_back(sin->sin_addr.s_addr);
    }
    ::freeaddrinfo(list);
    return result;
}

std::vector<std::uint32_t> interfaceAddresses()
{
    std::vector<std::uint32_t> result;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return result;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            result.push_back(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
    }
    ::freeifaddrs(list);
    return result;
}
} // namespace

std::string chooseLocalAddress(const std::vector<std::uint32_t> &hostEntry,
                               const std::vector<std::uint32_t> &interfaces)
{
    for (const auto *list : {&hostEntry, &interfaces})
        for (std::uint32_t a : *list)
            if (!isLoopback(a))
                return format(a);
    return "127.0.0.1";
}

std::string discoverLocalAddress()
{
    const auto entry = hostEntryAddresses();
    // Only ask the interfaces when the host entry has nothing we may announce.
    for (std::uint32_t a : entry)
        if (!isLoopback(a))
            return format(a);
    return chooseLocalAddress(entry, interfaceAddresses());
}

bool isIPv4Literal(const std::string &text)
{
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1 && text.find('\0') == std::string::npos;
}

} // namespace kalvo
