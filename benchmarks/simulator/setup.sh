#!/usr/bin/env bash
# Builds the GPGPU-Sim V100 model that benchmarks/simulated_v100.py runs the kernels on, with
# everything under build/simulator/ (git-ignored):
#   cuda-11.8/  a private CUDA 11.8 root (the simulator needs an 11.x toolkit at build and run
#               time), unpacked with dpkg -x from Debian's non-free packages fetched by
#               apt-get download with a sources list and cache of its own: nothing is installed
#               system-wide, and no driver package is fetched;
#   gpgpu-sim/  the simulator's source from GPGPU_SIM_SOURCE (an archive or a folder; default the
#               archive in ../shared/tools/gpgpu-sim/) with our patches (patches/*.patch: two
#               build defects, packed half arithmetic, 64-bit mul.hi, FP32 accumulation of
#               tensor-core products, dynamic shared memory in the occupancy, the tensor-core
#               shapes m8n32k16 and m32n8k16, Volta's mma.sync m8n8k4, the order of the halves in
#               the FP16 fragment registers of m16n16k16, the warp of a warp-wide instruction
#               (shuffle, tensor core) in the functional mode), and its build
#               (lib/.../libcudart.so);
#   checks/     small kernels of ours that check the patched instructions on the simulator.
# Idempotent: each step leaves a stamp of its inputs and is skipped while they are unchanged; a check
# that failed fails again without running until it or the simulator changes. Set-ups started side by
# side take turns. A failure ends in one line on stderr that says what failed and where its log is.
# Build tools (bison, flex, m4, makedepend, zlib) come from apt when missing, as scripts/setup.sh
# brings Clang.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$root/build/simulator"
cuda_root="$out/cuda-11.8"
sim_dir="$out/gpgpu-sim"
jobs=${BUILD_JOBS:-3}
CLANG=${CLANG:-clang++-19}

CUDA_DEB_VERSION="11.8.89~11.8.0-5~deb12u1"
# The pieces of the toolkit the simulator and the harness compile use: nvcc (version query),
# ptxas and cuobjdump (register counts and PTX extraction at run time), headers, libcudart and
# libdevice. nvidia-cuda-dev depends on the driver library; only the package itself is fetched.
CUDA_PACKAGES=(nvidia-cuda-toolkit nvidia-cuda-dev libcudart11.0)
PUBLIC_SOURCE="https://github.com/gpgpu-sim/gpgpu-sim_distribution (dev branch, commit 6b244a5d3be7811f16c312905c1c7fee137ac7a4)"

step() { echo "[simulator] $*"; }
fail() { echo "[simulator] FAILED: $*" >&2; exit 1; }

# --- the simulator's source ------------------------------------------------------------------
source_path=${GPGPU_SIM_SOURCE:-}
if [ -z "$source_path" ]; then
    for cand in "$root"/../shared/tools/gpgpu-sim/gpgpu-sim-*.tar.gz; do
        if [ -f "$cand" ]; then source_path=$cand; break; fi
    done
fi
if [ -z "$source_path" ] || [ ! -e "$source_path" ]; then
    echo "[simulator] no GPGPU-Sim source: set GPGPU_SIM_SOURCE to an archive or folder of" >&2
    echo "[simulator] GPGPU-Sim 4.2.0, whose public source is at" >&2
    echo "[simulator]   $PUBLIC_SOURCE" >&2
    exit 2
fi

# Invocations of the tool started side by side would build into the same folders: one at a time.
mkdir -p "$out"
exec 9>"$out/.setup.lock"
flock 9

# --- build tools -----------------------------------------------------------------------------
need_apt=()
command -v bison >/dev/null || need_apt+=(bison)
command -v flex >/dev/null || need_apt+=(flex)
command -v m4 >/dev/null || need_apt+=(m4)
command -v makedepend >/dev/null || need_apt+=(xutils-dev)
[ -f /usr/include/zlib.h ] || need_apt+=(zlib1g-dev)
command -v "$CLANG" >/dev/null || need_apt+=(clang-19)
if [ ${#need_apt[@]} -gt 0 ]; then
    step "apt-get install ${need_apt[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || fail "apt-get update"
    apt-get install -y -qq "${need_apt[@]}" >/dev/null || fail "apt-get install ${need_apt[*]}"
fi

# --- private CUDA 11.8 root ------------------------------------------------------------------
cuda_stamp="cuda=$CUDA_DEB_VERSION packages=${CUDA_PACKAGES[*]} layout=1"
if [ "$(cat "$cuda_root/.ready" 2>/dev/null)" != "$cuda_stamp" ]; then
    step "fetch CUDA $CUDA_DEB_VERSION packages into $out/apt"
    apt_dir="$out/apt"
    rm -rf "$apt_dir" "$cuda_root"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" "$apt_dir/unpacked"
    cat > "$apt_dir/sources.list" <<'EOF'
deb http://deb.debian.org/debian bookworm main contrib non-free
deb http://deb.debian.org/debian bookworm-updates main contrib non-free
deb http://deb.debian.org/debian-security bookworm-security main contrib non-free
EOF
    apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
    apt-get "${apt_opts[@]}" update -qq || fail "apt-get update (private lists)"
    pinned=()
    for p in "${CUDA_PACKAGES[@]}"; do pinned+=("$p=$CUDA_DEB_VERSION"); done
    (cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download -qq "${pinned[@]}") ||
        fail "apt-get download ${pinned[*]}"
    for deb in "$apt_dir"/debs/*.deb; do dpkg -x "$deb" "$apt_dir/unpacked" || fail "dpkg -x $deb"; done
    u="$apt_dir/unpacked"
    step "assemble $cuda_root"
    mkdir -p "$cuda_root/bin" "$cuda_root/lib64" "$cuda_root/nvvm/libdevice" "$cuda_root/include"
    cp -r "$u/usr/include/." "$cuda_root/include/"
    cp -r "$u/usr/lib/nvidia-cuda-toolkit/bin/." "$cuda_root/bin/"   # nvcc, cicc, crt/
    rm -f "$cuda_root/bin/g++" "$cuda_root/bin/gcc"                  # Debian's host-compiler pickers
    for tool in ptxas cuobjdump fatbinary nvlink nvdisasm cudafe++ bin2c; do
        cp "$u/usr/bin/$tool" "$cuda_root/bin/" || fail "copy $tool"
    done
    cp "$u/usr/lib/nvidia-cuda-toolkit/libdevice/libdevice.10.bc" "$cuda_root/nvvm/libdevice/"
    cp -a "$u"/usr/lib/x86_64-linux-gnu/libcudart* "$cuda_root/lib64/"
    cat > "$cuda_root/bin/nvcc.profile" <<'EOF'
TOP              = $(_HERE_)/..
NVVMIR_LIBRARY_DIR = $(TOP)/nvvm/libdevice
PATH            += $(TOP)/bin:
INCLUDES        +=  "-I$(TOP)/include" $(_SPACE_)
LIBRARIES        =+ $(_SPACE_) "-L$(TOP)/lib64"
EOF
    echo "11.8.89" > "$cuda_root/version.txt"
    "$cuda_root/bin/nvcc" --version | grep -q "release 11.8" || fail "the assembled nvcc does not report 11.8"
    rm -rf "$apt_dir/debs" "$apt_dir/unpacked" "$apt_dir/cache"   # 3 GB unpacked; the root keeps what is used
    echo "$cuda_stamp" > "$cuda_root/.ready"
fi

# --- the simulator ---------------------------------------------------------------------------
if [ -d "$source_path" ]; then
    source_id="dir:$(cd "$source_path" && pwd)"
else
    source_id="archive:$(sha256sum "$source_path" | cut -c1-16)"
fi
patch_id=$(cat "$here"/patches/*.patch | sha256sum | cut -c1-16)
sim_stamp="source=$source_id patches=$patch_id cuda=$CUDA_DEB_VERSION"
sim_lib="$sim_dir/lib/gcc-$(gcc -dumpfullversion)/cuda-11080/release/libcudart.so"
if [ "$(cat "$sim_dir/.ready" 2>/dev/null)" != "$sim_stamp" ]; then
    step "unpack $source_path into $sim_dir"
    rm -rf "$sim_dir"
    mkdir -p "$sim_dir"
    if [ -d "$source_path" ]; then
        cp -r "$source_path/." "$sim_dir/"
    else
        tar -xzf "$source_path" -C "$sim_dir" --strip-components=1 || fail "unpack $source_path"
    fi
    [ -f "$sim_dir/setup_environment" ] || fail "$source_path does not hold GPGPU-Sim (no setup_environment)"
    for p in "$here"/patches/*.patch; do
        step "patch $(basename "$p")"
        patch -d "$sim_dir" -p1 --quiet < "$p" || fail "patch $(basename "$p")"
    done
    step "build GPGPU-Sim with $jobs jobs"
    start=$(date +%s)
    (
        cd "$sim_dir"
        export CUDA_INSTALL_PATH="$cuda_root"
        set +eu
        # shellcheck disable=SC1091
        source ./setup_environment release >/dev/null 2>&1
        [ "$GPGPUSIM_SETUP_ENVIRONMENT_WAS_RUN" = 1 ] || exit 1
        set -eu
        make -j"$jobs" >"$out/gpgpu-sim-build.log" 2>&1
    ) || fail "build GPGPU-Sim (log: $out/gpgpu-sim-build.log)"
    sim_lib=$(ls "$sim_dir"/lib/*/cuda-*/release/libcudart.so 2>/dev/null | head -n1)
    [ -n "$sim_lib" ] || fail "the build left no libcudart.so"
    step "built in $(( $(date +%s) - start )) s: $sim_lib"
    rm -f "$out/checks/.ready"
    echo "$sim_stamp" > "$sim_dir/.ready"
fi
sim_lib=$(ls "$sim_dir"/lib/*/cuda-*/release/libcudart.so | head -n1)

# The environment a simulated run needs (what the simulator's setup_environment exports): the
# simulator's libcudart ahead of any other, the 11.8 tools (cuobjdump, ptxas) it calls, and the
# switches that make it extract the PTX of the whole binary with cuobjdump. simulated_v100.py reads
# this file. Written aside and renamed into place: runs started side by side read it while another
# run's set-up writes it.
cat > "$out/env.$$" <<EOF
CUDA_INSTALL_PATH=$cuda_root
PTXAS_CUDA_INSTALL_PATH=$cuda_root
LD_LIBRARY_PATH=$(dirname "$sim_lib")
PATH_PREFIX=$cuda_root/bin
PTX_SIM_USE_PTX_FILE=1.ptx
PTX_SIM_KERNELFILE=_1.ptx
CUOBJDUMP_SIM_FILE=jj
GPGPU_SIM_CONFIGS=$sim_dir/configs/tested-cfgs/SM7_QV100
EOF
mv -f "$out/env.$$" "$out/env"

# --- checks of our patches -------------------------------------------------------------------
# Small kernels of ours (checks/*.cu), each run on the simulator: packed half arithmetic on both
# halves, 64-bit mul.hi, tensor-core products accumulated in FP32, the m8n32k16 and m32n8k16
# shapes, mma.sync m8n8k4, the m16n16k16 fragment layout, shuffles and tensor-core products in
# every warp of a block in the functional mode. The same compile and run as a harness: sm_70 with
# embedded PTX, the simulator's libcudart first.
checks="$out/checks"
check_stamp="$sim_stamp checks=$(cat "$here"/checks/*.cu | sha256sum | cut -c1-16)"
# A check's verdict holds for one simulator build and one version of the check.
verdict_key() { echo "$sim_stamp check=$(sha256sum < "$1" | cut -c1-16)"; }
if [ "$(cat "$checks/.ready" 2>/dev/null)" != "$check_stamp" ]; then
    mkdir -p "$checks"
    # A check that failed on this build of the simulator fails the same way until the one or the
    # other changes: running it again would only take the time to say so.
    for source in "$here"/checks/*.cu; do
        name=$(basename "$source" .cu)
        if [ "$(cat "$checks/$name.failed" 2>/dev/null)" = "$(verdict_key "$source")" ]; then
            fail "check $name on the simulator, kept from an earlier run (log: $checks/$name.log)"
        fi
    done
    cp "$sim_dir/configs/tested-cfgs/SM7_QV100/gpgpusim.config" \
       "$sim_dir/configs/tested-cfgs/SM7_QV100/config_volta_islip.icnt" "$checks/"
    for source in "$here"/checks/*.cu; do
        name=$(basename "$source" .cu)
        step "check $name"
        rm -f "$checks/$name.failed"
        "$CLANG" -x cuda --cuda-gpu-arch=sm_70 --cuda-path="$cuda_root" -isystem "$cuda_root/include" \
            -O3 -std=c++17 -ffp-contract=off -Wno-unknown-cuda-version \
            "$source" -o "$checks/$name" -L"$cuda_root/lib64" -lcudart >"$checks/$name.compile.log" 2>&1 \
            || fail "compile the check $name (log: $checks/$name.compile.log)"
        (cd "$checks" && set -a && . "$out/env" && set +a && PATH="$PATH_PREFIX:$PATH" \
            "./$name" >"$name.log" 2>&1) \
            || { verdict_key "$source" > "$checks/$name.failed"; fail "check $name on the simulator (log: $checks/$name.log)"; }
        grep -h ": ok" "$checks/$name.log" | tail -n 1
    done
    echo "$check_stamp" > "$checks/.ready"
fi
step "ready: $sim_lib"
