#pragma once
// The throughput monitor window TFVelocidade.
#include "VelocidadeU.h"
