#pragma once
// A line over the whole status bar that says what the station just did (what was packed, what arrived, a
// link that ended); the panels under it show again when it has been read. The whole text is its hint.
#include <QLabel>
#include <QTimer>
#include <string>
#include <vector>

class TStatusNote : public QLabel {
public:
    explicit TStatusNote(QWidget *statusBar);
    // Shown for `ms` milliseconds (0: until the next note or Clear).
    void Show(const QString &text, int ms = NoteMs);
    void Clear();
    // The whole text of the note on show; empty when none is.
    QString note() const { return isHidden() ? QString() : m_text; }
    static int NoteMs;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString m_text;
    QTimer m_timer;
};

namespace notetext {
// "Pronto para enviar: 3 arquivos, 12.345 bytes (12,3 KB)", with what was left out.
std::string packedText(int files, std::int64_t bytes, int leftOut);
// "Recebidos de 10.0.0.7: a.txt, b.txt e mais 3 arquivos": the first names, then how many more.
std::string arrivedText(const std::string &from, const std::vector<std::string> &names);
// 1234567 -> "1.234.567"
std::string groupedNumber(std::int64_t value);
} // namespace notetext
