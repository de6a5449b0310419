#include "Events.h"
#include "Program.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>

int main(int argc, char **argv)
{
    KeepPluginsOutOfProgramFolder();
    kalvo::chooseEventDispatcher();
    QApplication app(argc, argv);
    KeepPluginsOutOfProgramFolder();
    InstallQtTranslation(QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kalvo/app.svg")));
    TStationWindows windows;
    CreateStationWindows(windows);
    windows.FTransmissor->show();
    return app.exec();
}
