// CUTLASS on the host layer: the reduced-precision types are the layer's.
#pragma once
#include <gpu/host/core.h>
#include <gpu/numeric.h>
