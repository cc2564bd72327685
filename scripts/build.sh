#!/usr/bin/env bash
# Configures (once) and builds the given flavours: sm70, host, host-asan (default: all three).
# Extra arguments after `--` go to the build tool, e.g. `-- --target tavrin`.
# Warnings of the project's own sources are errors in CI (CI=true) and where GPU_WARNINGS_AS_ERRORS=ON
# asks for it (OFF turns them off in CI too); elsewhere they are only shown, as a compiler newer than
# the ones the project is kept clean for may add warnings of its own.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
flavours=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do flavours+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#flavours[@]} -gt 0 ] || flavours=(sm70 host host-asan)
jobs=${BUILD_JOBS:-$(nproc)}
cuda_root="$root/.toolchain/cuda12"
mkdir -p "$root/build"
werror=OFF
[ "${CI:-}" != true ] || werror=ON
werror=${GPU_WARNINGS_AS_ERRORS:-$werror}
case "$werror" in
    ON|OFF) ;;
    *) echo "[build] GPU_WARNINGS_AS_ERRORS must be ON or OFF, not '$werror'" >&2; exit 2 ;;
esac

for flavour in "${flavours[@]}"; do
    dir="$root/build/$flavour"
    if [ ! -f "$dir/build.ninja" ]; then
        args=(-S "$root" -B "$dir" -G Ninja -DGPU_FLAVOUR="$flavour" -DCMAKE_BUILD_TYPE=Release
              -DPython_EXECUTABLE="$root/.venv/bin/python" -DCMAKE_CXX_COMPILER=g++
              -DGPU_WARNINGS_AS_ERRORS="$werror")
        if [ "$flavour" = sm70 ]; then
            # The CUDA compiler is a choice: Clang against the CUDA 12 root assembled by setup.sh
            # here; pass -DCMAKE_CUDA_COMPILER=nvcc (CUDA 12) through CUDA_COMPILER on a machine that has it.
            cuda_compiler=${CUDA_COMPILER:-clang++-19}
            args+=(-DCMAKE_CUDA_COMPILER="$cuda_compiler" -DCMAKE_CUDA_ARCHITECTURES=70)
            if [[ "$cuda_compiler" == clang* ]]; then
                args+=(-DCUDAToolkit_ROOT="$cuda_root")
            fi
        fi
        echo "[build] configure $flavour"
        cmake "${args[@]}" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
    elif ! grep -qx "GPU_WARNINGS_AS_ERRORS:BOOL=$werror" "$dir/CMakeCache.txt"; then
        echo "[build] configure $flavour again: warnings as errors $werror"
        cmake "$dir" -DGPU_WARNINGS_AS_ERRORS="$werror" > "$dir.configure.log" 2>&1 ||
            { cat "$dir.configure.log"; exit 1; }
    fi
    echo "[build] build $flavour"
    # Compiles go through ccache where the machine has it (cmake/CompilerCache.cmake); its
    # statistics log in the build tree counts this build's compiles only.
    stats_log="$dir/ccache-stats.log"
    rm -f "$stats_log"
    start=$SECONDS
    cmake --build "$dir" -j "$jobs" "$@"
    cache=""
    if [ -s "$stats_log" ] && command -v ccache >/dev/null; then
        cache=$(CCACHE_STATSLOG="$stats_log" ccache --show-log-stats 2>/dev/null |
                awk '/^Cacheable calls:/ {n = $5} /^ *Hits:/ && h == "" {h = $2}
                     END {if (n > 0) printf ", compiler cache hits %d of %d compiles (%.0f%%)", h, n, 100 * h / n}')
    fi
    echo "[build] $flavour built in $((SECONDS - start)) s$cache"
done
