#include "fiber.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define GPU_HOST_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// gpu_fiber_switch(save, load): pushes the callee-saved registers, stores the stack pointer in
// *save, loads `load` as the stack pointer and pops the registers saved there.
asm(R"(
    .text
    .globl gpu_fiber_switch
    .hidden gpu_fiber_switch
    .type gpu_fiber_switch,@function
gpu_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size gpu_fiber_switch,.-gpu_fiber_switch

    .globl gpu_fiber_trampoline
    .hidden gpu_fiber_trampoline
    .type gpu_fiber_trampoline,@function
gpu_fiber_trampoline:
    movq %r12, %rdi
    call gpu_fiber_start_c
    ud2
    .size gpu_fiber_trampoline,.-gpu_fiber_trampoline
)");

extern "C" void gpu_fiber_switch(void** save, void* load);
extern "C" void gpu_fiber_trampoline();

namespace gpu::host {

void fiber_start(Fiber* fiber) {
#ifdef GPU_HOST_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &fiber->scheduler_stack_bottom_, &fiber->scheduler_stack_size_);
#endif
    fiber->entry_(fiber->arg_);
    fiber->yield(true);
    std::abort();  // a finished fiber is never resumed
}

}  // namespace gpu::host

extern "C" __attribute__((visibility("hidden"))) void gpu_fiber_start_c(void* fiber) {
    gpu::host::fiber_start(static_cast<gpu::host::Fiber*>(fiber));
}

namespace gpu::host {

FiberStack allocate_fiber_stack(size_t size) {
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("device layer: cannot allocate a fiber stack");
    // The lowest page stays inaccessible so that a stack overflow faults instead of corrupting.
    mprotect(base, 4096, PROT_NONE);
    FiberStack stack{base, size, nullptr};
    stack.stopped_at = static_cast<char*>(base) + size;
    return stack;
}

void release_fiber_stack(FiberStack& stack) {
    if (stack.base) munmap(stack.base, stack.size);
    stack = FiberStack{};
}

void Fiber::prepare(FiberStack& stack, Entry entry, void* arg) {
    stack_ = &stack;
    entry_ = entry;
    arg_ = arg;
    auto top = reinterpret_cast<uintptr_t>(stack.base) + stack.size;
#ifdef GPU_HOST_ASAN
    // The frames the previous fiber left on this stack (a finished fiber's last few, or every
    // frame of one abandoned at a fault) may still hold poisoned red zones.
    __asan_unpoison_memory_region(stack.stopped_at, top - reinterpret_cast<uintptr_t>(stack.stopped_at));
#endif
    top &= ~uintptr_t{15};
    // Frame popped by the first switch: r15 r14 r13 r12 rbx rbp, then the return address. After
    // the `ret` the stack pointer is 16-byte aligned, as the trampoline's call requires.
    auto* frame = reinterpret_cast<void**>(top - 72);
    frame[0] = nullptr;                                        // r15
    frame[1] = nullptr;                                        // r14
    frame[2] = nullptr;                                        // r13
    frame[3] = this;                                           // r12: the trampoline's argument
    frame[4] = nullptr;                                        // rbx
    frame[5] = nullptr;                                        // rbp
    frame[6] = reinterpret_cast<void*>(&gpu_fiber_trampoline);  // return address
    sp_ = frame;
}

void Fiber::resume() {
#ifdef GPU_HOST_ASAN
    void* scheduler_fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&scheduler_fake_stack, static_cast<char*>(stack_->base) + 4096, stack_->size - 4096);
#endif
    gpu_fiber_switch(&scheduler_sp_, sp_);
    stack_->stopped_at = sp_;
#ifdef GPU_HOST_ASAN
    __sanitizer_finish_switch_fiber(scheduler_fake_stack, nullptr, nullptr);
#endif
}

void Fiber::yield(bool finished) {
#ifdef GPU_HOST_ASAN
    __sanitizer_start_switch_fiber(finished ? nullptr : &fake_stack_, scheduler_stack_bottom_, scheduler_stack_size_);
#else
    (void)finished;
#endif
    gpu_fiber_switch(&sp_, scheduler_sp_);
#ifdef GPU_HOST_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_, &scheduler_stack_bottom_, &scheduler_stack_size_);
#endif
}

}  // namespace gpu::host
