// CUTLASS on the host layer: nothing of the driver API is used (tensor maps are sm_90's).
#pragma once
#include <gpu/host/core.h>
