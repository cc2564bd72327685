// Host backend of the device layer: CUDA's kernel-side vocabulary for code that runs on the CPU.
//
// A launch runs its blocks on the calling thread; the threads of a block are fibers that run until
// they reach a barrier, a warp collective, an atomic, a fence or a sleep and then hand over to the
// next fiber, in the order the layer's schedule gives (forward, reverse or shuffled, optionally
// with the first or last warp of a block running each barrier interval ahead of the others). Shared
// memory is plain memory that all fibers of a block see, and every collective is exact: a lane
// waits until its whole warp (as named by the mask) has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <gpu/host/runtime_api.h>

// ---- keywords ----------------------------------------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))
// Shared variables are declared with GPU_SHARED (<gpu/launch.h>), which the layer can give each
// block its own poisoned, size-checked copy of.
#define __shared__ static_assert(false, "declare shared variables with GPU_SHARED(name, type)");
#define __constant__

#define threadIdx (::gpu::host::current_thread().thread_idx)
#define blockIdx (::gpu::host::current_block_info().block_idx)
#define blockDim (::gpu::host::current_block_info().block_dim)
#define gridDim (::gpu::host::current_block_info().grid_dim)

static constexpr int warpSize = 32;

namespace gpu::host {

struct ThreadInfo {
    uint3 thread_idx;
};
struct BlockInfo {
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};

ThreadInfo& current_thread();
const BlockInfo& current_block_info();

// Stops the running launch with a clear message; the launch then raises instead of returning.
[[noreturn]] void kernel_fault(const char* what);

unsigned lane_id();
// `file` and `line` name the call site: threads that meet at a barrier must have reached it at the
// same one.
void sync_threads(const char* file, int line);
// Where a GPU thread may wait for another (atomics, fences, sleeps), the fiber lets the others run.
void spin_point();

// Every lane of the calling thread's warp named in `mask` (lanes the block does not have are
// dropped) arrives; once all have, `combine(lane_data)` runs exactly once with lane_data[l] the
// pointer lane l passed (nullptr for lanes outside the mask); then every lane continues.
// Mismatched masks or a lane that never arrives is reported as a fault, not a hang.
void warp_rendezvous(unsigned mask, void* my_data, void (*combine)(void* const* lane_data));

// Dynamic shared memory of the running block (null when the launch asked for none).
void* dynamic_shared_base();

// ---- warp shuffles -----------------------------------------------------------------------------
enum class ShuffleMode : int { Index, Up, Down, Xor };

struct ShuffleSlot {
    uint64_t value;
    uint64_t result;
    int operand;
    int width;
    ShuffleMode mode;
    // The lowest lane of the shuffle that read a lane taking no part (-1: none), and that lane.
    int miss_reader;
    int miss_source;
};
void warp_shuffle(unsigned mask, ShuffleSlot& slot);

struct VoteSlot {
    int predicate;
    unsigned ballot;
};
unsigned warp_ballot(unsigned mask, int predicate);

template <class T>
inline T shuffle_as(unsigned mask, T value, int operand, int width, ShuffleMode mode) {
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "shuffle of an 8-byte or smaller value");
    ShuffleSlot slot{};
    std::memcpy(&slot.value, &value, sizeof(T));
    slot.operand = operand;
    slot.width = width;
    slot.mode = mode;
    warp_shuffle(mask, slot);
    T out;
    std::memcpy(&out, &slot.result, sizeof(T));
    return out;
}

}  // namespace gpu::host

inline void __syncthreads(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    ::gpu::host::sync_threads(file, line);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
    ::gpu::host::warp_rendezvous(mask, nullptr, [](void* const*) {});
}
inline void __threadfence() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ::gpu::host::spin_point();
}
inline void __threadfence_block() { __threadfence(); }
inline void __nanosleep(unsigned) { ::gpu::host::spin_point(); }

template <class T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
    return ::gpu::host::shuffle_as(mask, var, src_lane, width, ::gpu::host::ShuffleMode::Index);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return ::gpu::host::shuffle_as(mask, var, static_cast<int>(delta), width, ::gpu::host::ShuffleMode::Up);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return ::gpu::host::shuffle_as(mask, var, static_cast<int>(delta), width, ::gpu::host::ShuffleMode::Down);
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
    return ::gpu::host::shuffle_as(mask, var, lane_mask, width, ::gpu::host::ShuffleMode::Xor);
}
inline unsigned __ballot_sync(unsigned mask, int predicate) { return ::gpu::host::warp_ballot(mask, predicate); }
inline int __any_sync(unsigned mask, int predicate) { return ::gpu::host::warp_ballot(mask, predicate) != 0; }
inline int __all_sync(unsigned mask, int predicate) {
    // Every participating lane votes; compare against the lanes that actually took part.
    return ::gpu::host::warp_ballot(mask, predicate) == ::gpu::host::warp_ballot(mask, 1);
}

// ---- bit helpers -------------------------------------------------------------------------------
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline unsigned __brev(unsigned x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    return (x >> 16) | (x << 16);
}
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
    const uint64_t bytes = (static_cast<uint64_t>(y) << 32) | x;
    unsigned out = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned sel = (s >> (4 * i)) & 7u;
        out |= static_cast<unsigned>((bytes >> (8 * sel)) & 0xffu) << (8 * i);
    }
    return out;
}

// ---- integer min/max as CUDA provides them in device code ---------------------------------------
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
// The floating-point overloads are fminf/fmaxf on the GPU: a NaN operand yields the other one.
inline float min(float a, float b) { return __builtin_fminf(a, b); }
inline float max(float a, float b) { return __builtin_fmaxf(a, b); }
inline double min(double a, double b) { return __builtin_fmin(a, b); }
inline double max(double a, double b) { return __builtin_fmax(a, b); }

template <class T>
inline T __ldg(const T* p) { return *p; }

// ---- atomics -----------------------------------------------------------------------------------
// Every atomic first lets the other fibers run: a thread that spins on an atomic then waits for
// the others as it would on the GPU, and the order in which threads' atomics apply follows the
// schedule (reversed or shuffled, it shows results that depend on one order). Blocks of one
// launch run on one OS thread, so the builtins are atomic already; they keep the code honest.
#define GPU_HOST_ATOMIC_INT_OPS(T)                                                               \
    inline T atomicAdd(T* p, T v) { ::gpu::host::spin_point(); return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); } \
    inline T atomicSub(T* p, T v) { ::gpu::host::spin_point(); return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED); } \
    inline T atomicExch(T* p, T v) { ::gpu::host::spin_point(); return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); } \
    inline T atomicAnd(T* p, T v) { ::gpu::host::spin_point(); return __atomic_fetch_and(p, v, __ATOMIC_RELAXED); } \
    inline T atomicOr(T* p, T v) { ::gpu::host::spin_point(); return __atomic_fetch_or(p, v, __ATOMIC_RELAXED); } \
    inline T atomicXor(T* p, T v) { ::gpu::host::spin_point(); return __atomic_fetch_xor(p, v, __ATOMIC_RELAXED); } \
    inline T atomicCAS(T* p, T expected, T desired) {                                            \
        ::gpu::host::spin_point();                                                               \
        __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
        return expected;                                                                         \
    }                                                                                            \
    inline T atomicMax(T* p, T v) {                                                              \
        ::gpu::host::spin_point();                                                               \
        T old = __atomic_load_n(p, __ATOMIC_RELAXED);                                            \
        while (old < v && !__atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {} \
        return old;                                                                              \
    }                                                                                            \
    inline T atomicMin(T* p, T v) {                                                              \
        ::gpu::host::spin_point();                                                               \
        T old = __atomic_load_n(p, __ATOMIC_RELAXED);                                            \
        while (old > v && !__atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {} \
        return old;                                                                              \
    }
GPU_HOST_ATOMIC_INT_OPS(int)
GPU_HOST_ATOMIC_INT_OPS(unsigned)
GPU_HOST_ATOMIC_INT_OPS(unsigned long long)
GPU_HOST_ATOMIC_INT_OPS(long long)
#undef GPU_HOST_ATOMIC_INT_OPS

namespace gpu::host {
template <class F, class Bits, class Op>
inline F atomic_float_update(F* p, Op op) {
    static_assert(sizeof(F) == sizeof(Bits));
    spin_point();
    Bits* bits = reinterpret_cast<Bits*>(p);
    Bits old_bits = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        F old_value;
        std::memcpy(&old_value, &old_bits, sizeof(F));
        const F new_value = op(old_value);
        Bits new_bits;
        std::memcpy(&new_bits, &new_value, sizeof(F));
        if (__atomic_compare_exchange_n(bits, &old_bits, new_bits, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            return old_value;
        }
    }
}
}  // namespace gpu::host

inline float atomicAdd(float* p, float v) {
    return ::gpu::host::atomic_float_update<float, uint32_t>(p, [v](float x) { return x + v; });
}
inline double atomicAdd(double* p, double v) {
    return ::gpu::host::atomic_float_update<double, uint64_t>(p, [v](double x) { return x + v; });
}
inline float atomicExch(float* p, float v) {
    return ::gpu::host::atomic_float_update<float, uint32_t>(p, [v](float) { return v; });
}

// ---- vector types ------------------------------------------------------------------------------
#define GPU_HOST_VECTOR2(name, T, align)                                                 \
    struct __attribute__((aligned(align))) name { T x, y; };                              \
    inline name make_##name(T x, T y) { return name{x, y}; }
#define GPU_HOST_VECTOR4(name, T, align)                                                 \
    struct __attribute__((aligned(align))) name { T x, y, z, w; };                        \
    inline name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }
GPU_HOST_VECTOR2(float2, float, 8)
GPU_HOST_VECTOR4(float4, float, 16)
GPU_HOST_VECTOR2(int2, int, 8)
GPU_HOST_VECTOR4(int4, int, 16)
GPU_HOST_VECTOR2(uint2, unsigned, 8)
GPU_HOST_VECTOR4(uint4, unsigned, 16)
GPU_HOST_VECTOR2(short2, short, 4)
GPU_HOST_VECTOR4(short4, short, 8)
GPU_HOST_VECTOR2(ushort2, unsigned short, 4)
GPU_HOST_VECTOR4(ushort4, unsigned short, 8)
GPU_HOST_VECTOR4(char4, signed char, 4)
GPU_HOST_VECTOR4(uchar4, unsigned char, 4)
GPU_HOST_VECTOR2(double2, double, 16)
GPU_HOST_VECTOR2(longlong2, long long, 16)
GPU_HOST_VECTOR2(ulonglong2, unsigned long long, 16)
GPU_HOST_VECTOR4(long4, long, 16)
GPU_HOST_VECTOR4(ulong4, unsigned long, 16)
GPU_HOST_VECTOR4(longlong4, long long, 16)
GPU_HOST_VECTOR4(ulonglong4, unsigned long long, 16)
GPU_HOST_VECTOR4(double4, double, 16)
#undef GPU_HOST_VECTOR2
#undef GPU_HOST_VECTOR4
inline uint3 make_uint3(unsigned x, unsigned y, unsigned z) { return uint3{x, y, z}; }
