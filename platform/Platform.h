#pragma once
// What the platform layer offers, in one include:
//  - KalvoError and the toolkit's error texts (Errors.h)
//  - the default error box guard around handlers (ErrorBox.h)
//  - the event pump and event-dispatching waits (Events.h; Pump.h alone for code without Qt)
//  - program folder, text trimming and integer conversion (Paths.h)
#include "Errors.h"
#include "ErrorBox.h"
#include "Events.h"
#include "Paths.h"
