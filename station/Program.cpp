#include "Program.h"

#include "DialUp.h"
#include "Monitor.h"

#include "ErrorBox.h"
#include "Platform.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

TStationWindows::~TStationWindows()
{
    // The main window goes first: its destruction deletes the archive it names.
    if (FTransmissor)
        FTransmissor->FVelocidade = nullptr;
    FTransmissor.reset();
    FVelocidade.reset();
}

void CreateStationWindows(TStationWindows &windows)
{
    QApplication::setApplicationName(QStringLiteral("Kalvo - Transmissor"));
    // No display name: Qt would append it to every title bar ("X — Kalvo - Transmissor"), which then no
    // longer fits the small windows. Each window's title is one name of its own.
    windows.FTransmissor = std::make_unique<TFTransmissor>();
    kalvo::setErrorBoxOwner(windows.FTransmissor.get());
    TDialUpStatistics *statistics = windows.FTransmissor->DialUp;
    windows.FVelocidade = std::make_unique<TFVelocidade>(statistics);
    // The program ends with its main window, whether the monitor is shown or not.
    windows.FVelocidade->setAttribute(Qt::WA_QuitOnClose, false);
    windows.FTransmissor->FVelocidade = windows.FVelocidade.get();
}

void KeepPluginsOutOfProgramFolder()
{
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    const QString folder = QFileInfo(QString::fromStdString(kalvo::programFolder())).canonicalFilePath();
    if (QCoreApplication::instance()) {
        // Qt adds the program folder when the application object is built; a second look makes sure.
        QStringList paths = QCoreApplication::libraryPaths();
        if (!folder.isEmpty() && paths.removeAll(folder) > 0)
            QCoreApplication::setLibraryPaths(paths);
        return;
    }
    // Before the application object: Qt then re-adds the program folder unless it was in the list as first
    // computed, in which case leaving it out counts as its removal. QT_PLUGIN_PATH puts it in that first list.
    const bool hadVariable = qEnvironmentVariableIsSet("QT_PLUGIN_PATH");
    const QByteArray variable = qgetenv("QT_PLUGIN_PATH");
    if (!folder.isEmpty()) {
        qputenv("QT_PLUGIN_PATH", QFile::encodeName(folder));
        QCoreApplication::libraryPaths();
    }
    if (hadVariable)
        qputenv("QT_PLUGIN_PATH", variable);
    else
        qunsetenv("QT_PLUGIN_PATH");
    QCoreApplication::setLibraryPaths({plugins});
}

void UsePortugueseLocale()
{
    if (QLocale::system().language() != QLocale::Portuguese)
        QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
}

bool InstallQtTranslation(const QString &folder)
{
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_pt_BR"), folder))
        return false;
    QCoreApplication::installTranslator(translator.release());
    return true;
}
