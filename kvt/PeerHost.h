#pragma once
// The station kvt send delivers to: a dotted IPv4 address, or a host name resolved to one. Messages
// name both ("servidor (192.168.0.20:12121)"), so the user sees where the name led.
#include <string>

struct TPeerHost {
    std::string given;   // as typed
    std::string address; // the IPv4 address it stands for
    // "ADDRESS:PORT", or "NAME (ADDRESS:PORT)" for a host name.
    std::string at(int port) const;
};

enum class THostForm { Address, Name, Neither };
// What `text` is: a dotted IPv4 address, a host name (letters, digits, '-', '_' and '.', not all
// digits and dots), or neither.
THostForm hostForm(const std::string &text);

// Resolves `given` to its first IPv4 address. Throws KalvoError naming the host and the reason when
// it has none; the caller has checked that hostForm(given) is not Neither.
TPeerHost resolvePeerHost(const std::string &given);
