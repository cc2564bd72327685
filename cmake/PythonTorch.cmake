# Python 3.12, pybind11 and libtorch from the project's virtual environment.
if(NOT Python_EXECUTABLE)
    set(Python_EXECUTABLE ${CMAKE_SOURCE_DIR}/.venv/bin/python)
endif()
find_package(Python 3.12 EXACT REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
    COMMAND ${Python_EXECUTABLE} -c "import os, torch; print(os.path.dirname(torch.__file__)); print(int(torch._C._GLIBCXX_USE_CXX11_ABI))"
    OUTPUT_VARIABLE _torch_info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _torch_rc)
if(NOT _torch_rc EQUAL 0)
    message(FATAL_ERROR "PyTorch is not importable with ${Python_EXECUTABLE}; run scripts/setup.sh")
endif()
string(REPLACE "\n" ";" _torch_info "${_torch_info}")
list(GET _torch_info 0 TORCH_ROOT)
list(GET _torch_info 1 TORCH_CXX11_ABI)

execute_process(
    COMMAND ${Python_EXECUTABLE} -c "import pybind11; print(pybind11.get_cmake_dir())"
    OUTPUT_VARIABLE pybind11_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
find_package(pybind11 CONFIG REQUIRED)
# PyTorch ships an older pybind11 among its headers; ours must come first on every include path
# (pybind11's targets are linked before torch_libs, so its directory precedes PyTorch's).

# libtorch's ABI choice must hold for every translation unit that passes standard types across.
add_compile_definitions(_GLIBCXX_USE_CXX11_ABI=${TORCH_CXX11_ABI})

# torch_cxx_libs: libtorch (and its CUDA libraries in the device build); torch_libs adds PyTorch's
# Python bindings, which the extension modules need.
add_library(torch_cxx_libs INTERFACE)
target_include_directories(torch_cxx_libs SYSTEM INTERFACE
    ${TORCH_ROOT}/include ${TORCH_ROOT}/include/torch/csrc/api/include)
set(_torch_libs c10 torch_cpu torch)
if(GPU_DEVICE_BUILD)
    list(APPEND _torch_libs c10_cuda torch_cuda)
endif()
foreach(lib IN LISTS _torch_libs)
    target_link_libraries(torch_cxx_libs INTERFACE ${TORCH_ROOT}/lib/lib${lib}.so)
endforeach()

if(GPU_DEVICE_BUILD)
    find_package(CUDAToolkit REQUIRED)
    target_link_libraries(torch_cxx_libs INTERFACE CUDA::cudart)
endif()

add_library(torch_libs INTERFACE)
target_link_libraries(torch_libs INTERFACE torch_cxx_libs ${TORCH_ROOT}/lib/libtorch_python.so)
