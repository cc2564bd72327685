# calvor: the top-20 Philox sampling operators, a PyTorch operator library (calvor.so) that keeps
# FP32 denormals. In the host flavours also the test module that runs its Philox code on the CPU.
set(calvor_sources
    ${CMAKE_CURRENT_SOURCE_DIR}/sm70_top20_philox_fragment.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sm70_top20_philox_sampler.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sm70_top20_philox_instances.cu)
gpu_operator_library(calvor ${calvor_sources})

if(NOT GPU_DEVICE_BUILD)
    gpu_python_module(_calvor_philox_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/philox_module.cpp)
    target_include_directories(_calvor_philox_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endif()
