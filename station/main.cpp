#include "ErrorBox.h"
#include "Events.h"
#include "Program.h"
#include "Signals.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>

int main(int argc, char **argv)
{
    KeepPluginsOutOfProgramFolder();
    kalvo::chooseEventDispatcher();
    QApplication app(argc, argv);
    KeepPluginsOutOfProgramFolder();
    UsePortugueseLocale();
    InstallQtTranslation(QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kalvo/app.svg")));
    // Told to stop, the station closes as if its user had closed it: boxes first, then the window
    // (which waits for a delivery being received), so that what it owns is cleaned up. Its creation may
    // be showing a box already, so this is in place before it.
    bool stopping = false;
    kalvo::onTerminationSignal([&stopping] {
        stopping = true;
        kalvo::closeErrorBoxes();
        QApplication::closeAllWindows();
    });
    TStationWindows windows;
    CreateStationWindows(windows);
    if (stopping)
        return 0;
    windows.FTransmissor->show();
    return app.exec();
}
