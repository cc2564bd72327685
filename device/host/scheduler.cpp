// Runs kernel launches on the CPU: blocks one after another, the threads of a block as fibers.
#include <gpu/host/core.h>
#include <gpu/host/control.h>
#include <gpu/launch.h>

#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "fiber.h"
#include "runtime_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define GPU_HOST_ASAN 1
#endif

namespace gpu::host {
namespace {

#ifdef GPU_HOST_ASAN
constexpr size_t kFiberStackBytes = size_t{1} << 20;
#else
constexpr size_t kFiberStackBytes = size_t{256} << 10;
#endif
// Bytes after the dynamic shared memory that must keep their pattern: a write there is a kernel
// writing beyond the size its launch asked for.
constexpr size_t kSharedGuardBytes = 4096;
constexpr unsigned char kSharedGuardByte = 0xA5;
// Fresh dynamic shared memory reads as NaN in FP32 and FP16, so a kernel that uses it before
// writing it shows up in its results.
constexpr unsigned char kSharedFillByte = 0xFF;

enum class ThreadState { Runnable, AtBarrier, AtWarp, Done };

struct ThreadSlot {
    ThreadInfo info{};
    unsigned linear = 0;
    Fiber fiber;
    ThreadState state = ThreadState::Runnable;
    unsigned wait_mask = 0;
    void* wait_data = nullptr;
    void (*combine)(void* const*) = nullptr;
};

struct BlockRun {
    BlockInfo info{};
    std::vector<ThreadSlot>* threads = nullptr;
    unsigned num_threads = 0;
    unsigned live = 0;
    unsigned exited = 0;
    unsigned at_barrier = 0;
    unsigned char* dynamic_smem = nullptr;
    // Static shared variables: allocated at their first use in the block.
    std::vector<std::pair<const void*, unsigned char*>> shared_vars;
    std::vector<unsigned char> shared_arena;
    size_t shared_used = 0;
    void (*body)(const void*) = nullptr;
    const void* params = nullptr;
    bool faulted = false;
    std::string fault;
};

thread_local BlockRun* t_block = nullptr;
thread_local ThreadSlot* t_thread = nullptr;
thread_local std::vector<FiberStack> t_stacks;

[[noreturn]] void fault_here(std::string what) {
    BlockRun* block = t_block;
    if (block == nullptr || t_thread == nullptr) throw std::runtime_error("device layer: " + what);
    block->faulted = true;
    block->fault = std::move(what);
    t_thread->fiber.yield(true);
    std::abort();  // a faulted block is never resumed
}

std::string thread_name(const ThreadSlot& t) {
    return "thread (" + std::to_string(t.info.thread_idx.x) + "," + std::to_string(t.info.thread_idx.y) + "," +
           std::to_string(t.info.thread_idx.z) + ")";
}

std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

void thread_entry(void* arg) {
    BlockRun* block = t_block;
    try {
        block->body(block->params);
    } catch (const std::exception& e) {
        fault_here(std::string("exception in kernel code: ") + e.what());
    }
    ThreadSlot* self = static_cast<ThreadSlot*>(arg);
    if (block->at_barrier > 0) {
        fault_here(thread_name(*self) + " exited while " + std::to_string(block->at_barrier) +
                   " threads wait at __syncthreads");
    }
    self->state = ThreadState::Done;
    --block->live;
    ++block->exited;
}

unsigned warp_present_mask(const BlockRun& block, unsigned warp) {
    const unsigned first = warp * 32;
    const unsigned count = block.num_threads - first >= 32 ? 32 : block.num_threads - first;
    return count == 32 ? 0xffffffffu : ((1u << count) - 1u);
}

std::string describe_deadlock(const BlockRun& block) {
    unsigned at_barrier = 0, at_warp = 0;
    std::string first_warp_wait;
    for (const ThreadSlot& t : *block.threads) {
        if (t.state == ThreadState::AtBarrier) ++at_barrier;
        if (t.state == ThreadState::AtWarp) {
            ++at_warp;
            if (first_warp_wait.empty()) {
                first_warp_wait = "; " + thread_name(t) + " waits at a warp collective with mask " + hex(t.wait_mask);
            }
        }
    }
    return "deadlock: " + std::to_string(at_barrier) + " threads wait at __syncthreads, " + std::to_string(at_warp) +
           " at warp collectives, " + std::to_string(block.exited) + " have exited" + first_warp_wait;
}

void run_block(BlockRun& block, std::vector<ThreadSlot>& threads) {
    const dim3 bd = block.info.block_dim;
    block.threads = &threads;
    block.num_threads = bd.x * bd.y * bd.z;
    block.live = block.num_threads;
    block.exited = 0;
    block.at_barrier = 0;
    while (t_stacks.size() < block.num_threads) t_stacks.push_back(allocate_fiber_stack(kFiberStackBytes));
    for (unsigned i = 0; i < block.num_threads; ++i) {
        ThreadSlot& t = threads[i];
        t.linear = i;
        t.info.thread_idx = uint3{i % bd.x, (i / bd.x) % bd.y, i / (bd.x * bd.y)};
        t.state = ThreadState::Runnable;
        t.wait_mask = 0;
        t.fiber.prepare(t_stacks[i], &thread_entry, &t);
    }
    while (block.live > 0) {
        bool ran = false;
        for (unsigned i = 0; i < block.num_threads; ++i) {
            ThreadSlot& t = threads[i];
            if (t.state != ThreadState::Runnable) continue;
            t_thread = &t;
            t.fiber.resume();
            t_thread = nullptr;
            ran = true;
            if (block.faulted) return;
        }
        if (!ran) {
            block.faulted = true;
            block.fault = describe_deadlock(block);
            return;
        }
    }
}

class FlushDenormals {
public:
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }  // FTZ | DAZ
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
};

bool valid_configuration(dim3 grid, dim3 block) {
    const cudaDeviceProp& p = device_properties_ref();
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return false;
    if (grid.x > static_cast<unsigned>(p.maxGridSize[0]) || grid.y > static_cast<unsigned>(p.maxGridSize[1]) ||
        grid.z > static_cast<unsigned>(p.maxGridSize[2]))
        return false;
    if (block.x > static_cast<unsigned>(p.maxThreadsDim[0]) || block.y > static_cast<unsigned>(p.maxThreadsDim[1]) ||
        block.z > static_cast<unsigned>(p.maxThreadsDim[2]))
        return false;
    const unsigned long long threads = 1ull * block.x * block.y * block.z;
    return threads <= static_cast<unsigned long long>(p.maxThreadsPerBlock);
}

}  // namespace

ThreadInfo& current_thread() {
    if (t_thread == nullptr) throw std::runtime_error("device layer: threadIdx read outside a kernel");
    return t_thread->info;
}

const BlockInfo& current_block_info() {
    if (t_block == nullptr) throw std::runtime_error("device layer: blockIdx read outside a kernel");
    return t_block->info;
}

void kernel_fault(const char* what) { fault_here(what); }

unsigned lane_id() {
    if (t_thread == nullptr) throw std::runtime_error("device layer: lane id read outside a kernel");
    return t_thread->linear % 32;
}

void* dynamic_shared_base() {
    if (t_block == nullptr) throw std::runtime_error("device layer: dynamic shared memory used outside a kernel");
    return t_block->dynamic_smem;
}

void* static_shared(const void* site, const char* name, size_t size, size_t align) {
    if (t_block == nullptr) throw std::runtime_error("device layer: shared variable used outside a kernel");
    BlockRun& block = *t_block;
    for (const auto& var : block.shared_vars) {
        if (var.first == site) return var.second;
    }
    const size_t offset = (block.shared_used + align - 1) / align * align;
    if (offset + size > block.shared_arena.size()) {
        fault_here(std::string("shared variable ") + name + " does not fit the block's shared memory");
    }
    unsigned char* ptr = block.shared_arena.data() + offset;
    std::memset(ptr, kSharedFillByte, size);
    block.shared_used = offset + size;
    block.shared_vars.emplace_back(site, ptr);
    return ptr;
}

void thread_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void sync_threads() {
    BlockRun& block = *t_block;
    ThreadSlot& self = *t_thread;
    if (block.exited > 0) {
        fault_here("__syncthreads reached by " + thread_name(self) + " after " + std::to_string(block.exited) +
                   " threads of the block exited");
    }
    self.state = ThreadState::AtBarrier;
    if (++block.at_barrier == block.num_threads) {
        block.at_barrier = 0;
        for (ThreadSlot& t : *block.threads) t.state = ThreadState::Runnable;
        return;
    }
    self.fiber.yield();
}

void warp_rendezvous(unsigned mask, void* my_data, void (*combine)(void* const* lane_data)) {
    if (t_thread == nullptr) throw std::runtime_error("device layer: warp collective outside a kernel");
    BlockRun& block = *t_block;
    ThreadSlot& self = *t_thread;
    const unsigned warp = self.linear / 32;
    const unsigned lane = self.linear % 32;
    const unsigned members = mask & warp_present_mask(block, warp);
    if ((members & (1u << lane)) == 0) {
        fault_here("warp collective with mask " + hex(mask) + " called by lane " + std::to_string(lane) +
                   ", which the mask does not name");
    }
    self.state = ThreadState::AtWarp;
    self.wait_mask = members;
    self.wait_data = my_data;
    self.combine = combine;
    ThreadSlot* lanes = block.threads->data() + warp * 32;
    for (unsigned l = 0; l < 32; ++l) {
        if ((members & (1u << l)) == 0) continue;
        const ThreadSlot& other = lanes[l];
        if (other.state == ThreadState::Done) {
            fault_here("warp collective with mask " + hex(mask) + " waits for lane " + std::to_string(l) +
                       ", which has exited");
        }
        if (other.state != ThreadState::AtWarp) {
            self.fiber.yield();  // the last lane to arrive completes the collective
            return;
        }
        if (other.combine != combine) {
            fault_here("lanes " + std::to_string(lane) + " and " + std::to_string(l) +
                       " of a warp wait at different warp collectives");
        }
        if (other.wait_mask != members) {
            fault_here("warp collective masks disagree: lane " + std::to_string(lane) + " uses " + hex(members) +
                       ", lane " + std::to_string(l) + " uses " + hex(other.wait_mask));
        }
    }
    void* lane_data[32] = {};
    for (unsigned l = 0; l < 32; ++l) {
        if (members & (1u << l)) lane_data[l] = lanes[l].wait_data;
    }
    combine(lane_data);
    for (unsigned l = 0; l < 32; ++l) {
        if (members & (1u << l)) lanes[l].state = ThreadState::Runnable;
    }
}

void warp_shuffle(unsigned mask, ShuffleSlot& slot) {
    warp_rendezvous(mask, &slot, [](void* const* lane_data) {
        for (int lane = 0; lane < 32; ++lane) {
            auto* me = static_cast<ShuffleSlot*>(lane_data[lane]);
            if (me == nullptr) continue;
            const int width = me->width;
            const int base = lane & ~(width - 1);
            int src = lane;
            switch (me->mode) {
                case ShuffleMode::Index: src = base + (me->operand & (width - 1)); break;
                case ShuffleMode::Up: src = (lane - base) >= me->operand ? lane - me->operand : lane; break;
                case ShuffleMode::Down: src = (lane - base) + me->operand < width ? lane + me->operand : lane; break;
                case ShuffleMode::Xor: {
                    const int x = lane ^ me->operand;
                    // Lanes of later groups are out of reach; the caller keeps its own value.
                    src = (x >= base + width || x > 31) ? lane : x;
                    break;
                }
            }
            // Reading a lane that did not take part is undefined on the GPU; keep the own value.
            const auto* from = static_cast<ShuffleSlot*>(lane_data[src]);
            me->result = from != nullptr ? from->value : me->value;
        }
    });
}

unsigned warp_ballot(unsigned mask, int predicate) {
    VoteSlot slot{predicate, 0};
    warp_rendezvous(mask, &slot, [](void* const* lane_data) {
        unsigned ballot = 0;
        for (int lane = 0; lane < 32; ++lane) {
            const auto* v = static_cast<VoteSlot*>(lane_data[lane]);
            if (v != nullptr && v->predicate != 0) ballot |= 1u << lane;
        }
        for (int lane = 0; lane < 32; ++lane) {
            if (lane_data[lane] != nullptr) static_cast<VoteSlot*>(lane_data[lane])->ballot = ballot;
        }
    });
    return slot.ballot;
}

std::string kernel_name_from_signature(const char* pretty_function) {
    std::string s(pretty_function);
    const std::string key = "Kernel = ";
    size_t begin = s.find(key);
    if (begin == std::string::npos) return s;
    begin += key.size();
    size_t end = s.rfind(']');
    if (end == std::string::npos || end < begin) end = s.size();
    std::string name = s.substr(begin, end - begin);
    if (name.rfind("& ", 0) == 0) name = name.substr(2);
    if (name.rfind("&", 0) == 0) name = name.substr(1);
    return name;
}

void launch_kernel(const char* name, const void* func, dim3 grid, dim3 block_dim, size_t dynamic_smem,
                   cudaStream_t stream, void (*body)(const void* params), const void* params) {
    (void)stream;  // one stream of work: the launch completes before it returns
    if (t_block != nullptr) throw std::runtime_error("device layer: kernel launched from inside a kernel");
    if (!valid_configuration(grid, block_dim)) {
        set_last_error(cudaErrorInvalidConfiguration);
        return;
    }
    const size_t default_limit = device_properties_ref().sharedMemPerBlock;
    const size_t allowed = std::max<size_t>(default_limit, static_cast<size_t>(max_dynamic_shared(func)));
    if (dynamic_smem > allowed) {
        set_last_error(cudaErrorInvalidValue);
        return;
    }
    record_launch(LaunchRecord{name, grid, block_dim, dynamic_smem});

    const size_t smem_rounded = (dynamic_smem + 15) & ~size_t{15};
    std::vector<unsigned char> smem_storage(smem_rounded + kSharedGuardBytes + 16);
    auto* smem = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(smem_storage.data()) + 15) & ~uintptr_t{15});
    unsigned char* guard = smem + smem_rounded;

    std::vector<ThreadSlot> threads(block_dim.x * block_dim.y * block_dim.z);
    BlockRun block;
    block.info.block_dim = block_dim;
    block.info.grid_dim = grid;
    block.body = body;
    block.params = params;
    block.dynamic_smem = smem;
    block.shared_arena.resize(96 * 1024);

    FlushDenormals ftz;
    std::string failure;
    for (unsigned bz = 0; bz < grid.z && failure.empty(); ++bz) {
        for (unsigned by = 0; by < grid.y && failure.empty(); ++by) {
            for (unsigned bx = 0; bx < grid.x && failure.empty(); ++bx) {
                block.info.block_idx = uint3{bx, by, bz};
                block.faulted = false;
                block.shared_vars.clear();
                block.shared_used = 0;
                std::memset(smem, kSharedFillByte, smem_rounded);
                std::memset(guard, kSharedGuardByte, kSharedGuardBytes);
#ifdef GPU_HOST_ASAN
                __asan_poison_memory_region(smem + dynamic_smem, smem_rounded - dynamic_smem + kSharedGuardBytes);
#endif
                t_block = &block;
                run_block(block, threads);
                t_block = nullptr;
#ifdef GPU_HOST_ASAN
                __asan_unpoison_memory_region(smem + dynamic_smem, smem_rounded - dynamic_smem + kSharedGuardBytes);
#endif
                std::string where = std::string("kernel ") + name + " block (" + std::to_string(bx) + "," +
                                    std::to_string(by) + "," + std::to_string(bz) + "): ";
                if (block.faulted) {
                    failure = where + block.fault;
                    break;
                }
                for (size_t i = dynamic_smem; i < smem_rounded + kSharedGuardBytes; ++i) {
                    const unsigned char expected = i < smem_rounded ? kSharedFillByte : kSharedGuardByte;
                    if (smem[i] != expected) {
                        failure = where + "wrote beyond the " + std::to_string(dynamic_smem) +
                                  " bytes of dynamic shared memory of its launch";
                        break;
                    }
                }
            }
        }
    }
    if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace gpu::host
