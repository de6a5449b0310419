/*
 * Works out which IPv4 address this machine can announce, and decides which remote addresses an
 * allow list lets in. Addresses come from the system in network byte order and stay so while a
 * local one is chosen; rules, listening checks and admission use host order, with ntohl and htonl
 * as the crossing points. A list file is read, checked to be text, then parsed line by line, and
 * trouble at any stage comes back as Portuguese text for the user. The list is switched on before
 * that text is looked at, so a file that fails to load admits nobody.
 */
#include "Address.h"

#include <cctype>

#include "Errors.h"

#include <cerrno>
#include <climits>
#include <sstream>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
    // Network order already stores the first octet first in memory, so the bytes are copied as
    // they lie, without swapping.
    std::memcpy(bytes, &networkOrderAddress, 4);
    return formatIPv4(bytes);
}

std::vector<std::uint32_t> hostEntryAddresses()
{
    std::vector<std::uint32_t> result;
    // Zero-filled, with its last byte kept out of gethostname's reach, so that even a truncated
    // name ends in a NUL.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from returning the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    // A name that does not resolve is no error here: the empty result sends discoverLocalAddress
    // on to the interfaces.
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
        // An interface without an address has a null ifa_addr, and the cast below holds only for
        // the IPv4 family.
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
    // The order of the two lists is the priority: an interface address is taken only when the host
    // entry offers nothing but loopback.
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
    // Reached with an entry that is empty or all loopback, so the answer comes from the interfaces
    // or is the loopback fallback.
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
    // Carriage return counts as a blank because std::getline leaves it at the end of each CR LF
    // line.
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
        // Checking for one or two digits first means std::stoi can neither throw nor overflow, and
        // keeps out signs and blanks.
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

namespace {
// Why `content` is no text: a NUL or a control byte no text editor writes.
std::string notTextReason(const std::string &content)
{
    int line = 1;
    for (const char c : content) {
        // Where plain char is signed, the bytes of accented UTF-8 letters are negative and would
        // pass for control codes below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n')
            ++line;
        else if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\f') || byte == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02x", byte);
            return "não é um arquivo de texto (byte de controle " + std::string(code) + " na linha "
                   + std::to_string(line) + ")";
        }
    }
    return {};
}
} // namespace

namespace {
// A station's key fingerprint (64 hex digits, grouped or not): it admits over the secure port only, so
// the plain wire leaves it aside without calling it a bad line.
bool fingerprintLine(const std::string &text)
{
    // Separators are skipped wherever they stand; any other non-hex character ends the test, and
    // the count must come to exactly 64.
    size_t digits = 0;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '-')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        ++digits;
    }
    return digits == 64;
}
} // namespace

AllowListText parseAllowListText(const std::string &content)
{
    AllowListText result;
    result.notText = notTextReason(content);
    if (!result.notText.empty())
        return result;
    // A byte order mark, as some editors write one, belongs to no line.
    const bool bom = content.rfind("\xEF\xBB\xBF", 0) == 0;
    // The mark must go before parsing, or it would stick to the first line and turn a good address
    // into a bad one.
    std::istringstream lines(bom ? content.substr(3) : content);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty())
            continue;
        if (const auto rule = parseAllowRule(text))
            result.rules.push_back(*rule);
        else if (!fingerprintLine(text))
            result.badLines.emplace_back(number, text);
    }
    return result;
}

namespace {
// What stands at the list's place instead of a regular file, in the user's words.
std::string notRegularReason(mode_t mode)
{
    if (S_ISDIR(mode))
        return "é uma pasta, não um arquivo";
    if (S_ISFIFO(mode))
        return "é um pipe nomeado (FIFO), não um arquivo";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "é um dispositivo, não um arquivo";
    if (S_ISSOCK(mode))
        return "é um soquete, não um arquivo";
    return "não é um arquivo comum";
}

// Why the file at `path` (`link` as lstat saw it) cannot be read as the list; empty when `content`
// holds it.
std::string readRegularText(const std::string &path, const struct stat &link, std::string &content)
{
    struct stat st {};
    // Whatever a link leads to is looked at before it is opened: a FIFO or a device is never opened.
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, since the calls that follow may overwrite errno.
        const int err = errno;
        if (S_ISLNK(link.st_mode) && err == ENOENT) {
            // readlink adds no NUL and returns the length, to which the buffer is then cut; on
            // failure the name is left empty.
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
            target.resize(n > 0 ? size_t(n) : 0);
            return "é um link simbólico para \"" + target + "\", que não existe";
        }
        return errnoReasonWithCode(err);
    }
    if (!S_ISREG(st.st_mode))
        return notRegularReason(st.st_mode);
    // Non-blocking all the same: what is opened may have been swapped for a FIFO since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errnoReasonWithCode(errno);
    std::string why;
    // Asked of the descriptor, this describes the very file that was opened, whatever the path has
    // come to name since the earlier stat.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0)
        why = errnoReasonWithCode(errno);
    else if (!S_ISREG(opened.st_mode))
        why = notRegularReason(opened.st_mode);
    else if (opened.st_size > kAllowListMaxBytes)
        why = "tem " + std::to_string(opened.st_size) + " bytes, mais que os " + std::to_string(kAllowListMaxBytes)
              + " de uma lista";
    char buffer[65536];
    // An empty reason keeps the loop going, so a failed check above skips reading altogether. The
    // running total is checked as well as st_size because the file can grow meanwhile; exactly
    // kAllowListMaxBytes is still accepted. After a failure `content` may hold a part, so callers
    // look at the reason first.
    while (why.empty()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            why = errnoReasonWithCode(errno);
        else if (n == 0)
            break;
        else if (content.size() + size_t(n) > size_t(kAllowListMaxBytes))
            why = "passa dos " + std::to_string(kAllowListMaxBytes) + " bytes de uma lista";
        else
            content.append(buffer, size_t(n));
    }
    ::close(fd);
    return why;
}

} // namespace

std::string refusedListText(const std::string &path, const std::string &why)
{
    return "A lista de endereços permitidos " + path + " não pode ser lida: " + why
           + "; nenhum endereço pode se conectar enquanto ela não for corrigida.";
}

AllowListContent readAllowListContent(const std::string &path)
{
    AllowListContent read;
    struct stat link {};
    // lstat does not follow links, so a dangling one counts as present and is refused, instead of
    // passing for a missing file that would leave the list off.
    const int found = ::lstat(path.c_str(), &link) == 0 ? 0 : errno;
    if (found == ENOENT)
        return read;
    read.present = true;
    read.why = found != 0 ? errnoReasonWithCode(found) : readRegularText(path, link, read.content);
    return read;
}

AllowListFile readAllowListFile(const std::string &path)
{
    AllowListFile file;
    const AllowListContent read = readAllowListContent(path);
    if (!read.present)
        return file;
    // A list that is there in any form lets nobody in unless it is read whole.
    file.list.activate();
    if (!read.why.empty()) {
        file.problems.push_back(refusedListText(path, read.why));
        return file;
    }
    const std::string &content = read.content;
    const AllowListText parsed = parseAllowListText(content);
    if (!parsed.notText.empty()) {
        file.problems.push_back(refusedListText(path, parsed.notText));
        return file;
    }
    // Bad lines do not undo good ones. When every line is bad the list stays on without rules and
    // admits nobody.
    for (const AllowRule &r : parsed.rules)
        file.list.add(r);
    for (const auto &[number, text] : parsed.badLines)
        file.problems.push_back(path + ", linha " + std::to_string(number) + ": '" + text
                                + "' não é um endereço IPv4 nem uma rede (endereço/prefixo); a linha foi ignorada.");
    return file;
}

} // namespace kalvo
