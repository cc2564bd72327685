// The one include of kernel sources (.cu, .cuh): ordinary CUDA on the GPU, the CPU execution
// layer in the host build.
#pragma once

#ifdef GPU_HOST_BACKEND
#include <gpu/host/core.h>
#else
#include <cuda_runtime.h>
#endif

#include <gpu/launch.h>
#include <gpu/numeric.h>
#include <gpu/wmma.h>
