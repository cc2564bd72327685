// The host backend's CUDA runtime: a single simulated V100 whose memory is host memory; the
// layer's settings; and what it knows of each kernel (its names, and the resources its sm_70 code
// uses, from the device build's resource table).
#include <cxxabi.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "memory_state.h"
#include "runtime_state.h"

namespace gpu::host {
namespace {

// The values func_set_attribute stores for one kernel. A kernel with no entry reports these same
// defaults (0 bytes, carveout -1) from func_get_attributes and max_dynamic_shared.
struct FunctionAttributes {
    int max_dynamic_shared = 0;
    int carveout = -1;
};

// The simulated device's single state, built once by runtime(). Most accessors take `mutex`;
// reset_device restores everything here except the three record lists, which only
// clear_launch_records empties.
struct Runtime {
    std::mutex mutex;
    cudaDeviceProp props{};
    std::map<const void*, FunctionAttributes> functions;
    // One armed attribute failure: func_set_attribute lets `attribute_calls_before_failure` calls
    // pass, fails the next one, then disarms.
    cudaError_t fail_next_attribute = cudaSuccess;
    int attribute_calls_before_failure = 0;
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    // Consumed by take_capture_query_failure, so only the next cudaStreamIsCapturing call fails.
    cudaError_t fail_next_capture_query = cudaSuccess;
    std::vector<LaunchRecord> records;
    std::vector<AttributeRecord> attribute_records;
    // One entry per record_stream_request call, in call order: whether it came under a device
    // guard.
    std::vector<bool> stream_requests;
    // Empty means no filter is set. set_block_filter and block_filter only store and return it,
    // and reset_device clears it.
    std::optional<std::vector<uint3>> block_filter;
};

// Fields not set here stay zero from value initialisation. Both runtime() and reset_device start
// from this.
cudaDeviceProp v100_properties() {
    cudaDeviceProp p{};
    std::strncpy(p.name, "Tesla V100-SXM2-32GB (host backend)", sizeof p.name - 1);
    // 32 shifted left by 30 is 34359738368 bytes, 32 GiB.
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
    // The opt-in limit that func_set_attribute checks a kernel's dynamic plus static shared memory
    // against: 98304 bytes.
    p.sharedMemPerBlockOptin = 96 * 1024;
    p.regsPerMultiprocessor = 65536;
    return p;
}

// ---- settings ----------------------------------------------------------------------------------

struct Settings {
    Schedule schedule;
    std::string schedule_error;  // a GPU_HOST_SCHEDULE that could not be read, reported at launch
    bool strict = false;
    double watchdog_seconds = 10.0;
    // Seeded from the schedule's seed, here and again in set_schedule, so a shuffle's order
    // repeats for the same seed.
    std::mt19937_64 rng;
};

// Read from the environment once, at the first call, and never destroyed. Later changes come only
// from the setters below.
Settings& settings() {
    static Settings* s = [] {
        auto* fresh = new Settings;
        // An unset or empty GPU_HOST_SCHEDULE keeps the default schedule. A bad one is kept as a
        // message rather than thrown, so that loading does not fail; current_schedule throws it.
        if (const char* text = std::getenv("GPU_HOST_SCHEDULE"); text != nullptr && *text != '\0') {
            if (auto parsed = parse_schedule(text)) {
                fresh->schedule = *parsed;
            } else {
                fresh->schedule_error =
                    std::string("device layer: GPU_HOST_SCHEDULE must be ") + schedule_forms() + ", not '" + text + "'";
            }
        }
        // Any value other than exactly "0" turns strict mode on.
        if (const char* strict = std::getenv("GPU_HOST_STRICT")) fresh->strict = std::strcmp(strict, "0") != 0;
        if (const char* seconds = std::getenv("GPU_HOST_WATCHDOG_SECONDS")) {
            // atof gives 0 for text that is not a number, so such text, like any value that is not
            // positive, keeps the 10 second default.
            const double value = std::atof(seconds);
            if (value > 0) fresh->watchdog_seconds = value;
        }
        fresh->rng.seed(fresh->schedule.seed);
        return fresh;
    }();
    return *s;
}

// ---- kernels ---------------------------------------------------------------------------------------

struct KernelRegistry {
    // Guarded by its own mutex, apart from Runtime's. func_set_attribute and func_get_attributes
    // take this one, through kernel_info, while holding Runtime's.
    std::mutex mutex;
    std::unordered_map<const void*, std::unique_ptr<KernelInfo>> by_function;
    // Set once the directory has been tried, even if it was missing. table_found becomes true only
    // once a row has been stored.
    bool table_read = false;
    bool table_found = false;
    std::string table_dir;
    // A signature that appears in several rows or files keeps the last one read, and readdir's
    // order is unspecified.
    std::unordered_map<std::string, KernelResources> table;  // by signature
};

KernelRegistry& registry() {
    static KernelRegistry* r = new KernelRegistry;
    return *r;
}

// Reads every `<module>.tsv` of the table directory: `registers static_shared local max_threads
// signature` per line, tab-separated, after a `#` header.
void read_resource_table(KernelRegistry& r) {
    // Set first, so a missing or unreadable directory is not tried again at each question.
    r.table_read = true;
    // GPU_KERNEL_RESOURCES, when set, replaces the configured directory.
    const char* override_dir = std::getenv("GPU_KERNEL_RESOURCES");
    r.table_dir = override_dir != nullptr ? override_dir : configured_resource_table_dir();
    DIR* dir = r.table_dir.empty() ? nullptr : opendir(r.table_dir.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        // Needs at least one character before ".tsv", so a file named just ".tsv" is skipped.
        if (file.size() < 5 || file.compare(file.size() - 4, 4, ".tsv") != 0) continue;
        std::ifstream in(r.table_dir + "/" + file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            KernelResources res;
            std::string signature;
            fields >> res.registers >> res.static_shared >> res.local >> res.max_threads;
            fields.get();  // the tab before the signature
            std::getline(fields, signature);
            if (!fields.fail() || !signature.empty()) {
                r.table[signature] = res;
                r.table_found = true;
            }
        }
    }
    closedir(dir);
}

// The pointer stays valid because unordered_map nodes do not move on rehash, and the table is only
// filled once, before any attach.
void attach_resources(KernelRegistry& r, KernelInfo& info) {
    auto it = r.table.find(info.signature);
    info.resources = it == r.table.end() ? nullptr : &it->second;
}

// The table is read at the first question about a kernel's resources (not when the library loads:
// nothing is read at import), and every kernel registered so far learns its row.
void ensure_resource_table(KernelRegistry& r) {
    // Called with the registry's mutex held. After the first call it does nothing, so the
    // directory is read at most once per process.
    if (r.table_read) return;
    read_resource_table(r);
    for (auto& entry : r.by_function) attach_resources(r, *entry.second);
}

// Leaked on purpose, like the other singletons here, so it outlives static teardown.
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

// Returns a reference without taking the mutex. Edits made through mutable_device_properties or
// set_device_capability show through it, and reset_device restores them.
const cudaDeviceProp& device_properties_ref() { return runtime().props; }

// Gives 0 for a function that func_set_attribute never accepted a size for.
int max_dynamic_shared(const void* func) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.functions.find(func);
    return it == r.functions.end() ? 0 : it->second.max_dynamic_shared;
}

// Keeps only the first error until cudaGetLastError clears it. For example, a cudaMalloc failing
// with cudaErrorMemoryAllocation followed by a cudaFree failing with cudaErrorInvalidValue leaves
// the first.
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

// Clears only the calling thread's last error, since it is thread_local. It keeps the launch
// records, the kernel registry and the settings.
void reset_device() {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.props = v100_properties();
    r.functions.clear();
    r.fail_next_attribute = cudaSuccess;
    r.attribute_calls_before_failure = 0;
    r.capture = cudaStreamCaptureStatusNone;
    r.fail_next_capture_query = cudaSuccess;
    r.block_filter.reset();
    t_last_error = cudaSuccess;
    // Takes the memory state's mutex while Runtime's is held.
    reset_memory_state();
}

void set_block_filter(std::optional<std::vector<uint3>> blocks) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.block_filter = std::move(blocks);
}

std::optional<std::vector<uint3>> block_filter() {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.block_filter;
}

// For tests that change device limits in place; reset_device puts back the V100 values.
cudaDeviceProp& mutable_device_properties() { return runtime().props; }

// The new capability shows in cudaGetDeviceProperties and in cudaDeviceGetAttribute's compute
// capability answers.
void set_device_capability(int major, int minor) {
    runtime().props.major = major;
    runtime().props.minor = minor;
}

// A negative skip counts as 0. Passing cudaSuccess disarms any armed failure.
void fail_next_attribute_call(cudaError_t error, int skip) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.fail_next_attribute = error;
    r.attribute_calls_before_failure = skip > 0 ? skip : 0;
}

void set_stream_capture_status(cudaStreamCaptureStatus status) { runtime().capture = status; }

void fail_next_capture_query(cudaError_t error) { runtime().fail_next_capture_query = error; }

// Reads and disarms in one step: only one caller sees the error.
cudaError_t take_capture_query_failure() {
    Runtime& r = runtime();
    const cudaError_t error = r.fail_next_capture_query;
    r.fail_next_capture_query = cudaSuccess;
    return error;
}

// Returns copies, so a caller may keep them across clear_launch_records.
std::vector<LaunchRecord> launch_records() {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.records;
}

std::vector<AttributeRecord> attribute_records() {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.attribute_records;
}

void clear_launch_records() {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.records.clear();
    r.attribute_records.clear();
    r.stream_requests.clear();
}

// The injected failure is checked before any validation. With skip 2, the first two calls go on
// normally and the third returns the error and disarms. Errors here are assigned to t_last_error
// directly, replacing an earlier one rather than keeping the first.
cudaError_t func_set_attribute(const void* func, cudaFuncAttribute attr, int value) {
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.fail_next_attribute != cudaSuccess && r.attribute_calls_before_failure > 0) {
        --r.attribute_calls_before_failure;
    } else if (r.fail_next_attribute != cudaSuccess) {
        const cudaError_t error = r.fail_next_attribute;
        r.fail_next_attribute = cudaSuccess;
        t_last_error = error;
        return error;
    }
    // The cudaErrorInvalidDeviceFunction is both stored and returned, through the assignment's
    // value.
    if (func == nullptr) return t_last_error = cudaErrorInvalidDeviceFunction;
    switch (attr) {
        case cudaFuncAttributeMaxDynamicSharedMemorySize: {
            // The kernel's static shared memory comes out of the same opt-in maximum.
            const KernelInfo* info = kernel_info(func);
            const size_t static_smem =
                info != nullptr && info->resources != nullptr ? static_cast<size_t>(info->resources->static_shared) : 0;
            // For example, with 16384 bytes of static shared memory, 81920 bytes are accepted (a
            // total of 98304) and 81921 are refused.
            if (value < 0 || static_cast<size_t>(value) + static_smem > r.props.sharedMemPerBlockOptin) {
                return t_last_error = cudaErrorInvalidValue;
            }
            // operator[] creates the entry with its defaults, so the carveout stays -1 unless it
            // is also set.
            r.functions[func].max_dynamic_shared = value;
            break;
        }
        case cudaFuncAttributePreferredSharedMemoryCarveout:
            // -1 to 100 inclusive; -1 matches the default.
            if (value < -1 || value > 100) return t_last_error = cudaErrorInvalidValue;
            r.functions[func].carveout = value;
            break;
        default:
            return t_last_error = cudaErrorInvalidValue;
    }
    const KernelInfo* info = kernel_info(func);
    // Only accepted settings are recorded; an unregistered function is recorded under an empty
    // name.
    r.attribute_records.push_back(AttributeRecord{info != nullptr ? info->name : std::string(), attr, value});
    return cudaSuccess;
}

cudaError_t func_get_attributes(cudaFuncAttributes* attr, const void* func) {
    // These early errors are returned without being stored as the last error.
    if (attr == nullptr || func == nullptr) return cudaErrorInvalidValue;
    Runtime& r = runtime();
    std::lock_guard<std::mutex> lock(r.mutex);
    *attr = cudaFuncAttributes{};
    attr->maxThreadsPerBlock = r.props.maxThreadsPerBlock;
    attr->ptxVersion = 70;
    attr->binaryVersion = 70;
    const KernelInfo* info = kernel_info(func);
    if (info != nullptr && info->resources != nullptr) {
        const KernelResources& res = *info->resources;
        attr->numRegs = res.registers;
        attr->sharedSizeBytes = static_cast<size_t>(res.static_shared);
        attr->localSizeBytes = static_cast<size_t>(res.local);
        // The largest block the registers allow (handed out per warp in units of 256), within
        // the kernel's launch bounds.
        const int per_warp = (32 * res.registers + 255) / 256 * 256;
        // With no registers in the row, per_warp is 0 and the device's maximum is used.
        int threads = per_warp > 0 ? r.props.regsPerBlock / per_warp * 32 : r.props.maxThreadsPerBlock;
        if (threads > r.props.maxThreadsPerBlock) threads = r.props.maxThreadsPerBlock;
        // A max_threads of 0 in the table means no launch bound.
        if (res.max_threads > 0 && threads > res.max_threads) threads = res.max_threads;
        attr->maxThreadsPerBlock = threads;
    }
    auto it = r.functions.find(func);
    // Both come from Runtime's per-function entries, which reset_device clears; the resource
    // values above come from the table.
    attr->maxDynamicSharedSizeBytes = it == r.functions.end() ? 0 : it->second.max_dynamic_shared;
    attr->preferredShmemCarveout = it == r.functions.end() ? -1 : it->second.carveout;
    return cudaSuccess;
}

// Keeps throwing the GPU_HOST_SCHEDULE message on every call until set_schedule replaces the
// schedule.
Schedule current_schedule() {
    Settings& s = settings();
    if (!s.schedule_error.empty()) throw std::runtime_error(s.schedule_error);
    return s.schedule;
}

// One generator shared by all shuffles: each draw continues the sequence until set_schedule
// reseeds it.
std::mt19937_64& shuffle_rng() { return settings().rng; }

bool strict_mode() { return settings().strict; }

double watchdog_seconds() { return settings().watchdog_seconds; }

namespace {

constexpr const char* kFirstWarpAhead = "+first-warp-ahead";
constexpr const char* kLastWarpAhead = "+last-warp-ahead";

// "shuffle" alone gets seed 0. "shuffle:" must be followed by digits only, so signs and spaces are
// refused. Digits too large for unsigned long long make stoull throw out_of_range, which also
// gives nullopt.
std::optional<Schedule> parse_order(const std::string& text) {
    if (text == "forward") return Schedule{ScheduleKind::Forward, 0};
    if (text == "reverse") return Schedule{ScheduleKind::Reverse, 0};
    if (text == "shuffle") return Schedule{ScheduleKind::Shuffle, 0};
    const std::string prefix = "shuffle:";
    if (text.compare(0, prefix.size(), prefix) == 0 && text.size() > prefix.size()) {
        const std::string digits = text.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        try {
            return Schedule{ScheduleKind::Shuffle, std::stoull(digits)};
        } catch (const std::out_of_range&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

const char* schedule_forms() {
    return "forward, reverse, shuffle or shuffle:SEED, optionally followed by +first-warp-ahead or +last-warp-ahead";
}

// Splits at the first '+'. For example, "reverse+last-warp-ahead" gives Reverse with the last warp
// ahead, while "forward+" or a second '+' suffix matches neither name and is refused.
std::optional<Schedule> parse_schedule(const std::string& text) {
    const size_t plus = text.find('+');
    std::optional<Schedule> schedule = parse_order(text.substr(0, plus));
    if (!schedule || plus == std::string::npos) return schedule;
    const std::string ahead = text.substr(plus);
    if (ahead == kFirstWarpAhead) {
        schedule->ahead = WarpAhead::First;
    } else if (ahead == kLastWarpAhead) {
        schedule->ahead = WarpAhead::Last;
    } else {
        return std::nullopt;
    }
    return schedule;
}

// Writes text that parse_schedule reads back. A plain "shuffle" comes back as "shuffle:0", which
// parses to the same seed.
std::string schedule_text(const Schedule& schedule) {
    std::string text = "forward";
    switch (schedule.kind) {
        case ScheduleKind::Forward: break;
        case ScheduleKind::Reverse: text = "reverse"; break;
        case ScheduleKind::Shuffle: text = "shuffle:" + std::to_string(schedule.seed); break;
    }
    switch (schedule.ahead) {
        case WarpAhead::None: break;
        case WarpAhead::First: text += kFirstWarpAhead; break;
        case WarpAhead::Last: text += kLastWarpAhead; break;
    }
    return text;
}

void set_schedule(const Schedule& schedule) {
    Settings& s = settings();
    s.schedule = schedule;
    s.schedule_error.clear();
    // Also clears any GPU_HOST_SCHEDULE error, since the schedule read from the environment no
    // longer applies.
    s.rng.seed(schedule.seed);  // a shuffle restarts from its seed
}

void set_strict_mode(bool strict) { settings().strict = strict; }

void set_watchdog_seconds(double seconds) {
    // Written as !(seconds > 0) so that NaN is refused too.
    if (!(seconds > 0)) throw std::invalid_argument("watchdog seconds must be positive");
    settings().watchdog_seconds = seconds;
}

namespace {
std::string demangled(const char* mangled) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free. On failure, status is
    // nonzero and the mangled text is used as it is.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && text != nullptr ? std::string(text.get()) : std::string(mangled);
}
}  // namespace

// Whether the parenthesis at text[0] closes at the end of text.
bool wrapped_in_parentheses(const std::string& text) {
    // Stops at the first point where the depth returns to 0. "(f(int))" closes at the end and
    // gives true; "(a)(b)" closes at index 2 and gives false.
    if (text.empty() || text.front() != '(' || text.back() != ')') return false;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
        if (depth == 0) return i + 1 == text.size();
    }
    return false;
}

std::string kernel_signature(const char* mangled_tag, const char* mangled_function_type) {
    // The tag reads `...KernelTag<&X>`, X perhaps in parentheses: for a function template X is its
    // whole signature `void name<args>(params)`; for a plain function only its name, whose
    // parameters then come from its type, `void (params)`.
    const std::string tag = demangled(mangled_tag);
    // A tag that lacks this text, or does not end in '>', is returned whole as the signature.
    const std::string open = "KernelTag<&";
    const size_t begin = tag.find(open);
    if (begin == std::string::npos || tag.back() != '>') return tag;
    std::string inner = tag.substr(begin + open.size(), tag.size() - begin - open.size() - 1);
    if (wrapped_in_parentheses(inner)) inner = inner.substr(1, inner.size() - 2);
    // A trailing ')' means the inner text already carries its parameters. Otherwise, for example,
    // "foo" with the type "void (int, float*)" becomes "foo(int, float*)".
    if (!inner.empty() && inner.back() == ')') return inner;
    const std::string type = demangled(mangled_function_type);
    const size_t params = type.find('(');
    return params == std::string::npos ? inner : inner + type.substr(params);
}

// Registering the same function again replaces its name and signature. Resources are attached now
// only if the table is already read; otherwise ensure_resource_table attaches them later. The
// result is always true.
bool register_kernel(const void* func, const char* name, const std::string& signature) {
    KernelRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto& info = r.by_function[func];
    if (info == nullptr) info = std::make_unique<KernelInfo>();
    info->name = name;
    info->signature = signature;
    info->resources = nullptr;
    if (r.table_read) attach_resources(r, *info);
    return true;
}

// An unregistered function gives nullptr without reading the table; the first registered one
// triggers the read.
const KernelInfo* kernel_info(const void* func) {
    KernelRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.by_function.find(func);
    if (it == r.by_function.end()) return nullptr;
    ensure_resource_table(r);
    return it->second.get();
}

// Does not read the table, so the result is empty until some call has done so. It returns a
// reference to the registry's string, not a copy.
const std::string& resource_table_dir() {
    KernelRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.table_dir;
}

// Forces the read. The result is false when no directory was found or no row was stored.
bool resource_table_loaded() {
    KernelRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ensure_resource_table(r);
    return r.table_found;
}

// Searches by kernel name, not by signature. When several registered kernels share a name, the
// first one in the map's unspecified order that has a row wins.
std::optional<KernelResources> kernel_resources(const std::string& name) {
    KernelRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ensure_resource_table(r);
    for (auto& [func, info] : r.by_function) {
        if (info->name == name && info->resources != nullptr) return *info->resources;
    }
    return std::nullopt;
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
    // Codes not listed above fall through to this text.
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
    // Unlisted codes share cudaErrorUnknown's name.
    return "cudaErrorUnknown";
}

cudaError_t cudaGetLastError() {
    // A context that a kernel's trap made unusable reports its error to every call, this one too.
    if (const cudaError_t sticky = gpu::host::sticky_context_error(); sticky != cudaSuccess) return sticky;
    // Only the thread's own error is cleared; a sticky context error keeps being returned.
    const cudaError_t error = t_last_error;
    t_last_error = cudaSuccess;
    return error;
}

cudaError_t cudaPeekAtLastError() {
    if (const cudaError_t sticky = gpu::host::sticky_context_error(); sticky != cudaSuccess) return sticky;
    // Same as cudaGetLastError but leaves the error in place.
    return t_last_error;
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return cudaErrorInvalidValue;
    *device = 0;
    return cudaSuccess;
}

// Only device 0 exists. Any other number is stored as the last error and returned.
cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : (t_last_error = cudaErrorInvalidDevice); }

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return cudaErrorInvalidValue;
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (prop == nullptr) return cudaErrorInvalidValue;
    // Fills a copy of the current properties, including any test edits.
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
        // The byte counts are narrowed to int; the V100 values fit.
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
    // Attributes outside this list are refused without being stored as the last error.
    return cudaErrorInvalidValue;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t, cudaStreamCaptureStatus* status) {
    if (status == nullptr) return cudaErrorInvalidValue;
    // The injected failure is taken before the status is read and leaves *status untouched.
    // philox_cuda_state's capture check treats such a failure as not capturing.
    if (const cudaError_t error = gpu::host::take_capture_query_failure(); error != cudaSuccess) {
        return t_last_error = error;
    }
    *status = gpu::host::runtime().capture;
    return cudaSuccess;
}
