// The host backend's CUDA runtime: a single simulated V100 whose memory is host memory.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "runtime_state.h"

namespace gpu::host {
namespace {

struct FunctionAttributes {
    int max_dynamic_shared = 0;
    int carveout = -1;
};

struct Runtime {
    std::mutex mutex;
    cudaDeviceProp props{};
    std::map<const void*, FunctionAttributes> functions;
    cudaError_t fail_next_attribute = cudaSuccess;
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    std::vector<LaunchRecord> records;
    std::vector<bool> stream_requests;
};

cudaDeviceProp v100_properties() {
    cudaDeviceProp p{};
    std::strncpy(p.name, "Tesla V100-SXM2-32GB (host backend)", sizeof p.name - 1);
    p.totalGlobalMem = size_t{32} << 30;
    p.sharedMemPerBlock = 48 * 1024;
    p.regsPerBlock = 65536;
    p.warpSize = 32;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 2147483647;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.major = 7;
    p.minor = 0;
    p.multiProcessorCount = 80;
    p.l2CacheSize = 6 * 1024 * 1024;
    p.maxThreadsPerMultiProcessor = 2048;
    p.sharedMemPerMultiprocessor = 96 * 1024;
    p.sharedMemPerBlockOptin = 96 * 1024;
    p.regsPerMultiprocessor = 65536;
    return p;
}

Runtime& runtime() {
    static Runtime* r = [] {
        auto* fresh = new Runtime;
        fresh->props = v100_properties();
        return fresh;
    }();
    return *r;
}

// The sticky error of the calling thread, as the runtime keeps it per host thread.
thread_local cudaError_t t_last_error = cudaSuccess;

}  // namespace

const cudaDeviceProp& device_properties_ref() { return runtime().props; }

int max_dynamic_shared(const void* func) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.functions.find(func);
    return it == r.functions.end() ? 0 : it->second.max_dynamic_shared;
}

void set_last_error(cudaError_t error) {
    if (t_last_error == cudaSuccess) t_last_error = error;
}

void record_launch(LaunchRecord record) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.records.push_back(std::move(record));
}

void record_stream_request(bool under_device_guard) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.stream_requests.push_back(under_device_guard);
}

std::vector<bool> stream_requests() {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.stream_requests;
}

void reset_device() {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.props = v100_properties();
    r.functions.clear();
    r.fail_next_attribute = cudaSuccess;
    r.capture = cudaStreamCaptureStatusNone;
    t_last_error = cudaSuccess;
}

cudaDeviceProp& mutable_device_properties() { return runtime().props; }

void set_device_capability(int major, int minor) {
    runtime().props.major = major;
    runtime().props.minor = minor;
}

void fail_next_attribute_call(cudaError_t error) { runtime().fail_next_attribute = error; }

void set_stream_capture_status(cudaStreamCaptureStatus status) { runtime().capture = status; }

std::vector<LaunchRecord> launch_records() {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.records;
}

void clear_launch_records() {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.records.clear();
    r.stream_requests.clear();
}

cudaError_t func_set_attribute(const void* func, cudaFuncAttribute attr, int value) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.fail_next_attribute != cudaSuccess) {
        const cudaError_t error = r.fail_next_attribute;
        r.fail_next_attribute = cudaSuccess;
        t_last_error = error;
        return error;
    }
    if (func == nullptr) return t_last_error = cudaErrorInvalidDeviceFunction;
    switch (attr) {
        case cudaFuncAttributeMaxDynamicSharedMemorySize:
            if (value < 0 || static_cast<size_t>(value) > r.props.sharedMemPerBlockOptin) {
                return t_last_error = cudaErrorInvalidValue;
            }
            r.functions[func].max_dynamic_shared = value;
            return cudaSuccess;
        case cudaFuncAttributePreferredSharedMemoryCarveout:
            if (value < -1 || value > 100) return t_last_error = cudaErrorInvalidValue;
            r.functions[func].carveout = value;
            return cudaSuccess;
    }
    return t_last_error = cudaErrorInvalidValue;
}

cudaError_t func_get_attributes(cudaFuncAttributes* attr, const void* func) {
    if (attr == nullptr || func == nullptr) return cudaErrorInvalidValue;
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    *attr = cudaFuncAttributes{};
    attr->maxThreadsPerBlock = r.props.maxThreadsPerBlock;
    attr->ptxVersion = 70;
    attr->binaryVersion = 70;
    auto it = r.functions.find(func);
    attr->maxDynamicSharedSizeBytes = it == r.functions.end() ? 0 : it->second.max_dynamic_shared;
    attr->preferredShmemCarveout = it == r.functions.end() ? -1 : it->second.carveout;
    return cudaSuccess;
}

}  // namespace gpu::host

using gpu::host::t_last_error;

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDeviceFunction: return "invalid device function";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorNotSupported: return "operation not supported";
        case cudaErrorStreamCaptureUnsupported: return "operation not permitted when stream is capturing";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorNotReady: return "cudaErrorNotReady";
        case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorNotSupported: return "cudaErrorNotSupported";
        case cudaErrorStreamCaptureUnsupported: return "cudaErrorStreamCaptureUnsupported";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "cudaErrorUnknown";
}

cudaError_t cudaGetLastError() {
    const cudaError_t error = t_last_error;
    t_last_error = cudaSuccess;
    return error;
}

cudaError_t cudaPeekAtLastError() { return t_last_error; }

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return cudaErrorInvalidValue;
    *device = 0;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : (t_last_error = cudaErrorInvalidDevice); }

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return cudaErrorInvalidValue;
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (prop == nullptr) return cudaErrorInvalidValue;
    if (device != 0) return cudaErrorInvalidDevice;
    *prop = gpu::host::device_properties_ref();
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (value == nullptr) return cudaErrorInvalidValue;
    if (device != 0) return cudaErrorInvalidDevice;
    const cudaDeviceProp& p = gpu::host::device_properties_ref();
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; return cudaSuccess;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); return cudaSuccess;
        case cudaDevAttrWarpSize: *value = p.warpSize; return cudaSuccess;
        case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; return cudaSuccess;
        case cudaDevAttrComputeCapabilityMajor: *value = p.major; return cudaSuccess;
        case cudaDevAttrComputeCapabilityMinor: *value = p.minor; return cudaSuccess;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
            *value = static_cast<int>(p.sharedMemPerMultiprocessor);
            return cudaSuccess;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.sharedMemPerBlockOptin); return cudaSuccess;
    }
    return cudaErrorInvalidValue;
}

cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaSuccess; }

cudaError_t cudaStreamIsCapturing(cudaStream_t, cudaStreamCaptureStatus* status) {
    if (status == nullptr) return cudaErrorInvalidValue;
    *status = gpu::host::runtime().capture;
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind, cudaStream_t) {
    if (count > 0 && (dst == nullptr || src == nullptr)) return t_last_error = cudaErrorInvalidValue;
    if (count > 0) std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    return cudaMemcpyAsync(dst, src, count, kind, nullptr);
}

cudaError_t cudaMemsetAsync(void* dst, int value, size_t count, cudaStream_t) {
    if (count > 0 && dst == nullptr) return t_last_error = cudaErrorInvalidValue;
    if (count > 0) std::memset(dst, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* dst, int value, size_t count) { return cudaMemsetAsync(dst, value, count, nullptr); }

cudaError_t cudaMalloc(void** ptr, size_t size) {
    if (ptr == nullptr) return cudaErrorInvalidValue;
    *ptr = std::aligned_alloc(256, (size + 255) & ~size_t{255});
    return *ptr == nullptr && size > 0 ? (t_last_error = cudaErrorMemoryAllocation) : cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    std::free(ptr);
    return cudaSuccess;
}
