#pragma once
// Who may link: the allow list (from "Permitidos.kvt" or set by the caller), what the listening socket
// closes at accept, and the record of who took the link and when.
#include "Address.h"

#include <QElapsedTimer>
#include <cstdint>
#include <map>
#include <string>

namespace kalvo {
class ServerSocket;
}

class TAdmission {
public:
    explicit TAdmission(kalvo::ServerSocket &server);

    // Reads the list file in the current folder (no file: everyone); what is wrong with it, as one
    // message for the user, empty when nothing is.
    std::string LoadListFile();
    void SetAllowList(const kalvo::AllowList &list);
    const kalvo::AllowList &AllowList() const { return m_allowed; }
    bool Allows(const std::string &address) const { return m_allowed.allows(address); }
    // Whether an announced address may be connected back to: allowed, and not this station itself.
    bool MayLinkTo(std::uint32_t address) const;
    // `from` takes the link now, away from another peer or not: whether the link is then held against
    // newer announcements (never for an address that took a link away within LinkRetakeMs).
    bool NoteTake(std::uint32_t from, bool tookAway);
    // An address whose offer stalled or trickled: its announcements and offers are refused for
    // PenaltyMs.
    void Penalize(std::uint32_t address);
    bool Penalized(std::uint32_t address) const;
    static int PenaltyMs;

private:
    kalvo::ServerSocket &m_server;
    kalvo::AllowList m_allowed;
    // Records of the last 256 addresses, oldest dropped first.
    void remember(std::map<std::uint32_t, qint64> &record, std::uint32_t address);
    std::map<std::uint32_t, qint64> m_takes;     // address -> when it last took a link away (ms)
    std::map<std::uint32_t, qint64> m_penalties; // address -> when its offer stalled (ms)
    QElapsedTimer m_clock;
};
