// The planned column-major GEMM: construction (shape checks, device, capability gate, capture check,
// the cuBLASLt objects, the heuristic search and the selection rule) and the run.
#include "velk_column_major_gemm.h"

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstddef>
#include <cstdint>

#include "brannock_checks.h"

using brannock::require;

namespace {

// The heuristic is asked for at most 32 candidates; a matching algorithm ranked beyond them is
// never seen, and the plan then stays unsupported.
constexpr int kRequestedAlgorithms = 32;
// Given to the search as the minimum alignment of A and B, and checked again on every run by
// `aligned`, so the chosen algorithm's alignment assumption holds for each call.
constexpr uint32_t kAlignmentBytes = 16;
// A limit of zero restricts the search to algorithms that need no workspace, which lets `run` pass
// a null workspace of 0 bytes and allocate nothing but its output.
constexpr uint64_t kWorkspaceBytes = 0;
constexpr uint32_t kReductionSchemes = 0;  // none allowed

// The one algorithm the plan accepts.
constexpr int32_t kAlgorithmId = 21;
// The tile, split-K count and reduction scheme must all match together with the ID; a candidate
// with the accepted ID but another tile is skipped.
constexpr uint32_t kTile = CUBLASLT_MATMUL_TILE_256x128;
constexpr int32_t kSplitK = 1;
constexpr uint32_t kReductionScheme = 0;

// Zero is refused as well as anything above INT32_MAX, so no empty plan is built and the uint64
// casts of the layouts never see a negative value.
bool dimension_in_range(int64_t value) { return value >= 1 && value <= INT32_MAX; }

// Tests the tensor's own data address, not its storage base: an FP16 view offset by one element
// from a 16-byte-aligned storage is 2 bytes off and fails.
bool aligned(const at::Tensor& t) { return reinterpret_cast<std::uintptr_t>(t.data_ptr()) % kAlignmentBytes == 0; }

// A device index the runtime knows: -1 (the current device) or one of the devices. An index the
// device guard could not take as it is (its type holds 8 bits) is refused here, as the runtime
// refuses an unknown ordinal, rather than wrapping around to another device.
void check_device_ordinal(int device) {
    int count = 0;
    brannock::check_cuda(cudaGetDeviceCount(&count));
    // Raising through check_cuda with the runtime's invalid-device code gives the same error a
    // runtime call on that ordinal would give.
    if (device < -1 || device >= count) brannock::check_cuda(cudaErrorInvalidDevice);
}

}  // namespace

void VelkColumnMajorGemmPlan::check(cublasStatus_t status) {
    require(status == CUBLAS_STATUS_SUCCESS, "Velk cuBLASLt failed: ", static_cast<int>(status));
}

// Each handle is checked for null, so this can run after a construction that stopped part way;
// destroy statuses are discarded because it also runs from the destructor, which must not throw,
// and the members are reset so a second call destroys nothing twice.
void VelkColumnMajorGemmPlan::release() {
    if (preference_ != nullptr) (void)cublasLtMatmulPreferenceDestroy(preference_);
    if (output_ != nullptr) (void)cublasLtMatrixLayoutDestroy(output_);
    if (input_ != nullptr) (void)cublasLtMatrixLayoutDestroy(input_);
    if (weight_ != nullptr) (void)cublasLtMatrixLayoutDestroy(weight_);
    if (desc_ != nullptr) (void)cublasLtMatmulDescDestroy(desc_);
    preference_ = nullptr;
    output_ = input_ = weight_ = nullptr;
    desc_ = nullptr;
}

VelkColumnMajorGemmPlan::~VelkColumnMajorGemmPlan() { release(); }

// The order of checks fixes which error a caller sees first: dimensions, device ordinal,
// capability, capture state, and only then the library objects.
VelkColumnMajorGemmPlan::VelkColumnMajorGemmPlan(int device, int64_t m, int64_t n, int64_t k, bool output_fp32)
    : device_(device), m_(m), n_(n), k_(k), output_fp32_(output_fp32) {
    require(dimension_in_range(n) && dimension_in_range(m) && dimension_in_range(k),
            "Velk column-major GEMM dimension overflow");
    check_device_ordinal(device);
    // The ordinal check above has already bounded the value to -1 or a known device before it is
    // narrowed to the guard's index type.
    gpu::OptionalDeviceGuard device_guard(at::Device(at::kCUDA, static_cast<c10::DeviceIndex>(device)));
    // The plan keeps the device it was built on, so that a plan made with -1 (the current device)
    // runs on that device's tensors.
    brannock::check_cuda(cudaGetDevice(&device_));
    // Reads the properties of the guarded device, so the gate applies to the plan's device, not to
    // whatever device was current before.
    require(brannock::is_volta(gpu::device_properties()), "Velk column-major GEMM requires SM70");
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    // The heuristic search and object creation happen here and not in `run`, so construction is
    // refused on a capturing stream instead of being recorded into a graph.
    brannock::check_cuda(cudaStreamIsCapturing(gpu::current_stream(), &capture));
    require(capture == cudaStreamCaptureStatusNone, "Warm up the Velk GEMM shape before CUDA graph capture");

    // A constructor that throws never runs its destructor, so objects created before a failing
    // call are released in the catch below.
    try {
        check(cublasLtMatmulDescCreate(&desc_, CUBLAS_COMPUTE_32F, CUDA_R_32F));
        // Weight [n, k] with strides (1, n) is column-major n x k with leading dimension n; the
        // row-major input [m, k] is column-major k x m with leading dimension k; so D (n x m, ld
        // n) is weight x input^T transposed, which is the row-major output [m, n]. For m = 2, n =
        // 3, k = 4: A is 3 x 4, B 4 x 2, D 3 x 2.
        check(cublasLtMatrixLayoutCreate(&weight_, CUDA_R_16F, static_cast<uint64_t>(n_), static_cast<uint64_t>(k_), n_));
        check(cublasLtMatrixLayoutCreate(&input_, CUDA_R_16F, static_cast<uint64_t>(k_), static_cast<uint64_t>(m_), k_));
        check(cublasLtMatrixLayoutCreate(&output_, output_fp32_ ? CUDA_R_32F : CUDA_R_16F, static_cast<uint64_t>(n_),
                                         static_cast<uint64_t>(m_), n_));
        check(cublasLtMatmulPreferenceCreate(&preference_));
        check(cublasLtMatmulPreferenceSetAttribute(preference_, CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES,
                                                   &kAlignmentBytes, sizeof kAlignmentBytes));
        check(cublasLtMatmulPreferenceSetAttribute(preference_, CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES,
                                                   &kAlignmentBytes, sizeof kAlignmentBytes));
        check(cublasLtMatmulPreferenceSetAttribute(preference_, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
                                                   &kWorkspaceBytes, sizeof kWorkspaceBytes));
        check(cublasLtMatmulPreferenceSetAttribute(preference_, CUBLASLT_MATMUL_PREF_REDUCTION_SCHEME_MASK,
                                                   &kReductionSchemes, sizeof kReductionSchemes));

        cublasLtMatmulHeuristicResult_t choices[kRequestedAlgorithms] = {};
        int count = 0;
        const cublasStatus_t search =
            cublasLtMatmulAlgoGetHeuristic(gpu::current_blaslt_handle(), desc_, weight_, input_, output_, output_,
                                           preference_, kRequestedAlgorithms, choices, &count);
        // Not-supported is the one search status that does not throw: the plan is complete with
        // `supported_` false, and its objects live until the destructor.
        if (search == CUBLAS_STATUS_NOT_SUPPORTED) return;  // built, unsupported
        check(search);

        // The first candidate, in the library's order, that needs no workspace and is the one
        // algorithm the plan accepts.
        for (int i = 0; i < count; ++i) {
            const cublasLtMatmulHeuristicResult_t& choice = choices[i];
            // Candidates that failed or that would need any workspace are passed over before their
            // configuration is read.
            if (choice.state != CUBLAS_STATUS_SUCCESS || choice.workspaceSize != 0) continue;
            int32_t id = 0, split = 0;
            uint32_t tile = 0, reduction = 0;
            std::size_t written = 0;
            // `written` is not consulted; a failing attribute read throws, and the catch releases
            // the objects.
            check(cublasLtMatmulAlgoConfigGetAttribute(&choice.algo, CUBLASLT_ALGO_CONFIG_ID, &id, sizeof id, &written));
            check(cublasLtMatmulAlgoConfigGetAttribute(&choice.algo, CUBLASLT_ALGO_CONFIG_TILE_ID, &tile, sizeof tile,
                                                       &written));
            check(cublasLtMatmulAlgoConfigGetAttribute(&choice.algo, CUBLASLT_ALGO_CONFIG_SPLITK_NUM, &split,
                                                       sizeof split, &written));
            check(cublasLtMatmulAlgoConfigGetAttribute(&choice.algo, CUBLASLT_ALGO_CONFIG_REDUCTION_SCHEME, &reduction,
                                                       sizeof reduction, &written));
            // The first candidate matching all four values wins and ends the search; if none does,
            // `supported_` stays false and the constructor still completes.
            if (id == kAlgorithmId && tile == kTile && split == kSplitK && reduction == kReductionScheme) {
                supported_ = true;
                algorithm_ = choice.algo;
                return;
            }
        }
    } catch (...) {
        release();
        throw;
    }
}

at::Tensor VelkColumnMajorGemmPlan::run(at::Tensor input, at::Tensor weight) const {
    // An unsupported plan is refused before its arguments are examined.
    require(supported_, "No validated zero-workspace Velk cuBLASLt algorithm");
    // One check, tested in this order: device, shape, layout, type, alignment.
    require(gpu::is_device_tensor(input) && weight.device() == input.device() && gpu::device_index(input) == device_ &&
                input.dim() == 2 && weight.dim() == 2 && input.is_contiguous() &&
                input.scalar_type() == at::kHalf && weight.scalar_type() == at::kHalf && input.size(0) == m_ &&
                input.size(1) == k_ && weight.size(0) == n_ && weight.size(1) == k_ && weight.stride(0) == 1 &&
                weight.stride(1) == n_ && aligned(input) && aligned(weight),
            "Velk column-major GEMM requires matching aligned FP16 CUDA matrices");

    // The guard makes the tensor's device current, so the allocation and the stream below are that
    // device's.
    gpu::OptionalDeviceGuard device_guard(input.device());
    // A fresh contiguous [m, n] tensor has row stride n, the leading dimension the output layout
    // was built with.
    at::Tensor out = at::empty({m_, n_}, input.options().dtype(output_fp32_ ? at::kFloat : at::kHalf));
    const float alpha = 1.0f, beta = 0.0f;
    // C and D are the same buffer; with beta 0 the uninitialised contents of `out` do not enter
    // the result, and the null workspace of 0 bytes matches the zero-workspace preference.
    check(cublasLtMatmul(gpu::current_blaslt_handle(), desc_, &alpha, weight.data_ptr(), weight_, input.data_ptr(),
                         input_, &beta, out.data_ptr(), output_, out.data_ptr(), output_, &algorithm_, nullptr, 0,
                         gpu::current_stream()));
    return out;
}
