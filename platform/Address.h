#pragma once
// The machine's own IPv4 address and the rule for what a station may announce.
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
} // namespace kalvo
