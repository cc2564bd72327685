// Entry functions of the gated-delta-rule forward: gdn_forward (dense batch) and
// gdn_forward_vlk_varlen (sequences packed along one token axis).
//
// Each checks its arguments in a fixed order (the first failure raises its literal message), makes
// q's device current, allocates what the caller did not give, reads the column-group rule, takes
// the current stream and makes one call into the dispatch, then checks the launch. No capability
// gate. Hq = 0 is refused right before the divisibility test that would divide by it.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <optional>
#include <vector>

#include "gdn_checks.h"
#include "gdn_launch.h"
#include "quessel_ops.h"

namespace quessel {

namespace {

// An optional tensor counts as given when it is present and defined.
const at::Tensor* given(const std::optional<at::Tensor>& t) { return t.has_value() && t->defined() ? &*t : nullptr; }

// The checks both forward operators run first, in order: ranks and placement of q, k, v, gate and
// beta (and cu_seqlens), the dtype of q, every tensor on q's device, the dtypes of k, v, gate, beta.
void check_forward_inputs(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& gate,
                          const at::Tensor& beta, const at::Tensor* cu_seqlens) {
    validate_tensor(q, "q", 4);
    validate_tensor(k, "k", 4);
    validate_tensor(v, "v", 4);
    validate_tensor(gate, "gate", 3);
    validate_tensor(beta, "beta", 3);
    if (cu_seqlens != nullptr) validate_tensor(*cu_seqlens, "cu_seqlens", 1);
    validate_activation_dtype(q, "q");
    validate_same_device(k, q, "k");
    validate_same_device(v, q, "v");
    validate_same_device(gate, q, "gate");
    validate_same_device(beta, q, "beta");
    if (cu_seqlens != nullptr) validate_same_device(*cu_seqlens, q, "cu_seqlens");
    check(k.scalar_type() == q.scalar_type(), "k must match q dtype");
    check(v.scalar_type() == q.scalar_type(), "v must match q dtype");
    validate_activation_dtype(gate, "gate");
    validate_activation_dtype(beta, "beta");
}

// The head checks: Hq positive (ours: the next test divides by it), Hv a multiple of Hq, K = V = 128.
void check_heads(int Hq, int Hv, int K, int V) {
    check(Hq > 0, "Hq must be positive");
    check(Hv % Hq == 0, "Hv must be divisible by Hq");
    check(K == 128 && V == 128, "SM70 Quessel backend currently supports K=V=128");
}

// The initial state, when given: placement, dtype and exactly the sizes the operator expects.
void check_initial_state(const at::Tensor& state, const at::Tensor& q, at::IntArrayRef sizes, const char* message) {
    validate_tensor(state, "initial_state", 4);
    validate_same_device(state, q, "initial_state");
    const at::ScalarType type = state.scalar_type();
    check(type == at::kHalf || type == at::kBFloat16 || type == at::kFloat,
          "initial_state must be fp16, bf16, or fp32");
    check(state.sizes() == sizes, message);
}

// The launch arguments; rows, T, Hq, Hv, K, V and the column groups are the caller's.
GdnForwardArgs forward_args(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& gate,
                            const at::Tensor& beta, const at::Tensor* initial_state, const at::Tensor& output,
                            const at::Tensor& final_state, double scale, bool gate_is_linear, int rows, int T, int Hq,
                            int Hv, int K, int V, int column_groups) {
    GdnForwardArgs args;
    args.q = q.data_ptr();
    args.k = k.data_ptr();
    args.v = v.data_ptr();
    args.gate = gate.data_ptr();
    args.beta = beta.data_ptr();
    args.output = output.data_ptr();
    args.activation = gdn_dtype_of(q);
    args.gate_dtype = gdn_dtype_of(gate);
    args.beta_dtype = gdn_dtype_of(beta);
    if (initial_state != nullptr) {
        args.initial_state = initial_state->data_ptr();
        args.state_dtype = gdn_dtype_of(*initial_state);
    }
    if (final_state.defined()) args.final_state = final_state.data_ptr<float>();
    args.scale = static_cast<float>(scale);
    args.gate_is_linear = gate_is_linear;
    args.rows = rows;
    args.T = T;
    args.Hq = Hq;
    args.Hv = Hv;
    args.K = K;
    args.V = V;
    args.column_groups = column_groups;
    return args;
}

std::optional<at::Tensor> as_result(const at::Tensor& t) {
    return t.defined() ? std::optional<at::Tensor>(t) : std::nullopt;
}

}  // namespace

}  // namespace quessel

using namespace quessel;

std::vector<std::optional<at::Tensor>> gdn_forward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                                   const at::Tensor& gate, const at::Tensor& beta,
                                                   const std::optional<at::Tensor>& initial_state, double scale,
                                                   bool return_final_state, bool gate_is_linear) {
    check_forward_inputs(q, k, v, gate, beta, nullptr);
    check(q.sizes() == k.sizes(), "q and k must have the same shape");
    const int B = narrow_size(q.size(0)), T = narrow_size(q.size(1)), Hq = narrow_size(q.size(2));
    const int K = narrow_size(q.size(3));
    const int Hv = narrow_size(v.size(2)), V = narrow_size(v.size(3));
    check(v.size(0) == B && v.size(1) == T, "v must have shape [B, T, Hv, V] matching q/k");
    check(gate.size(0) == B && gate.size(1) == T && gate.size(2) == Hv, "gate must have shape [B, T, Hv]");
    check(beta.sizes() == gate.sizes(), "beta must have the same shape as gate");
    check_heads(Hq, Hv, K, V);

    gpu::OptionalDeviceGuard device_guard(q.device());
    const at::Tensor* state = given(initial_state);
    if (state != nullptr) check_initial_state(*state, q, {B, Hv, K, V}, "initial_state must have shape [B, Hv, K, V]");
    at::Tensor output = at::empty(v.sizes(), v.options());
    at::Tensor final_state;
    if (return_final_state) final_state = at::empty({B, Hv, K, V}, q.options().dtype(at::kFloat));
    const int column_groups = get_column_groups_per_block(T, Hq, Hv);
    const cudaStream_t stream = gpu::current_stream();

    dispatch_gdn_forward(forward_args(q, k, v, gate, beta, state, output, final_state, scale, gate_is_linear, B, T, Hq,
                                      Hv, K, V, column_groups),
                         stream);
    check_cuda(cudaGetLastError(), "gdn_forward launch");
    return {output, as_result(final_state)};
}

// The offsets reach the kernel unread unless validate_cu_seqlens asks for the first and last (two
// synchronising reads). The kernel clamps every offset to [0, T], so no offset makes it leave the
// tensors; sequences whose ranges overlap (decreasing offsets) race on their own output rows,
// which stays the caller's contract.
std::vector<std::optional<at::Tensor>> gdn_forward_vlk_varlen(
    const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& gate, const at::Tensor& beta,
    const std::optional<at::Tensor>& initial_state, const at::Tensor& cu_seqlens, double scale,
    bool return_final_state, bool validate_cu_seqlens, bool gate_is_linear, const std::optional<at::Tensor>& output) {
    check_forward_inputs(q, k, v, gate, beta, &cu_seqlens);
    check(cu_seqlens.scalar_type() == at::kInt, "cu_seqlens must be int32");
    if (validate_cu_seqlens) check(cu_seqlens[0].item<int32_t>() == 0, "cu_seqlens must start at 0");
    check(q.sizes() == k.sizes(), "q and k must have the same shape");
    const int T = narrow_size(q.size(1)), Hq = narrow_size(q.size(2)), K = narrow_size(q.size(3));
    const int Hv = narrow_size(v.size(2)), V = narrow_size(v.size(3));
    const int N = narrow_size(cu_seqlens.numel() - 1);
    if (validate_cu_seqlens) {
        check(cu_seqlens[N].item<int32_t>() == T, "cu_seqlens must end at the flattened token count");
    }
    check(q.size(0) == 1, "gdn_forward_vlk_varlen expects flattened q/k/v with batch=1");
    check(N >= 1, "cu_seqlens must contain at least one sequence");
    check(v.size(0) == 1 && v.size(1) == T, "v must have shape [1, T, Hv, V] matching q/k");
    check(gate.size(0) == 1 && gate.size(1) == T && gate.size(2) == Hv, "gate must have shape [1, T, Hv]");
    check(beta.sizes() == gate.sizes(), "beta must have the same shape as gate");
    check_heads(Hq, Hv, K, V);

    gpu::OptionalDeviceGuard device_guard(q.device());
    const at::Tensor* state = given(initial_state);
    if (state != nullptr) check_initial_state(*state, q, {N, Hv, V, K}, "initial_state must have shape [N, Hv, V, K]");
    at::Tensor out;
    if (const at::Tensor* given_output = given(output)) {
        validate_tensor(*given_output, "output", 4);
        validate_same_device(*given_output, q, "output");
        check(given_output->scalar_type() == v.scalar_type(), "output must match v dtype");
        check(given_output->sizes() == at::IntArrayRef({1, T, Hv, V}), "output must have shape [1, T, Hv, V]");
        out = *given_output;
    } else {
        out = at::empty(v.sizes(), v.options());
    }
    at::Tensor final_state;
    if (return_final_state) final_state = at::empty({N, Hv, V, K}, q.options().dtype(at::kFloat));
    const int column_groups = get_column_groups_per_block(T, Hq, Hv);
    const cudaStream_t stream = gpu::current_stream();

    GdnForwardArgs args = forward_args(q, k, v, gate, beta, state, out, final_state, scale, gate_is_linear, N, T, Hq,
                                       Hv, K, V, column_groups);
    args.cu_seqlens = cu_seqlens.data_ptr<int32_t>();
    dispatch_gdn_forward_vlk_varlen(args, stream);
    check_cuda(cudaGetLastError(), "gdn_forward_vlk_varlen launch");
    return {out, as_result(final_state)};
}
