// Entry functions of the module pomrel: the buffers shared between the four processes of a
// reduction (allocate, open_handle, release) and the reduction itself (run).
#pragma once

#include <ATen/Tensor.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <tuple>
#include <vector>

namespace pomrel {

std::tuple<int64_t, pybind11::bytes> allocate(int64_t bytes);
int64_t open_handle(pybind11::bytes bytes);
void release(int64_t ptr, bool owner);
void run(at::Tensor input, at::Tensor codes, at::Tensor output, std::vector<int64_t> pointers,
         std::vector<int64_t> flags, int rank, unsigned int epoch);

}  // namespace pomrel
