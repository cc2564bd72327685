// Minimal x86-64 fibers for the host backend: a stack, a saved stack pointer and a switch that
// saves only the callee-saved registers. Swapping a ucontext costs a signal-mask system call per
// switch, and a kernel switches at every barrier and warp collective of every thread.
#pragma once

#include <cstddef>

namespace gpu::host {

struct FiberStack {
    void* base = nullptr;  // lowest address (an inaccessible guard page)
    size_t size = 0;
    // Where the last fiber on this stack stopped: everything below it was popped (and, under
    // AddressSanitizer, unpoisoned by the functions' epilogues), so only what lies above it can
    // still carry a stopped fiber's red zones.
    void* stopped_at = nullptr;
};

FiberStack allocate_fiber_stack(size_t size);
void release_fiber_stack(FiberStack& stack);

class Fiber {
public:
    using Entry = void (*)(void* arg);

    // Prepares the fiber to start `entry(arg)` on `stack` at its first resume.
    void prepare(FiberStack& stack, Entry entry, void* arg);

    // Switches from the scheduler (running on `scheduler_sp`'s stack) into this fiber.
    void resume();
    // Switches from this fiber back to the scheduler that resumed it. `finished` says the fiber
    // will never be resumed again (its stack may be reused).
    void yield(bool finished = false);

private:
    friend void fiber_start(Fiber* fiber);
    void* sp_ = nullptr;
    void* scheduler_sp_ = nullptr;
    Entry entry_ = nullptr;
    void* arg_ = nullptr;
    FiberStack* stack_ = nullptr;
    // Sanitizer bookkeeping for the scheduler's stack, which a fiber switches back to.
    const void* scheduler_stack_bottom_ = nullptr;
    size_t scheduler_stack_size_ = 0;
    void* fake_stack_ = nullptr;
};

}  // namespace gpu::host
