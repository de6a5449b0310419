/*
 * Decides which addresses may be linked to, and keeps takes and penalties by address. Both records
 * hold readings of the clock started in the constructor; entries lapse by comparison, not by
 * removal. SetAllowList writes the list here and in the server, so the two agree.
 */
#include "Admission.h"

#include "LinkContext.h"
#include "Sockets.h"

TAdmission::TAdmission(kalvo::ServerSocket &server) : m_server(server)
{
    m_clock.start();
}

std::string TAdmission::LoadListFile()
{
    const kalvo::AllowListFile file = kalvo::readAllowListFile();
    SetAllowList(file.list);
    std::string all;
    for (const std::string &p : file.problems)
        all += (all.empty() ? "" : "\n") + p;
    return all;
}

void TAdmission::SetAllowList(const kalvo::AllowList &list)
{
    m_allowed = list;
    m_server.Allowed = list;
}

bool TAdmission::MayLinkTo(std::uint32_t address) const
{
    // An address this station itself listens on would link it to itself; one outside the allow list
    // is never connected to.
    return !m_server.Reaches(address) && m_allowed.allows(address);
}

int TAdmission::PenaltyMs = 60000;

void TAdmission::remember(std::map<std::uint32_t, qint64> &record, std::uint32_t address)
{
    record[address] = m_clock.elapsed();
    // The 257th address pushes out the one with the oldest time; a repeated address only renews
    // its own.
    if (record.size() > 256) {
        auto oldest = record.begin();
        for (auto i = record.begin(); i != record.end(); ++i)
            if (i->second < oldest->second)
                oldest = i;
        record.erase(oldest);
    }
}

bool TAdmission::NoteTake(std::uint32_t from, bool tookAway)
{
    const auto last = m_takes.find(from);
    // Only calls with tookAway set are recorded, so asking again does not lengthen the wait.
    const bool held = !tookAway && (last == m_takes.end() || m_clock.elapsed() - last->second >= TLinkTimes::LinkRetakeMs);
    if (tookAway)
        remember(m_takes, from);
    return held;
}

void TAdmission::Penalize(std::uint32_t address)
{
    remember(m_penalties, address);
}

bool TAdmission::Penalized(std::uint32_t address) const
{
    const auto at = m_penalties.find(address);
    // With 60000 ms, a penalty noted at 1000 holds through 60999 and is over at 61000.
    return at != m_penalties.end() && m_clock.elapsed() - at->second < PenaltyMs;
}
