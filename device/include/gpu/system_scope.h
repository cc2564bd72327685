// Memory operations for kernels that meet kernels of other processes (other GPUs of the node)
// through flag words in each other's memory, the device's nanosecond timer, and the trap that
// ends a kernel which can no longer finish.
//
//   gpu::store_release_sys(p, v)   st.release.sys.global.u32: v becomes visible to every
//                                  observer in the system after this thread's earlier writes
//   gpu::load_acquire_sys(p)       ld.acquire.sys.global.u32: later reads see what the writer
//                                  of the loaded value wrote before its release
//   gpu::load_l2(p)                ld.global.cg.f32: cached in L2 only (never a stale L1 line
//                                  of memory another GPU writes)
//   gpu::global_timer_ns()         %globaltimer, nanoseconds
//   __trap()                       the kernel stops; the error shows at the next synchronisation,
//                                  and the context stays unusable
//
// On the GPU these are the PTX instructions named. On the host layer the store and the load are
// atomics with the same memory order and switch points (a thread spinning on an acquire load lets
// the others run, and a process whose threads all wait yields to the OS, so that processes on a
// shared CPU progress); the L2-only load is a plain load; the timer reads the host clock at the
// speed a test sets (gpu_host_layer.set_timer_speed); a trap ends the launch and leaves the error
// for the next synchronisation.
#pragma once

#include <cstdint>

#ifdef GPU_HOST_BACKEND
#include <gpu/host/core.h>
#endif

namespace gpu {

#ifdef GPU_HOST_BACKEND

namespace host {
uint64_t device_timer_ns();
[[noreturn]] void trap_kernel();
}  // namespace host

inline void store_release_sys(unsigned int* p, unsigned int value) {
    host::spin_point();
    __atomic_store_n(p, value, __ATOMIC_RELEASE);
}

inline unsigned int load_acquire_sys(const unsigned int* p) {
    host::spin_point();
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

inline float load_l2(const float* p) { return *p; }

inline uint64_t global_timer_ns() { return host::device_timer_ns(); }

#else

__device__ __forceinline__ void store_release_sys(unsigned int* p, unsigned int value) {
    asm volatile("st.release.sys.global.u32 [%0], %1;" ::"l"(p), "r"(value) : "memory");
}

__device__ __forceinline__ unsigned int load_acquire_sys(const unsigned int* p) {
    unsigned int value;
    asm volatile("ld.acquire.sys.global.u32 %0, [%1];" : "=r"(value) : "l"(p) : "memory");
    return value;
}

// volatile and a memory clobber: the load must stay after the acquire and the barrier that
// precede it, which an asm without them would not be held to.
__device__ __forceinline__ float load_l2(const float* p) {
    float value;
    asm volatile("ld.global.cg.f32 %0, [%1];" : "=f"(value) : "l"(p) : "memory");
    return value;
}

__device__ __forceinline__ uint64_t global_timer_ns() {
    uint64_t ns;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(ns));
    return ns;
}

#endif

}  // namespace gpu

#ifdef GPU_HOST_BACKEND
[[noreturn]] inline void __trap() { ::gpu::host::trap_kernel(); }
#endif
