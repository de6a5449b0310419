#include "FileChooser.h"

#include "ErrorBox.h"
#include "LocalDatesModel.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QPushButton>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QTreeView>

namespace {
// Qt's Portuguese translation has no word for these kinds; the other kinds come from the MIME database,
// which follows the program's locale.
class TPortugueseKinds : public QFileIconProvider {
public:
    QString type(const QFileInfo &info) const override
    {
        if (info.isRoot())
            return QStringLiteral("Unidade");
        if (info.isDir())
            return QStringLiteral("Pasta");
        if (info.isSymLink())
            return QStringLiteral("Atalho");
        return QFileIconProvider::type(info);
    }
};

class TChooserDialog : public QFileDialog {
public:
    explicit TChooserDialog(QWidget *parent) : QFileDialog(parent) {}
    // Set when the dialog took the typed names itself.
    std::optional<QStringList> typed;

    void accept() override
    {
        // Qt reads only the first of several quoted names once the list has a proxy model (the local
        // dates): the station reads them all, and takes them only when every one is a file.
        auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        const QString text = edit ? edit->text() : QString();
        if (!text.contains(QLatin1Char('"'))) {
            QFileDialog::accept();
            return;
        }
        const QStringList names = filechooser::typedNames(text);
        if (names.isEmpty()) {
            kalvo::reportError(QStringLiteral("Os nomes escritos não foram entendidos: %1. Escreva cada nome entre "
                                              "aspas, separados por espaços, como \"a.txt\" \"b.txt\".")
                                   .arg(text));
            return;
        }
        QStringList files;
        for (const QString &name : names) {
            const QString path = QDir::cleanPath(directory().absoluteFilePath(name));
            const QFileInfo info(path);
            if (!info.exists()) {
                kalvo::reportError(QStringLiteral("O arquivo %1 não existe: nenhum arquivo foi escolhido.").arg(path));
                return;
            }
            if (!files.contains(path))
                files << path;
        }
        typed = files;
        QDialog::accept();
    }

    // "Escolher pasta": the folders marked in the list, or the folder on show when none is.
    void chooseFolders()
    {
        QStringList folders;
        for (auto *view : {findChild<QAbstractItemView *>(QStringLiteral("treeView")),
                           findChild<QAbstractItemView *>(QStringLiteral("listView"))}) {
            if (!view || !view->isVisible() || !view->selectionModel())
                continue;
            for (const QModelIndex &index : view->selectionModel()->selectedRows()) {
                const QString path = index.data(QFileSystemModel::FilePathRole).toString();
                if (!path.isEmpty() && QFileInfo(path).isDir() && !folders.contains(path))
                    folders << path;
            }
        }
        if (folders.isEmpty())
            folders << QDir::cleanPath(directory().absolutePath());
        typed = folders;
        QDialog::accept();
    }
};

// Every column as wide as its widest text on show; the name takes the rest.
void fitColumns(QFileDialog &dialog)
{
    auto *view = dialog.findChild<QTreeView *>(QStringLiteral("treeView"));
    if (!view)
        return;
    QHeaderView *header = view->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}
} // namespace

namespace filechooser {

QStringList typedNames(const QString &text)
{
    // "a" "b c" ...: each name in double quotes, only blanks between them. Anything else is no list.
    QStringList names;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i].isSpace()) {
            ++i;
            continue;
        }
        if (text[i] != QLatin1Char('"'))
            return {};
        const qsizetype close = text.indexOf(QLatin1Char('"'), i + 1);
        if (close < 0 || close == i + 1)
            return {};
        names << text.mid(i + 1, close - i - 1);
        i = close + 1;
    }
    return names;
}

std::optional<QStringList> chooseFiles(QWidget *parent)
{
    TPortugueseKinds kinds; // outlives the dialog, which does not own it
    TChooserDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setSizeGripEnabled(true);
    dialog.setIconProvider(&kinds);
    dialog.setProxyModel(new TLocalDatesModel(&dialog));
    dialog.setViewMode(QFileDialog::Detail);
    dialog.resize(760, 460);
    fitColumns(dialog);
    // Opening a folder still goes into it; this button takes it whole, with everything below it.
    if (auto *buttons = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))) {
        QPushButton *folder = buttons->addButton(QStringLiteral("Escolher pasta"), QDialogButtonBox::ActionRole);
        folder->setObjectName(QStringLiteral("chooseFolderButton"));
        folder->setToolTip(QStringLiteral("Envia a pasta marcada (ou a pasta aberta) com tudo o que há dentro dela."));
        folder->setAutoDefault(false);
        QObject::connect(folder, &QPushButton::clicked, &dialog, [&dialog] { dialog.chooseFolders(); });
    }
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    if (dialog.typed)
        return dialog.typed;
    return dialog.selectedFiles();
}

} // namespace filechooser
