// CUTLASS on the host layer: the runtime vocabulary and vector types are the layer's.
#pragma once
#include <gpu/host/core.h>
