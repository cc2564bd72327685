// The host backend's cuBLAS / cuBLASLt stand-in (gpu/host/blas_api.h): per-thread handles with a
// math mode, the two matrix products computed on host memory, cuBLASLt objects counted while
// alive, a scripted heuristic, and for tests a record of every call and failures on demand
// (gpu/host/blas_control.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <gpu/blas.h>
#include <gpu/host/blas_control.h>
// Last: the kernel vocabulary's keyword macros must not meet the standard headers.
#include <gpu/cuda.h>

// The handle's only state is its math mode, set and read by the math-mode calls and recorded with
// each GEMM.
struct cublasContext {
    cublasMath_t mode = CUBLAS_DEFAULT_MATH;
};
// Only this handle's address is used, in the call records and as the non-null check of the
// cuBLASLt calls.
struct cublasLtContext {};

// Every cuBLASLt object is one of these, told apart by kind; `serial` names it in the call record.
struct LtObject {
    // Compared by string contents in `alive`, so an object handed to a call expecting another kind
    // is refused.
    const char* kind;
    // Taken from a counter starting at 1, so 0 in a record can stand for a null object.
    int64_t serial;
};
struct cublasLtMatmulDescOpaque_t : LtObject {
    cublasComputeType_t compute;
    // Checked by cublasLtMatmul, which accepts only FP32 compute with FP32 scale.
    cudaDataType_t scale;
};
struct cublasLtMatrixLayoutOpaque_t : LtObject {
    cudaDataType_t type;
    // Read back by cublasLtMatmul, which takes the product's shape from the layouts alone.
    uint64_t rows, cols;
    int64_t ld;
};
struct cublasLtMatmulPreferenceOpaque_t : LtObject {
    // Keyed by attribute number; a later set of the same attribute replaces the earlier value.
    std::map<int, uint64_t> attributes;
};

namespace gpu::host::blas {
namespace {

// Marks an algorithm the heuristic handed out (data[0]); data[1..4] hold its configuration.
constexpr uint64_t kAlgorithmTag = 0x76656c6b616c676fULL;

struct Failure {
    // The number of matching calls still to let through before the failure is injected.
    int skip;
    cublasStatus_t status;
};

struct State {
    std::mutex mutex;
    std::map<std::string, Failure> failures;
    // Starts as one default-constructed entry, so a heuristic call before any script returns
    // exactly one candidate.
    std::vector<HeuristicEntry> script{HeuristicEntry{}};
    cublasStatus_t script_status = CUBLAS_STATUS_SUCCESS;
    std::vector<CallRecord> calls;
    std::set<const LtObject*> live;
    int64_t next_serial = 1;
};

State& state() {
    // Allocated once and never deleted, so the state stays usable from destroy calls made during
    // static destruction.
    static State* s = new State;
    return *s;
}

// One handle per thread: a math mode set on one thread is not seen by another, and `reset`
// restores only the calling thread's mode.
thread_local cublasContext t_handle;
cublasLtContext g_lt_handle;

using Arguments = std::vector<std::pair<std::string, Value>>;

int64_t address(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// One library call: records it and answers an injected failure if one is due. Holds the state's
// lock for the call's duration.
class Call {
public:
    // The record is appended with a success status that `finish` overwrites. A pending failure
    // fires once: after fail_call(f, s, 2) the first two calls of f pass, the third returns s, and
    // the fourth passes again. The lock is held until the call returns, so the helpers below touch
    // the state without locking and no library function here may start a second Call.
    Call(const char* function, Arguments arguments)
        : lock_(state().mutex), index_(state().calls.size()) {
        state().calls.push_back(CallRecord{function, CUBLAS_STATUS_SUCCESS, std::move(arguments)});
        auto it = state().failures.find(function);
        if (it != state().failures.end()) {
            if (it->second.skip > 0) {
                --it->second.skip;
            } else {
                injected_ = it->second.status;
                state().failures.erase(it);
            }
        }
    }
    bool failed() const { return injected_ != CUBLAS_STATUS_SUCCESS; }
    // Records the injected status as the call's outcome and returns it, without the function doing
    // any of its work.
    cublasStatus_t injected() { return finish(injected_); }
    cublasStatus_t finish(cublasStatus_t status) {
        state().calls[index_].status = status;
        return status;
    }
    // Appends values known only after the work, such as a created object's serial.
    void note(const char* name, Value value) { state().calls[index_].arguments.emplace_back(name, value); }

private:
    std::lock_guard<std::mutex> lock_;
    size_t index_;
    cublasStatus_t injected_ = CUBLAS_STATUS_SUCCESS;
};

template <class Object>
Object* create_object(const char* kind) {
    // Runs inside a Call, under its lock. Serials are never reset, not even by `reset`, so each
    // object's serial is unique for the whole process.
    auto* object = new Object{};
    object->kind = kind;
    object->serial = state().next_serial++;
    state().live.insert(object);
    return object;
}

bool alive(const LtObject* object, const char* kind) {
    // The set lookup comes first, so `kind` is read only from an object still in the live set.
    return object != nullptr && state().live.count(object) != 0 && std::strcmp(object->kind, kind) == 0;
}

template <class Object>
cublasStatus_t destroy_object(const char* function, Object* object, const char* kind) {
    Call call(function, {{"object", object ? object->serial : int64_t{0}}});
    if (call.failed()) return call.injected();  // a failed destroy leaves the object alive
    // Destroying null succeeds and changes nothing.
    if (object == nullptr) return call.finish(CUBLAS_STATUS_SUCCESS);
    // An object destroyed already, or of another kind, is refused and the live set is left as it
    // was.
    if (!alive(object, kind)) return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    state().live.erase(object);
    delete object;
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

// ---- the products ------------------------------------------------------------------------------

bool product_type(cudaDataType_t type) { return type == CUDA_R_16F || type == CUDA_R_32F; }

float load(const void* data, cudaDataType_t type, int64_t index) {
    // Only FP16 and FP32 reach here, because every caller checks both types with `product_type`
    // first; any other type would be read as FP32.
    if (type == CUDA_R_16F) return __half2float(static_cast<const __half*>(data)[index]);
    return static_cast<const float*>(data)[index];
}

void store(void* data, cudaDataType_t type, int64_t index, float value) {
    // FP16 results are rounded to nearest even, once per element.
    if (type == CUDA_R_16F) static_cast<__half*>(data)[index] = __float2half_rn(value);
    else static_cast<float*>(data)[index] = value;
}

// A column-major matrix operand, possibly transposed: element (row, col) of op(X).
struct Operand {
    const void* data;
    cudaDataType_t type;
    int64_t ld;
    bool transposed;
    float at(int64_t row, int64_t col) const {
        // Column-major offset: non-transposed (row, col) is row + col * ld, transposed it reads
        // stored (col, row). With ld = 4, element (1, 2) is offset 9, or offset 6 when transposed.
        return load(data, type, transposed ? col + row * ld : row + col * ld);
    }
};

// D = alpha op(A) op(B) + beta C (m x n, column-major, leading dimension ldd): each element's
// products summed in FP32 in index order, scaled in FP32, rounded once to D's type. C is not read
// when beta is 0.
void product(int64_t m, int64_t n, int64_t k, float alpha, const Operand& a, const Operand& b, float beta,
             const void* c, cudaDataType_t c_type, int64_t ldc, void* d, cudaDataType_t d_type, int64_t ldd) {
    // Columns outermost, then rows, then the inner index: each element's sum is a chain of fused
    // multiply-adds in increasing l, so its result does not depend on threads or blocking.
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < m; ++i) {
            float acc = 0.0f;
            for (int64_t l = 0; l < k; ++l) acc = std::fma(a.at(i, l), b.at(l, j), acc);
            float value = alpha * acc;
            // With beta 0, C is never read, so an uninitialised output buffer that is also C gives
            // a defined result.
            if (beta != 0.0f) value = std::fma(beta, load(c, c_type, i + j * ldc), value);
            store(d, d_type, i + j * ldd, value);
        }
    }
}

}  // namespace

// ---- controls ----------------------------------------------------------------------------------

void reset() {
    // Live objects and the serial counter are not cleared, so objects created before a reset are
    // still counted and still accepted by later calls.
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
    s.script = {HeuristicEntry{}};
    s.script_status = CUBLAS_STATUS_SUCCESS;
    s.calls.clear();
    t_handle.mode = CUBLAS_DEFAULT_MATH;
}

void fail_call(const std::string& function, cublasStatus_t status, int skip) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // A negative skip counts as 0, and a second failure set for the same function replaces the
    // first.
    state().failures[function] = Failure{skip > 0 ? skip : 0, status};
}

void script_heuristic(const std::vector<HeuristicEntry>& entries) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Installing a script also clears any scripted failure status.
    state().script = entries;
    state().script_status = CUBLAS_STATUS_SUCCESS;
}

void script_heuristic_status(cublasStatus_t status) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // With the script empty, a later success status would make the heuristic answer not-supported.
    state().script.clear();
    state().script_status = status;
}

cublasMath_t math_mode() { return t_handle.mode; }
// Touches only the calling thread's handle, with no lock, since that handle is thread-local.
void set_math_mode(cublasMath_t mode) { t_handle.mode = mode; }

std::vector<CallRecord> calls() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Returns a copy, so the caller can read it while other calls keep appending.
    return state().calls;
}

std::map<std::string, int64_t> live_objects() {
    std::lock_guard<std::mutex> lock(state().mutex);
    // All three kinds start at zero, so a kind with no live object still appears in the result.
    std::map<std::string, int64_t> counts{{"desc", 0}, {"layout", 0}, {"preference", 0}};
    for (const LtObject* object : state().live) ++counts[object->kind];
    return counts;
}

}  // namespace gpu::host::blas

namespace gpu {
// Each thread gets the address of its own handle, so two threads never share a math mode.
cublasHandle_t current_blas_handle() { return &host::blas::t_handle; }
cublasLtHandle_t current_blaslt_handle() { return &host::blas::g_lt_handle; }
}  // namespace gpu

using gpu::host::blas::address;
using gpu::host::blas::alive;
using gpu::host::blas::Call;
using gpu::host::blas::kAlgorithmTag;

// ---- cuBLAS --------------------------------------------------------------------------------------

cublasStatus_t cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
    Call call("cublasGetMathMode", {{"handle", address(handle)}});
    if (call.failed()) return call.injected();
    if (handle == nullptr || mode == nullptr) return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    *mode = handle->mode;
    // The mode is added to the record only on success.
    call.note("mode", int64_t{handle->mode});
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
    Call call("cublasSetMathMode", {{"handle", address(handle)}, {"mode", int64_t{mode}}});
    // The requested mode is recorded even when the call then fails.
    if (call.failed()) return call.injected();  // the mode stays as it was
    if (handle == nullptr) return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    handle->mode = mode;
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                            int k, const void* alpha, const void* A, cudaDataType Atype, int lda, const void* B,
                            cudaDataType Btype, int ldb, const void* beta, void* C, cudaDataType Ctype, int ldc,
                            cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
    // Alpha and beta are read before the record is made so it holds their values; a null pointer
    // is recorded as 0 and then refused below.
    const float alpha_value = alpha ? *static_cast<const float*>(alpha) : 0.0f;
    const float beta_value = beta ? *static_cast<const float*>(beta) : 0.0f;
    Call call("cublasGemmEx",
              {{"transa", int64_t{transa}}, {"transb", int64_t{transb}}, {"m", int64_t{m}}, {"n", int64_t{n}},
               {"k", int64_t{k}}, {"alpha", double{alpha_value}}, {"A", address(A)}, {"Atype", int64_t{Atype}},
               {"lda", int64_t{lda}}, {"B", address(B)}, {"Btype", int64_t{Btype}}, {"ldb", int64_t{ldb}},
               {"beta", double{beta_value}}, {"C", address(C)}, {"Ctype", int64_t{Ctype}}, {"ldc", int64_t{ldc}},
               {"computeType", int64_t{computeType}}, {"algo", int64_t{algo}},
               {"math_mode", int64_t{handle ? handle->mode : 0}}});
    if (call.failed()) return call.injected();
    // Any operation other than CUBLAS_OP_N counts as a transpose.
    const bool a_t = transa != CUBLAS_OP_N, b_t = transb != CUBLAS_OP_N;
    // The checks the library makes of its arguments: sizes, leading dimensions, supported types.
    if (handle == nullptr || alpha == nullptr || beta == nullptr || m < 0 || n < 0 || k < 0 ||
        lda < std::max(1, a_t ? k : m) || ldb < std::max(1, b_t ? n : k) || ldc < std::max(1, m) ||
        computeType != CUBLAS_COMPUTE_32F || Atype != Btype || !gpu::host::blas::product_type(Atype) ||
        !gpu::host::blas::product_type(Ctype)) {
        return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    }
    // C serves as both input and output of the product, with its own type and leading dimension.
    gpu::host::blas::product(m, n, k, alpha_value, {A, Atype, lda, a_t}, {B, Btype, ldb, b_t}, beta_value, C, Ctype,
                             ldc, C, Ctype, ldc);
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

// ---- cuBLASLt ------------------------------------------------------------------------------------

cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* desc, cublasComputeType_t computeType,
                                        cudaDataType_t scaleType) {
    Call call("cublasLtMatmulDescCreate", {{"computeType", int64_t{computeType}}, {"scaleType", int64_t{scaleType}}});
    if (call.failed()) return call.injected();
    if (desc == nullptr) return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    auto* object = gpu::host::blas::create_object<cublasLtMatmulDescOpaque_t>("desc");
    object->compute = computeType;
    object->scale = scaleType;
    *desc = object;
    call.note("object", object->serial);
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t desc) {
    return gpu::host::blas::destroy_object("cublasLtMatmulDescDestroy", desc, "desc");
}

cublasStatus_t cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* layout, cudaDataType type, uint64_t rows,
                                          uint64_t cols, int64_t ld) {
    Call call("cublasLtMatrixLayoutCreate", {{"type", int64_t{type}},
                                             {"rows", static_cast<int64_t>(rows)},
                                             {"cols", static_cast<int64_t>(cols)},
                                             {"ld", ld}});
    if (call.failed()) return call.injected();
    // The leading dimension must cover the rows, or be at least 1 when there are none.
    if (layout == nullptr || ld < static_cast<int64_t>(std::max<uint64_t>(rows, 1))) {
        return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    }
    auto* object = gpu::host::blas::create_object<cublasLtMatrixLayoutOpaque_t>("layout");
    object->type = type;
    object->rows = rows;
    object->cols = cols;
    object->ld = ld;
    *layout = object;
    call.note("object", object->serial);
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t layout) {
    return gpu::host::blas::destroy_object("cublasLtMatrixLayoutDestroy", layout, "layout");
}

cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
    Call call("cublasLtMatmulPreferenceCreate", {});
    if (call.failed()) return call.injected();
    if (pref == nullptr) return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    auto* object = gpu::host::blas::create_object<cublasLtMatmulPreferenceOpaque_t>("preference");
    *pref = object;
    call.note("object", object->serial);
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
    return gpu::host::blas::destroy_object("cublasLtMatmulPreferenceDestroy", pref, "preference");
}

cublasStatus_t cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr, const void* buf,
                                                    size_t sizeInBytes) {
    // The attribute's value as the integer of the size given (4 or 8 bytes).
    int64_t value = 0;
    // Reads the value at the width given so it can be recorded; any other size is recorded as 0
    // and then refused by the width check.
    if (buf != nullptr && sizeInBytes == 4) {
        uint32_t v;
        std::memcpy(&v, buf, 4);
        value = v;
    } else if (buf != nullptr && sizeInBytes == 8) {
        uint64_t v;
        std::memcpy(&v, buf, 8);
        value = static_cast<int64_t>(v);
    }
    Call call("cublasLtMatmulPreferenceSetAttribute", {{"object", pref ? pref->serial : int64_t{0}},
                                                       {"attribute", int64_t{attr}},
                                                       {"size", static_cast<int64_t>(sizeInBytes)},
                                                       {"value", value}});
    if (call.failed()) return call.injected();
    // Each attribute has its own width: the workspace limit is 8 bytes, the others 4.
    const size_t width = attr == CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES ? 8 : 4;
    // Only a live preference object is accepted, so one already destroyed is refused.
    if (!alive(pref, "preference") || buf == nullptr || sizeInBytes != width) {
        return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    }
    pref->attributes[attr] = static_cast<uint64_t>(value);
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t operationDesc,
                                              cublasLtMatrixLayout_t Adesc, cublasLtMatrixLayout_t Bdesc,
                                              cublasLtMatrixLayout_t Cdesc, cublasLtMatrixLayout_t Ddesc,
                                              cublasLtMatmulPreference_t preference, int requestedAlgoCount,
                                              cublasLtMatmulHeuristicResult_t heuristicResultsArray[],
                                              int* returnAlgoCount) {
    // Objects are recorded by serial, with 0 for null.
    auto serial = [](const LtObject* o) { return o ? o->serial : int64_t{0}; };
    Call call("cublasLtMatmulAlgoGetHeuristic",
              {{"handle", address(lightHandle)}, {"desc", serial(operationDesc)}, {"A", serial(Adesc)},
               {"B", serial(Bdesc)}, {"C", serial(Cdesc)}, {"D", serial(Ddesc)}, {"preference", serial(preference)},
               {"requested", int64_t{requestedAlgoCount}}});
    if (call.failed()) return call.injected();
    if (lightHandle == nullptr || !alive(operationDesc, "desc") || !alive(Adesc, "layout") ||
        !alive(Bdesc, "layout") || !alive(Cdesc, "layout") || !alive(Ddesc, "layout") ||
        !alive(preference, "preference") || requestedAlgoCount < 1 || heuristicResultsArray == nullptr ||
        returnAlgoCount == nullptr) {
        return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    }
    const auto& s = gpu::host::blas::state();
    // The argument checks come first, so invalid arguments report INVALID_VALUE even while a
    // status is scripted.
    if (s.script_status != CUBLAS_STATUS_SUCCESS) return call.finish(s.script_status);
    // No candidate at all answers not-supported, the status the plan constructor treats as built
    // but unsupported.
    if (s.script.empty()) return call.finish(CUBLAS_STATUS_NOT_SUPPORTED);  // no candidate at all
    // The answer is the shorter of request and script: a 40-entry script asked for 32 returns the
    // first 32.
    const int count = std::min<int>(requestedAlgoCount, static_cast<int>(s.script.size()));
    for (int i = 0; i < count; ++i) {
        const auto& entry = s.script[static_cast<size_t>(i)];
        cublasLtMatmulHeuristicResult_t result{};
        result.algo.data[0] = kAlgorithmTag;
        result.algo.data[1] = static_cast<uint32_t>(entry.id);
        result.algo.data[2] = static_cast<uint32_t>(entry.tile);
        result.algo.data[3] = static_cast<uint32_t>(entry.split);
        result.algo.data[4] = static_cast<uint32_t>(entry.reduction);
        // The candidate's position in this answer; later configuration reads and matmuls record
        // it, showing which candidate a caller chose.
        result.algo.data[5] = static_cast<uint64_t>(i);
        result.workspaceSize = entry.workspace;
        result.state = entry.state;
        // Fixed, so nothing in the answer besides the script varies.
        result.wavesCount = 1.0f;
        heuristicResultsArray[i] = result;
    }
    *returnAlgoCount = count;
    call.note("returned", int64_t{count});
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmulAlgoConfigGetAttribute(const cublasLtMatmulAlgo_t* algo,
                                                    cublasLtMatmulAlgoConfigAttributes_t attr, void* buf,
                                                    size_t sizeInBytes, size_t* sizeWritten) {
    Call call("cublasLtMatmulAlgoConfigGetAttribute",
              {{"candidate", algo ? static_cast<int64_t>(algo->data[5]) : int64_t{-1}}, {"attribute", int64_t{attr}}});
    if (call.failed()) return call.injected();
    // Only algorithms from the heuristic, carrying the tag, are read, and only the four attributes
    // from ID to reduction scheme, which the library numbers 0 to 3; data[1 + attr] then maps them
    // to data[1] through data[4].
    if (algo == nullptr || algo->data[0] != kAlgorithmTag || attr < CUBLASLT_ALGO_CONFIG_ID ||
        attr > CUBLASLT_ALGO_CONFIG_REDUCTION_SCHEME) {
        return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    }
    // The written size is reported even when the buffer is then refused as too small.
    if (sizeWritten != nullptr) *sizeWritten = 4;
    if (buf == nullptr || sizeInBytes < 4) return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    // Values were stored as 32-bit casts, so a negative split count read back into an int32 by
    // memcpy comes back unchanged.
    const uint32_t value = static_cast<uint32_t>(algo->data[1 + attr]);
    std::memcpy(buf, &value, 4);
    return call.finish(CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmul(cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t computeDesc, const void* alpha,
                              const void* A, cublasLtMatrixLayout_t Adesc, const void* B,
                              cublasLtMatrixLayout_t Bdesc, const void* beta, const void* C,
                              cublasLtMatrixLayout_t Cdesc, void* D, cublasLtMatrixLayout_t Ddesc,
                              const cublasLtMatmulAlgo_t* algo, void* workspace, size_t workspaceSizeInBytes,
                              cudaStream_t stream) {
    auto serial = [](const LtObject* o) { return o ? o->serial : int64_t{0}; };
    const float alpha_value = alpha ? *static_cast<const float*>(alpha) : 0.0f;
    const float beta_value = beta ? *static_cast<const float*>(beta) : 0.0f;
    // Only an algorithm handed out by the heuristic is accepted; any other is recorded as
    // candidate -1 and refused.
    const bool tagged = algo != nullptr && algo->data[0] == kAlgorithmTag;
    Call call("cublasLtMatmul",
              {{"handle", address(lightHandle)}, {"desc", serial(computeDesc)}, {"alpha", double{alpha_value}},
               {"A", address(A)}, {"Adesc", serial(Adesc)}, {"B", address(B)}, {"Bdesc", serial(Bdesc)},
               {"beta", double{beta_value}}, {"C", address(C)}, {"Cdesc", serial(Cdesc)}, {"D", address(D)},
               {"Ddesc", serial(Ddesc)}, {"candidate", tagged ? static_cast<int64_t>(algo->data[5]) : int64_t{-1}},
               {"workspace", address(workspace)}, {"workspace_bytes", static_cast<int64_t>(workspaceSizeInBytes)},
               {"stream", address(stream)}});
    if (call.failed()) return call.injected();
    // The workspace and stream are only recorded, never checked or used.
    if (lightHandle == nullptr || !alive(computeDesc, "desc") || !alive(Adesc, "layout") || !alive(Bdesc, "layout") ||
        !alive(Cdesc, "layout") || !alive(Ddesc, "layout") || alpha == nullptr || beta == nullptr || !tagged) {
        return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    }
    // No transposes: A is m x k, B k x n, C and D m x n.
    const int64_t m = static_cast<int64_t>(Adesc->rows), k = static_cast<int64_t>(Adesc->cols);
    const int64_t n = static_cast<int64_t>(Bdesc->cols);
    // Inner dimensions, output shape, C against D, and operand types must agree, and the
    // descriptor must hold FP32 compute with FP32 scale.
    if (static_cast<int64_t>(Bdesc->rows) != k || static_cast<int64_t>(Ddesc->rows) != m ||
        static_cast<int64_t>(Ddesc->cols) != n || Cdesc->rows != Ddesc->rows || Cdesc->cols != Ddesc->cols ||
        Cdesc->type != Ddesc->type || Adesc->type != Bdesc->type || !gpu::host::blas::product_type(Adesc->type) ||
        !gpu::host::blas::product_type(Ddesc->type) || computeDesc->compute != CUBLAS_COMPUTE_32F ||
        computeDesc->scale != CUDA_R_32F) {
        return call.finish(CUBLAS_STATUS_INVALID_VALUE);
    }
    // Unlike cublasGemmEx, C and D may be different buffers with their own leading dimensions.
    gpu::host::blas::product(m, n, k, alpha_value, {A, Adesc->type, Adesc->ld, false},
                             {B, Bdesc->type, Bdesc->ld, false}, beta_value, C, Cdesc->type, Cdesc->ld, D,
                             Ddesc->type, Ddesc->ld);
    return call.finish(CUBLAS_STATUS_SUCCESS);
}
