// CUTLASS on the host layer: the complex types as pairs of the layer's vector types.
#pragma once
#include <gpu/host/core.h>

using cuFloatComplex = float2;
using cuDoubleComplex = double2;
inline float cuCrealf(cuFloatComplex z) { return z.x; }
inline float cuCimagf(cuFloatComplex z) { return z.y; }
inline double cuCreal(cuDoubleComplex z) { return z.x; }
inline double cuCimag(cuDoubleComplex z) { return z.y; }
inline cuFloatComplex make_cuFloatComplex(float re, float im) { return float2{re, im}; }
inline cuDoubleComplex make_cuDoubleComplex(double re, double im) { return double2{re, im}; }
