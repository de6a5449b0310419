#include "Address.h"

#include "Errors.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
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

std::optional<std::uint32_t> parseIPv4(const std::string &text)
{
    in_addr a{};
    if (!isIPv4Literal(text) || ::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

std::string formatIPv4(std::uint32_t hostOrderAddress) { return format(htonl(hostOrderAddress)); }

std::vector<std::uint32_t> localInterfaceAddresses()
{
    std::vector<std::uint32_t> result;
    for (std::uint32_t a : interfaceAddresses())
        result.push_back(ntohl(a));
    return result;
}

bool listensOn(std::uint32_t address, std::uint32_t listenAddress, const std::vector<std::uint32_t> &interfaces)
{
    if (address == 0) // 0.0.0.0 reaches this machine on Linux
        return true;
    if (listenAddress != 0)
        return address == listenAddress;
    // Every address: all of loopback, and each address of an interface.
    if ((address >> 24) == 127)
        return true;
    for (std::uint32_t a : interfaces)
        if (a == address)
            return true;
    return false;
}

namespace {
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}
} // namespace

std::optional<AllowRule> parseAllowRule(const std::string &text)
{
    const std::string t = trimmed(text);
    const auto slash = t.find('/');
    const auto address = parseIPv4(t.substr(0, slash));
    if (!address)
        return std::nullopt;
    int prefix = 32;
    if (slash != std::string::npos) {
        const std::string digits = t.substr(slash + 1);
        if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        prefix = std::stoi(digits);
        if (prefix > 32)
            return std::nullopt;
    }
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    return AllowRule{*address & mask, prefix};
}

bool AllowList::allows(std::uint32_t hostOrderAddress) const
{
    if (!m_active)
        return true;
    for (const AllowRule &r : m_rules) {
        const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - r.prefix);
        if ((hostOrderAddress & mask) == r.network)
            return true;
    }
    return false;
}

bool AllowList::allows(const std::string &address) const
{
    if (!m_active)
        return true;
    const auto a = parseIPv4(address);
    return a && allows(*a);
}

AllowListText parseAllowListText(const std::string &content)
{
    AllowListText result;
    std::istringstream lines(content);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty())
            continue;
        if (const auto rule = parseAllowRule(text))
            result.rules.push_back(*rule);
        else
            result.badLines.emplace_back(number, text);
    }
    return result;
}

AllowListFile readAllowListFile(const std::string &path)
{
    AllowListFile file;
    std::ifstream in(path, std::ios::binary);
    struct stat st {};
    if (!in || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = in ? EISDIR : errno;
        if (err == ENOENT)
            return file;
        // A list that is there but cannot be read lets nobody in rather than everybody.
        file.list.activate();
        file.problems.push_back(cannotOpenFileText(path, err));
        return file;
    }
    file.list.activate();
    std::ostringstream content;
    content << in.rdbuf();
    const AllowListText parsed = parseAllowListText(content.str());
    for (const AllowRule &r : parsed.rules)
        file.list.add(r);
    for (const auto &[number, text] : parsed.badLines)
        file.problems.push_back(path + ", linha " + std::to_string(number) + ": '" + text
                                + "' não é um endereço IPv4 nem uma rede (endereço/prefixo); a linha foi ignorada.");
    return file;
}

} // namespace kalvo
