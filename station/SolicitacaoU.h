#pragma once
// The prompt: asks for one value and keeps every accepted answer in the history file beside the program.
#include "DialogLook.h"

#include <QComboBox>
#include <functional>
#include <string>
#include <vector>

class TSolicitacao : public TKalvoDialog {
    Q_OBJECT
public:
    explicit TSolicitacao(QWidget *parent = nullptr);

    QLabel *Label1;   // the question
    QLabel *Label2;
    QLabel *Label3;
    QComboBox *ComboBox1;
    QFrame *Bevel4;
    QLabel *Image2;
    TClickLabel *Label4; // "      OK"
    QFrame *Bevel5;
    QLabel *Image3;
    TClickLabel *Label5; // "          Fechar"
    QPushButton *BitBtn2; // Enter
    QPushButton *BitBtn1; // Escape

    void FormActivate();
    void Label4Click();
    void Label5Click();
    // The key filter: returns the character to insert, or a null QChar to drop it.
    static QChar ComboBox1KeyPress(QChar key);

    // The history file: the program's path with ".kvt" as its extension.
    static std::string HistoryPath();
    // CR LF, lone CR and lone LF each end a line; a final break adds no entry.
    static std::vector<std::string> ParseHistory(const std::string &content);
    static std::vector<std::string> ReadHistory(const std::string &path);
    static void WriteHistory(const std::string &path, const std::vector<std::string> &entries);

    // The answer as the caller reads it: the combo box's text, untrimmed.
    std::string Text() const;

    // Optional: why an answer cannot be taken (empty when it can). A refused answer is said in an error
    // box and the prompt stays open for another one; nothing is added to the history.
    using Check = std::function<std::string(const std::string &answer)>;
    Check AnswerCheck;

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void reject() override;

private:
    std::vector<std::string> m_entries; // the list's bytes, as read and appended
    bool m_refused = false;             // the last OK met an answer the check refused
};

// Shows the prompt with a question and returns the answer (empty when declined).
std::string AskValue(const std::string &question, QWidget *parent = nullptr, TSolicitacao::Check check = {});
