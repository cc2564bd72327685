#!/usr/bin/env bash
# Installs everything the two builds need, pinned, into a project-local virtual environment
# (.venv) and a CUDA 12 root assembled from registry wheels (.toolchain/cuda12).
# Idempotent: a second run with everything present only checks and returns.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
cuda_root="$root/.toolchain/cuda12"

# Every package of .venv (dependencies and pip included) is pinned with its hashes in the lock file;
# the CUDA root is stamped with the versions it is assembled from, read from there.
lock="$root/scripts/requirements-lock.txt"
locked() {
    sed -n "s/^$1==\([^ ]*\) .*/\1/p" "$lock" | grep . || { echo "[setup] $1 is not in $lock" >&2; return 1; }
}
TORCH_VERSION=$(locked torch)
CUDA_RUNTIME_VERSION=$(locked nvidia-cuda-runtime-cu12)
CUDA_NVCC_VERSION=$(locked nvidia-cuda-nvcc-cu12)
CUDA_CCCL_VERSION=$(locked nvidia-cuda-cccl-cu12)
CUTLASS_VERSION=$(locked nvidia-cutlass)
PYBIND11_VERSION=$(locked pybind11)
PYTEST_VERSION=$(locked pytest)
NUMPY_VERSION=$(locked numpy)
CUOBJDUMP_VERSION=$(locked nvidia-cuda-cuobjdump)
CLANG_MAJOR=19
ROOT_LAYOUT=3  # bump when the assembled CUDA root's layout changes
stamp_text="torch=$TORCH_VERSION cudart=$CUDA_RUNTIME_VERSION nvcc=$CUDA_NVCC_VERSION cccl=$CUDA_CCCL_VERSION cutlass=$CUTLASS_VERSION pybind11=$PYBIND11_VERSION pytest=$PYTEST_VERSION numpy=$NUMPY_VERSION cuobjdump=$CUOBJDUMP_VERSION clang=$CLANG_MAJOR layout=$ROOT_LAYOUT"
# A changed pin changes the lock file and with it this stamp: .venv is installed again.
venv_stamp="lock=$(sha256sum "$lock" | cut -d' ' -f1)"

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
lock_tool() { "$venv/bin/python" "$root/scripts/python_lock.py" "$@"; }
if [ "$(cat "$venv/.pinned" 2>/dev/null)" != "$venv_stamp" ]; then
    step "pip install from scripts/requirements-lock.txt"
    # pip first, from the lock too: the venv's own pip is whatever the interpreter bundles.
    pip_entry=$(mktemp)
    lock_tool entry "$lock" pip > "$pip_entry" || { rm -f "$pip_entry"; fail "read pip's pin"; }
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --require-hashes --no-deps \
        -r "$pip_entry" || { rm -f "$pip_entry"; fail "pip install pinned pip"; }
    rm -f "$pip_entry"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --require-hashes -r "$lock" \
        || fail "pip install from scripts/requirements-lock.txt"
    echo "$venv_stamp" > "$venv/.pinned"
fi
# Every run: a package installed, removed or changed by hand since is a difference too.
"$venv/bin/python" -m pip list --format=json --disable-pip-version-check | lock_tool check "$lock" \
    || fail "compare .venv with scripts/requirements-lock.txt"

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
step "ready: $stamp_text"
