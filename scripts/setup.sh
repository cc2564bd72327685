#!/usr/bin/env bash
# Installs everything the two builds need, pinned, into a project-local virtual environment
# (.venv) and a CUDA 12 root assembled from registry wheels (.toolchain/cuda12).
# Idempotent: a second run with everything present only checks and returns.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
cuda_root="$root/.toolchain/cuda12"

TORCH_VERSION=2.5.1
CUDA_RUNTIME_VERSION=12.4.127
CUDA_NVCC_VERSION=12.4.131
CUDA_CCCL_VERSION=12.4.127.post1
CUTLASS_VERSION=3.5.1.0
PYBIND11_VERSION=3.0.1
PYTEST_VERSION=8.3.4
PYTEST_XDIST_VERSION=3.8.0
PYTEST_TIMEOUT_VERSION=2.4.0
EXECNET_VERSION=2.1.2
NUMPY_VERSION=2.1.3
CUOBJDUMP_VERSION=13.2.51
CLANG_MAJOR=19
ROOT_LAYOUT=3  # bump when the assembled CUDA root's layout changes
stamp_text="torch=$TORCH_VERSION cudart=$CUDA_RUNTIME_VERSION nvcc=$CUDA_NVCC_VERSION cccl=$CUDA_CCCL_VERSION cutlass=$CUTLASS_VERSION pybind11=$PYBIND11_VERSION pytest=$PYTEST_VERSION numpy=$NUMPY_VERSION cuobjdump=$CUOBJDUMP_VERSION clang=$CLANG_MAJOR layout=$ROOT_LAYOUT"
# The environment also holds the test runner's plugins, which the CUDA root does not depend on.
venv_stamp="$stamp_text xdist=$PYTEST_XDIST_VERSION execnet=$EXECNET_VERSION timeout=$PYTEST_TIMEOUT_VERSION"

step() { echo "[setup] $*"; }
fail() { echo "[setup] FAILED at step: $*" >&2; exit 1; }

# --- system packages -------------------------------------------------------------------------
# Another install on the machine holds the package manager's locks for a while: wait for them
# (up to 15 minutes) instead of failing.
apt_locked() {
    local i log status=1
    log=$(mktemp)
    for i in $(seq 1 180); do
        if "$@" -o DPkg::Lock::Timeout=5 > "$log" 2>&1; then status=0; break; fi
        grep -qE 'Could not get lock|Unable to acquire|is held by process|Unable to lock' "$log" || break
        [ "$i" -eq 1 ] && step "waiting for the package manager's lock"
        sleep 5
    done
    [ "$status" -eq 0 ] || cat "$log" >&2
    rm -f "$log"
    return "$status"
}
need_apt=()
command -v "clang++-$CLANG_MAJOR" >/dev/null || need_apt+=("clang-$CLANG_MAJOR")
command -v cmake >/dev/null || need_apt+=(cmake)
command -v ninja >/dev/null || need_apt+=(ninja-build)
command -v ccache >/dev/null || need_apt+=(ccache)  # the compiler cache (cmake/CompilerCache.cmake)
if [ ${#need_apt[@]} -gt 0 ]; then
    step "apt-get install ${need_apt[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt_locked apt-get update -qq || fail "apt-get update"
    apt_locked apt-get install -y -qq "${need_apt[@]}" || fail "apt-get install ${need_apt[*]}"
fi

# --- python environment ----------------------------------------------------------------------
if [ ! -x "$venv/bin/python" ]; then
    step "create virtual environment with CPython 3.12"
    py312=""
    if command -v pyenv >/dev/null && PYENV_VERSION=3.12.1 pyenv which python3.12 >/dev/null 2>&1; then
        py312=$(PYENV_VERSION=3.12.1 pyenv which python3.12)
    elif command -v python3.12 >/dev/null; then
        py312=$(command -v python3.12)
    fi
    [ -n "$py312" ] || fail "find a CPython 3.12 interpreter"
    "$py312" -m venv "$venv" || fail "python3.12 -m venv"
fi
if [ "$(cat "$venv/.pinned" 2>/dev/null)" != "$venv_stamp" ]; then
    step "pip install pinned packages"
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null || fail "pip upgrade"
    "$venv/bin/python" -m pip install -q \
        "torch==$TORCH_VERSION" \
        "nvidia-cuda-runtime-cu12==$CUDA_RUNTIME_VERSION" \
        "nvidia-cuda-nvcc-cu12==$CUDA_NVCC_VERSION" \
        "nvidia-cuda-cccl-cu12==$CUDA_CCCL_VERSION" \
        "nvidia-cutlass==$CUTLASS_VERSION" \
        "pybind11==$PYBIND11_VERSION" \
        "pytest==$PYTEST_VERSION" \
        "pytest-xdist==$PYTEST_XDIST_VERSION" \
        "pytest-timeout==$PYTEST_TIMEOUT_VERSION" \
        "execnet==$EXECNET_VERSION" \
        "numpy==$NUMPY_VERSION" \
        "nvidia-cuda-cuobjdump==$CUOBJDUMP_VERSION" || fail "pip install pinned packages"
    echo "$venv_stamp" > "$venv/.pinned"
fi

# --- CUDA 12 root for the device compile -----------------------------------------------------
# Clang finds a CUDA installation by its layout: bin/ptxas, bin/fatbinary, include/cuda.h,
# lib64/libcudart.so and nvvm/libdevice. The wheels carry every piece but fatbinary; the machine's
# own toolkit has one that still packs sm_70 images, behind a wrapper that speaks Clang's syntax.
# cuobjdump (for the resource report and the device-code check) comes from its own wheel.
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
nv="$site/nvidia"
if [ ! -f "$cuda_root/.ready" ] || [ "$(cat "$cuda_root/.ready")" != "$stamp_text" ]; then
    step "assemble CUDA 12 root in $cuda_root"
    rm -rf "$cuda_root"
    mkdir -p "$cuda_root/bin" "$cuda_root/lib64" "$cuda_root/nvvm/libdevice" "$cuda_root/include"
    cp -r "$nv/cuda_runtime/include/." "$cuda_root/include/" || fail "copy cudart headers"
    cp -r "$nv/cuda_cccl/include/." "$cuda_root/include/" || fail "copy cccl headers"
    cp -r "$nv/cuda_nvcc/include/." "$cuda_root/include/" 2>/dev/null || true
    # libtorch's CUDA headers include the math libraries' headers: take those of PyTorch's CUDA 12
    # wheels, not whatever other toolkit the machine has in its system include path.
    for lib in cublas cusparse cusolver curand cufft nvtx nvjitlink cuda_nvrtc; do
        if [ -d "$nv/$lib/include" ]; then cp -r "$nv/$lib/include/." "$cuda_root/include/"; fi
    done
    rm -f "$cuda_root/include/__init__.py"; rm -rf "$cuda_root/include/__pycache__"
    cp "$nv/cuda_nvcc/bin/ptxas" "$cuda_root/bin/ptxas" || fail "copy ptxas"
    cp "$nv/cuda_nvcc/nvvm/libdevice/libdevice.10.bc" "$cuda_root/nvvm/libdevice/" || fail "copy libdevice"
    fatbin=""
    for cand in "$(command -v fatbinary || true)" /usr/local/cuda/bin/fatbinary /usr/local/cuda-*/bin/fatbinary /usr/lib/nvidia-cuda-toolkit/bin/fatbinary; do
        if [ -n "$cand" ] && [ -x "$cand" ]; then fatbin=$cand; break; fi
    done
    [ -n "$fatbin" ] || fail "find a fatbinary tool (a CUDA toolkit on the machine)"
    printf '#!/bin/sh\nGPU_REAL_FATBINARY=%s exec %s "$@"\n' "$fatbin" "$root/scripts/toolchain/fatbinary" > "$cuda_root/bin/fatbinary"
    chmod +x "$cuda_root/bin/fatbinary"
    ln -sf "$nv/cu13/bin/cuobjdump" "$cuda_root/bin/cuobjdump"
    printf '#!/bin/sh\nGPU_CUDA_ROOT=%s exec %s "$@"\n' "$cuda_root" "$root/scripts/toolchain/nvcc-identify" > "$cuda_root/bin/nvcc"
    chmod +x "$cuda_root/bin/nvcc"
    for f in "$nv"/cuda_runtime/lib/libcudart.so*; do ln -sf "$f" "$cuda_root/lib64/"; done
    ln -sf "$(ls "$nv"/cuda_runtime/lib/libcudart.so.12* | head -n1)" "$cuda_root/lib64/libcudart.so"
    [ -f "$nv/cuda_runtime/lib/libcudart_static.a" ] && ln -sf "$nv/cuda_runtime/lib/libcudart_static.a" "$cuda_root/lib64/"
    echo "$CUDA_RUNTIME_VERSION" > "$cuda_root/version.txt"
    echo "$stamp_text" > "$cuda_root/.ready"
fi
step "ready: $venv_stamp"
