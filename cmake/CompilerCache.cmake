# Compiles through ccache when the machine has it (GPU_COMPILER_CACHE=OFF, or CCACHE_DISABLE=1 at
# build time, turns it off); without it the build is the same, only uncached.
#
# The cache is keyed so that another checkout of the same commit, in any folder, hits it: paths
# under the checkout are hashed relative to it (base_dir), and the objects' debug information and
# __FILE__ strings name files relative to the checkout too (-ffile-prefix-map), so an object made in
# one folder is the object any other folder would have made. Depend mode takes the headers a compile
# read from the dependency file the compiler writes anyway (-MD) instead of running the
# preprocessor a second time; it is also the only mode that caches Clang's CUDA compiles, which
# produce host and device code in one call. Each build tree keeps its own statistics log, so
# scripts/build.sh can show the hit rate of one build on a machine whose cache others share.
option(GPU_COMPILER_CACHE "Compile through ccache when it is installed" ON)

# Relative names in the objects whether or not they come from the cache, so a cached object and a
# fresh one are the same bytes. Tools that read those names (the device-code test) resolve them
# against the checkout.
add_compile_options("$<$<OR:$<COMPILE_LANGUAGE:CXX>,$<COMPILE_LANG_AND_ID:CUDA,Clang>>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>")

if(GPU_COMPILER_CACHE)
    find_program(GPU_CCACHE ccache)
endif()
if(GPU_COMPILER_CACHE AND GPU_CCACHE)
    set(_ccache_settings
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        CCACHE_DEPEND=1
        CCACHE_STATSLOG=${CMAKE_BINARY_DIR}/ccache-stats.log)
    set(CMAKE_CXX_COMPILER_LAUNCHER env ${_ccache_settings} ${GPU_CCACHE})
    # ptxas and fatbinary run inside a CUDA compile without being part of its command line or its
    # headers: the CUDA root's version stamp and the fatbinary wrapper stand for them in the key, and
    # Clang's --cuda-path (the checkout's own root, which ccache does not make relative) is left out.
    set(_cuda_extra_files "")
    foreach(file .toolchain/cuda12/.ready scripts/toolchain/fatbinary)
        if(EXISTS ${CMAKE_SOURCE_DIR}/${file})
            list(APPEND _cuda_extra_files ${CMAKE_SOURCE_DIR}/${file})
        endif()
    endforeach()
    string(REPLACE ";" ":" _cuda_extra_files "${_cuda_extra_files}")
    set(CMAKE_CUDA_COMPILER_LAUNCHER env ${_ccache_settings} CCACHE_EXTRAFILES=${_cuda_extra_files}
        "CCACHE_IGNOREOPTIONS=--cuda-path=*" ${GPU_CCACHE})
    message(STATUS "Compiler cache: ${GPU_CCACHE}")
endif()
