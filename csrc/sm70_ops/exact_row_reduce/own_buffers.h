// The buffers this process allocated with `allocate` and not yet released, and the last epoch
// each flag array was used with. A process-local record, kept so that `run` can refuse a data
// buffer or flag array of its own that is too small or not one of its buffers, and an epoch that
// would let a barrier pass on the previous call's flag values (peers' buffers are checked by
// their owners).
#pragma once

#include <cstdint>

namespace pomrel::own_buffers {

void add(uintptr_t base, int64_t bytes);
// Forgets the buffer that starts at `base` and the epochs of flag arrays inside it.
void remove(uintptr_t base);
// Whether [address, address + bytes) lies in one recorded buffer (address itself inside it).
bool holds(uintptr_t address, int64_t bytes);
// Whether `epoch` is the last one recorded for the flag array at `flags`.
bool last_epoch_is(uintptr_t flags, unsigned int epoch);
void record_epoch(uintptr_t flags, unsigned int epoch);

}  // namespace pomrel::own_buffers
