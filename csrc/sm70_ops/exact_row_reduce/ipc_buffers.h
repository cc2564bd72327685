// Entry functions of the buffers shared between the four processes of a reduction: allocate,
// open_handle, release. No tensors: the runtime API and the Python bytes of a handle only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <tuple>

namespace pomrel {

std::tuple<int64_t, pybind11::bytes> allocate(int64_t bytes);
int64_t open_handle(pybind11::bytes bytes);
void release(int64_t ptr, bool owner);

}  // namespace pomrel
