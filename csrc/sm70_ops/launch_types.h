// The runtime types launcher declarations use (cudaStream_t), without kernel vocabulary: entry files
// (.cpp, with the tensor library) and launcher files (.cu, without it) both include it.
#pragma once

#include <cstdint>

#ifdef GPU_HOST_BACKEND
#include <gpu/host/runtime_api.h>
#else
#include <cuda_runtime_api.h>
#endif
