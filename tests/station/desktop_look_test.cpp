// The station on a desktop: every fixed text fits its control with the fonts the station picks, list rows
// and group boxes as laid out, labels that never read rich text, Qt's own texts in Portuguese, and the
// name task bars show.
#include "StationFixture.h"

#include "Backup.h"
#include "ErrorBox.h"
#include "DialUpComponent.h"
#include "DialogoBackupU.h"
#include "DialogoEspecialU.h"
#include "Program.h"
#include "SolicitacaoU.h"
#include "TransmissorU.h"
#include "VelocidadeU.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QTreeView>
#include <QDateTime>
#include <QTimer>
#include <optional>
#include <functional>
#include <QComboBox>
#include <QHeaderView>
#include <QStyle>
#include <QRegularExpression>
#include <QFontInfo>
#include <QGroupBox>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <qpa/qplatformwindow.h>

namespace {
// One measurement. The helpers below only collect these; expectAllFit judges them together, so a
// single run lists each text that is too wide instead of stopping at the first.
struct Fit {
    QString control;
    QString text;
    int room;  // pixels the text may take
    int width; // pixels the text takes
};

// The room a label leaves its text: its contents less the indent that its alignment uses.
int labelRoom(const QLabel *label)
{
    // contentsRect() leaves out the frame, but margin() still lies inside it on both sides, hence
    // twice: 100 pixels of contents with a margin of 3 leave 94.
    int room = label->contentsRect().width() - 2 * label->margin();
    // Qt applies the indent at the edge the text is aligned to, so centred text loses nothing. An
    // unset indent is -1; without the check for a positive value, subtracting it would add a pixel
    // of room.
    if (label->indent() > 0 && !(label->alignment() & Qt::AlignHCenter))
        room -= label->indent();
    return room;
}

// The texts are measured with the label's own font and are not set on it, so the label keeps its
// text and size whatever is tried.
void addLabel(std::vector<Fit> &fits, QLabel *label, const QStringList &texts)
{
    const QFontMetrics fm(label->font());
    for (const QString &text : texts)
        fits.push_back({label->objectName(), text, labelRoom(label), fm.horizontalAdvance(text)});
}

// A button's text fits when the button is at least as wide as it asks to be with that text.
void addButton(std::vector<Fit> &fits, QPushButton *button, const QStringList &texts)
{
    // sizeHint() depends on the text the button holds, so each candidate has to be set for real.
    // The text is put back afterwards because the caller goes on using the window.
    const QString saved = button->text();
    for (const QString &text : texts) {
        button->setText(text);
        // The width wanted comes from the style and includes the button's frame and padding, not
        // just the letters. That makes this check stricter than measuring the text alone.
        fits.push_back({button->objectName(), text, button->width(), button->sizeHint().width()});
    }
    button->setText(saved);
}

// An auto-sized label inside a group box: the text must end inside the box's frame.
void addGroupLabel(std::vector<Fit> &fits, QGroupBox *box, QLabel *label, const QStringList &texts)
{
    const QFontMetrics fm(label->font());
    // x() counts from the label's parent, so the label must be a direct child of this box. right()
    // is the last pixel inside the contents: with right() at 198 and a label at 100 the room is
    // 98, one less than the 99 pixels really there.
    const int room = box->contentsRect().right() - label->x();
    for (const QString &text : texts)
        fits.push_back({label->objectName(), text, room, fm.horizontalAdvance(text)});
}

// Collects the text of each known state so that the label showing them can be tried with the whole
// set.
QStringList portugueseStateTexts()
{
    QStringList texts;
    // Three runs of codes: 0 to 21, 0x1000 to 0x1003 and 0x2000 to 0x2001, 28 in all. A new state
    // has to be added here, or its text goes unmeasured.
    for (int state : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 0x1000, 0x1001,
                      0x1002, 0x1003, 0x2000, 0x2001}) {
        const QString text = TDialUp::StateTextPortuguese(state, 0);
        // An empty text is 0 pixels wide and would pass the fit check unnoticed, so it is reported
        // here. EXPECT is needed rather than ASSERT, which cannot be used in a function that
        // returns a value.
        EXPECT_FALSE(text.isEmpty()) << state;
        texts << text;
    }
    return texts;
}

void expectAllFit(const std::vector<Fit> &fits)
{
    // A text exactly as wide as its room passes. EXPECT lets the loop run on after a misfit.
    for (const Fit &f : fits)
        EXPECT_LE(f.width, f.room) << f.control.toStdString() << ": \"" << f.text.toStdString() << "\"";
}
} // namespace

TEST(DesktopLook, FontsAreTheMetricCompatibleFaces)
{
    // QFontInfo tells which font was really matched, while QFont would only repeat the name asked
    // for. The test therefore fails on a machine where these families are not installed and
    // another one is substituted.
    EXPECT_EQ(QFontInfo(look::sansFont(11)).family(), QStringLiteral("Liberation Sans"));
    EXPECT_EQ(QFontInfo(look::displayFont(24)).family(), QStringLiteral("Liberation Serif"));
    EXPECT_EQ(QFontInfo(look::displayFont(24)).pixelSize(), 24);
}

TEST(DesktopLook, EveryFixedTextOfTheMainWindowFits)
{
    // Declared before the window so that it outlives it: locals are destroyed in reverse order.
    StationEnv env;
    env.usePort(freePort());
    TFTransmissor window;
    std::vector<Fit> fits;
    addLabel(fits, window.Label1, {QStringLiteral("Kalvo - Transmissor"), QStringLiteral("Kalvo - Receptor")});
    addLabel(fits, window.Label2,
             portugueseStateTexts() << QStringLiteral("Erro! Sem sinal de linha.") << QStringLiteral("IP: 255.255.255.255")
                                    << QStringLiteral("IP: 127.0.0.1"));
    // The two numbers are the limits of a signed 32-bit integer, so a count of that type fits
    // whatever its value, sign included.
    addLabel(fits, window.ContagemT,
             {QStringLiteral("Aguarde..."), QStringLiteral("Conectado..."), QStringLiteral("Descompactando..."),
              QStringLiteral("Compactando..."), QStringLiteral("Finalizando..."), QStringLiteral("2147483647"),
              QStringLiteral("-2147483648")});
    addLabel(fits, window.StatusPanel0, {QStringLiteral("28/02/2026 23:59:58")});
    addLabel(fits, window.StatusPanel1, {QStringLiteral("Meu IP: 255.255.255.255")});
    addButton(fits, window.CPDiscar, {QStringLiteral("Discar")});
    addButton(fits, window.CPConectar, {QStringLiteral("Conectar")});
    addButton(fits, window.CPArquivo, {QStringLiteral("Arquivo")});
    addButton(fits, window.CPEnviar, {QStringLiteral("Enviar")});
    addButton(fits, window.BitBtn2, {QStringLiteral("Fechar")});
    expectAllFit(fits);
    // Pictures are saved only on request, into the directory the variable names. This comes after
    // expectAllFit, so the texts set here have no part in the measurements above; the short wait
    // lets the window be laid out and painted before it is grabbed.
    if (qEnvironmentVariableIsSet("KALVO_SHOTS")) {
        window.Label2->setText(QStringLiteral("Autenticaçao: Velocidade da linha"));
        window.ContagemT->setText(QStringLiteral("Descompactando..."));
        window.ContagemP->show();
        window.show();
        QTest::qWait(50);
        window.grab().save(qEnvironmentVariable("KALVO_SHOTS") + QStringLiteral("/main.png"));
    }
    // The texts were really measured in the designed sizes.
    EXPECT_EQ(window.Label2->width(), 300);
    // A label that had grown with its text would pass any fit check. Fixing the widths at 300 and
    // 244 proves that the rooms compared above were the intended ones.
    EXPECT_EQ(window.ContagemT->width(), 244);
    EXPECT_EQ(QFontInfo(window.Label2->font()).pixelSize(), 24);
    EXPECT_EQ(QFontInfo(window.ContagemT->font()).pixelSize(), 24);
    EXPECT_TRUE(window.ContagemT->font().bold());
}

TEST(DesktopLook, EveryFixedTextOfTheDialogsFits)
{
    // One list gathers the fits of three dialogs and is judged once at the end, so a misfit in the
    // first does not hide those in the others.
    StationEnv env;
    std::vector<Fit> fits;
    TSolicitacao prompt;
    addLabel(fits, prompt.Label1,
             {QStringLiteral("Informe o IP destino!"), QStringLiteral("Informe o IP origem!"),
              QStringLiteral("Informe a porta de comunicação!")});
    // The leading spaces belong to the caption and count in its width, so they must stay in the
    // measured text.
    addLabel(fits, prompt.Label4, {QStringLiteral("      OK")});
    addLabel(fits, prompt.Label5, {QStringLiteral("          Fechar")});
    // The longest answer: an address, shown in capitals and bold in the combo box's editor.
    const QLineEdit *edit = prompt.ComboBox1->lineEdit();
    // The editor is not a label, so its entry is built by hand. The 4 pixels are kept back for the
    // small margins a line edit leaves left and right of its text.
    fits.push_back({QStringLiteral("ComboBox1"), QStringLiteral("255.255.255.255"),
                    edit->contentsRect().width() - 4,
                    QFontMetrics(edit->font()).horizontalAdvance(QStringLiteral("255.255.255.255"))});
    // Here the label's own width is measured, not its text: the label must end before the panel's
    // right edge, counted from where it starts.
    fits.push_back({QStringLiteral("Label2"), prompt.Label2->text(), prompt.Panel1->width() - prompt.Label2->x(),
                    prompt.Label2->width()});

    TInformacaoBackup info;
    QStringList messages{QStringLiteral("Atenção! Uso dos administradores!"), QStringLiteral("Favor inserir outro disquete!")};
    // The texts of error codes 1 to 7 are taken from the backup code, so they cannot drift from
    // what it reports. A new code needs a higher bound here.
    for (int code = 1; code <= 7; ++code)
        messages << QString::fromStdString(TBackupFile::ErrorText(code));
    addLabel(fits, info.Label1, messages);
    addLabel(fits, info.Label6, {QStringLiteral("      OK")});
    fits.push_back({QStringLiteral("Label2"), info.Label2->text(), info.Panel1->width() - info.Label2->x(),
                    info.Label2->width()});

    TInformacaoEspecial special;
    addLabel(fits, special.CPLinha1, {QStringLiteral("Atenção! Uso dos administradores!")});
    addLabel(fits, special.Label6, {QStringLiteral("      OK")});
    expectAllFit(fits);
}

TEST(DesktopLook, EveryTextOfTheMonitorFits)
{
    TFVelocidade monitor(nullptr);
    std::vector<Fit> fits;
    // The widest values a signed 32-bit count can give, with thousands separators. In Kbytes the
    // lowest one is -2147483648 / 1024 = -2097152, which has fewer digits but a longer unit.
    const QStringList widest{QStringLiteral("-2.147.483.648 bytes"), QStringLiteral("-2.147.483.648 bytes/segundos"),
                             QStringLiteral("-2.147.483.648 bytes/minuto"), QStringLiteral("-2.097.152 Kbytes/segundos"),
                             QStringLiteral("0 bytes/minuto")};
    // The E_ labels go with GroupBox2 and the R_ labels with GroupBox1. Mixing them up would
    // measure a label's position against the frame of the wrong box.
    for (QLabel *label : {monitor.E_Total, monitor.E_Segundos, monitor.E_Minutos, monitor.E_Parcial})
        addGroupLabel(fits, monitor.GroupBox2, label, widest);
    for (QLabel *label : {monitor.R_Total, monitor.R_Segundos, monitor.R_Minutos, monitor.R_Parcial})
        addGroupLabel(fits, monitor.GroupBox1, label, widest);
    // findChildren searches the whole tree, so labels inside the group boxes are checked as well
    // as those lying directly on the window.
    for (QLabel *label : monitor.findChildren<QLabel *>())
        EXPECT_EQ(QFontInfo(label->font()).pixelSize(), 11) << label->objectName().toStdString();
    addButton(fits, monitor.BitBtn1, {QStringLiteral("Analizar")});
    // This button is tried with two captions, and both must fit the same width.
    addButton(fits, monitor.BitBtn2, {QStringLiteral("Bytes"), QStringLiteral("KBytes")});
    const QFontMetrics fm(monitor.GroupBox2->font());
    // A title is drawn into the top line of the frame, so 16 pixels of the box's width are held
    // back for the line to show beside it.
    for (QGroupBox *box : {monitor.GroupBox2, monitor.GroupBox1})
        fits.push_back({box->objectName(), box->title(), box->width() - 16, fm.horizontalAdvance(box->title())});
    expectAllFit(fits);
}

TEST(DesktopLook, ListRowsAreAsDesigned)
{
    StationEnv env;
    env.usePort(freePort());
    TFTransmissor window;
    // The list must have rows before their height can be asked for. The second item has an
    // accented letter, which must not make its row taller.
    window.ComboBox1->addItems({QStringLiteral("Provedor"), QStringLiteral("Escritório")});
    EXPECT_EQ(window.ComboBox1->view()->sizeHintForRow(0), 16);
    EXPECT_EQ(window.ComboBox1->view()->sizeHintForRow(1), 16);
    TSolicitacao prompt;
    prompt.ComboBox1->addItems({QStringLiteral("10.0.0.1"), QStringLiteral("12121")});
    EXPECT_EQ(prompt.ComboBox1->view()->sizeHintForRow(0), 13);
}

TEST(DesktopLook, MonitorGroupCaptionsSitOnTheFrameLine)
{
    TFVelocidade monitor(nullptr);
    monitor.show();
    // Stops here if the window never appears, since the pixels read below would then prove
    // nothing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&monitor));
    for (QGroupBox *box : {monitor.GroupBox2, monitor.GroupBox1}) {
        // The first label is 20 pixels below the box's top, where its frame and caption are drawn.
        QLabel *first = box == monitor.GroupBox2 ? monitor.E_Total : monitor.R_Total;
        // Fixes the position that the last check of this loop relies on when it compares the
        // contents' top with 20.
        EXPECT_EQ(first->y(), 20);
        // The frame's top line runs through the caption's middle: a dark pixel on the line left and right
        // of the caption, none above it.
        const QImage image = box->grab().toImage();
        if (qEnvironmentVariableIsSet("KALVO_SHOTS"))
            monitor.grab().save(qEnvironmentVariable("KALVO_SHOTS") + QStringLiteral("/monitor.png"));
        // The caption stands at the very top of the box, so half the font's height is the middle
        // of its letters. With a height of 13 that is row 6, and rows 4 to 8 are searched below.
        const int captionMiddle = QFontMetrics(box->font()).height() / 2;
        // qGray runs from 0 for black to 255 for white. A grey frame line of 160 counts as dark, a
        // window background of 240 does not.
        auto dark = [&](int x, int y) { return qGray(image.pixel(x, y)) < 200; };
        bool lineLeft = false;
        // Five rows are searched rather than one because styles round the line's place
        // differently. Column 3 lies to the left of the caption.
        for (int y = captionMiddle - 2; y <= captionMiddle + 2; ++y)
            lineLeft = lineLeft || dark(3, y);
        EXPECT_TRUE(lineLeft) << box->objectName().toStdString();
        bool lineRight = false;
        // The same search near the right edge, 8 pixels in, past the end of the caption and before
        // the corner.
        for (int y = captionMiddle - 2; y <= captionMiddle + 2; ++y)
            lineRight = lineRight || dark(box->width() - 8, y);
        EXPECT_TRUE(lineRight) << box->objectName().toStdString();
        // The contents must begin above the first label; otherwise the caption or the frame would
        // run into it.
        EXPECT_LT(box->contentsRect().top(), 20);
    }
}

TEST(DesktopLook, NoLabelReadsRichText)
{
    StationEnv env;
    env.usePort(freePort());
    TFTransmissor window;
    TSolicitacao prompt;
    TInformacaoBackup info;
    TInformacaoEspecial special;
    TFVelocidade monitor(nullptr);
    int labels = 0;
    // The list's type is spelled out because the five addresses have different types, from which
    // none could be deduced.
    for (QWidget *top : std::initializer_list<QWidget *>{&window, &prompt, &info, &special, &monitor})
        for (QLabel *label : top->findChildren<QLabel *>()) {
            ++labels;
            // QLabel's default, AutoText, guesses from the text whether it is markup, so a label
            // left at the default fails here.
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << top->objectName().toStdString() << "/"
                                                          << label->objectName().toStdString();
        }
    // Guards against a loop that found few or no labels and so passed without checking anything.
    EXPECT_GT(labels, 30);
    // A peer's text shown as it came.
    window.ContagemT->setText(QStringLiteral("<img src=\"/dev/zero\">"));
    EXPECT_EQ(window.ContagemT->text(), QStringLiteral("<img src=\"/dev/zero\">"));
}

TEST(DesktopLook, DialogsStayAboveTheAlwaysOnTopWindows)
{
    StationEnv env;
    env.usePort(freePort());
    TFTransmissor window;
    TSolicitacao prompt(&window);
    TInformacaoBackup info(&window);
    // A dialog without the hint could open underneath its on-top parent, where the user would not
    // see what it asks.
    for (QDialog *d : std::initializer_list<QDialog *>{&prompt, &info}) {
        EXPECT_EQ(d->parentWidget(), &window);
        EXPECT_TRUE(d->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    }
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST(DesktopLook, QtOwnTextsArePortuguese)
{
    // Whatever the user's locale: the translation is loaded by name.
    ASSERT_TRUE(InstallQtTranslation(QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    // Built after the translation is installed, because the box takes the texts of its standard
    // buttons when it creates them.
    QMessageBox box(QMessageBox::Question, QString(), QStringLiteral("?"), QMessageBox::Ok | QMessageBox::Cancel);
    // The ampersand marks the shortcut letter and may stand anywhere in the caption, so it is
    // removed before comparing.
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text().remove(QLatin1Char('&')), QStringLiteral("Cancelar"));
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Procurar em:"));
    // A missing translation is no failure.
    QTemporaryDir empty;
    // The fresh directory holds no translation file, so the load must report false and let the
    // caller go on.
    EXPECT_FALSE(InstallQtTranslation(empty.path()));
}

// Under a locale that is not Portuguese (C.UTF-8 showed "Dec" and "unknown" in the file dialog) the dialog's
// dates and file types are Portuguese too.
TEST(DesktopLook, TheFileDialogSpeaksPortugueseUnderAnyLocale)
{
    StationEnv env;
    // Starting from the C locale makes sure that the Portuguese one seen below was set by the call
    // under test, not inherited from the machine.
    QLocale::setDefault(QLocale::c());
    // On a system that is already Portuguese, perhaps with another territory, only the language is
    // checked; elsewhere Brazil is expected too.
    const bool portugueseSystem = QLocale::system().language() == QLocale::Portuguese;
    UsePortugueseLocale();
    ASSERT_EQ(QLocale().language(), QLocale::Portuguese);
    if (!portugueseSystem)
        EXPECT_EQ(QLocale().territory(), QLocale::Brazil);
    ASSERT_TRUE(InstallQtTranslation(QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    // A file modified in December, of no known kind.
    const QString file = QString::fromStdString(env.dir() + "dados.xyzq");
    writeFile(file.toStdString(), std::string(64, '\x01'));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // setFileTime works on an open file, hence the open above. A fixed day in December gives a
    // month name that differs between the languages, and 16 cannot be mistaken for a month.
    ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2026, 12, 16), QTime(10, 0)), QFileDevice::FileModificationTime));
    f.close();

    QString type, date;
    bool driven = false;
    // The dialog blocks in its own event loop until it is closed, so nothing after the call could
    // drive it. A timer started beforehand keeps firing inside that loop and does the work from
    // there.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || driven)
            return;
        // treeView is the name Qt's own file dialog gives its detail list; a dialog drawn by the
        // desktop would have no such child.
        auto *view = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        if (!view || !view->model())
            return;
        QAbstractItemModel *model = view->model();
        const QModelIndex root = view->rootIndex();
        // The file model fills in the background, so the row may be missing at first; the next
        // tick, 20 ms later, looks again. Nothing here sets a folder, so the dialog must open in
        // the one that holds the file.
        for (int row = 0; row < model->rowCount(root); ++row)
            if (model->index(row, 0, root).data().toString() == QStringLiteral("dados.xyzq")) {
                // Columns of the file model: 0 name, 1 size, 2 type, 3 date modified.
                type = model->index(row, 2, root).data().toString();
                date = model->index(row, 3, root).data().toString();
                driven = true;
                // Both texts have been copied by now. Rejecting the dialog ends its event loop,
                // lets the call below return, and gives the empty answer checked afterwards.
                dialog->reject();
                return;
            }
    });
    poll.start();
    const std::optional<QStringList> chosen = TFTransmissor::ChooseFiles()(nullptr);
    poll.stop();
    ASSERT_TRUE(driven) << "the file never showed in the dialog";
    EXPECT_FALSE(chosen.has_value());
    EXPECT_FALSE(type.isEmpty());
    EXPECT_FALSE(type.contains(QStringLiteral("unknown"))) << type.toStdString();
    EXPECT_FALSE(date.contains(QStringLiteral("Dec"))) << date.toStdString();
    EXPECT_TRUE(date.contains(QStringLiteral("16/12/2026"))) << date.toStdString();
    // The default locale belongs to the whole process, so it is put back for the tests that
    // follow.
    QLocale::setDefault(QLocale::system());
}

namespace {
// The title a window system shows for a window title: Qt appends the application's display name when one is set.
struct ShownTitle : QPlatformWindow {
    // formatWindowTitle is a protected static function; deriving from its class is what opens it,
    // and no object is created. Title "A" with display name "B" gives "A — B".
    static QString of(const QString &title) { return formatWindowTitle(title, QStringLiteral(" \u2014 ")); }
};
} // namespace

// One name per title bar, short enough for the window, and the main window's follows the station's face; the
// error box is titled the same way.
TEST(DesktopLook, TitleBarsShowOneNameThatFitsAndFollowsTheFace)
{
    StationEnv env;
    env.usePort(freePort());
    TStationWindows windows;
    CreateStationWindows(windows);
    TFTransmissor &main = *windows.FTransmissor;
    QWidget &monitor = *windows.FVelocidade;
    auto fits = [](QWidget &w) {
        // A window manager's title font (bold, 10 points, as openbox and xfwm4 come), with room for an icon and
        // three buttons beside the text. "Taxa real de conexão" was cut at the monitor's width so.
        QFont title = QApplication::font();
        title.setBold(true);
        title.setPointSizeF(10);
        // The title as shown is measured, with any appended name, because that is what a title bar
        // has to hold. The 80 pixels are the room for icon and buttons.
        return QFontMetrics(title).horizontalAdvance(ShownTitle::of(w.windowTitle())) < w.width() - 80;
    };
    struct Case {
        QWidget *window;
        const char *title;
    };
    auto check = [&](const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            // Comparing the shown title also catches a display name set on the application, which
            // would put a second name in the bar. The titles hold accented letters as UTF-8, hence
            // fromUtf8.
            EXPECT_EQ(ShownTitle::of(c.window->windowTitle()), QString::fromUtf8(c.title));
            EXPECT_TRUE(fits(*c.window)) << c.title;
        }
    };
    check({{&main, "Kalvo - Transmissor"}, {&monitor, "Taxa de conexão"}});
    EXPECT_EQ(main.Label1->text(), QStringLiteral("Kalvo - Transmissor"));

    // Switches the same window over: its title and Label1 must both change, while the monitor's
    // title stays.
    main.ShowReceivingFace();
    check({{&main, "Kalvo - Receptor"}, {&monitor, "Taxa de conexão"}});
    EXPECT_EQ(main.Label1->text(), QStringLiteral("Kalvo - Receptor"));

    // An error box of the receiver.
    kalvo::setErrorReporter({});
    main.show();
    QString boxTitle, shownBoxTitle;
    // Queued before the error is reported, because the box blocks: the shot fires inside its event
    // loop, copies the titles and closes it. If no such box is up, both strings stay empty and the
    // checks below fail.
    QTimer::singleShot(0, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxTitle = box->windowTitle();
            shownBoxTitle = ShownTitle::of(box->windowTitle());
            box->accept();
        }
    });
    // With the reporter emptied above, a real message box is expected here instead of an entry in
    // the environment's error list.
    kalvo::reportError(QStringLiteral("Não foi possível abrir o arquivo x"));
    EXPECT_EQ(boxTitle, QStringLiteral("Kalvo - Receptor"));
    EXPECT_EQ(shownBoxTitle, QStringLiteral("Kalvo - Receptor"));
}

namespace {
// Runs the station's file dialog, hands it to `drive` once its list shows `folder`, and returns its answer.
std::optional<QStringList> runFileDialog(const std::string &folder, const std::function<void(QFileDialog &)> &drive)
{
    bool driven = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The station says what it refuses through its own error box; a box of Qt's would wait for a click.
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            // Recorded as a failure and then dismissed, so that the dialog underneath can go on
            // and the test can end.
            ADD_FAILURE() << "Qt's own box: " << box->text().toStdString();
            box->reject();
            return;
        }
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || driven)
            return;
        // Set before the wait: qWait runs the event loop, the timer ticks again meanwhile, and
        // without the flag `drive` would be entered a second time.
        driven = true;
        dialog->setDirectory(QString::fromStdString(folder));
        QTest::qWait(150);
        // An ASSERT that fails inside `drive` returns from the callback alone. The check after it
        // still closes the dialog, so the test does not hang.
        drive(*dialog);
        if (dialog->isVisible())
            dialog->reject();
    });
    poll.start();
    std::optional<QStringList> chosen = TFTransmissor::ChooseFiles()(nullptr);
    poll.stop();
    // Catches a file dialog that was never found, in which case the answer would say nothing about
    // the case tried.
    EXPECT_TRUE(driven);
    return chosen;
}

// Returns void because ASSERT_NE needs it. The caller finds out whether the name was taken by
// looking if the dialog is still visible afterwards.
void typeAndEnter(QFileDialog &dialog, const QString &text)
{
    auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, text);
    QTest::qWait(50);
    // An open completion list would receive the Enter in place of the edit, so it is closed first.
    // The test of the first Enter sends its key without this help.
    if (QWidget *popup = QApplication::activePopupWidget())
        popup->close();
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::qWait(50);
}
} // namespace

TEST(DesktopLook, FileDialogAcceptsTheTypedNameAtTheFirstEnter)
{
    StationEnv env;
    writeFile(env.dir() + "relatorio.txt", "x");
    writeFile(env.dir() + "relatorio2.txt", "y");
    // Starts as true so that a callback that gives up early fails the test instead of passing it.
    bool openAfterEnter = true;
    const std::optional<QStringList> chosen = runFileDialog(env.dir(), [&](QFileDialog &dialog) {
        // relatorio2.txt shares its beginning with the name typed, so the completion list has
        // something to offer while the keys arrive.
        auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("relatorio.txt"));
        QTest::qWait(100);
        // As the keyboard does: to the open completion list first, else to the focus.
        QWidget *target = QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                                                            : QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, Qt::Key_Return);
        QTest::qWait(100);
        openAfterEnter = dialog.isVisible();
        // When the Enter was not enough, the list is closed here so that the dialog can be
        // rejected without a popup in front of it.
        if (openAfterEnter)
            if (QWidget *popup = QApplication::activePopupWidget())
                popup->close();
    });
    EXPECT_FALSE(openAfterEnter);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->size(), 1);
}

// The station's blue under any theme: pure blue where it reads, a shade of it at 4.5:1 or better elsewhere.
TEST(DesktopLook, BlueTextReadsOnEveryBackground)
{
    struct Case {
        const char *background;
        bool light; // pure blue expected
    } cases[] = {
        {"#ffffff", true},  {"#f0f0f0", true},  {"#efefef", true},  {"#f6f5f4", true},  {"#ffffe1", true},
        {"#353535", false}, {"#2d2d2d", false}, {"#1e1e1e", false}, {"#000000", false}, {"#3c3f41", false},
        {"#808080", false}, {"#777777", false}, {"#000080", false}, {"#242424", false},
    };
    // Example: #808080 has a luminance of about 0.216, so pure blue on it reaches (0.216 + 0.05) /
    // (0.0722 + 0.05), about 2.2. That is below 4.5, and a shade is expected.
    for (const Case &c : cases) {
        const QColor background(QString::fromLatin1(c.background));
        const QColor shade = look::readableBlue(background);
        EXPECT_GE(look::contrastRatio(shade, background), 4.5) << c.background << " " << shade.name().toStdString();
        if (c.light)
            EXPECT_EQ(shade, QColor(0, 0, 255)) << c.background;
        else
            EXPECT_NE(shade, QColor(0, 0, 255)) << c.background;
        // Still the station's blue, not a grey or another hue.
        EXPECT_GT(shade.blue(), shade.red()) << c.background << " " << shade.name().toStdString();
        // Together with the check against red this makes blue the strongest channel, which rules
        // out white or grey as an easy way to reach the contrast.
        EXPECT_GT(shade.blue(), shade.green()) << c.background << " " << shade.name().toStdString();
    }
    // The ratio itself, against the figures a user measured.
    EXPECT_NEAR(look::contrastRatio(Qt::blue, Qt::white), 8.59, 0.01);
    // Blue has a luminance of 0.0722: on black that gives 0.1222 / 0.05 = 2.44, on white 1.05 /
    // 0.1222 = 8.59.
    EXPECT_NEAR(look::contrastRatio(Qt::blue, Qt::black), 2.44, 0.01);
    // The largest ratio there can be: 1.05 / 0.05.
    EXPECT_NEAR(look::contrastRatio(Qt::black, Qt::white), 21.0, 0.01);
}

namespace {
// Starts from the current palette and changes only the roles named here, in all three colour
// groups, so that a window without focus or a disabled control shows the same theme.
QPalette themePalette(const QColor &window, const QColor &text)
{
    QPalette pal = QApplication::palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Window, window);
        pal.setColor(group, QPalette::WindowText, text);
        // darker(110) divides the brightness by 1.1, so 0x35, which is 53, becomes about 48: input
        // fields stand out a little from the window.
        pal.setColor(group, QPalette::Base, window.darker(110));
        pal.setColor(group, QPalette::Button, window);
        pal.setColor(group, QPalette::ButtonText, text);
    }
    return pal;
}

// The contrast as seen on screen: the label's text against the background of its parent, which
// shows through behind it. The label must have a parent.
double shownContrast(const QLabel *label)
{
    const QWidget *under = label->parentWidget();
    // backgroundRole() names the palette entry the parent fills itself with, which need not be
    // Window.
    return look::contrastRatio(label->palette().color(QPalette::WindowText),
                               under->palette().color(under->backgroundRole()));
}
} // namespace

// The title, the address and the prompt's header, under a dark theme, a light one, and a switch between them
// while the windows are open.
TEST(DesktopLook, TitleAddressAndPromptHeaderReadInDarkAndLightThemes)
{
    StationEnv env;
    env.usePort(freePort());
    // The palette belongs to the whole application. The inner block below ends before it is
    // restored, so the windows are gone by then.
    const QPalette saved = QApplication::palette();
    const QPalette dark = themePalette(QColor(0x35, 0x35, 0x35), QColor(0xee, 0xee, 0xee));
    const QPalette light = themePalette(QColor(0xf6, 0xf5, 0xf4), QColor(0x2e, 0x34, 0x36));
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    {
        // These windows are built when the dark theme is already in force, so the first checks
        // cover the colours chosen at construction; the later ones cover a change while they are
        // open.
        TFTransmissor window;
        TSolicitacao prompt;
        auto *header = prompt.findChild<QLabel *>(QStringLiteral("Label2"));
        ASSERT_NE(header, nullptr);
        for (const QLabel *label : {static_cast<const QLabel *>(window.Label1), static_cast<const QLabel *>(window.Label2), static_cast<const QLabel *>(header)})
            EXPECT_GE(shownContrast(label), 4.5) << label->objectName().toStdString();

        QApplication::setPalette(light);
        QCoreApplication::processEvents(); // Qt hands a new palette to the widgets from the event loop
        // #f6f5f4 is light enough for pure blue, so the shade picked for the dark theme must have
        // been dropped.
        EXPECT_EQ(window.Label1->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        EXPECT_EQ(window.Label2->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        // The prompt keeps its black panel whatever the theme.
        EXPECT_EQ(header->parentWidget()->palette().color(QPalette::Window), QColor(Qt::black));
        EXPECT_GE(shownContrast(header), 4.5);

        // Back to dark with the same windows: a colour worked out once and kept would fail here.
        QApplication::setPalette(dark);
        QCoreApplication::processEvents();
        EXPECT_GE(shownContrast(window.Label1), 4.5);
        EXPECT_GE(shownContrast(window.Label2), 4.5);
        // Other texts keep their own colours.
        EXPECT_EQ(window.ContagemT->palette().color(QPalette::WindowText), QColor(Qt::yellow));
    }
    QApplication::setPalette(saved);
}


// Several names typed in quotes are all taken, in the order typed; a list the dialog cannot take entirely is
// refused with a word and the dialog stays open.
TEST(DesktopLook, FileDialogTakesEveryTypedName)
{
    StationEnv env;
    const std::string dir = env.dir();
    for (const char *name : {"a.txt", "same.txt", "dois nomes.txt", "c.txt", "d.txt", "e.txt", "f.txt"})
        writeFile(dir + name, name);
    QDir().mkpath(QString::fromStdString(dir + "pasta"));
    // Turns names into the full paths the dialog returns, keeping their order, since the lists are
    // compared item by item.
    auto full = [&](const QStringList &names) {
        QStringList paths;
        for (const QString &n : names)
            paths << QString::fromStdString(dir) + n;
        return paths;
    };
    // A case with an answer must close the dialog silently; one without must leave it open and say
    // why. A name typed twice is taken once: "a.txt" "a.txt" "c.txt" gives two paths.
    struct Case {
        const char *typed;
        std::optional<QStringList> chosen; // nullopt: refused, the dialog stays open
        const char *said;                  // part of the refusal
    } cases[] = {
        {R"("a.txt" "same.txt")", full({"a.txt", "same.txt"}), nullptr},
        {R"("f.txt" "e.txt" "d.txt" "c.txt" "same.txt" "a.txt")", full({"f.txt", "e.txt", "d.txt", "c.txt", "same.txt", "a.txt"}), nullptr},
        {R"("dois nomes.txt"  "a.txt")", full({"dois nomes.txt", "a.txt"}), nullptr},
        {R"("a.txt" "a.txt" "c.txt")", full({"a.txt", "c.txt"}), nullptr},
        {R"("c.txt")", full({"c.txt"}), nullptr},
        {"same.txt", full({"same.txt"}), nullptr},
        {R"("a.txt" "falta.txt")", std::nullopt, "falta.txt não existe"},
        {R"("a.txt" "pasta")", full({"a.txt", "pasta"}), nullptr}, // a folder goes whole
        {R"("a.txt" c.txt)", std::nullopt, "entre aspas"},
        {R"("a.txt" "c.txt)", std::nullopt, "entre aspas"},
    };
    for (const Case &c : cases) {
        // The environment gathers errors over the whole test, so they are cleared for the count of
        // exactly one to hold per case.
        env.errors.clear();
        bool openAfter = false;
        const std::optional<QStringList> chosen = runFileDialog(dir, [&](QFileDialog &dialog) {
            typeAndEnter(dialog, QString::fromUtf8(c.typed));
            openAfter = dialog.isVisible();
        });
        // A refused list leaves the dialog open, runFileDialog then rejects it, and the answer is
        // nullopt. An empty list would not compare equal to that.
        EXPECT_EQ(chosen, c.chosen) << c.typed;
        if (c.said) {
            EXPECT_TRUE(openAfter) << c.typed;
            // ASSERT, because the next line reads the first entry.
            ASSERT_EQ(env.errors.size(), 1u) << c.typed;
            EXPECT_NE(env.errors[0].find(c.said), std::string::npos) << env.errors[0];
        } else {
            EXPECT_TRUE(env.errors.empty()) << c.typed << ": " << env.errors.front();
        }
    }
}

// "Escolher pasta" takes the folder marked in the list, or the one on show when none is: it is not opened.
TEST(DesktopLook, FileDialogChoosesAFolderWhole)
{
    StationEnv env;
    const std::string dir = env.dir();
    QDir().mkpath(QString::fromStdString(dir + "pasta/sub"));
    writeFile(dir + "pasta/sub/x.txt", "x");
    writeFile(dir + "solto.txt", "y");
    const QString folder = QString::fromStdString(dir + "pasta");
    struct Case {
        bool mark; // the folder is marked in the list first
        // The folder on show is compared in its clean form: dir ends in a slash, as the names
        // appended to it need, and cleanPath removes it.
        QStringList chosen;
    } cases[] = {{true, {folder}}, {false, {QDir::cleanPath(QString::fromStdString(dir))}}};
    for (const Case &c : cases) {
        const std::optional<QStringList> chosen = runFileDialog(dir, [&](QFileDialog &dialog) {
            auto *button = dialog.findChild<QPushButton *>(QStringLiteral("chooseFolderButton"));
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text(), QStringLiteral("Escolher pasta"));
            if (c.mark) {
                auto *view = dialog.findChild<QTreeView *>(QStringLiteral("treeView"));
                ASSERT_NE(view, nullptr);
                QModelIndex marked;
                for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
                    const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
                    if (index.data().toString() == QLatin1String("pasta"))
                        marked = index;
                }
                ASSERT_TRUE(marked.isValid());
                // Selecting through the selection model marks the row without activating it, so
                // the dialog does not enter the folder. Rows extends the mark over the columns, as
                // a click in the list would.
                view->selectionModel()->select(marked, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            }
            // Nothing else closes the dialog with an answer here. If the click did not,
            // runFileDialog would reject it and the comparison below would fail.
            QTest::mouseClick(button, Qt::LeftButton);
        });
        EXPECT_EQ(chosen, std::optional<QStringList>(c.chosen)) << c.mark;
    }
    EXPECT_TRUE(env.errors.empty()) << env.errors.front();
}

// Every text of the file dialog in Portuguese, and every column wide enough for what it shows.
TEST(DesktopLook, FileDialogTextsArePortugueseAndColumnsFit)
{
    StationEnv env;
    UsePortugueseLocale();
    ASSERT_TRUE(InstallQtTranslation(QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    const std::string dir = env.dir();
    QDir().mkpath(QString::fromStdString(dir + "uma pasta"));
    writeFile(dir + "texto.txt", "x");
    // 3 MiB, so that the size column has to show a larger unit as well as plain bytes.
    writeFile(dir + "grande.bin", std::string(3 * 1024 * 1024, 'x'));
    QFile::copy(QStringLiteral("/bin/true"), QString::fromStdString(dir + "programa"));
    // The link gives the type column a shortcut to name, as the folder above gives it a folder;
    // both words are looked for at the end.
    QFile::link(QString::fromStdString(dir + "texto.txt"), QString::fromStdString(dir + "atalho"));

    const QStringList english{QStringLiteral("Folder"), QStringLiteral("Look in"), QStringLiteral("File name"),
                              QStringLiteral("Files of type"), QStringLiteral("Open"), QStringLiteral("Cancel"),
                              QStringLiteral("Back"), QStringLiteral("Forward"), QStringLiteral("Parent"),
                              QStringLiteral("New Folder"), QStringLiteral("List View"), QStringLiteral("Detail View"),
                              QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Type"),
                              QStringLiteral("Date Modified"), QStringLiteral("All Files"), QStringLiteral("Shortcut"),
                              QStringLiteral("Alias"), QStringLiteral("Drive"), QStringLiteral("unknown")};
    QStringList texts, cut, kinds;
    runFileDialog(dir, [&](QFileDialog &dialog) {
        // Time on top of the wait in runFileDialog, so that the rows are loaded and the columns
        // have their final widths before they are measured.
        QTest::qWait(300);
        for (QLabel *l : dialog.findChildren<QLabel *>())
            texts << l->text();
        for (QAbstractButton *b : dialog.findChildren<QAbstractButton *>())
            texts << b->text() << b->toolTip();
        for (QComboBox *c : dialog.findChildren<QComboBox *>())
            for (int i = 0; i < c->count(); ++i)
                texts << c->itemText(i);
        auto *view = dialog.findChild<QTreeView *>(QStringLiteral("treeView"));
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(view->isVisible()) << "the list shows no details";
        QAbstractItemModel *model = view->model();
        const QModelIndex root = view->rootIndex();
        // The five entries made above: a folder, two files, the copied program and the link. A
        // copy or link that failed shows up here.
        ASSERT_GE(model->rowCount(root), 5);
        const QFontMetrics fm(view->font());
        for (int column = 0; column < model->columnCount(root); ++column) {
            const QString title = model->headerData(column, Qt::Horizontal).toString();
            texts << title;
            // 8 pixels are allowed for the space around a heading.
            if (fm.horizontalAdvance(title) + 8 > view->header()->sectionSize(column))
                cut << title;
            for (int row = 0; row < model->rowCount(root); ++row) {
                const QModelIndex index = model->index(row, column, root);
                const QString text = index.data().toString();
                texts << text;
                if (column == 2)
                    kinds << text;
                // The icon and the margins come on top of the text in the name column.
                const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
                // With a focus margin of 2 the margins come to 2 * (2 + 1) = 6. In the name column
                // a 16-pixel icon makes that 16 + 12 = 28 pixels beyond the text.
                const int extra = column == 0 ? view->iconSize().width() + 2 * margins : margins;
                if (fm.horizontalAdvance(text) + extra > view->header()->sectionSize(column))
                    cut << QStringLiteral("%1 (%2 of %3)").arg(text).arg(fm.horizontalAdvance(text) + extra).arg(view->header()->sectionSize(column));
            }
        }
    });
    // The \b marks match whole words, with case: "Name" is found in "File Name" but not in
    // "Rename" or "name".
    for (const QString &text : texts)
        for (const QString &word : english)
            EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("\\b%1\\b").arg(word))))
                << word.toStdString() << " in " << text.toStdString();
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(kinds.contains(QStringLiteral("Pasta"))) << kinds.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(kinds.contains(QStringLiteral("Atalho"))) << kinds.join(QStringLiteral(", ")).toStdString();
    // Proves that the dialog's texts were really gathered; an empty list would pass the search for
    // English words.
    EXPECT_GT(texts.size(), 30);
    QLocale::setDefault(QLocale::system());
}
