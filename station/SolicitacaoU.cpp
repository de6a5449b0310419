/*
 * Asks the user for one value in a modal dialog whose editable combo box offers the earlier
 * answers. AskValue runs it: showing the dialog loads the history file into the combo box and
 * m_entries, and OK appends a new answer to both and rewrites the file. Enter and Escape are
 * turned into clicks on BitBtn2 and BitBtn1, which run the same handlers as the drawn labels and
 * then close the dialog themselves. The caller gets the combo box's text, not the dialog's result
 * code, so declining has to leave that text empty.
 */
#include "SolicitacaoU.h"

#include "Platform.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLineEdit>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace {
enum { mrOk = 1, mrCancel = 2, mrAbort = 3 };

// Compares as Unicode text rather than bytes, so accented letters match in either case too.
bool sameTextIgnoringCase(const std::string &a, const std::string &b)
{
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}
} // namespace

TSolicitacao::TSolicitacao(QWidget *parent)
    : TKalvoDialog(QStringLiteral("Solicitacao"), QStringLiteral("Solicitação"), QSize(242, 182), parent)
{
    addHeader(QStringLiteral("s"), QStringLiteral("Solicitação"), Label3, Label2);

    Label1 = addText(QRect(16, 76, 211, 13), QStringLiteral("Informe o IP destino!"));
    Label1->setObjectName(QStringLiteral("Label1"));

    ComboBox1 = new QComboBox(Panel1);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setEditable(true);
    // The combo box must not add typed text by itself: Label4Click decides what enters the list
    // and keeps m_entries in step.
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->setGeometry(32, 99, 179, ComboBox1->sizeHint().height());
    QFont comboFont = look::sansFont(11, true);
    // Affects the drawing only: currentText() still returns the letters as they were entered.
    comboFont.setCapitalization(QFont::AllUppercase);
    ComboBox1->setFont(comboFont);
    QPalette pal = ComboBox1->palette();
    pal.setColor(QPalette::Base, Qt::black);
    pal.setColor(QPalette::Text, Qt::yellow);
    pal.setColor(QPalette::Button, Qt::black);
    pal.setColor(QPalette::ButtonText, Qt::yellow);
    ComboBox1->setPalette(pal);
    look::setListRowHeight(ComboBox1, 13);
    // lineEdit() is null until setEditable(true), so the filter can only be installed after that
    // call.
    ComboBox1->lineEdit()->installEventFilter(this);
    ComboBox1->installEventFilter(this);

    auto ok = addDrawnButton(QRect(32, 134, 75, 25), QRect(45, 136, 22, 22), look::checkIcon(QSize(22, 22)),
                             QStringLiteral("      OK"));
    Bevel4 = ok.bevel;
    Image2 = ok.icon;
    Label4 = ok.label;
    Label4->setObjectName(QStringLiteral("Label4"));
    auto close = addDrawnButton(QRect(136, 134, 75, 25), QRect(149, 136, 22, 22), look::prohibitIcon(QSize(22, 22)),
                                QStringLiteral("          Fechar"));
    Bevel5 = close.bevel;
    Image3 = close.icon;
    Label5 = close.label;
    Label5->setObjectName(QStringLiteral("Label5"));

    // These buttons sit at y 200, below the dialog's height of 182, and serve the keyboard:
    // eventFilter and reject() click them.
    BitBtn2 = addKeyButton(QRect(32, 200, 75, 25), QStringLiteral("OK"));
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setDefault(true);
    BitBtn1 = addKeyButton(QRect(136, 200, 75, 25), QStringLiteral("&F"));
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));

    connect(Label4, &TClickLabel::clicked, this, [this] { kalvo::guard([this] { Label4Click(); }); });
    connect(Label5, &TClickLabel::clicked, this, [this] { kalvo::guard([this] { Label5Click(); }); });
    // The real buttons set the modal result first, so they close the dialog whatever the handler did.
    connect(BitBtn2, &QPushButton::clicked, this, [this] {
        // Label4Click may already have called done(mrCancel); the later done(mrOk) sets the final
        // result. Blank text makes the handler return early, so Enter closes the dialog while a
        // click on Label4 leaves it open.
        kalvo::guard([this] { Label4Click(); });
        if (!m_refused)
            done(mrOk);
    });
    connect(BitBtn1, &QPushButton::clicked, this, [this] {
        kalvo::guard([this] { Label5Click(); });
        done(mrAbort);
    });
    ComboBox1->setFocus();
}

std::string TSolicitacao::Text() const { return ComboBox1->currentText().toStdString(); }

std::string TSolicitacao::HistoryPath() { return kalvo::changeExtension(kalvo::programPath(), ".kvt"); }

std::vector<std::string> TSolicitacao::ParseHistory(const std::string &content)
{
    std::vector<std::string> lines;
    std::string line;
    // Tells an unfinished last line from the end of the file. "a\r\n\r\nb" gives "a", "" and "b",
    // the last one pushed after the loop; "a\r\n" gives only "a".
    bool pending = false;
    for (size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            pending = false;
            if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
                ++i;
        } else {
            line += c;
            pending = true;
        }
    }
    if (pending)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> TSolicitacao::ReadHistory(const std::string &path)
{
    struct stat st {};
    // No file yet means an empty history, not an error; other stat failures end the same way.
    if (::stat(path.c_str(), &st) != 0)
        return {};
    // Opening a directory for reading can succeed on Linux, so it is turned away before the stream
    // is tried.
    if (S_ISDIR(st.st_mode))
        throw KalvoError(kalvo::cannotOpenFileText(path, EISDIR));
    // Cleared so that a failed open does not report the code of some earlier call.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw KalvoError(kalvo::cannotOpenFileText(path, errno));
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseHistory(content);
}

void TSolicitacao::WriteHistory(const std::string &path, const std::vector<std::string> &entries)
{
    std::string content;
    for (const auto &e : entries)
        content += e + "\r\n";
    // Written beside and renamed over, so a failed write leaves the old history whole.
    const std::string temp = path + ".new";
    {
        errno = 0;
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            throw KalvoError(kalvo::cannotCreateFileText(path, errno));
        out.write(content.data(), std::streamsize(content.size()));
        // Closing flushes the buffer, so a full disk may show only here; the stream is tested
        // after it.
        out.close();
        if (!out) {
            // Saved first, because std::remove may change errno.
            const int err = errno;
            std::remove(temp.c_str());
            throw KalvoError(kalvo::cannotWriteFileText(path, err));
        }
    }
    // Both names are in one folder, so the rename stays within a file system and replaces an
    // existing history in one step.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        std::remove(temp.c_str());
        throw KalvoError(kalvo::cannotWriteFileText(path, err));
    }
}

void TSolicitacao::FormActivate()
{
    // Emptied before the read: if ReadHistory throws, the prompt starts with no entries and no
    // text.
    ComboBox1->clear();
    ComboBox1->setEditText(QString());
    m_entries.clear();
    const auto lines = ReadHistory(HistoryPath());
    m_entries = lines;
    for (const auto &l : lines)
        ComboBox1->addItem(QString::fromStdString(l));
    // Qt selects the first item added to an empty combo box. Without this reset, the oldest entry
    // would stand there as if it were the answer.
    ComboBox1->setCurrentIndex(-1);
    ComboBox1->setEditText(QString());
}

void TSolicitacao::Label4Click()
{
    // Reset on each attempt, since the BitBtn2 handler reads it afterwards to decide whether the
    // dialog may close.
    m_refused = false;
    const std::string text = Text();
    // Trimming serves this test only; the check, the history and the caller get the text as typed.
    if (kalvo::trim(text).empty())
        return;
    if (AnswerCheck) {
        const std::string refusal = AnswerCheck(text);
        if (!refusal.empty()) {
            m_refused = true;
            kalvo::reportError(QString::fromStdString(refusal));
            ComboBox1->setFocus();
            return;
        }
    }
    bool known = false;
    for (const auto &e : m_entries)
        if (sameTextIgnoringCase(e, text)) {
            known = true;
            break;
        }
    // An answer that differs from an entry only in case counts as known, and the file is not
    // rewritten.
    if (!known) {
        m_entries.push_back(text);
        // Adding to an empty list selects the new item, so the typed text is kept and put back.
        const QString shown = ComboBox1->currentText();
        ComboBox1->addItem(QString::fromStdString(text));
        ComboBox1->setEditText(shown);
        WriteHistory(HistoryPath(), m_entries);
    }
    done(mrCancel);
}

// Declining empties the text because AskValue returns it. Only the list in memory is cleared; the
// history file stays as it is.
void TSolicitacao::Label5Click()
{
    ComboBox1->clear();
    ComboBox1->setEditText(QString());
    m_entries.clear();
    done(mrCancel);
}

// Typing "10,5x" enters "10.5": the comma becomes a dot and the letter is dropped.
QChar TSolicitacao::ComboBox1KeyPress(QChar key)
{
    if (key == QLatin1Char(','))
        return QLatin1Char('.');
    if (key == QLatin1Char('\b') || key == QLatin1Char('.') || (key >= QLatin1Char('0') && key <= QLatin1Char('9')))
        return key;
    return QChar();
}

void TSolicitacao::showEvent(QShowEvent *event)
{
    TKalvoDialog::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored. Reloading then would wipe a half-typed answer.
    if (!event->spontaneous())
        kalvo::guard([this] { FormActivate(); });
    ComboBox1->setFocus();
}

bool TSolicitacao::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return TKalvoDialog::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // While the list is open, Enter and Escape belong to it; returning false leaves the key to
        // the list.
        if (ComboBox1->view()->isVisible())
            return false;
        BitBtn2->click();
        return true;
    case Qt::Key_Escape:
        if (ComboBox1->view()->isVisible())
            return false;
        BitBtn1->click();
        return true;
    // Editing keys are not typed characters, though X11 gives Delete the text "\x7f".
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return false;
    default:
        break;
    }
    // Keys reach the combo box first and are handed to its editor directly, past any filter on it:
    // both get the same filter.
    if (watched != ComboBox1->lineEdit() && watched != ComboBox1)
        return false;
    // Keys that type nothing (arrows, Delete, ...) are not characters and are not filtered.
    const QString typed = key->text();
    // Alt combinations pass through so that shortcuts such as Alt+F, from BitBtn1's "&F", still
    // work.
    if (typed.isEmpty() || key->modifiers().testFlag(Qt::AltModifier))
        return false;
    // One event can carry several characters, so each is filtered alone. insert() replaces a
    // selection as typing would, and returning true stops the editor from adding the raw text as
    // well.
    for (QChar c : typed) {
        const QChar passed = ComboBox1KeyPress(c);
        if (!passed.isNull())
            ComboBox1->lineEdit()->insert(QString(passed));
    }
    return true;
}

// Closing the window also arrives here. Going through BitBtn1 clears the text, so it counts as
// declined; that handler ends with done(), which does not call reject() again.
void TSolicitacao::reject() { BitBtn1->click(); }

// The check must be set before exec(), because Label4Click consults it while the dialog runs.
// Blanks confirmed with Enter come back as typed, so callers trim before testing for an answer.
std::string AskValue(const std::string &question, QWidget *parent, TSolicitacao::Check check)
{
    TSolicitacao dialog(parent);
    dialog.AnswerCheck = std::move(check);
    dialog.Label1->setText(QString::fromStdString(question));
    dialog.exec();
    return dialog.Text();
}
