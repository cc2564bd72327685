// Kernel launch through the device layer: `gpu::launch<&kernel<...>>(grid, block, smem, stream,
// args...)` is `kernel<<<grid, block, smem, stream>>>(args...)` on the GPU. Naming the kernel as a
// template argument lets the host backend record which instance ran.
#pragma once

#include <cstddef>
#include <utility>

#ifdef GPU_HOST_BACKEND
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#endif

namespace gpu {

#ifdef GPU_HOST_BACKEND

namespace host {
struct LaunchRequest {
    const void* func;
    dim3 grid;
    dim3 block;
    size_t dynamic_smem;
    cudaStream_t stream;
    bool flush_denormals;  // FP32 denormals flush to zero in this kernel, as it was compiled for the GPU
    void (*body)(const void* params);
    const void* params;
};
void launch_kernel(const LaunchRequest& request);

std::string kernel_name_from_signature(const char* pretty_function);
// The kernel's signature as the demangler prints it (the same text as the device build's demangled
// symbol), from the mangled types of a template that names the kernel and of the kernel itself.
std::string kernel_signature(const char* mangled_tag, const char* mangled_function_type);
// Called once per kernel when its library loads, so that attributes set before the first launch
// can be checked against the kernel's own resources.
bool register_kernel(const void* func, const char* name, const std::string& signature);

template <auto Kernel>
struct KernelTag {};

template <class F>
struct KernelParams;
template <class... P>
struct KernelParams<void (*)(P...)> {
    using Tuple = std::tuple<std::decay_t<P>...>;
};

#ifdef GPU_FLUSH_DENORMALS
constexpr bool kFlushDenormals = true;
#else
constexpr bool kFlushDenormals = false;
#endif
}  // namespace host

// The instance name the launch record shows, e.g. `tavrin::some_kernel<128, __half>`.
template <auto Kernel>
const char* kernel_name() {
    static const std::string name = host::kernel_name_from_signature(__PRETTY_FUNCTION__);
    return name.c_str();
}

namespace host {
template <auto Kernel>
struct KernelRegistration {
    static const bool registered;
};
template <auto Kernel>
const bool KernelRegistration<Kernel>::registered =
    register_kernel(reinterpret_cast<const void*>(Kernel), kernel_name<Kernel>(),
                    kernel_signature(typeid(KernelTag<Kernel>).name(), typeid(*Kernel).name()));
}  // namespace host

template <auto Kernel, class... Args>
void launch(dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
    using Params = typename host::KernelParams<decltype(Kernel)>::Tuple;
    static_assert(std::tuple_size_v<Params> == sizeof...(Args), "kernel launched with the wrong number of arguments");
    (void)host::KernelRegistration<Kernel>::registered;
    const Params params(std::forward<Args>(args)...);
    // Each thread gets its own copy of the arguments, as kernel parameters are per thread.
    auto body = [](const void* packed) {
        Params own = *static_cast<const Params*>(packed);
        std::apply(Kernel, own);
    };
    host::launch_kernel(host::LaunchRequest{reinterpret_cast<const void*>(Kernel), grid, block, dynamic_smem,
                                            stream, host::kFlushDenormals, body, &params});
}

template <class T>
inline T* dynamic_shared() {
    return static_cast<T*>(host::dynamic_shared_base());
}

namespace host {
// The block's copy of the shared variable declared at `site` (allocated at its first use in the
// block, filled with a poison pattern).
void* static_shared(const void* site, const char* name, size_t size, size_t align);

template <class T>
inline T& shared_variable(const void* site, const char* name) {
    static_assert(std::is_trivially_destructible_v<T>, "shared variables hold plain data");
    return *static_cast<T*>(static_shared(site, name, sizeof(T), alignof(T)));
}
}  // namespace host

// A shared variable of the block: `GPU_SHARED(name, type);` is `__shared__ type name;` on the GPU
// (array types included: `GPU_SHARED(partial, float[256]);`). The host layer gives every block
// its own poisoned copy, counted against the launch's shared-memory limits.
#define GPU_SHARED(name, ...)                    \
    static const char name##_shared_site = 0;    \
    auto& name = ::gpu::host::shared_variable<__VA_ARGS__>(&name##_shared_site, #name)

#else

template <auto Kernel, class... Args>
inline void launch(dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
    Kernel<<<grid, block, dynamic_smem, stream>>>(std::forward<Args>(args)...);
}

template <class T>
__device__ __forceinline__ T* dynamic_shared() {
    extern __shared__ __align__(16) unsigned char gpu_dynamic_shared_memory[];
    return reinterpret_cast<T*>(gpu_dynamic_shared_memory);
}

template <class T>
using shared_type = T;

#define GPU_SHARED(name, ...) __shared__ ::gpu::shared_type<__VA_ARGS__> name

#endif

}  // namespace gpu
