#include "Program.h"

#include "DialUp.h"
#include "Monitor.h"

#include <QApplication>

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
    windows.FTransmissor = std::make_unique<TFTransmissor>();
    TDialUpStatistics *statistics = windows.FTransmissor->DialUp;
    windows.FVelocidade = std::make_unique<TFVelocidade>(statistics);
    // The program ends with its main window, whether the monitor is shown or not.
    windows.FVelocidade->setAttribute(Qt::WA_QuitOnClose, false);
    windows.FTransmissor->FVelocidade = windows.FVelocidade.get();
}
