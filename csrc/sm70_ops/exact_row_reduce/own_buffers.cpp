/*
 * A process-wide record, guarded by one mutex, of this process's allocated buffers by base address
 * and of the last epoch used with each flag array. Because both maps are ordered by address, holds
 * and remove work on address ranges: releasing a buffer also drops the epochs of every flag array
 * inside it.
 */
#include "own_buffers.h"

#include <iterator>
#include <map>
#include <mutex>

namespace pomrel::own_buffers {
namespace {

struct Record {
    std::mutex mutex;
    std::map<uintptr_t, int64_t> buffers;         // base address -> bytes
    std::map<uintptr_t, unsigned int> epochs;     // flag array address -> last epoch
};

Record& record() {
    static Record* r = new Record;  // never destroyed: buffers may be released during teardown
    return *r;
}

}  // namespace

void add(uintptr_t base, int64_t bytes) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.buffers[base] = bytes;
}

void remove(uintptr_t base) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.buffers.find(base);
    if (it == r.buffers.end()) return;
    const uintptr_t end = base + static_cast<uintptr_t>(it->second);
    // For example, base 1000 with 64 bytes erases the epoch keys 1000 to 1063.
    r.epochs.erase(r.epochs.lower_bound(base), r.epochs.lower_bound(end));
    r.buffers.erase(it);
}

bool holds(uintptr_t address, int64_t bytes) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Finds the last buffer starting at or below address; comparing size - offset with bytes
    // avoids computing address + bytes, which could wrap.
    auto it = r.buffers.upper_bound(address);
    if (it == r.buffers.begin()) return false;
    it = std::prev(it);
    const uintptr_t offset = address - it->first;
    return offset < static_cast<uintptr_t>(it->second) &&
           static_cast<uintptr_t>(it->second) - offset >= static_cast<uintptr_t>(bytes);
}

bool last_epoch_is(uintptr_t flags, unsigned int epoch) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.epochs.find(flags);
    return it != r.epochs.end() && it->second == epoch;
}

void record_epoch(uintptr_t flags, unsigned int epoch) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.epochs[flags] = epoch;
}

}  // namespace pomrel::own_buffers
