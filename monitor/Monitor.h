#pragma once
// The throughput monitor window TFVelocidade.
