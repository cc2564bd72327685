# Compile settings shared by every target, and the helper that makes a deliverable module.

add_library(build_settings INTERFACE)

# Warnings. The project's own sources (the device layer's among them) compile without one in every
# flavour. Third-party headers are system headers, whose warnings the compilers neither show nor
# count: libtorch's (torch_cxx_libs), pybind11's and Python's (imported targets), CUTLASS's
# (gpu_cutlass_sources), the CUDA root's (-isystem below, and Clang's own CUDA include path). Every
# compiled target of the project links build_settings, which gpu_check_build_settings() confirms at
# the end of the configure. With GPU_WARNINGS_AS_ERRORS (on in CI, where the compilers are the ones
# this project is kept clean for) a warning fails the build, the device compile's ptxas warnings
# (sm70, Clang) too; off by default, as a newer compiler may warn of what these do not. The host
# flavours' -Wno-unknown-pragmas is below. With nvcc as the CUDA compiler its own and its host
# compiler's warnings are left as they were: that pairing is not built here.
option(GPU_WARNINGS_AS_ERRORS "Fail the build on any warning of the project's own sources" OFF)
target_compile_options(build_settings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wall>)
if(GPU_DEVICE_BUILD AND CMAKE_CUDA_COMPILER_ID STREQUAL "Clang")
    target_compile_options(build_settings INTERFACE $<$<COMPILE_LANGUAGE:CUDA>:-Wall>)
endif()
if(GPU_WARNINGS_AS_ERRORS)
    target_compile_options(build_settings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
    if(GPU_DEVICE_BUILD AND CMAKE_CUDA_COMPILER_ID STREQUAL "Clang")
        target_compile_options(build_settings INTERFACE
            $<$<COMPILE_LANGUAGE:CUDA>:-Werror>
            "$<$<COMPILE_LANGUAGE:CUDA>:SHELL:-Xcuda-ptxas --warning-as-error>")
    endif()
endif()

if(GPU_DEVICE_BUILD)
    target_compile_options(build_settings INTERFACE
        $<$<COMPILE_LANGUAGE:CXX>:-O2>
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
    target_compile_options(build_settings INTERFACE -ffp-contract=off -fno-fast-math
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

# gpu_check_build_settings(): stops the configure when a target that compiles sources of the project
# does not link build_settings (it would build without the warning, floating-point and sanitizer
# settings above). Called once, after every folder is added.
function(gpu_check_build_settings)
    set(folders ${CMAKE_SOURCE_DIR})
    while(folders)
        list(POP_FRONT folders folder)
        get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${subfolders})
        get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(NOT type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
                continue()
            endif()
            get_target_property(links ${target} LINK_LIBRARIES)
            if(NOT "build_settings" IN_LIST links)
                message(FATAL_ERROR "Target ${target} (${folder}) does not link build_settings")
            endif()
        endforeach()
    endwhile()
endfunction()
