# CUTLASS, header-only, from the pinned nvidia-cutlass package in the virtual environment.
#
# `gpu_cutlass_sources(SOURCES...)` compiles the kernel sources named with CUTLASS on their include
# path, and the two headers of its fused attention example that the non-causal kernels build on
# (included as gemm/mma_from_smem.h and gemm_kernel_utils.h). Only those sources get these
# settings; entry files and modules of the same target do not. Call it from the directory that
# adds the target.
#
# In the host flavours the device layer's CUTLASS overlay (device/include/cutlass_overlay) comes
# first: CUDA's own headers as forwarding headers to the layer, and the CUTLASS files whose PTX has
# no host form (Volta's m8n8k4 MMA, the predicated memory accesses) or that name device-only
# queries. Two GCC settings go with it: CUTLASS reinterprets fragments between element types, which
# GCC's strict-aliasing optimisation at -O2 turns into reads of shared memory not yet written
# (-fno-strict-aliasing), and its class-scope aliases such as `using TensorRef = TensorRef<...>`
# "change meaning" for GCC, which accepts them with -fpermissive (and, as they are in system
# headers, says nothing about them).
#
# CUTLASS's headers, the corrected copies below among them, are system headers: their warnings do
# not show, while the project's sources that include them build under the project's warnings.
execute_process(
    COMMAND ${Python_EXECUTABLE} -c "import cutlass_library, os; print(os.path.join(os.path.dirname(cutlass_library.__file__), 'source'))"
    OUTPUT_VARIABLE CUTLASS_SOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _cutlass_rc)
if(NOT _cutlass_rc EQUAL 0 OR NOT EXISTS "${CUTLASS_SOURCE_DIR}/include/cutlass/cutlass.h")
    message(FATAL_ERROR "CUTLASS headers not found in ${Python_EXECUTABLE}'s nvidia-cutlass; run scripts/setup.sh")
endif()

# Three corrections of CUTLASS 3.5, read from copies in the build tree (cutlass_fixed/, searched
# before CUTLASS's own headers; a pattern that is not found stops the configure):
#  * cutlass/matrix.h calls `set_slice3x3` where its member is `set_slice_3x3`, in two rotation
#    helpers no kernel instantiates; Clang 19 diagnoses such a member access in a template at its
#    definition (GCC only at instantiation). All flavours.
#  * cutlass/array_subbyte.h stores an element into a packed Array (every Array<half_t, N>) by
#    reading the element as a whole storage word, 4 bytes from a 2-byte half_t: harmless in GPU
#    registers, but on the host a read past the object, which AddressSanitizer stops. The host
#    flavours read only the element's own bytes (the word's other bits were masked off anyway).
#  * cutlass/half.h's software float -> half conversion (the host's; the GPU converts in hardware)
#    forms the sticky-bit mask as (1 << 31) - 1 for floats just below 2^-44, a signed overflow
#    that UBSan stops. The host flavours form it unsigned (the same bits).
set(_cutlass_fixed_dir ${CMAKE_BINARY_DIR}/cutlass_fixed)
function(_cutlass_fixed_copy header old new)
    file(READ ${CUTLASS_SOURCE_DIR}/include/${header} _text)
    string(FIND "${_text}" "${old}" _at)
    if(_at EQUAL -1)
        message(FATAL_ERROR "CUTLASS correction: '${old}' not found in ${header}")
    endif()
    string(REPLACE "${old}" "${new}" _text "${_text}")
    file(CONFIGURE OUTPUT ${_cutlass_fixed_dir}/${header} CONTENT "${_text}" @ONLY)
    set_property(GLOBAL APPEND PROPERTY CUTLASS_FIXED_HEADERS ${_cutlass_fixed_dir}/${header})
endfunction()
_cutlass_fixed_copy(cutlass/matrix.h "set_slice3x3(" "set_slice_3x3(")
if(NOT GPU_DEVICE_BUILD)
    _cutlass_fixed_copy(cutlass/array_subbyte.h
        "Storage item = (reinterpret_cast<Storage const &>(x) & kMask);"
        "Storage item = 0; __builtin_memcpy(&item, &x, sizeof(T) < sizeof(Storage) ? sizeof(T) : sizeof(Storage)); item = Storage(item & kMask);")
    _cutlass_fixed_copy(cutlass/half.h "((1 << rshift) - 1)" "int((1u << rshift) - 1u)")
endif()

set(CUTLASS_COMPILE_OPTIONS
    "-isystem${_cutlass_fixed_dir}"
    "-isystem${CUTLASS_SOURCE_DIR}/include"
    "-isystem${CUTLASS_SOURCE_DIR}/examples/41_fused_multi_head_attention")
if(GPU_DEVICE_BUILD AND CMAKE_CUDA_COMPILER_ID STREQUAL "Clang")
    # CUTLASS enables its architecture-specific instructions (Volta's mma.sync among them) by the
    # CUDA compiler version that nvcc defines and Clang does not: without these its MMAs compile to
    # a trap. The version is the CUDA root's.
    list(APPEND CUTLASS_COMPILE_OPTIONS "-D__CUDACC_VER_MAJOR__=${CUDAToolkit_VERSION_MAJOR}"
        "-D__CUDACC_VER_MINOR__=${CUDAToolkit_VERSION_MINOR}")
endif()
if(NOT GPU_DEVICE_BUILD)
    list(PREPEND CUTLASS_COMPILE_OPTIONS "-I${CMAKE_SOURCE_DIR}/device/include/cutlass_overlay")
    list(APPEND CUTLASS_COMPILE_OPTIONS -fno-strict-aliasing -fpermissive)
    if(GPU_FLAVOUR STREQUAL "host-asan")
        # Full debug information of CUTLASS's template instantiations is more than half of such a
        # compile; the line tables, which the sanitizers' reports need, are kept.
        list(APPEND CUTLASS_COMPILE_OPTIONS -g1)
    endif()
endif()

# Kept as a global property: the folders that call gpu_cutlass_sources do not see this one's variables.
set_property(GLOBAL PROPERTY CUTLASS_COMPILE_OPTIONS ${CUTLASS_COMPILE_OPTIONS})

function(gpu_cutlass_sources)
    get_property(_options GLOBAL PROPERTY CUTLASS_COMPILE_OPTIONS)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS ${_options})
    # A corrected copy shadows the original, which the compiler's dependency list names until the
    # next compile: the copies are dependencies of their own.
    get_property(_fixed GLOBAL PROPERTY CUTLASS_FIXED_HEADERS)
    set_property(SOURCE ${ARGN} APPEND PROPERTY OBJECT_DEPENDS ${_fixed})
endfunction()
