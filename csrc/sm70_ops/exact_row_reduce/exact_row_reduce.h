// Entry function of the reduction itself (the module's buffer operators are in ipc_buffers.h).
#pragma once

#include <ATen/Tensor.h>

#include <cstdint>
#include <vector>

namespace pomrel {

void run(at::Tensor input, at::Tensor codes, at::Tensor output, std::vector<int64_t> pointers,
         std::vector<int64_t> flags, int rank, unsigned int epoch);

}  // namespace pomrel
