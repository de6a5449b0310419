/*
 * Lays a one-line note over the status bar and words the Portuguese messages it can carry. Show
 * fits the text to the label and sets the timer; a timeout and a left click both end in Clear,
 * which hides the label and uncovers the panels. The notetext functions only build strings and do
 * not touch the widget.
 */
#include "StatusNote.h"

#include "DeliveryProgress.h"

#include <QMouseEvent>

// Read at each call that omits `ms`, so a change applies to later notes; 30000 is half a minute.
int TStatusNote::NoteMs = 30000;

TStatusNote::TStatusNote(QWidget *statusBar) : QLabel(statusBar)
{
    setObjectName(QStringLiteral("StatusNote"));
    setTextFormat(Qt::PlainText);
    // The size is taken once, so the status bar must have its geometry before the note is built.
    setGeometry(0, 0, statusBar->width(), statusBar->height());
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setIndent(2);
    setAutoFillBackground(true);
    hide();
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Clear(); });
}

void TStatusNote::Show(const QString &text, int ms)
{
    m_text = text;
    // With a bar 329 wide and a frame of 1, the text gets 329 - 2 - 2 - 2 = 323 pixels.
    const int room = width() - 2 * frameWidth() - indent() - 2;
    setText(fontMetrics().elidedText(text, Qt::ElideRight, room));
    setToolTip(text);
    show();
    raise();
    // Starting again replaces the time left from an earlier note; stopping keeps that note's timer
    // from clearing this one.
    if (ms > 0)
        m_timer.start(ms);
    else
        m_timer.stop();
}

void TStatusNote::Clear()
{
    m_timer.stop();
    m_text.clear();
    hide();
}

void TStatusNote::mouseReleaseEvent(QMouseEvent *event)
{
    // Read: a click gives the panels back.
    if (event->button() == Qt::LeftButton)
        Clear();
}

namespace notetext {

std::string groupedNumber(std::int64_t value)
{
    // Dots go in from the right, so positions still to come do not shift: 1234567 becomes
    // 1234.567, then 1.234.567. The sign is added last, so -123 gets no dot.
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (int at = int(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(size_t(at), ".");
    return (value < 0 ? "-" : "") + digits;
}

std::string packedText(int files, std::int64_t bytes, int leftOut)
{
    // With no files the byte count is left out, but skipped files are still told: "Nenhum arquivo
    // compactado; 2 deixados de fora".
    std::string text = files == 0 ? std::string("Nenhum arquivo compactado")
                                  : "Pronto para enviar: " + std::to_string(files) + (files == 1 ? " arquivo, " : " arquivos, ")
            + groupedNumber(bytes) + " bytes" + (bytes >= 1000 ? " (" + progresstext::sizeText(bytes) + ")" : std::string());
    if (leftOut > 0)
        text += "; " + std::to_string(leftOut) + (leftOut == 1 ? " deixado de fora" : " deixados de fora");
    return text;
}

std::string arrivedText(const std::string &from, const std::vector<std::string> &names)
{
    constexpr size_t shown = 3;
    std::string text = "Recebido" + std::string(names.size() == 1 ? "" : "s") + " de " + from + ": ";
    if (names.empty())
        return text + "nenhum arquivo";
    // " e " comes only before the very last name. Two names give "a e b"; five give "a, b, c e
    // mais 2 arquivos".
    for (size_t i = 0; i < names.size() && i < shown; ++i)
        text += (i == 0 ? "" : (i + 1 == names.size() ? " e " : ", ")) + names[i];
    if (names.size() > shown)
        text += " e mais " + std::to_string(names.size() - shown) + (names.size() - shown == 1 ? " arquivo" : " arquivos");
    return text;
}

} // namespace notetext
