/*
 * Turns byte counts and elapsed time into the Portuguese line, tooltip and fill of a progress bar.
 * Moved passes its counts through progressText, which gets the time left from timeLeftMs; the pace
 * runs from the first report of a delivery, held in m_first and m_clock. ShowWaiting and Stop put
 * m_first back to -1, so the next Moved starts the clock afresh.
 */
#include "DeliveryProgress.h"

#include <cstdio>

namespace progresstext {

std::string sizeText(std::int64_t bytes)
{
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1000.0;
    int unit = 0;
    // The limit is 999.95 because %.1f would round that up: 999950 bytes read "1,0 MB", not
    // "1000,0 KB". TB is the last unit, so beyond it the number just grows.
    while (value >= 999.95 && unit < 3) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    std::string shown = text;
    if (const auto point = shown.find('.'); point != std::string::npos)
        shown[point] = ',';
    return shown;
}

std::string timeLeftText(std::int64_t ms)
{
    // Rounds up, so 1 ms still reads as 1 s, and 59001 ms becomes 60 s, shown as "1 min 00 s".
    const std::int64_t s = (ms + 999) / 1000;
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "faltam %lld s", (long long)s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "faltam %lld min %02lld s", (long long)(s / 60), (long long)(s % 60));
    else
        std::snprintf(text, sizeof text, "faltam %lld h %02lld min", (long long)(s / 3600), (long long)(s % 3600 / 60));
    return text;
}

std::int64_t timeLeftMs(std::int64_t left, std::int64_t moved, std::int64_t elapsedMs)
{
    // A second of pace is the least that says anything about the rest.
    if (left <= 0)
        return 0;
    if (moved <= 0 || elapsedMs < 1000)
        return -1;
    // 3 MB left after 1 MB in 2000 ms gives 6000 ms; doubles keep the product from overflowing 64
    // bits.
    return std::int64_t(double(left) * double(elapsedMs) / double(moved));
}

std::string progressText(std::int64_t done, std::int64_t total, std::int64_t moved, std::int64_t elapsedMs)
{
    if (total < 0)
        return sizeText(done) + " até agora";
    // An empty delivery counts as complete, which also avoids dividing by zero. The division
    // truncates: 999 of 1000 is 99%.
    const int percent = total == 0 ? 100 : int(done * 100 / total);
    const std::int64_t left = timeLeftMs(total - done, moved, elapsedMs);
    return std::to_string(percent) + "% – " + (left < 0 ? std::string("calculando o tempo") : timeLeftText(left));
}

} // namespace progresstext

TDeliveryProgress::TDeliveryProgress(QWidget *parent) : QProgressBar(parent)
{
    setObjectName(QStringLiteral("ProgressoP"));
    setTextVisible(true);
    setAlignment(Qt::AlignCenter);
    hide();
}

void TDeliveryProgress::Moved(std::int64_t done, std::int64_t total)
{
    // Bytes already present at the first report stay out of the pace, since only done - m_first is
    // counted as moved.
    if (m_first < 0 || done < m_last) {
        m_first = done;
        m_clock.start();
    }
    m_last = done;
    const std::string line = progresstext::progressText(done, total, done - m_first, m_clock.elapsed());
    m_line = QString::fromStdString(line);
    if (total < 0) {
        setRange(0, 0);
    } else {
        // The bar takes int values, so it is filled in thousandths instead of bytes; the range 0
        // to 0 above makes it a busy bar.
        setRange(0, 1000);
        setValue(total == 0 ? 1000 : int(done * 1000 / total));
    }
    setToolTip(QString::fromStdString(progresstext::sizeText(done)
                                      + (total >= 0 ? " de " + progresstext::sizeText(total) : std::string())));
    update();
    if (!isVisible()) {
        show();
        raise();
    }
}

void TDeliveryProgress::ShowWaiting(const QString &line)
{
    m_first = m_last = -1;
    m_line = line;
    setRange(0, 0);
    setToolTip(line);
    update();
    show();
    raise();
}

void TDeliveryProgress::Stop()
{
    m_first = m_last = -1;
    m_line.clear();
    hide();
}
