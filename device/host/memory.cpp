// The host backend's device memory: allocations, fills and copies, synchronisation, IPC handles,
// the device timer and the state a trapped kernel leaves behind.
//
// Every cudaMalloc allocation is an anonymous shared-memory file of the process (memfd), mapped
// where the allocating process sees it; fresh memory reads as all bits set (NaN), as device memory
// holds whatever it held. Its 64-byte IPC handle names the file by the process and descriptor that
// hold it, with the file's inode and serial number, so that a handle of freed memory, or of
// another process's reused descriptor, is refused. Another process maps the same file through
// /proc, as a GPU of the node maps a peer's memory: both see each other's writes.
//
// Each runtime function here can be made to fail once on demand (fail_next_runtime_call), and the
// legacy stream's fill can be held back until the next synchronisation (set_deferred_fills), so
// that tests reach every error path and see what waiting, or not waiting, for a fill does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gpu/host/ipc_api.h>
#include <gpu/system_scope.h>

#include "memory_state.h"
#include "runtime_state.h"

namespace gpu::host {
namespace {

constexpr unsigned char kFreshMemoryByte = 0xFF;
constexpr char kHandleMagic[8] = {'g', 'p', 'u', 'h', 'i', 'p', 'c', '1'};

// The bytes of an IPC handle.
struct HandleFields {
    char magic[8];
    int32_t pid;
    int32_t fd;
    uint64_t inode;
    uint64_t size;
    uint64_t serial;
    unsigned char unused[24];
};
static_assert(sizeof(HandleFields) == sizeof(cudaIpcMemHandle_t), "a handle is 64 bytes");

struct Allocation {
    size_t size;
    size_t mapped;
    int fd;
    uint64_t inode;
    uint64_t serial;
};

struct PendingFill {
    unsigned char* dst;
    int value;
    size_t count;
};

struct InjectedFailure {
    cudaError_t error;
    int skip;
};

const char* const kFailableCalls[] = {
    "cudaMalloc",          "cudaFree",
    "cudaMemset",          "cudaMemsetAsync",
    "cudaMemcpy",          "cudaMemcpyAsync",
    "cudaStreamSynchronize", "cudaDeviceSynchronize",
    "cudaIpcGetMemHandle", "cudaIpcOpenMemHandle",
    "cudaIpcCloseMemHandle",
};

struct MemoryState {
    std::mutex mutex;
    std::map<uintptr_t, Allocation> allocations;  // by base address
    std::map<uintptr_t, size_t> mappings;         // opened handles: base address, bytes mapped
    std::vector<PendingFill> pending_fills;
    bool defer_fills = false;
    std::map<std::string, InjectedFailure> injected;
    uint64_t next_serial = 1;
    // A trapped kernel's error: pending until a synchronisation sees it, then sticky.
    cudaError_t pending_fault = cudaSuccess;
    cudaError_t sticky_fault = cudaSuccess;
    // The device timer: device_ns = base_device + (host_ns - base_host) * speed.
    double speed = 1.0;
    int64_t base_host = 0;
    int64_t base_device = 0;
};

MemoryState& state() {
    static MemoryState* s = new MemoryState;  // never destroyed: allocations outlive static teardown
    return *s;
}

int64_t host_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

cudaError_t fail(cudaError_t error) {
    set_last_error(error);
    return error;
}

// What a call reports before it does anything: the context's sticky error, a trap that a
// synchronising call now sees, or the failure injected for it. Called with the lock held.
cudaError_t refusal(MemoryState& s, const char* call, bool synchronising) {
    if (s.sticky_fault != cudaSuccess) return s.sticky_fault;
    if (synchronising && s.pending_fault != cudaSuccess) {
        s.sticky_fault = s.pending_fault;
        s.pending_fault = cudaSuccess;
        return s.sticky_fault;
    }
    auto it = s.injected.find(call);
    if (it == s.injected.end()) return cudaSuccess;
    if (it->second.skip > 0) {
        --it->second.skip;
        return cudaSuccess;
    }
    const cudaError_t error = it->second.error;
    s.injected.erase(it);
    return fail(error);
}

void run_pending_fills(MemoryState& s) {
    for (const PendingFill& f : s.pending_fills) std::memset(f.dst, f.value, f.count);
    s.pending_fills.clear();
}

cudaError_t synchronise(const char* call) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, call, true); error != cudaSuccess) {
        // The queued fills failed with the work they belonged to.
        s.pending_fills.clear();
        return error;
    }
    run_pending_fills(s);
    return cudaSuccess;
}

const Allocation* allocation_containing(const MemoryState& s, uintptr_t address, uintptr_t* base) {
    auto it = s.allocations.upper_bound(address);
    if (it == s.allocations.begin()) return nullptr;
    --it;
    if (address >= it->first + it->second.size) return nullptr;
    *base = it->first;
    return &it->second;
}

size_t mapped_bytes(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

std::string memfd_name(uint64_t serial) { return "gpu_host_memory_" + std::to_string(serial); }

}  // namespace

void note_kernel_trap() {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sticky_fault == cudaSuccess && s.pending_fault == cudaSuccess) s.pending_fault = cudaErrorLaunchFailure;
}

bool context_faulted() {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sticky_fault != cudaSuccess || s.pending_fault != cudaSuccess;
}

cudaError_t sticky_context_error() {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sticky_fault;
}

void fail_next_runtime_call(const std::string& call, cudaError_t error, int skip) {
    bool known = false;
    for (const char* name : kFailableCalls) known = known || call == name;
    if (!known) throw std::invalid_argument("device layer: " + call + " cannot be made to fail");
    if (error == cudaSuccess) throw std::invalid_argument("device layer: a failure needs an error code");
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.injected[call] = InjectedFailure{error, skip > 0 ? skip : 0};
}

void set_deferred_fills(bool deferred) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.defer_fills = deferred;
}

void set_timer_speed(double speed) {
    if (!(speed > 0)) throw std::invalid_argument("device layer: the timer speed must be positive");
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int64_t now = host_clock_ns();
    // Rebased, so that the timer never runs backwards.
    s.base_device += static_cast<int64_t>(static_cast<double>(now - s.base_host) * s.speed);
    s.base_host = now;
    s.speed = speed;
}

double timer_speed() {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.speed;
}

uint64_t device_timer_ns() {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.base_host == 0) s.base_host = host_clock_ns();
    const int64_t elapsed = host_clock_ns() - s.base_host;
    return static_cast<uint64_t>(s.base_device + static_cast<int64_t>(static_cast<double>(elapsed) * s.speed));
}

int live_allocations() {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.allocations.size());
}

int open_mappings() {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.mappings.size());
}

void reset_memory_state() {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    run_pending_fills(s);
    s.defer_fills = false;
    s.injected.clear();
    s.pending_fault = cudaSuccess;
    s.sticky_fault = cudaSuccess;
    const int64_t now = host_clock_ns();
    if (s.base_host != 0) s.base_device += static_cast<int64_t>(static_cast<double>(now - s.base_host) * s.speed);
    s.base_host = now;
    s.speed = 1.0;
}

}  // namespace gpu::host

using gpu::host::MemoryState;
using gpu::host::fail;
using gpu::host::refusal;
using gpu::host::state;

cudaError_t cudaDeviceSynchronize() { return gpu::host::synchronise("cudaDeviceSynchronize"); }

cudaError_t cudaStreamSynchronize(cudaStream_t) { return gpu::host::synchronise("cudaStreamSynchronize"); }

cudaError_t cudaMalloc(void** ptr, size_t size) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, "cudaMalloc", false); error != cudaSuccess) return error;
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    if (size == 0) return cudaSuccess;
    const uint64_t serial = s.next_serial++;
    const size_t mapped = gpu::host::mapped_bytes(size);
    const int fd = memfd_create(gpu::host::memfd_name(serial).c_str(), MFD_CLOEXEC);
    if (fd < 0) return fail(cudaErrorMemoryAllocation);
    struct stat info {};
    void* base = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(mapped)) == 0 && fstat(fd, &info) == 0) {
        base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (base == MAP_FAILED) {
        close(fd);
        return fail(cudaErrorMemoryAllocation);
    }
    std::memset(base, gpu::host::kFreshMemoryByte, mapped);
    s.allocations[reinterpret_cast<uintptr_t>(base)] =
        gpu::host::Allocation{size, mapped, fd, static_cast<uint64_t>(info.st_ino), serial};
    *ptr = base;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, "cudaFree", true); error != cudaSuccess) return error;
    // cudaFree waits for the device: queued fills are done first.
    gpu::host::run_pending_fills(s);
    if (ptr == nullptr) return cudaSuccess;
    auto it = s.allocations.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == s.allocations.end()) return fail(cudaErrorInvalidValue);
    munmap(ptr, it->second.mapped);
    close(it->second.fd);
    s.allocations.erase(it);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* dst, int value, size_t count) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, "cudaMemset", false); error != cudaSuccess) return error;
    if (count == 0) return cudaSuccess;
    if (dst == nullptr) return fail(cudaErrorInvalidValue);
    if (s.defer_fills) {
        s.pending_fills.push_back(gpu::host::PendingFill{static_cast<unsigned char*>(dst), value, count});
    } else {
        std::memset(dst, value, count);
    }
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* dst, int value, size_t count, cudaStream_t) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, "cudaMemsetAsync", false); error != cudaSuccess) return error;
    if (count > 0 && dst == nullptr) return fail(cudaErrorInvalidValue);
    if (count > 0) std::memset(dst, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind, cudaStream_t) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, "cudaMemcpyAsync", false); error != cudaSuccess) return error;
    if (count > 0 && (dst == nullptr || src == nullptr)) return fail(cudaErrorInvalidValue);
    if (count > 0) std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, "cudaMemcpy", true); error != cudaSuccess) return error;
    gpu::host::run_pending_fills(s);
    if (count > 0 && (dst == nullptr || src == nullptr)) return fail(cudaErrorInvalidValue);
    if (count > 0) std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaIpcGetMemHandle(cudaIpcMemHandle_t* handle, void* ptr) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, "cudaIpcGetMemHandle", false); error != cudaSuccess) return error;
    uintptr_t base = 0;
    const gpu::host::Allocation* allocation =
        handle == nullptr ? nullptr : gpu::host::allocation_containing(s, reinterpret_cast<uintptr_t>(ptr), &base);
    if (allocation == nullptr) return fail(cudaErrorInvalidValue);
    gpu::host::HandleFields fields{};
    std::memcpy(fields.magic, gpu::host::kHandleMagic, sizeof fields.magic);
    fields.pid = static_cast<int32_t>(getpid());
    fields.fd = allocation->fd;
    fields.inode = allocation->inode;
    fields.size = allocation->mapped;
    fields.serial = allocation->serial;
    std::memcpy(handle->reserved, &fields, sizeof fields);
    return cudaSuccess;
}

cudaError_t cudaIpcOpenMemHandle(void** ptr, cudaIpcMemHandle_t handle, unsigned int flags) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, "cudaIpcOpenMemHandle", false); error != cudaSuccess) return error;
    if (ptr == nullptr || flags != cudaIpcMemLazyEnablePeerAccess) return fail(cudaErrorInvalidValue);
    *ptr = nullptr;
    gpu::host::HandleFields fields;
    std::memcpy(&fields, handle.reserved, sizeof fields);
    // Bytes that are not a handle, or a handle of memory that no longer exists, name no memory.
    if (std::memcmp(fields.magic, gpu::host::kHandleMagic, sizeof fields.magic) != 0 || fields.pid <= 0 ||
        fields.fd < 0 || fields.size == 0) {
        return fail(cudaErrorInvalidValue);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", fields.pid, fields.fd);
    char target[256] = {};
    const ssize_t length = readlink(path, target, sizeof target - 1);
    const std::string expected = "/memfd:" + gpu::host::memfd_name(fields.serial) + " (deleted)";
    if (length < 0 || std::string(target, static_cast<size_t>(length)) != expected) return fail(cudaErrorInvalidValue);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(cudaErrorInvalidValue);
    struct stat info {};
    void* base = MAP_FAILED;
    if (fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_ino) == fields.inode &&
        static_cast<uint64_t>(info.st_size) == fields.size) {
        base = mmap(nullptr, fields.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);  // the mapping keeps the memory
    if (base == MAP_FAILED) return fail(cudaErrorInvalidValue);
    s.mappings[reinterpret_cast<uintptr_t>(base)] = fields.size;
    *ptr = base;
    return cudaSuccess;
}

cudaError_t cudaIpcCloseMemHandle(void* ptr) {
    MemoryState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (const cudaError_t error = refusal(s, "cudaIpcCloseMemHandle", false); error != cudaSuccess) return error;
    auto it = s.mappings.find(reinterpret_cast<uintptr_t>(ptr));
    if (it == s.mappings.end()) return fail(cudaErrorInvalidValue);
    munmap(ptr, it->second);
    s.mappings.erase(it);
    return cudaSuccess;
}
