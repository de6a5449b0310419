#include "DialUp.h"
