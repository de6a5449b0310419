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

// Qt searches its installed plugin folder only, never the program folder (which receives deliveries).
// Called before the application object exists, and again right after it is built.
void KeepPluginsOutOfProgramFolder();
// Loads Qt's own Portuguese texts (qtbase_pt_BR) from `folder`; false, and nothing changed, when missing.
bool InstallQtTranslation(const QString &folder);
// The program speaks Portuguese: Qt's own dialogs follow QLocale's default (the file dialog's dates and file
// types), so a user whose locale is not a Portuguese one (C.UTF-8, English) gets Brazilian Portuguese there
// too. A Portuguese locale of the user's own is kept.
void UsePortugueseLocale();
