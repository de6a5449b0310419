#pragma once
// The program entry's steps up to the event loop: the application title, the main window (whose
// creation handler runs now), and the monitor window, created hidden.
#include "TransmissorU.h"

#include <memory>

struct TStationWindows {
    std::unique_ptr<TFTransmissor> FTransmissor;
    std::unique_ptr<QWidget> FVelocidade;
    ~TStationWindows();
};

void CreateStationWindows(TStationWindows &windows);
