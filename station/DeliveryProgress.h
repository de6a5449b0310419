#pragma once
// A delivery's progress as a person reads it: a bar under the count panel with the share done and the time
// left, or the bytes so far when the total is not known (a sender that streams while it packs). The count
// panel keeps its own text.
#include <QElapsedTimer>
#include <QProgressBar>
#include <cstdint>
#include <string>

namespace progresstext {
// "980 bytes", "12,3 KB", "1,5 MB", "2,0 GB": units of 1000, as the station's other messages count MB.
std::string sizeText(std::int64_t bytes);
// "faltam 12 s", "faltam 3 min 05 s", "faltam 1 h 02 min".
std::string timeLeftText(std::int64_t ms);
// The time left at the pace since the clock started (`moved` bytes in `elapsedMs`); -1 while too little
// has moved or too little time has passed to tell.
std::int64_t timeLeftMs(std::int64_t left, std::int64_t moved, std::int64_t elapsedMs);
// What the bar says: "37% – faltam 12 s" ("37% – calculando o tempo" before the pace is known), or
// "1,5 MB até agora" when `total` is negative (not known).
std::string progressText(std::int64_t done, std::int64_t total, std::int64_t moved, std::int64_t elapsedMs);
} // namespace progresstext

class TDeliveryProgress : public QProgressBar {
public:
    explicit TDeliveryProgress(QWidget *parent);
    // `done` bytes of `total` (-1: not known). A count that falls back starts a new delivery's clock.
    void Moved(std::int64_t done, std::int64_t total);
    // A wait with no share to show (the connection being made): a busy bar with this line.
    void ShowWaiting(const QString &line);
    // Hidden, the delivery forgotten.
    void Stop();
    QString text() const override { return m_line; }

private:
    QElapsedTimer m_clock;
    std::int64_t m_first = -1; // bytes done when the clock started
    std::int64_t m_last = -1;
    QString m_line;
};
