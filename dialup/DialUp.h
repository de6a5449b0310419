#pragma once
// The dial-up component TDialUp, its module loader and connection state texts.
#include "DialUpStatistics.h"
