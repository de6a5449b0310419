/*
 * Runs the station's modal dialogs with synthetic mouse and key events, then checks the answers
 * they give, the history file they leave behind and their layout. A modal exec() blocks its
 * caller, so each action is queued or armed beforehand and runs inside the dialog's own event
 * loop. What an action observes there goes into captured variables that are checked after exec()
 * returns. Tests that touch the history create a StationEnv first and read the file in its folder.
 */
#include "StationFixture.h"

#include "DialogoBackupU.h"
#include "DialogoEspecialU.h"
#include "Errors.h"
#include "SolicitacaoU.h"

#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

namespace {
std::string history(const StationEnv &env) { return env.dir() + "transmissor.kvt"; }

// Opens a prompt modally and lets `act` drive it once it is shown.
int runPrompt(TSolicitacao &prompt, const std::function<void()> &act)
{
    // Queued before exec(), because exec() does not return until the dialog closes. `act` must
    // therefore lead to a close, or the test hangs.
    QTimer::singleShot(0, &prompt, act);
    return prompt.exec();
}
} // namespace

TEST(History, ParsesEveryLineEnd)
{
    using V = std::vector<std::string>;
    // "\r\n" counts as one line end, and a lone "\r" or "\n" as one each, so three different ends
    // give four entries.
    EXPECT_EQ(TSolicitacao::ParseHistory("a\r\nb\rc\nd"), (V{"a", "b", "c", "d"}));
    // A blank line in the middle is kept as an empty entry, but the end after "b" does not open a
    // further one.
    EXPECT_EQ(TSolicitacao::ParseHistory("a\r\n\r\nb\r\n"), (V{"a", "", "b"}));
    // Line ends terminate entries: no text at all gives no entry, while a single "\n" gives one
    // empty entry.
    EXPECT_EQ(TSolicitacao::ParseHistory(""), V{});
    EXPECT_EQ(TSolicitacao::ParseHistory("\n"), V{""});
}

TEST(History, OkAppendsNewAnswersAndKeepsKnownOnesByteForByte)
{
    StationEnv env;
    EXPECT_EQ(TSolicitacao::HistoryPath(), history(env));
    // LF-only history with letters (entries may come from anywhere).
    writeFile(history(env), "abc.1\n10.0.0.1\n");
    {
        TSolicitacao prompt;
        runPrompt(prompt, [&] {
            EXPECT_EQ(prompt.ComboBox1->count(), 2);
            EXPECT_TRUE(prompt.ComboBox1->currentText().isEmpty());
            // Differs from the stored "abc.1" only in case, so it counts as known. A rewrite would
            // show, since saving turns the LF ends into CRLF, as the next block proves.
            prompt.ComboBox1->setEditText(QStringLiteral("ABC.1"));
            QTest::mouseClick(prompt.Label4, Qt::LeftButton);
        });
        // The answer keeps the spelling that was typed, not the one in the history.
        EXPECT_EQ(prompt.Text(), "ABC.1");
        EXPECT_EQ(readFile(history(env)), "abc.1\n10.0.0.1\n"); // untouched
    }
    {
        TSolicitacao prompt;
        runPrompt(prompt, [&] {
            prompt.ComboBox1->setEditText(QStringLiteral("12121"));
            QTest::mouseClick(prompt.Label4, Qt::LeftButton);
        });
        // A new answer rewrites the whole file: the two old entries get CRLF ends as well, and the
        // new one goes last.
        EXPECT_EQ(readFile(history(env)), "abc.1\r\n10.0.0.1\r\n12121\r\n");
    }
    // The port answer is offered to every later question.
    TSolicitacao prompt;
    runPrompt(prompt, [&] {
        EXPECT_EQ(prompt.ComboBox1->itemText(2), QStringLiteral("12121"));
        prompt.done(0);
    });
}

TEST(History, BlankOkStaysOpenEnterClosesFecharAndEscapeNeverWrite)
{
    StationEnv env;
    {
        TSolicitacao prompt;
        bool stillOpen = false;
        runPrompt(prompt, [&] {
            // Blanks alone are no answer, so OK must not close the dialog. Visibility is read
            // inside the action because the dialog is hidden in any case once exec() has returned.
            prompt.ComboBox1->setEditText(QStringLiteral("   "));
            QTest::mouseClick(prompt.Label4, Qt::LeftButton);
            stillOpen = prompt.isVisible();
            // With the field still blank, Enter does close the dialog, which also lets exec()
            // return.
            QTest::keyClick(prompt.ComboBox1->lineEdit(), Qt::Key_Return);
        });
        EXPECT_TRUE(stillOpen);
        EXPECT_FALSE(prompt.isVisible());
        EXPECT_FALSE(fileExists(history(env)));
    }
    struct Case {
        const char *action;
    } cases[] = {{"escape"}, {"fechar"}};
    for (const auto &c : cases) {
        // Armed before AskValue, which blocks on its prompt. The typed address is dropped by both
        // ways out: the result is empty and no file appears.
        answerNextPrompt(QStringLiteral("10.0.0.9"), QString::fromLatin1(c.action));
        EXPECT_EQ(AskValue("Informe o IP destino!"), "") << c.action;
        EXPECT_FALSE(fileExists(history(env))) << c.action;
    }
    // With text in the field, Enter accepts it like OK: the address is returned and saved.
    answerNextPrompt(QStringLiteral("10.0.0.9"), QStringLiteral("enter"));
    EXPECT_EQ(AskValue("Informe o IP destino!"), "10.0.0.9");
    EXPECT_EQ(readFile(history(env)), "10.0.0.9\r\n");
}

TEST(History, UnwritableHistoryIsReportedAndTheLabelKeepsTheDialogOpen)
{
    StationEnv env;
    // A folder in the history's place can be neither replaced nor written.
    QDir().mkpath(QString::fromStdString(history(env)));
    TSolicitacao prompt;
    bool stillOpen = false;
    runPrompt(prompt, [&] {
        prompt.ComboBox1->setEditText(QStringLiteral("1.2.3.4"));
        QTest::mouseClick(prompt.Label4, Qt::LeftButton);
        stillOpen = prompt.isVisible();
        // The failed save left the dialog open, so it has to be ended by hand.
        prompt.done(0);
    });
    EXPECT_TRUE(stillOpen);
    // Stops the test here if nothing was reported, because back() needs a non-empty list.
    ASSERT_GE(env.errors.size(), 1u);
    // Named with the system's reason and its code: a folder stands where the file should be.
    EXPECT_EQ(env.errors.back(), kalvo::cannotWriteFileText(history(env), EISDIR));
    EXPECT_NE(env.errors.back().find("(21)"), std::string::npos) << env.errors.back();
}

TEST(Prompt, KeyFilterLetsOnlyDigitsPointAndBackspaceIn)
{
    StationEnv env;
    TSolicitacao prompt;
    QString typed, filtered, edited;
    runPrompt(prompt, [&] {
        // Typed as the keyboard does: into the widget that has the focus, the combo box.
        QLineEdit *edit = prompt.ComboBox1->lineEdit();
        // Each comma comes out as a point, so a keypad that types commas can still enter an
        // address.
        QTest::keyClicks(prompt.ComboBox1, QStringLiteral("192,168,0,1"));
        typed = edit->text();
        edit->clear();
        // Only 1, 2 and 3 pass out of this mix, giving "123"; the Backspace after it leaves "12".
        QTest::keyClicks(prompt.ComboBox1, QStringLiteral("a 1-b2;x/3\t"));
        filtered = edit->text();
        QTest::keyClick(prompt.ComboBox1, Qt::Key_Backspace);
        edited = edit->text();
        prompt.done(0);
    });
    EXPECT_EQ(typed, QStringLiteral("192.168.0.1"));
    EXPECT_EQ(filtered, QStringLiteral("123"));
    EXPECT_EQ(edited, QStringLiteral("12"));
    EXPECT_EQ(TSolicitacao::ComboBox1KeyPress(QLatin1Char(',')), QLatin1Char('.'));
    // A null character means that the key is swallowed.
    EXPECT_TRUE(TSolicitacao::ComboBox1KeyPress(QLatin1Char('A')).isNull());
    EXPECT_EQ(TSolicitacao::ComboBox1KeyPress(QLatin1Char('\b')), QLatin1Char('\b'));
}

TEST(Prompt, EditingKeysEditAndTypedCharactersAreFiltered)
{
    struct Key {
        Qt::Key code;
        const char *text; // what the window system gives with the key (X11 gives Delete "\x7f")
    };
    struct Case {
        const char *name;
        // Sent in order, so a typed digit shows where the cursor went: Left and then 0 turns
        // "12.34" into "12.304".
        std::vector<Key> keys;
        const char *result; // starting from "12.34" with the cursor at the end
    } cases[] = {
        {"Backspace", {{Qt::Key_Backspace, "\b"}}, "12.3"},
        {"Delete", {{Qt::Key_Home, ""}, {Qt::Key_Delete, "\x7f"}}, "2.34"},
        {"Home", {{Qt::Key_Home, ""}, {Qt::Key_9, "9"}}, "912.34"},
        {"End", {{Qt::Key_Home, ""}, {Qt::Key_End, ""}, {Qt::Key_5, "5"}}, "12.345"},
        {"Left", {{Qt::Key_Left, ""}, {Qt::Key_0, "0"}}, "12.304"},
        {"Right", {{Qt::Key_Home, ""}, {Qt::Key_Right, ""}, {Qt::Key_7, "7"}}, "172.34"},
        {"Up and Down", {{Qt::Key_Up, ""}, {Qt::Key_Down, ""}}, "12.34"},
        {"letters and blanks", {{Qt::Key_A, "a"}, {Qt::Key_Z, "Z"}, {Qt::Key_Space, " "}}, "12.34"},
        {"control characters", {{Qt::Key_Tab, "\t"}, {Qt::Key_V, "\x16"}}, "12.34"},
        {"comma", {{Qt::Key_Comma, ","}}, "12.34."},
    };
    StationEnv env;
    for (const Case &c : cases) {
        TSolicitacao prompt;
        QString result;
        runPrompt(prompt, [&] {
            QLineEdit *edit = prompt.ComboBox1->lineEdit();
            edit->setText(QStringLiteral("12.34"));
            // Puts the cursor at the end without selecting, since a selection would be replaced by
            // the first typed character.
            edit->end(false);
            for (const Key &k : c.keys) {
                // The V key carries the control character 0x16, which belongs to Ctrl+V, so Ctrl
                // is sent with it.
                const Qt::KeyboardModifiers mods = k.code == Qt::Key_V ? Qt::ControlModifier : Qt::NoModifier;
                // Takes the key and its text separately, which lets Delete arrive with "\x7f".
                QTest::sendKeyEvent(QTest::Press, prompt.ComboBox1, k.code, QString::fromLatin1(k.text), mods);
                QTest::sendKeyEvent(QTest::Release, prompt.ComboBox1, k.code, QString::fromLatin1(k.text), mods);
            }
            result = edit->text();
            prompt.done(0);
        });
        EXPECT_EQ(result, QString::fromLatin1(c.result)) << c.name;
    }
}

TEST(Dialogs, LayoutAndKeys)
{
    TSolicitacao prompt;
    EXPECT_EQ(prompt.size(), QSize(242, 182));
    EXPECT_EQ(prompt.windowTitle(), QStringLiteral("Solicitação"));
    EXPECT_TRUE(prompt.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(prompt.Label4->text(), QStringLiteral("      OK"));
    EXPECT_EQ(prompt.Label5->text(), QStringLiteral("          Fechar"));
    EXPECT_EQ(prompt.Label3->text(), QStringLiteral("s"));
    // Its top, 200, lies below the window's height of 182, so the button is out of sight; without
    // focus, Tab cannot land on it either.
    EXPECT_EQ(prompt.BitBtn2->geometry(), QRect(32, 200, 75, 25));
    EXPECT_EQ(prompt.BitBtn2->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(prompt.ComboBox1->geometry().topLeft(), QPoint(32, 99));

    TInformacaoBackup info;
    EXPECT_EQ(info.size(), QSize(242, 139));
    EXPECT_EQ(info.windowTitle(), QStringLiteral("Informação"));
    EXPECT_EQ(info.Label1->text(), QStringLiteral("Atenção! Uso dos administradores!"));
    EXPECT_EQ(info.Label6->geometry(), QRect(84, 100, 75, 25));
    // The same dialog object is run again for each key, and both keys give result 6.
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
        QTimer::singleShot(0, &info, [&] { QTest::keyClick(&info, Qt::Key(key)); });
        EXPECT_EQ(info.exec(), 6);
    }
    QTimer::singleShot(0, &info, [&] { QTest::mouseClick(info.Label6, Qt::LeftButton); });
    info.exec();
    EXPECT_FALSE(info.isVisible());

    TInformacaoEspecial special;
    EXPECT_EQ(special.size(), QSize(292, 213));
    EXPECT_EQ(special.CPLinha2->geometry(), QRect(21, 95, 250, 58));
    EXPECT_TRUE(special.CPLinha2->wordWrap());
    // Here the result depends on the way out: the keys give 7, the button and the label give 6.
    struct Case {
        std::function<void()> act;
        int result;
    } cases[] = {
        {[&] { QTest::keyClick(&special, Qt::Key_Return); }, 7},
        {[&] { QTest::keyClick(&special, Qt::Key_Escape); }, 7},
        {[&] { special.BitBtn1->click(); }, 6},
        {[&] { QTest::mouseClick(special.Label6, Qt::LeftButton); }, 6},
    };
    for (const auto &c : cases) {
        QTimer::singleShot(0, &special, c.act);
        EXPECT_EQ(special.exec(), c.result);
    }
}
