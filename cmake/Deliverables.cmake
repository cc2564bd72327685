# Compile settings shared by every target, and the helper that makes a deliverable module.

add_library(build_settings INTERFACE)
if(GPU_DEVICE_BUILD)
    target_compile_options(build_settings INTERFACE
        $<$<COMPILE_LANGUAGE:CXX>:-O2 -Wall -Wno-unused-function>
        $<$<COMPILE_LANGUAGE:CUDA>:-O3>)
    # The device code executes the operations written, as the host build does: no contraction into
    # FMAs the source did not write (kernels that mean one write fmaf). Line information in the PTX
    # ties every instruction to its source line; registers, shared and local memory stay the same
    # (ptxas only schedules a little differently around the labels that come with it).
    if(CMAKE_CUDA_COMPILER_ID STREQUAL "Clang")
        # Clang searches /usr/local/include before the CUDA root, and a machine may have another
        # toolkit's headers there: the CUDA 12 root's come first.
        target_compile_options(build_settings INTERFACE
            $<$<COMPILE_LANGUAGE:CUDA>:-ffp-contract=off -Wno-unknown-cuda-version>
            "$<$<COMPILE_LANGUAGE:CUDA>:SHELL:-Xarch_device -gline-tables-only>"
            "$<$<COMPILE_LANGUAGE:CUDA>:SHELL:-isystem ${CUDAToolkit_INCLUDE_DIRS}>")
    else()
        target_compile_options(build_settings INTERFACE $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false -lineinfo>)
    endif()
else()
    target_compile_definitions(build_settings INTERFACE GPU_HOST_BACKEND)
    # The kernels' order of floating-point operations is what runs: no contraction into FMAs that
    # the source did not write, no fast-math reassociation.
    target_compile_options(build_settings INTERFACE -ffp-contract=off -fno-fast-math -Wall -Wno-unused-function
        -Wno-unknown-pragmas)  # `#pragma unroll` means nothing to the host compiler
    if(GPU_FLAVOUR STREQUAL "host-asan")
        # Line tables (-g1) are what the sanitizers' stack traces need (function, file and line);
        # full debug information (-g) doubled the build's compile time and memory, nearly all of it
        # spent describing the kernels' template instances and libtorch's headers.
        target_compile_options(build_settings INTERFACE
            -O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all)
        target_link_options(build_settings INTERFACE -fsanitize=address,undefined)
    else()
        target_compile_options(build_settings INTERFACE -O2)
    endif()
endif()

# Every sm70 module's kernel resource table (registers, shared and local memory and launch bound of
# each kernel, read from its cubins) goes to kernel_resources/ in the build tree; the host layer
# reads the limits of the kernels it runs from the tables of an sm70 build.
set(GPU_KERNEL_RESOURCES_DIR "${CMAKE_SOURCE_DIR}/build/sm70/kernel_resources" CACHE PATH
    "Kernel resource tables of the sm70 build, read by the host layer")
if(GPU_DEVICE_BUILD)
    set(GPU_KERNEL_RESOURCES_OUTPUT ${CMAKE_BINARY_DIR}/kernel_resources)
    find_program(GPU_CUOBJDUMP cuobjdump HINTS ${CUDAToolkit_BIN_DIR} NO_DEFAULT_PATH REQUIRED)
endif()

# gpu_flush_denormals(TARGET): FP32 denormals flush to zero in the kernels of TARGET. On the GPU it is
# a compile flag of the device code; on the host layer GPU_FLUSH_DENORMALS=1 tells gpu::launch to
# run that target's launches with the CPU's flush-to-zero mode set. Kernels that must keep FP32
# denormals simply do not call it.
function(gpu_flush_denormals target)
    if(NOT GPU_DEVICE_BUILD)
        target_compile_definitions(${target} PRIVATE GPU_FLUSH_DENORMALS=1)
    elseif(CMAKE_CUDA_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:-fgpu-flush-denormals-to-zero>)
    else()
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:--ftz=true>)
    endif()
endfunction()

# Sources of a kernel family: `.cu` files are CUDA in the device build and C++ on the host layer.
function(gpu_sources)
    if(NOT GPU_DEVICE_BUILD)
        foreach(src IN LISTS ARGN)
            if(src MATCHES "\\.cu$")
                set_source_files_properties(${src} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
            endif()
        endforeach()
    endif()
endfunction()

# Settings every deliverable library shares: where it finds libtorch and the host layer, and (sm70)
# the kernel resource table written after it links.
function(_gpu_library_settings name)
    set_target_properties(${name} PROPERTIES
        CUDA_SEPARABLE_COMPILATION OFF
        BUILD_RPATH "${TORCH_ROOT}/lib;${CMAKE_BINARY_DIR}"
        INSTALL_RPATH "$ORIGIN")
    if(GPU_DEVICE_BUILD)
        add_custom_command(TARGET ${name} POST_BUILD
            COMMAND ${Python_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/kernel_resources.py
                    --cuobjdump ${GPU_CUOBJDUMP} $<TARGET_FILE:${name}> ${GPU_KERNEL_RESOURCES_OUTPUT}/${name}.tsv
            COMMENT "Kernel resources of ${name}"
            VERBATIM)
    endif()
endfunction()

# gpu_python_module(NAME SOURCES...): a pybind11 extension module on libtorch and the device layer.
function(gpu_python_module name)
    gpu_sources(${ARGN})
    pybind11_add_module(${name} MODULE NO_EXTRAS ${ARGN})
    target_link_libraries(${name} PRIVATE build_settings gpu_layer torch_libs)
    _gpu_library_settings(${name})
endfunction()

# gpu_operator_library(NAME SOURCES...): NAME.so, a library of PyTorch operators without a Python
# module: loaded with torch.ops.load_library, it registers its operators from static initialisers.
# It needs libtorch, not PyTorch's Python bindings.
function(gpu_operator_library name)
    gpu_sources(${ARGN})
    add_library(${name} SHARED ${ARGN})
    target_link_libraries(${name} PRIVATE build_settings gpu_layer torch_cxx_libs)
    set_target_properties(${name} PROPERTIES PREFIX ""
        CXX_VISIBILITY_PRESET hidden CUDA_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    _gpu_library_settings(${name})
endfunction()
