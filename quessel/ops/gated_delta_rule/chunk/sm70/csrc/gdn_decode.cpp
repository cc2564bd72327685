// Entry functions of the gated-delta-rule decode over a pooled state:
// gdn_decode_mixed_qkv_global_state (one step per token, in place on its slot) and
// gdn_decode_mixed_qkv_ddtree_state (the nodes of a draft tree per sequence).
//
// Each checks its arguments in its fixed order (the first failure raises its literal message),
// infers the query/key head count from the packed row width, reads the column-group rule, makes
// mixed_qkv's device current and takes its current stream, makes one call into the dispatch and
// checks the launch. Nothing reads device data on the host, so both can be captured into a graph.
//
// Pages of different slots must not overlap: a pool with more than one slot whose slot stride is
// smaller than a page [HV, V, K] is refused, after every other check. A valid slot named twice in
// one call stays the caller's contract (refusing it would need a device read): the blocks of the
// two tokens would race on its page.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <initializer_list>

#include "gdn_checks.h"
#include "gdn_launch.h"
#include "quessel_ops.h"

namespace quessel {

namespace {

// The messages of one operator's head inference (they differ between the two operators).
struct HeadInferenceMessages {
    const char* width;
    const char* divisible_by_k;
    const char* positive;
    const char* divides_hv;
};

// H from the packed width W = 2 H K + HV V, in 32-bit arithmetic (wrapping, as the narrowed sizes
// do; a pool of zero slots may carry any head count).
int infer_query_heads(int W, int HV, int K, int V, const HeadInferenceMessages& messages) {
    const int rest = static_cast<int>(static_cast<uint32_t>(W) - static_cast<uint32_t>(HV) * static_cast<uint32_t>(V));
    check(rest > 0 && rest % 2 == 0, messages.width);
    check((rest / 2) % K == 0, messages.divisible_by_k);
    const int H = rest / 2 / K;
    check(H > 0, messages.positive);
    check(HV % H == 0, messages.divides_hv);
    return H;
}

// An INT32 index tensor of a decode operator, with its name and rank.
struct IndexTensor {
    const at::Tensor& tensor;
    const char* name;
    int64_t rank;
};

// The placement and element-type checks both decode operators run first, in this order: the
// layout of every tensor (mixed_qkv, a, b, A_log, dt_bias, the pool, the index tensors, output),
// the activation dtypes, every tensor on mixed_qkv's device, then the dtypes that must match or
// be fixed.
void check_decode_tensors(const at::Tensor& mixed_qkv, const at::Tensor& a, const at::Tensor& b,
                          const at::Tensor& A_log, const at::Tensor& dt_bias, const at::Tensor& state,
                          std::initializer_list<IndexTensor> indices, const at::Tensor& output) {
    validate_mixed_qkv_tensor(mixed_qkv);
    validate_tensor(a, "a", 2);
    validate_tensor(b, "b", 2);
    validate_tensor(A_log, "A_log", 1);
    validate_tensor(dt_bias, "dt_bias", 1);
    validate_cuda_rank(state, "state", 4);
    for (const IndexTensor& index : indices) validate_tensor(index.tensor, index.name, index.rank);
    validate_tensor(output, "output", 3);
    validate_activation_dtype(mixed_qkv, "mixed_qkv");
    validate_activation_dtype(a, "a");
    validate_activation_dtype(b, "b");
    validate_activation_dtype(state, "state");
    validate_activation_dtype(output, "output");
    validate_same_device(a, mixed_qkv, "a");
    validate_same_device(b, mixed_qkv, "b");
    validate_same_device(A_log, mixed_qkv, "A_log");
    validate_same_device(dt_bias, mixed_qkv, "dt_bias");
    validate_same_device(state, mixed_qkv, "state");
    for (const IndexTensor& index : indices) validate_same_device(index.tensor, mixed_qkv, index.name);
    validate_same_device(output, mixed_qkv, "output");
    check(a.scalar_type() == mixed_qkv.scalar_type(), "a must match mixed_qkv dtype");
    check(b.scalar_type() == mixed_qkv.scalar_type(), "b must match mixed_qkv dtype");
    check(output.scalar_type() == mixed_qkv.scalar_type(), "output must match mixed_qkv dtype");
    check(A_log.scalar_type() == at::kFloat, "A_log must be float32");
    validate_activation_dtype(dt_bias, "dt_bias");
    for (const IndexTensor& index : indices) {
        check(index.tensor.scalar_type() == at::kInt, index.name, " must be int32");
    }
}

// Every [HV, V, K] page of the pool is dense; the slot stride is checked last (check_slot_stride).
void check_page_layout(const at::Tensor& state, int V, int K) {
    check(state.stride(1) == static_cast<int64_t>(V) * K && state.stride(2) == K && state.stride(3) == 1,
          "state inner layout must be [slots,Hv,V,K] with contiguous [Hv,V,K] pages");
}

// a and b [tokens, HV], then A_log and dt_bias [HV].
void check_gate_inputs(const at::Tensor& a, const at::Tensor& b, const at::Tensor& A_log, const at::Tensor& dt_bias,
                       int tokens, int HV) {
    check(a.size(0) == tokens && b.size(0) == tokens, "a/b must match mixed_qkv token count");
    check(a.size(1) == HV && b.size(1) == HV, "a/b must have HV columns matching state");
    check(A_log.size(0) == HV && dt_bias.size(0) == HV, "A_log/dt_bias must have HV elements");
}

void check_output_shape(const at::Tensor& output, int tokens, int HV, int V) {
    check(output.sizes() == at::IntArrayRef({tokens, HV, V}), "output must have shape [tokens, Hv, V]");
}

// Pages of different slots must not overlap (ours: the blocks of two slots would race on the
// shared elements); runs after every other check of the operator.
void check_slot_stride(const at::Tensor& state, int HV, int V, int K) {
    const int64_t page = static_cast<int64_t>(HV) * V * K;
    check(state.size(0) <= 1 || state.stride(0) >= page, "state slot stride must be >= Hv*V*K");
}

GdnDecodeArgs decode_args(const at::Tensor& mixed_qkv, const at::Tensor& a, const at::Tensor& b,
                          const at::Tensor& A_log, const at::Tensor& dt_bias, const at::Tensor& state,
                          const at::Tensor& state_indices, const at::Tensor& output, double scale,
                          bool l2_normalize_qk) {
    GdnDecodeArgs args;
    args.mixed_qkv = mixed_qkv.data_ptr();
    args.a = a.data_ptr();
    args.b = b.data_ptr();
    args.A_log = A_log.data_ptr<float>();
    args.dt_bias = dt_bias.data_ptr();
    args.state = state.data_ptr();
    args.state_indices = state_indices.data_ptr<int32_t>();
    args.output = output.data_ptr();
    args.activation = gdn_dtype_of(mixed_qkv);
    args.dt_bias_dtype = gdn_dtype_of(dt_bias);
    args.state_dtype = gdn_dtype_of(state);
    args.tokens = narrow_size(mixed_qkv.size(0));
    args.num_slots = narrow_size(state.size(0));
    args.HV = narrow_size(state.size(1));
    args.V = narrow_size(state.size(2));
    args.K = narrow_size(state.size(3));
    args.slot_stride = state.stride(0);
    args.qkv_row_stride = narrow_size(mixed_qkv.stride(0));
    args.scale = static_cast<float>(scale);
    args.l2_normalize_qk = l2_normalize_qk;
    return args;
}

}  // namespace

}  // namespace quessel

using namespace quessel;

void gdn_decode_mixed_qkv_global_state(const at::Tensor& mixed_qkv, const at::Tensor& a, const at::Tensor& b,
                                       const at::Tensor& A_log, const at::Tensor& dt_bias, const at::Tensor& state,
                                       const at::Tensor& state_indices, const at::Tensor& output, double scale,
                                       bool l2_normalize_qk) {
    check_decode_tensors(mixed_qkv, a, b, A_log, dt_bias, state, {{state_indices, "state_indices", 1}}, output);

    GdnDecodeArgs args = decode_args(mixed_qkv, a, b, A_log, dt_bias, state, state_indices, output, scale,
                                     l2_normalize_qk);
    const int tokens = args.tokens, HV = args.HV, V = args.V, K = args.K;
    check(tokens >= 1, "decode tokens must be positive");
    check(V == 128 && K == 128, "SM70 Quessel decode currently supports K=V=128");
    check_page_layout(state, V, K);
    check_gate_inputs(a, b, A_log, dt_bias, tokens, HV);
    check(state_indices.size(0) == tokens, "state_indices must have one entry per decode token");
    check_output_shape(output, tokens, HV, V);
    args.H = infer_query_heads(narrow_size(mixed_qkv.size(1)), HV, K, V,
                               {"invalid packed mixed_qkv last dimension", "packed Q dimension must be divisible by K",
                                "invalid H/HV inferred from mixed_qkv and state",
                                "invalid H/HV inferred from mixed_qkv and state"});
    args.column_groups = get_column_groups_per_block(tokens, args.H, HV);
    gpu::OptionalDeviceGuard device_guard(mixed_qkv.device());
    const cudaStream_t stream = gpu::current_stream();
    check_slot_stride(state, HV, V, K);

    dispatch_gdn_decode_mixed_qkv_global_state(args, stream);
    check_cuda(cudaGetLastError(), "gdn_decode_mixed_qkv_global_state launch");
}

void gdn_decode_mixed_qkv_ddtree_state(const at::Tensor& mixed_qkv, const at::Tensor& a, const at::Tensor& b,
                                       const at::Tensor& A_log, const at::Tensor& dt_bias, const at::Tensor& state,
                                       const at::Tensor& state_indices, const at::Tensor& parent_ids,
                                       const at::Tensor& num_accepted_tokens, const at::Tensor& cu_seqlens,
                                       const at::Tensor& output, double scale, bool l2_normalize_qk) {
    check_decode_tensors(mixed_qkv, a, b, A_log, dt_bias, state,
                         {{state_indices, "state_indices", 2},
                          {parent_ids, "parent_ids", 2},
                          {num_accepted_tokens, "num_accepted_tokens", 1},
                          {cu_seqlens, "cu_seqlens", 1}},
                         output);

    GdnDecodeArgs args = decode_args(mixed_qkv, a, b, A_log, dt_bias, state, state_indices, output, scale,
                                     l2_normalize_qk);
    const int tokens = args.tokens, HV = args.HV, V = args.V, K = args.K;
    const int N = narrow_size(state_indices.size(0)), C = narrow_size(state_indices.size(1));
    check(tokens >= 1, "decode tokens must be positive");
    check(N >= 1, "state_indices must have at least one row");
    check(C >= 1, "state_indices must have at least one state token column");
    check(V == 128 && K == 128, "SM70 Quessel DDTree decode currently supports K=V=128");
    check_page_layout(state, V, K);
    check(parent_ids.sizes() == state_indices.sizes(), "parent_ids must match state_indices shape");
    check(num_accepted_tokens.size(0) == N, "num_accepted_tokens must have one entry per sequence");
    check(cu_seqlens.size(0) == static_cast<int64_t>(N) + 1, "cu_seqlens must have N + 1 entries");
    check_gate_inputs(a, b, A_log, dt_bias, tokens, HV);
    check_output_shape(output, tokens, HV, V);
    args.H = infer_query_heads(narrow_size(mixed_qkv.size(1)), HV, K, V,
                               {"mixed_qkv width must be q + k + v", "q/k packed width must be divisible by K",
                                "q_heads must be positive", "Hv must be divisible by Hq"});
    gpu::OptionalDeviceGuard device_guard(mixed_qkv.device());
    args.column_groups = get_ddtree_column_groups_per_block(tokens, args.H, HV);
    const cudaStream_t stream = gpu::current_stream();
    check_slot_stride(state, HV, V, K);

    args.parent_ids = parent_ids.data_ptr<int32_t>();
    args.num_accepted_tokens = num_accepted_tokens.data_ptr<int32_t>();
    args.cu_seqlens = cu_seqlens.data_ptr<int32_t>();
    args.N = N;
    args.C = C;
    dispatch_gdn_decode_mixed_qkv_ddtree_state(args, stream);
    check_cuda(cudaGetLastError(), "gdn_decode_mixed_qkv_ddtree_state launch");
}
