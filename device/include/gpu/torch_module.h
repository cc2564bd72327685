// What a module's binding file needs of libtorch: tensors and their conversion to and from Python
// (with pybind11). torch/extension.h brings the whole C++ frontend besides, which nearly doubles
// the time to compile a binding file (and with it every build of every module).
#pragma once

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>
