#include "Monitor.h"
