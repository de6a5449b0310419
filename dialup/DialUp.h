#pragma once
// The dial-up folder offers:
//  - TDialUp, the dial-up component, with its statistics side (DialUpComponent.h, DialUpStatistics.h)
//  - the connection state texts in English, Czech and Portuguese (TDialUp::StateText...)
//  - the run-time loader of the dial-up module and its six forwarding functions (RasLoader.h)
//  - the records and constants of the dial-up service (ras/RasDefs.h)
#include "DialUpComponent.h"
#include "RasLoader.h"
