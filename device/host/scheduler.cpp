// Runs kernel launches on the CPU: the threads of a block are fibers, resumed pass after pass in
// the order of the layer's schedule; blocks run one after another, and more of them become
// resident when the running ones only spin (so that blocks that wait for each other, as they may
// on the GPU when all fit on the device, make progress).
// Standard headers first: the layer's kernel keywords (__noinline__ ...) are macros.
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gpu/host/core.h>
#include <gpu/host/control.h>
#include <gpu/launch.h>
#include <gpu/system_scope.h>

#include "fiber.h"
#include "memory_state.h"
#include "runtime_state.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define GPU_HOST_ASAN 1
#endif

namespace gpu::host {
namespace {

// Kernel code runs with its locals on these stacks. The sanitizer build's frames are several
// times larger (red zones around every local).
#ifdef GPU_HOST_ASAN
constexpr size_t kFiberStackBytes = size_t{512} << 10;
#else
constexpr size_t kFiberStackBytes = size_t{128} << 10;
#endif
// A thread that gets this close to the end of its stack at a switch point is stopped with a
// message before it can run into the guard page.
constexpr size_t kStackReserveBytes = size_t{16} << 10;

// Fresh shared memory reads as NaN in FP32 and FP16 (and -1 as an integer), so a kernel that uses
// it before writing it shows up in its results.
constexpr unsigned char kSharedFillByte = 0xFF;
// Bytes after the dynamic shared memory and after every shared variable that must keep their
// pattern: a write there is a kernel writing beyond what it declared.
constexpr unsigned char kSharedGuardByte = 0xA5;
constexpr size_t kDynamicGuardBytes = 4096;
constexpr size_t kVariableGuardBytes = 32;
// Room for the static shared variables of a block: the most a V100 allows, plus their guards.
constexpr size_t kStaticArenaBytes = (size_t{96} << 10) + (size_t{16} << 10);

// Scheduler passes in which no resident block made progress before one more block becomes
// resident; and between two looks at the clock.
constexpr unsigned kStallPassesBeforeAdmission = 32;
constexpr unsigned kStallPassesPerClockCheck = 256;
// Stalled passes after which a launch that can admit no more blocks sleeps between passes (before
// that it only yields the CPU), and for how long.
constexpr unsigned kStallPassesBeforeSleep = 256;
constexpr unsigned kStallSleepMicroseconds = 100;
// The warp that runs ahead (the +first-warp-ahead and +last-warp-ahead schedules) may wait for what
// only the other warps provide (a flag they raise, spun on with atomics or votes): after this many
// passes of its block without progress, or this many passes in all, the other warps run beside it.
// Counted in passes, not time, so that every run of a kernel goes the same way. The first bound
// leaves room for a run of atomics that is no wait (inserts into a shared hash table); the second
// is far beyond the longest barrier interval of the kernels here (some 650 switch points).
constexpr unsigned kLeadIdlePasses = 256;
constexpr unsigned kLeadPassLimit = 1u << 14;

// Unnamed: called a warp collective whose mask leaves it out; the block faults after the pass.
enum class ThreadState { Runnable, AtBarrier, AtWarp, Unnamed, Done };

struct ThreadSlot {
    ThreadInfo info{};
    unsigned linear = 0;
    Fiber fiber;
    FiberStack* stack = nullptr;
    ThreadState state = ThreadState::Runnable;
    // At a barrier: where it was called.
    const char* barrier_file = nullptr;
    int barrier_line = 0;
    // At a warp collective: the mask as given (restricted to the lanes the block has), the lane's
    // data and the collective's combining step.
    unsigned wait_mask = 0;
    void* wait_data = nullptr;
    void (*combine)(void* const* lane_data) = nullptr;
};

struct SharedVariable {
    const void* site;
    const char* name;
    unsigned char* data;
    size_t size;
    size_t guard_end;  // offset in the static area where its guard bytes end
};

// A block's shared memory: dynamic shared memory (and its guard), then the static variables,
// each followed by guard bytes. Under AddressSanitizer every byte that is not a live variable or
// the launch's dynamic shared memory is poisoned, so the first bad access stops the process.
class SharedArena {
public:
    void reset(size_t dynamic_bytes) {
        dynamic_bytes_ = dynamic_bytes;
        dynamic_rounded_ = (dynamic_bytes + 15) & ~size_t{15};
        const size_t needed = dynamic_rounded_ + kDynamicGuardBytes + kStaticArenaBytes + 16;
#ifdef GPU_HOST_ASAN
        if (!storage_.empty()) __asan_unpoison_memory_region(storage_.data(), storage_.size());
#endif
        if (storage_.size() < needed) storage_.assign(needed, 0);
        base_ = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(storage_.data()) + 15) & ~uintptr_t{15});
        static_base_ = base_ + dynamic_rounded_ + kDynamicGuardBytes;
        std::memset(base_, kSharedFillByte, dynamic_bytes_);
        std::memset(base_ + dynamic_bytes_, kSharedGuardByte, dynamic_rounded_ - dynamic_bytes_ + kDynamicGuardBytes);
#ifdef GPU_HOST_ASAN
        // Everything but the dynamic shared memory stays poisoned until a variable claims it.
        unsigned char* end = storage_.data() + storage_.size();
        __asan_poison_memory_region(base_ + dynamic_bytes_, static_cast<size_t>(end - (base_ + dynamic_bytes_)));
#endif
        variables_.clear();
        static_used_ = 0;
        device_bytes_ = 0;
    }

    unsigned char* dynamic_base() const { return base_; }
    size_t device_bytes() const { return device_bytes_; }

    // The block's copy of the variable declared at `site`, or null once the arena is full.
    unsigned char* variable(const void* site, const char* name, size_t size, size_t align) {
        for (const SharedVariable& v : variables_) {
            if (v.site == site) return v.data;
        }
        // Alignment exactly as the type asks and no more: a variable of 4-byte alignment starts
        // 4 bytes past a 16-byte boundary, so code that reads it with wider vector loads than its
        // type allows is misaligned here as it may be on the GPU.
        size_t offset = (static_used_ + 15) & ~size_t{15};
        if (align < 16) offset += align;
        if (offset + size + kVariableGuardBytes > kStaticArenaBytes) return nullptr;
        unsigned char* data = static_base_ + offset;
#ifdef GPU_HOST_ASAN
        __asan_unpoison_memory_region(data, size);  // the bytes around it stay poisoned
#else
        std::memset(static_base_ + static_used_, kSharedGuardByte, offset - static_used_);
        std::memset(data + size, kSharedGuardByte, kVariableGuardBytes);
#endif
        std::memset(data, kSharedFillByte, size);
        static_used_ = offset + size + kVariableGuardBytes;
        device_bytes_ = (device_bytes_ + align - 1) / align * align + size;
        variables_.push_back(SharedVariable{site, name, data, size, static_used_});
        return data;
    }

    // Without AddressSanitizer, a write past a variable or past the dynamic shared memory is seen
    // here, when the block has finished: its guard bytes changed.
    std::string overrun() const {
#ifdef GPU_HOST_ASAN
        return {};  // the sanitizer stopped the first bad access already
#endif
        for (size_t i = dynamic_bytes_; i < dynamic_rounded_ + kDynamicGuardBytes; ++i) {
            if (base_[i] != kSharedGuardByte) {
                return "wrote beyond the " + std::to_string(dynamic_bytes_) +
                       " bytes of dynamic shared memory of its launch";
            }
        }
        for (const SharedVariable& v : variables_) {
            const unsigned char* guard = v.data + v.size;
            for (size_t i = 0; i < kVariableGuardBytes; ++i) {
                if (guard[i] != kSharedGuardByte) {
                    return std::string("wrote beyond the ") + std::to_string(v.size) + " bytes of shared variable " +
                           v.name;
                }
            }
        }
        return {};
    }

private:
    std::vector<unsigned char> storage_;
    unsigned char* base_ = nullptr;
    unsigned char* static_base_ = nullptr;
    size_t dynamic_bytes_ = 0;
    size_t dynamic_rounded_ = 0;
    size_t static_used_ = 0;
    size_t device_bytes_ = 0;  // the variables laid out as the GPU would, without guards
    std::vector<SharedVariable> variables_;
};

struct LaunchRun;

struct BlockRun {
    LaunchRun* launch = nullptr;
    BlockInfo info{};
    std::vector<ThreadSlot> threads;
    std::vector<std::unique_ptr<FiberStack>> stacks;  // kept with the block for its next use
    std::vector<unsigned> order;
    std::vector<unsigned> exited_lanes;  // per warp
    unsigned num_threads = 0;
    unsigned live = 0;
    unsigned exited = 0;
    unsigned at_barrier = 0;
    const char* barrier_file = nullptr;  // where the first thread at the barrier called it
    int barrier_line = 0;
    bool barrier_sites_differ = false;
    // The lowest thread of this pass that called a warp collective whose mask leaves it out.
    const ThreadSlot* unnamed_caller = nullptr;
    unsigned unnamed_mask = 0;
    // The warp that runs ahead in every barrier interval (-1: none), whether it still runs alone in
    // this one, and its passes there so far (all of them, and the latest without progress).
    int lead_warp = -1;
    bool leading = false;
    unsigned lead_passes = 0;
    unsigned lead_idle_passes = 0;
    SharedArena arena;
    bool faulted = false;
    bool trapped = false;  // the fault is the kernel's own trap
    std::string fault;
};

struct LaunchRun {
    const char* name = nullptr;
    const KernelResources* resources = nullptr;
    const LaunchRequest* request = nullptr;
    Schedule schedule;
    std::mt19937_64* rng = nullptr;
    bool strict = false;
    uint64_t progress = 0;  // barriers released, collectives completed, threads exited
    bool trapped = false;   // a thread trapped: the launch ended as the device ends it
};

thread_local LaunchRun* t_launch = nullptr;
thread_local BlockRun* t_block = nullptr;
thread_local ThreadSlot* t_thread = nullptr;
thread_local std::vector<std::unique_ptr<BlockRun>> t_free_blocks;

// ---- the hard watchdog ---------------------------------------------------------------------------
// A fiber that never reaches a switch point (a spin-wait on plain loads) cannot be stopped from the
// scheduler. This thread notices that no fiber has switched for a long time and ends the process
// with a message instead of letting it hang silently.
struct HardWatchdog {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<uint64_t> switches{0};
    std::atomic<const BlockRun*> running{nullptr};
    std::atomic<const ThreadSlot*> thread{nullptr};
    bool started = false;

    void start() {
        std::lock_guard<std::mutex> lock(mutex);
        if (started) return;
        started = true;
        std::thread([this] { watch(); }).detach();
    }

    void watch() {
        uint64_t seen = ~uint64_t{0};
        auto since = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait_for(lock, std::chrono::milliseconds(250));
            const uint64_t now_switches = switches.load(std::memory_order_relaxed);
            const BlockRun* block = running.load(std::memory_order_relaxed);
            const auto now = std::chrono::steady_clock::now();
            if (block == nullptr || now_switches != seen) {
                seen = now_switches;
                since = now;
                continue;
            }
            const double limit = 4.0 * watchdog_seconds();
            const double stuck = std::chrono::duration<double>(now - since).count();
            if (stuck < limit) continue;
            const ThreadSlot* t = thread.load(std::memory_order_relaxed);
            std::fprintf(stderr,
                         "device layer: kernel %s block (%u,%u,%u): thread (%u,%u,%u) ran for %.1f s without "
                         "reaching a barrier, a warp collective, an atomic, a fence or __nanosleep; a wait on "
                         "plain loads never lets the other threads run here\n",
                         block->launch != nullptr ? block->launch->name : "?", block->info.block_idx.x,
                         block->info.block_idx.y, block->info.block_idx.z, t ? t->info.thread_idx.x : 0,
                         t ? t->info.thread_idx.y : 0, t ? t->info.thread_idx.z : 0, stuck);
            std::fflush(stderr);
            _exit(70);
        }
    }
};

HardWatchdog& hard_watchdog() {
    static HardWatchdog* w = new HardWatchdog;  // never destroyed: its thread outlives static teardown
    return *w;
}

// ---- faults ---------------------------------------------------------------------------------------

std::string thread_name(const ThreadSlot& t) {
    return "thread (" + std::to_string(t.info.thread_idx.x) + "," + std::to_string(t.info.thread_idx.y) + "," +
           std::to_string(t.info.thread_idx.z) + ")";
}

std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

std::string base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

[[noreturn]] void fault_here(std::string what) {
    BlockRun* block = t_block;
    if (block == nullptr || t_thread == nullptr) throw std::runtime_error("device layer: " + what);
    block->faulted = true;
    block->fault = std::move(what);
    t_thread->fiber.yield(true);
    std::abort();  // a faulted block is never resumed
}

// Switches back to the scheduler; the thread stays as its state says.
void switch_out(ThreadSlot& self) {
    // The frame of this function is near the deepest point of the kernel's stack at a switch.
    const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto low = reinterpret_cast<uintptr_t>(self.stack->base) + 4096;
    if (sp < low + kStackReserveBytes) {
        fault_here(thread_name(self) + " used more than " +
                   std::to_string((self.stack->size - 4096 - kStackReserveBytes) >> 10) + " KB of stack");
    }
    self.fiber.yield();
}

// ---- warps ----------------------------------------------------------------------------------------

unsigned warp_present_mask(const BlockRun& block, unsigned warp) {
    const unsigned first = warp * 32;
    const unsigned count = block.num_threads - first >= 32 ? 32 : block.num_threads - first;
    return count == 32 ? 0xffffffffu : ((1u << count) - 1u);
}

unsigned warp_exited_mask(const BlockRun& block, unsigned warp) { return block.exited_lanes[warp]; }

// Lanes the warp has (fewer than 32 in the last warp of a block that is not a multiple of 32).
unsigned warp_lanes(const BlockRun& block, unsigned warp) { return std::min(32u, block.num_threads - warp * 32); }

bool collectives_conflict(const ThreadSlot& a, unsigned lane_a, const ThreadSlot& b, unsigned lane_b) {
    const bool related = (a.wait_mask & (1u << lane_b)) || (b.wait_mask & (1u << lane_a));
    return related && (a.combine != b.combine || a.wait_mask != b.wait_mask);
}


// Lanes waiting at collectives that should be one: the message names the lowest such pair.
[[noreturn]] void collectives_disagree(const BlockRun& block, unsigned warp) {
    const ThreadSlot* lanes = block.threads.data() + warp * 32;
    const unsigned count = warp_lanes(block, warp);
    for (unsigned a = 0; a < count; ++a) {
        if (lanes[a].state != ThreadState::AtWarp) continue;
        for (unsigned b = a + 1; b < count; ++b) {
            if (lanes[b].state != ThreadState::AtWarp || !collectives_conflict(lanes[a], a, lanes[b], b)) continue;
            if (lanes[a].combine != lanes[b].combine) {
                fault_here("lanes " + std::to_string(a) + " and " + std::to_string(b) +
                           " of a warp wait at different warp collectives");
            }
            fault_here("warp collective masks disagree: lane " + std::to_string(a) + " uses " +
                       hex(lanes[a].wait_mask) + ", lane " + std::to_string(b) + " uses " + hex(lanes[b].wait_mask));
        }
    }
    std::abort();  // unreachable: the caller saw a conflict
}

// Completes the collective that `lane` waits at once every lane of its mask has either arrived or
// exited (exited lanes take no part, as on the GPU). Returns whether it completed.
bool try_complete_collective(BlockRun& block, unsigned warp, unsigned lane) {
    ThreadSlot* lanes = block.threads.data() + warp * 32;
    const ThreadSlot& me = lanes[lane];
    const unsigned members = me.wait_mask & ~warp_exited_mask(block, warp);
    for (unsigned l = 0; l < 32; ++l) {
        if ((members & (1u << l)) && lanes[l].state != ThreadState::AtWarp) return false;
    }
    // Everyone named is there: they must all be at this collective, with this mask. Judged only
    // now, so that the message is the same in every schedule.
    for (unsigned l = 0; l < 32; ++l) {
        if ((members & (1u << l)) && collectives_conflict(me, lane, lanes[l], l)) collectives_disagree(block, warp);
    }
    void* lane_data[32] = {};
    for (unsigned l = 0; l < 32; ++l) {
        if (members & (1u << l)) lane_data[l] = lanes[l].wait_data;
    }
    me.combine(lane_data);
    for (unsigned l = 0; l < 32; ++l) {
        if (members & (1u << l)) lanes[l].state = ThreadState::Runnable;
    }
    ++block.launch->progress;
    return true;
}

// A lane exited: collectives that waited for it may now be complete.
void release_collectives_after_exit(BlockRun& block, unsigned warp, unsigned lane) {
    ThreadSlot* lanes = block.threads.data() + warp * 32;
    for (unsigned l = 0; l < warp_lanes(block, warp); ++l) {
        if (lanes[l].state == ThreadState::AtWarp && (lanes[l].wait_mask & (1u << lane))) {
            try_complete_collective(block, warp, l);
        }
    }
}

// ---- threads --------------------------------------------------------------------------------------

bool same_site(const char* file, int line, const char* other_file, int other_line) {
    return line == other_line && (file == other_file || std::strcmp(file, other_file) == 0);
}

// Every thread that has not exited is at the barrier. Threads that exited can never reach it, and
// threads that called it at different places do not meet. The messages name the lowest threads
// concerned, so that they are the same in every schedule.
void check_full_barrier(const BlockRun& block) {
    if (block.exited > 0) {
        const ThreadSlot* waiting = nullptr;
        const ThreadSlot* exited = nullptr;
        for (const ThreadSlot& t : block.threads) {
            if (waiting == nullptr && t.state == ThreadState::AtBarrier) waiting = &t;
            if (exited == nullptr && t.state == ThreadState::Done) exited = &t;
        }
        fault_here("__syncthreads reached by " + thread_name(*waiting) + " after " + thread_name(*exited) + " exited");
    }
    if (!block.barrier_sites_differ) return;
    const ThreadSlot* first = nullptr;
    for (const ThreadSlot& t : block.threads) {
        if (first == nullptr) {
            first = &t;
        } else if (!same_site(t.barrier_file, t.barrier_line, first->barrier_file, first->barrier_line)) {
            fault_here("__syncthreads at " + base_name(first->barrier_file) + ":" + std::to_string(first->barrier_line) +
                       " (" + thread_name(*first) + ") and at " + base_name(t.barrier_file) + ":" +
                       std::to_string(t.barrier_line) + " (" + thread_name(t) + ") meet as one barrier");
        }
    }
}

void thread_entry(void* arg) {
    BlockRun* block = t_block;
    ThreadSlot* self = static_cast<ThreadSlot*>(arg);
    try {
        const LaunchRequest& request = *block->launch->request;
        request.body(request.params);
    } catch (const std::exception& e) {
        fault_here(std::string("exception in kernel code: ") + e.what());
    }
    self->state = ThreadState::Done;
    block->exited_lanes[self->linear / 32] |= 1u << (self->linear % 32);
    --block->live;
    ++block->exited;
    ++block->launch->progress;
    if (block->at_barrier > 0 && block->at_barrier == block->live) check_full_barrier(*block);
    release_collectives_after_exit(*block, self->linear / 32, self->linear % 32);
}

std::string describe_deadlock(const BlockRun& block) {
    unsigned at_barrier = 0, at_warp = 0;
    std::string first_warp_wait;
    for (const ThreadSlot& t : block.threads) {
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

std::string describe_stall(const BlockRun& block, double seconds) {
    unsigned spinning = 0, at_barrier = 0, at_warp = 0;
    const ThreadSlot* first = nullptr;
    for (const ThreadSlot& t : block.threads) {
        if (t.state == ThreadState::Runnable) {
            ++spinning;
            if (first == nullptr) first = &t;
        }
        if (t.state == ThreadState::AtBarrier) ++at_barrier;
        if (t.state == ThreadState::AtWarp) ++at_warp;
    }
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", seconds);
    return std::string("no progress for ") + secs + " s: " + std::to_string(spinning) + " threads spin" +
           (first != nullptr ? " (" + thread_name(*first) + " first)" : std::string()) + ", " +
           std::to_string(at_barrier) + " wait at __syncthreads, " + std::to_string(at_warp) +
           " at warp collectives, " + std::to_string(block.exited) + " have exited";
}

// ---- schedule -------------------------------------------------------------------------------------

// The `count` indices from `first` on, in the schedule's order.
void schedule_order(std::vector<unsigned>& order, unsigned first, unsigned count, const LaunchRun& launch) {
    order.resize(count);
    for (unsigned i = 0; i < count; ++i) order[i] = first + i;
    switch (launch.schedule.kind) {
        case ScheduleKind::Forward: break;
        case ScheduleKind::Reverse: std::reverse(order.begin(), order.end()); break;
        case ScheduleKind::Shuffle: std::shuffle(order.begin(), order.end(), *launch.rng); break;
    }
}

// The warp that runs each barrier interval ahead of the others: none in a block of one warp.
int choose_lead_warp(const BlockRun& block, WarpAhead ahead) {
    const unsigned warps = (block.num_threads + 31) / 32;
    if (warps < 2) return -1;
    switch (ahead) {
        case WarpAhead::None: return -1;
        case WarpAhead::First: return 0;
        case WarpAhead::Last: return static_cast<int>(warps - 1);
    }
    return -1;
}

// A barrier interval begins (the block starts, or a barrier released its threads).
void begin_interval(BlockRun& block) {
    block.leading = block.lead_warp >= 0;
    block.lead_passes = 0;
    block.lead_idle_passes = 0;
}

bool warp_runnable(const BlockRun& block, unsigned warp) {
    const ThreadSlot* lanes = block.threads.data() + warp * 32;
    for (unsigned l = 0; l < warp_lanes(block, warp); ++l) {
        if (lanes[l].state == ThreadState::Runnable) return true;
    }
    return false;
}

// After a pass in which the warp ahead ran: it hands over once it has spun too long.
void note_lead_pass(BlockRun& block, bool progressed) {
    ++block.lead_passes;
    block.lead_idle_passes = progressed ? 0 : block.lead_idle_passes + 1;
    if (block.lead_idle_passes >= kLeadIdlePasses || block.lead_passes >= kLeadPassLimit) block.leading = false;
}

// ---- blocks ---------------------------------------------------------------------------------------

std::unique_ptr<BlockRun> admit_block(LaunchRun& launch, unsigned linear_block) {
    std::unique_ptr<BlockRun> block;
    if (!t_free_blocks.empty()) {
        block = std::move(t_free_blocks.back());
        t_free_blocks.pop_back();
    } else {
        block = std::make_unique<BlockRun>();
    }
    const LaunchRequest& request = *launch.request;
    const dim3 grid = request.grid;
    const dim3 bd = request.block;
    block->launch = &launch;
    block->info.block_dim = bd;
    block->info.grid_dim = grid;
    block->info.block_idx = uint3{linear_block % grid.x, (linear_block / grid.x) % grid.y, linear_block / (grid.x * grid.y)};
    block->num_threads = bd.x * bd.y * bd.z;
    block->live = block->num_threads;
    block->exited = 0;
    block->at_barrier = 0;
    block->unnamed_caller = nullptr;
    block->lead_warp = choose_lead_warp(*block, launch.schedule.ahead);
    begin_interval(*block);
    block->faulted = false;
    block->trapped = false;
    block->fault.clear();
    block->arena.reset(request.dynamic_smem);
    block->threads.resize(block->num_threads);
    block->exited_lanes.assign((block->num_threads + 31) / 32, 0u);
    while (block->stacks.size() < block->num_threads) {
        block->stacks.push_back(std::make_unique<FiberStack>(allocate_fiber_stack(kFiberStackBytes)));
    }
    for (unsigned i = 0; i < block->num_threads; ++i) {
        ThreadSlot& t = block->threads[i];
        t.linear = i;
        t.info.thread_idx = uint3{i % bd.x, (i / bd.x) % bd.y, i / (bd.x * bd.y)};
        t.state = ThreadState::Runnable;
        t.wait_mask = 0;
        t.combine = nullptr;
        t.stack = block->stacks[i].get();
        t.fiber.prepare(*t.stack, &thread_entry, &t);
    }
    return block;
}

void retire_block(std::unique_ptr<BlockRun> block) {
    t_free_blocks.push_back(std::move(block));
}

enum class PassResult { Ran, Finished, Faulted, Deadlocked };

// Resumes every runnable thread of the block once, in the schedule's order; while a warp runs
// ahead, only its threads.
PassResult run_pass(BlockRun& block) {
    LaunchRun& launch = *block.launch;
    // The warp ahead hands over once none of its threads can run: all wait at the barrier, have
    // exited, or wait at a collective with lanes that cannot come (a deadlock the others then show).
    if (block.leading && !warp_runnable(block, static_cast<unsigned>(block.lead_warp))) block.leading = false;
    if (block.leading) {
        const unsigned lead = static_cast<unsigned>(block.lead_warp);
        schedule_order(block.order, lead * 32, warp_lanes(block, lead), launch);
    } else {
        schedule_order(block.order, 0, block.num_threads, launch);
    }
    const uint64_t progress_before = launch.progress;
    bool ran = false;
    HardWatchdog& watchdog = hard_watchdog();
    watchdog.running.store(&block, std::memory_order_relaxed);
    for (unsigned i : block.order) {
        ThreadSlot& t = block.threads[i];
        if (t.state != ThreadState::Runnable) continue;
        // A barrier released in this pass: the warp ahead runs the new interval alone.
        if (block.leading && static_cast<int>(i / 32) != block.lead_warp) continue;
        t_block = &block;
        t_thread = &t;
        watchdog.thread.store(&t, std::memory_order_relaxed);
        t.fiber.resume();
        watchdog.switches.fetch_add(1, std::memory_order_relaxed);
        t_thread = nullptr;
        t_block = nullptr;
        ran = true;
        if (block.faulted) return PassResult::Faulted;
    }
    if (block.unnamed_caller != nullptr) {
        // Reported once every thread has had its turn, so that the lowest lane is named whichever
        // of them the schedule ran first.
        block.faulted = true;
        block.fault = "warp collective with mask " + hex(block.unnamed_mask) + " called by lane " +
                      std::to_string(block.unnamed_caller->linear % 32) + ", which the mask does not name";
        return PassResult::Faulted;
    }
    if (block.live == 0) return PassResult::Finished;
    if (block.leading) note_lead_pass(block, launch.progress != progress_before);
    return ran ? PassResult::Ran : PassResult::Deadlocked;
}

unsigned linear_index(const BlockRun& block) {
    const BlockInfo& b = block.info;
    return b.block_idx.x + b.grid_dim.x * (b.block_idx.y + b.grid_dim.y * b.block_idx.z);
}

std::string block_prefix(const LaunchRun& launch, const BlockRun& block) {
    return std::string("kernel ") + launch.name + " block (" + std::to_string(block.info.block_idx.x) + "," +
           std::to_string(block.info.block_idx.y) + "," + std::to_string(block.info.block_idx.z) + "): ";
}

// How many blocks of this launch may be resident at once: as many as a V100 holds by threads,
// blocks, shared memory and registers per SM (shared memory and registers where the kernel's
// resources are known), but no more than kMaxResidentThreads fibers (each has a stack mapping of
// its own). Blocks that spin on each other need to fit there at once, as on the device.
constexpr unsigned kMaxResidentThreads = 80 * 256;  // a block of 256 threads on each of a V100's SMs
unsigned residency_limit(const LaunchRequest& request, const KernelResources* resources) {
    const cudaDeviceProp& p = device_properties_ref();
    const unsigned threads = request.block.x * request.block.y * request.block.z;
    unsigned per_sm = std::min(32u, static_cast<unsigned>(p.maxThreadsPerMultiProcessor) / threads);
    const size_t shared = request.dynamic_smem + (resources != nullptr ? resources->static_shared : 0);
    if (shared > 0) per_sm = std::min(per_sm, static_cast<unsigned>(p.sharedMemPerMultiprocessor / shared));
    if (resources != nullptr && resources->registers > 0) {
        // Registers are handed out per warp, in units of 256.
        const unsigned long long per_block = (threads + 31) / 32 * ((32ull * resources->registers + 255) / 256 * 256);
        per_sm = std::min(per_sm, static_cast<unsigned>(static_cast<unsigned long long>(p.regsPerMultiprocessor) /
                                                        per_block));
    }
    const unsigned device = std::max(1u, per_sm) * static_cast<unsigned>(std::max(1, p.multiProcessorCount));
    return std::max(1u, std::min(device, kMaxResidentThreads / threads));
}

class FlushDenormals {
public:
    explicit FlushDenormals(bool on) : saved_(_mm_getcsr()) {
        // FTZ | DAZ. The CPU's mode covers FP64 as well, which the GPU never flushes; kernels
        // compiled with flushing do no FP64 arithmetic (a test of the device code checks that).
        if (on) _mm_setcsr(saved_ | 0x8040u);
        else _mm_setcsr(saved_ & ~0x8040u);
    }
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
};

// Runs every block of the launch (every one the block filter selects); returns the first fault, or
// an empty string.
std::string run_launch(LaunchRun& launch) {
    const LaunchRequest& request = *launch.request;
    std::vector<unsigned> block_order;
    schedule_order(block_order, 0, request.grid.x * request.grid.y * request.grid.z, launch);
    if (const auto selected = block_filter()) {
        const dim3 grid = request.grid;
        block_order.erase(std::remove_if(block_order.begin(), block_order.end(),
                                         [&](unsigned b) {
                                             const uint3 index{b % grid.x, (b / grid.x) % grid.y, b / (grid.x * grid.y)};
                                             return std::none_of(selected->begin(), selected->end(), [&](uint3 s) {
                                                 return s.x == index.x && s.y == index.y && s.z == index.z;
                                             });
                                         }),
                          block_order.end());
    }
    const unsigned num_blocks = static_cast<unsigned>(block_order.size());
    const unsigned max_resident = residency_limit(request, launch.resources);

    std::vector<std::unique_ptr<BlockRun>> resident;
    unsigned next = 0;
    unsigned stall_passes = 0;
    auto stall_start = std::chrono::steady_clock::now();
    std::string failure;
    while (failure.empty() && (next < num_blocks || !resident.empty())) {
        if (resident.empty()) resident.push_back(admit_block(launch, block_order[next++]));
        const uint64_t progress_before = launch.progress;
        bool ahead = false;  // a warp ran alone: the other warps of its block have yet to run
        for (size_t i = 0; i < resident.size() && failure.empty();) {
            BlockRun& block = *resident[i];
            switch (run_pass(block)) {
                case PassResult::Faulted:
                    failure = block_prefix(launch, block) + block.fault;
                    launch.trapped = block.trapped;
                    break;
                case PassResult::Deadlocked: failure = block_prefix(launch, block) + describe_deadlock(block); break;
                case PassResult::Finished: {
                    const std::string overrun = block.arena.overrun();
                    if (!overrun.empty()) failure = block_prefix(launch, block) + overrun;
                    retire_block(std::move(resident[i]));
                    resident.erase(resident.begin() + static_cast<std::ptrdiff_t>(i));
                    ++launch.progress;
                    continue;
                }
                case PassResult::Ran: ahead = ahead || block.leading; break;
            }
            ++i;
        }
        if (!failure.empty()) break;
        if (launch.progress != progress_before || resident.empty() || ahead) {
            stall_passes = 0;
            continue;
        }
        // Every runnable thread only spun: let another block in, as the GPU would run it beside
        // these, or give up once nothing has moved for the watchdog's time.
        if (stall_passes++ == 0) stall_start = std::chrono::steady_clock::now();
        if (stall_passes >= kStallPassesBeforeAdmission && next < num_blocks && resident.size() < max_resident) {
            resident.push_back(admit_block(launch, block_order[next++]));
            stall_passes = 0;
            continue;
        }
        // Nothing more can become resident: the threads wait for something outside this process
        // (a kernel of another process, on a CPU they may share), which needs the CPU to run.
        if (next == num_blocks || resident.size() >= max_resident) {
            if (stall_passes >= kStallPassesBeforeSleep) {
                std::this_thread::sleep_for(std::chrono::microseconds(kStallSleepMicroseconds));
            } else {
                std::this_thread::yield();
            }
        }
        if (stall_passes % kStallPassesPerClockCheck == 0) {
            const double waited =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stall_start).count();
            if (waited >= watchdog_seconds()) {
                // Every resident block spins (one whose threads all wait is a deadlock at once): the
                // lowest of them is named, not the first the schedule's block order admitted.
                const BlockRun* lowest = resident.front().get();
                for (const auto& block : resident) {
                    if (linear_index(*block) < linear_index(*lowest)) lowest = block.get();
                }
                failure = block_prefix(launch, *lowest) + describe_stall(*lowest, watchdog_seconds());
            }
        }
    }
    hard_watchdog().running.store(nullptr, std::memory_order_relaxed);
    // Blocks left behind by a fault are abandoned: their fibers are never resumed.
    for (auto& block : resident) retire_block(std::move(block));
    return failure;
}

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

// What a V100 refuses before running anything, as cudaError_t; cudaSuccess when it would launch.
cudaError_t launch_refusal(const LaunchRequest& request, const KernelResources* resources) {
    if (!valid_configuration(request.grid, request.block)) return cudaErrorInvalidConfiguration;
    const cudaDeviceProp& p = device_properties_ref();
    const size_t static_smem = resources != nullptr ? static_cast<size_t>(resources->static_shared) : 0;
    const size_t opt_in = static_cast<size_t>(max_dynamic_shared(request.func));
    const bool fits_default = static_smem + request.dynamic_smem <= p.sharedMemPerBlock;
    const bool fits_opt_in = opt_in > 0 && request.dynamic_smem <= opt_in &&
                             static_smem + request.dynamic_smem <= p.sharedMemPerBlockOptin;
    if (!fits_default && !fits_opt_in) return cudaErrorInvalidValue;
    if (resources != nullptr) {
        const unsigned threads = request.block.x * request.block.y * request.block.z;
        if (resources->max_threads > 0 && threads > static_cast<unsigned>(resources->max_threads)) {
            return cudaErrorLaunchOutOfResources;
        }
        // Registers are handed out per warp, in units of 256.
        const unsigned long long per_warp = (32ull * resources->registers + 255) / 256 * 256;
        const unsigned long long warps = (threads + 31) / 32;
        if (warps * per_warp > static_cast<unsigned long long>(p.regsPerBlock)) return cudaErrorLaunchOutOfResources;
    }
    return cudaSuccess;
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

void trap_kernel() {
    if (t_block == nullptr || t_thread == nullptr) throw std::runtime_error("device layer: __trap outside a kernel");
    t_block->trapped = true;
    fault_here(thread_name(*t_thread) + " trapped");
}

unsigned lane_id() {
    if (t_thread == nullptr) throw std::runtime_error("device layer: lane id read outside a kernel");
    return t_thread->linear % 32;
}

void* dynamic_shared_base() {
    if (t_block == nullptr) throw std::runtime_error("device layer: dynamic shared memory used outside a kernel");
    return t_block->arena.dynamic_base();
}

void* static_shared(const void* site, const char* name, size_t size, size_t align) {
    if (t_block == nullptr) throw std::runtime_error("device layer: shared variable used outside a kernel");
    BlockRun& block = *t_block;
    void* data = block.arena.variable(site, name, size, align);
    if (data == nullptr) fault_here(std::string("shared variable ") + name + " does not fit in shared memory");
    const LaunchRun& launch = *block.launch;
    if (launch.resources == nullptr) {
        // Without the device build's figure (checked at launch) the variables are counted as they
        // come, laid out as the GPU would.
        const cudaDeviceProp& p = device_properties_ref();
        const size_t used = block.arena.device_bytes();
        const size_t dynamic = launch.request->dynamic_smem;
        const size_t opt_in = static_cast<size_t>(max_dynamic_shared(launch.request->func));
        const size_t limit = opt_in > 0 ? p.sharedMemPerBlockOptin : p.sharedMemPerBlock;
        if (used + dynamic > limit) {
            fault_here("shared variables (" + std::to_string(used) + " bytes) and dynamic shared memory (" +
                       std::to_string(dynamic) + " bytes) exceed the " + std::to_string(limit) +
                       " bytes a block may use");
        }
    }
    return data;
}

void spin_point() {
    if (t_thread == nullptr) return;  // host code calling a device function
    switch_out(*t_thread);
}

void sync_threads(const char* file, int line) {
    if (t_thread == nullptr) throw std::runtime_error("device layer: __syncthreads outside a kernel");
    BlockRun& block = *t_block;
    ThreadSlot& self = *t_thread;
    self.state = ThreadState::AtBarrier;
    self.barrier_file = file;
    self.barrier_line = line;
    ++block.launch->progress;
    // Threads meet at one barrier only if they called it at the same place; whether they did is
    // judged once all of them are there, so that the message is the same in every schedule.
    if (block.at_barrier == 0) {
        block.barrier_file = file;
        block.barrier_line = line;
        block.barrier_sites_differ = false;
    } else if (!same_site(file, line, block.barrier_file, block.barrier_line)) {
        block.barrier_sites_differ = true;
    }
    ++block.at_barrier;
    if (block.at_barrier == block.live) check_full_barrier(block);
    if (block.at_barrier == block.num_threads) {
        block.at_barrier = 0;
        for (ThreadSlot& t : block.threads) t.state = ThreadState::Runnable;
        ++block.launch->progress;
        if (block.lead_warp >= 0) {
            begin_interval(block);
            // The warp ahead starts the new interval: a thread of another warp that released the
            // barrier waits for its turn.
            if (static_cast<int>(self.linear / 32) != block.lead_warp) switch_out(self);
        }
        return;
    }
    switch_out(self);
}

void warp_rendezvous(unsigned mask, void* my_data, void (*combine)(void* const* lane_data)) {
    if (t_thread == nullptr) throw std::runtime_error("device layer: warp collective outside a kernel");
    BlockRun& block = *t_block;
    ThreadSlot& self = *t_thread;
    const unsigned warp = self.linear / 32;
    const unsigned lane = self.linear % 32;
    const unsigned members = mask & warp_present_mask(block, warp);
    if ((members & (1u << lane)) == 0) {
        // A fault, named after the pass (run_pass) by its lowest such lane. This thread never
        // resumes: its block stops there.
        if (block.unnamed_caller == nullptr || self.linear < block.unnamed_caller->linear) {
            block.unnamed_caller = &self;
            block.unnamed_mask = mask;
        }
        self.state = ThreadState::Unnamed;
        self.fiber.yield(true);
        std::abort();
    }
    ++block.launch->progress;
    self.state = ThreadState::AtWarp;
    self.wait_mask = members;
    self.wait_data = my_data;
    self.combine = combine;
    if (!try_complete_collective(block, warp, lane)) switch_out(self);
}

namespace {

const char* shuffle_miss_reason(const BlockRun& block, unsigned warp, unsigned mask, int source) {
    const unsigned bit = 1u << source;
    if ((warp_present_mask(block, warp) & bit) == 0) return "which the block does not have";
    if ((mask & bit) == 0) return "which is outside the mask";
    return "which has exited";
}

}  // namespace

void warp_shuffle(unsigned mask, ShuffleSlot& slot) {
    slot.miss_reader = -1;
    warp_rendezvous(mask, &slot, [](void* const* lane_data) {
        int miss_reader = -1, miss_source = -1;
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
            const auto* from = static_cast<ShuffleSlot*>(lane_data[src]);
            if (from != nullptr) {
                me->result = from->value;
            } else {
                // Reading a lane that takes no part is undefined on the GPU: a poison value (NaN
                // as a float) here, and in strict mode a fault.
                me->result = ~uint64_t{0};
                if (miss_reader < 0) {
                    miss_reader = lane;
                    miss_source = src;
                }
            }
        }
        // Every lane learns the lowest reader that missed, so that whichever resumes first
        // reports the same fault in every schedule.
        for (int lane = 0; lane < 32; ++lane) {
            if (auto* me = static_cast<ShuffleSlot*>(lane_data[lane])) {
                me->miss_reader = miss_reader;
                me->miss_source = miss_source;
            }
        }
    });
    if (slot.miss_reader >= 0 && t_block->launch->strict) {
        fault_here("shuffle by lane " + std::to_string(slot.miss_reader) + " reads lane " +
                   std::to_string(slot.miss_source) + ", " +
                   shuffle_miss_reason(*t_block, t_thread->linear / 32, mask, slot.miss_source));
    }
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

void launch_kernel(const LaunchRequest& request) {
    if (t_launch != nullptr) throw std::runtime_error("device layer: kernel launched from inside a kernel");
    const KernelInfo* info = kernel_info(request.func);
    if (info == nullptr) throw std::runtime_error("device layer: launch of a kernel that was never registered");
    const bool strict = strict_mode();
    if (info->resources == nullptr && strict && resource_table_loaded()) {
        throw std::runtime_error("device layer: kernel " + info->name + " is not in the sm_70 resource table in " +
                                 resource_table_dir() + " (rebuild the sm70 flavour)");
    }
    // After a trap the device runs nothing more; the error shows at the next synchronisation (and
    // at every call after it).
    if (context_faulted()) {
        if (const cudaError_t sticky = sticky_context_error(); sticky != cudaSuccess) set_last_error(sticky);
        return;
    }
    const cudaError_t refusal = launch_refusal(request, info->resources);
    if (refusal != cudaSuccess) {
        set_last_error(refusal);
        return;
    }
    record_launch(LaunchRecord{info->name, request.grid, request.block, request.dynamic_smem});

    const Schedule schedule = current_schedule();
    LaunchRun launch;
    launch.name = info->name.c_str();
    launch.resources = info->resources;
    launch.request = &request;
    launch.schedule = schedule;
    launch.rng = &shuffle_rng();
    launch.strict = strict;
    hard_watchdog().start();

    std::string failure;
    {
        FlushDenormals ftz(request.flush_denormals);
        t_launch = &launch;
        try {
            failure = run_launch(launch);
        } catch (...) {
            t_launch = nullptr;
            throw;
        }
        t_launch = nullptr;
    }
    if (launch.trapped) {
        note_kernel_trap();
        return;
    }
    if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace gpu::host
