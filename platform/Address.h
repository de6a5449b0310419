#pragma once
// The machine's own IPv4 address, the rule for what a station may announce, and the allow list of
// the addresses that may link with a station.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvo {
// Four bytes in network order as "%d.%d.%d.%d".
std::string formatIPv4(const unsigned char bytes[4]);
// Addresses in network byte order (as in in_addr.s_addr).
bool isLoopback(std::uint32_t networkOrderAddress);
// First of the host entry unless it is loopback; then the first non-loopback of the entry,
// then of the interfaces; "127.0.0.1" only when there is none.
std::string chooseLocalAddress(const std::vector<std::uint32_t> &hostEntry,
                               const std::vector<std::uint32_t> &interfaces);
// Looks the host name up and applies chooseLocalAddress.
std::string discoverLocalAddress();
// Strict dotted-quad literal (no host names, no shorthand forms such as "10.1").
bool isIPv4Literal(const std::string &text);
// A strict dotted-quad literal in host byte order; nothing for anything else.
std::optional<std::uint32_t> parseIPv4(const std::string &text);
// Host byte order to dotted quad.
std::string formatIPv4(std::uint32_t hostOrderAddress);

// The addresses of this machine's interfaces (host byte order), loopback included.
std::vector<std::uint32_t> localInterfaceAddresses();
// Whether a socket listening on `listenAddress` (host order; 0 = every address) would take a
// connection made to `address`: an announcement naming such an address names this station itself.
bool listensOn(std::uint32_t address, std::uint32_t listenAddress, const std::vector<std::uint32_t> &interfaces);

// One line of the allow list: an address, or a network as address/prefix (prefix 0 to 32).
struct AllowRule {
    std::uint32_t network = 0; // host byte order, host bits cleared
    int prefix = 32;
    bool operator==(const AllowRule &) const = default;
};
// "10.0.0.7" or "10.0.0.0/8" (blanks around it allowed); nothing when it is neither.
std::optional<AllowRule> parseAllowRule(const std::string &text);

// The addresses that may link and deliver. A list that is off allows everyone; one that is on allows
// only what its rules cover (no rules: nobody).
class AllowList {
public:
    bool active() const { return m_active; }
    void activate() { m_active = true; }
    void add(const AllowRule &rule)
    {
        m_active = true;
        m_rules.push_back(rule);
    }
    const std::vector<AllowRule> &rules() const { return m_rules; }
    bool allows(std::uint32_t hostOrderAddress) const;
    // A text that is no IPv4 literal is allowed only by a list that is off.
    bool allows(const std::string &address) const;
private:
    bool m_active = false;
    std::vector<AllowRule> m_rules;
};

// The allow list file in the current folder.
inline constexpr const char *kAllowListFile = "Permitidos.kvt";
// What the allow list file says: its rules, and the lines that are none (1-based number, text).
// `notText` says why content is no text at all (then it holds no rules); empty for text.
struct AllowListText {
    std::vector<AllowRule> rules;
    std::vector<std::pair<int, std::string>> badLines;
    std::string notText;
};
// One rule a line; "#" starts a comment, blank lines and comment lines are skipped, CR LF endings
// and a leading UTF-8 byte order mark are taken. A NUL or another control byte (tab, CR, LF and
// form feed aside) makes the whole content no text.
AllowListText parseAllowListText(const std::string &content);
// The largest allow list read; a longer file is no list.
inline constexpr long long kAllowListMaxBytes = 1024 * 1024;
// The allow list file as read: off when there is no such file. A file that exists is on even when it
// allows nobody; one that exists in any form but cannot be read as a regular text file (a dangling
// link, a folder, a FIFO, a device, unreadable, too long, not text) allows nobody. Opening it never
// blocks. `problems` says, in the user's words, which lines were no rule (they are ignored) or why
// the file was refused.
struct AllowListFile {
    AllowList list;
    std::vector<std::string> problems;
};
AllowListFile readAllowListFile(const std::string &path = kAllowListFile);
// The list file's text as it stands, read without ever blocking: `present` false when there is none;
// `why` says, in the user's words, why a list that is there cannot be read (it then allows nobody).
struct AllowListContent {
    bool present = false;
    std::string content;
    std::string why;
};
AllowListContent readAllowListContent(const std::string &path = kAllowListFile);
// "A lista de endereços permitidos P não pode ser lida: WHY; ..."
std::string refusedListText(const std::string &path, const std::string &why);
} // namespace kalvo
