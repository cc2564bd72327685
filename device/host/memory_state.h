// The host backend's device memory and context state (memory.cpp), as the runtime, the scheduler
// and the test controls see it.
#pragma once

#include <string>

#include <gpu/host/runtime_api.h>

namespace gpu::host {

// A kernel trapped: the launch ended there, and the error shows at the next synchronisation.
void note_kernel_trap();
// Whether a trapped kernel left the context unusable (the error is pending or already seen):
// later kernels do not run.
bool context_faulted();
// The error every runtime call reports once a synchronisation has seen a trap (cudaSuccess
// before).
cudaError_t sticky_context_error();

// Controls for tests.
// The call of the runtime function `call` after the next `skip` ones fails with `error` (once).
// Throws std::invalid_argument for a function that cannot be made to fail.
void fail_next_runtime_call(const std::string& call, cudaError_t error, int skip);
// While on, cudaMemset (the legacy stream's fill) is only queued, and done at the next
// synchronisation, as a fill the device has not reached yet.
void set_deferred_fills(bool deferred);
// The device timer runs this many times as fast as the host clock.
void set_timer_speed(double speed);
double timer_speed();
// Live cudaMalloc allocations, and mappings of other processes' allocations, of this process.
int live_allocations();
int open_mappings();

// Back to a working context at normal speed: no trap, no injected failure, fills done at once
// (allocations and mappings stay).
void reset_memory_state();

}  // namespace gpu::host
