#include "Program.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kalvo/app.svg")));
    TStationWindows windows;
    CreateStationWindows(windows);
    windows.FTransmissor->show();
    return app.exec();
}
