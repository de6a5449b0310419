#pragma once
// The statistics side of the dial-up component: adapter search, start, read and rebase of the link's
// byte counters. TDialUp derives from this class, so these are TDialUp's operations.
#include <cstdint>
#include <QString>
#include <QStringList>

class TDialUpStatistics {
public:
    TDialUpStatistics() = default;
    virtual ~TDialUpStatistics() = default;

    // Refills DUNA with the adapters that keep a connection-speed statistic, sorted.
    void EnumDUNA();
    // Starts (or stops) the statistics of DUNA_Key and rebases; Refresh searches the adapters first.
    bool SetStatistics(bool Start, bool Refresh);
    // Brings BytesXmit, BytesRecv and ConnectionSpeed up to date; true when the counters were read.
    bool ReadStatistics();
    // Counts both directions from the last raw reading again.
    void ResetStatistics();

    const QStringList &DUNA() const { return FDUNA; }
    const QString &DUNA_Key() const { return FDUNA_Key; }
    void setDUNA_Key(const QString &value) { FDUNA_Key = value; }
    std::uint32_t BytesXmit() const { return FBytesXmit; }
    std::uint32_t BytesRecv() const { return FBytesRecv; }
    std::uint32_t ConnectionSpeed() const { return FConnectionSpeed; }

    // Buffer size for the performance-data query, shared by every component of the process: 0 until
    // the first query, then 8192, grown by 1024 each time the answer does not fit.
    static std::int32_t PerfBufferSize;

    // What the performance-data walk calls to let pending window events run. A station receiving a
    // delivery narrows it to events that are neither user input nor socket notifications.
    using EventPump = void (*)();
    static EventPump &PendingEvents();

private:
    bool ReadStatistics9x();
    bool ReadStatisticsNT();

    QStringList FDUNA;
    QString FDUNA_Key;
    std::uint32_t FBytesXmit = 0;
    std::uint32_t FBytesRecv = 0;
    std::uint32_t FConnectionSpeed = 0;
    std::uint32_t FTotalBytesXmit = 0;
    std::uint32_t FTotalBytesRecvd = 0;
    std::uint32_t FBaseBytesXmit = 0;
    std::uint32_t FBaseBytesRecvd = 0;
};
