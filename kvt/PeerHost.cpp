/*
 * Decides whether a text can name a station, and turns it into an IPv4 address. hostForm judges
 * the spelling alone, without the network; resolvePeerHost passes an address through and asks the
 * system resolver about a name. The typed text is kept beside the result, so that at() can show
 * both when they differ.
 */
#include "PeerHost.h"

#include "Address.h"
#include "Errors.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

std::string TPeerHost::at(int port) const
{
    const std::string place = address + ":" + std::to_string(port);
    return given == address ? place : given + " (" + place + ")";
}

THostForm hostForm(const std::string &text)
{
    if (kalvo::isIPv4Literal(text))
        return THostForm::Address;
    // 253 characters is the longest a DNS name can be. Dotted addresses have already returned, so
    // the digits test below never sees them.
    if (text.empty() || text.size() > 253 || text[0] == '-' || text[0] == '.')
        return THostForm::Neither;
    bool onlyDigits = true;
    for (const unsigned char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!digit && !letter && c != '-' && c != '_' && c != '.')
            return THostForm::Neither;
        // A '.' leaves the flag alone, so "10.1" still counts as digits only while "a.1" is a
        // name.
        if (letter || c == '-' || c == '_')
            onlyDigits = false;
    }
    // "10.1" or "3232235521" would be taken by the resolver as an address of another spelling.
    return onlyDigits ? THostForm::Neither : THostForm::Name;
}

namespace {
std::string resolverReason(int code)
{
    switch (code) {
    case EAI_NONAME: return "nome de máquina desconhecido";
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return "o nome não tem endereço IPv4";
    case EAI_AGAIN: return "o servidor de nomes não respondeu (tente de novo)";
    case EAI_FAIL: return "falha no servidor de nomes";
    case EAI_MEMORY: return "memória insuficiente";
    default: return "erro na resolução de nomes (" + std::to_string(code) + ")";
    }
}
} // namespace

TPeerHost resolvePeerHost(const std::string &given)
{
    if (hostForm(given) == THostForm::Address)
        return {given, given};
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int code = ::getaddrinfo(given.c_str(), nullptr, &hints, &found);
    // Success with an empty list is reported as an unknown name, since code 0 has no reason of its
    // own.
    if (code != 0 || !found)
        throw KalvoError("não foi possível achar o endereço IPv4 de " + given + ": " + resolverReason(code ? code : EAI_NONAME));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    return {given, text};
}
