# brannock: INT8-weight dequantisation, FP16 preparation and rotation, the FP16 GEMMs through cuBLAS
# and cuBLASLt, and the diffusion epilogue. Its kernels keep FP32 subnormals (no
# gpu_flush_denormals): the row maximum's exponent and the conversions are exact for them.
set(brannock_dir ${CMAKE_CURRENT_LIST_DIR})
gpu_python_module(brannock
    ${brannock_dir}/velk_w8a16.cpp
    ${brannock_dir}/velk_w8a16_kernels.cu
    ${brannock_dir}/velk_column_major_gemm.cpp
    ${brannock_dir}/diffusion_epilogue.cpp
    ${brannock_dir}/diffusion_epilogue_kernels.cu)

if(GPU_DEVICE_BUILD)
    # cuBLAS and cuBLASLt 12 as PyTorch's pinned CUDA 12 wheels bring them (their headers are in the
    # CUDA 12 root); PyTorch has loaded them by the time the module is imported.
    set(brannock_cublas_dir ${TORCH_ROOT}/../nvidia/cublas/lib)
    find_library(BRANNOCK_CUBLAS NAMES libcublas.so.12 HINTS ${brannock_cublas_dir} NO_DEFAULT_PATH REQUIRED)
    find_library(BRANNOCK_CUBLASLT NAMES libcublasLt.so.12 HINTS ${brannock_cublas_dir} NO_DEFAULT_PATH REQUIRED)
    target_link_libraries(brannock PRIVATE ${BRANNOCK_CUBLAS} ${BRANNOCK_CUBLASLT})
    set_property(TARGET brannock APPEND PROPERTY BUILD_RPATH ${brannock_cublas_dir})
endif()
