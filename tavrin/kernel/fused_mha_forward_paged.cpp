// Entry functions of paged prefill: prefill_paged_fwd and the fixed page-784 D256 BM32 operator
// prefill_paged_d256_bm32_allp_pair_scratch_fwd.
//
// Each entry checks its arguments in a fixed order (the first failure raises its literal
// message), allocates its outputs, takes the stream and makes one call into the launchers, then
// checks the launch: a launch the runtime refused raises with the CUDA error string instead of
// returning an unwritten output. Checks that keep user-controlled layouts inside the tensors come
// after the operator's own checks, so those keep their order.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checks.h"
#include "fused_mha.h"
#include "fused_mha_forward_paged_launch.h"
#include "kv_cache_dtype.h"
#include "prefill_kv_cache_dtype.h"

namespace {

using tavrin::TensorView;
using tavrin::tensor_view;

using PrefillDispatcher = void (*)(const TensorView&, const TensorView&, const TensorView&,
                                   const TensorView&, const TensorView&, const TensorView&,
                                   const TensorView&, float, bool, float, float, int, int,
                                   cudaStream_t, const int*, int, int64_t, int64_t, int64_t,
                                   int64_t, const int*, int);

struct PrefillDispatcherRow {
    int head_dim;
    int kv_code;
    PrefillDispatcher launch;
};

#define TAVRIN_PREFILL_DISPATCHER_ROWS(D)                                                   \
    {D, kKvCacheDtypeFp16, &tavrin::launcher_flash_attention_forward_paged<D, kKvCacheDtypeFp16>}, \
        {D, kKvCacheDtypeFp8E4m3,                                                           \
         &tavrin::launcher_flash_attention_forward_paged<D, kKvCacheDtypeFp8E4m3>},         \
        {D, kKvCacheDtypeFp8E5m2,                                                           \
         &tavrin::launcher_flash_attention_forward_paged<D, kKvCacheDtypeFp8E5m2>}

// The head dimensions and cache codes paged prefill has kernels for.
const PrefillDispatcherRow kPrefillDispatchers[] = {
    TAVRIN_PREFILL_DISPATCHER_ROWS(16),  TAVRIN_PREFILL_DISPATCHER_ROWS(32),
    TAVRIN_PREFILL_DISPATCHER_ROWS(64),  TAVRIN_PREFILL_DISPATCHER_ROWS(128),
    TAVRIN_PREFILL_DISPATCHER_ROWS(256),
};
#undef TAVRIN_PREFILL_DISPATCHER_ROWS

PrefillDispatcher prefill_dispatcher(int64_t head_dim, int kv_code) {
    for (const PrefillDispatcherRow& row : kPrefillDispatchers)
        if (row.head_dim == head_dim && row.kv_code == kv_code) return row.launch;
    return nullptr;
}

bool is_volta(const cudaDeviceProp& properties) {
    return properties.major == 7 && properties.minor == 0;
}

bool aligned_to(const at::Tensor& t, std::uintptr_t bytes) {
    return reinterpret_cast<std::uintptr_t>(t.data_ptr()) % bytes == 0;
}

// FP16 cache rows are read in 16-byte pieces: every row start must be 16-byte aligned, so the
// data pointers, and with the slot and head strides the block strides too, must be.
void check_fp16_cache_alignment(const at::Tensor& k_cache, const at::Tensor& v_cache) {
    check(aligned_to(k_cache, 16) && aligned_to(v_cache, 16),
          "k_cache and v_cache data must be 16-byte aligned");
    check(k_cache.stride(0) % 8 == 0 && v_cache.stride(0) % 8 == 0,
          "Paged KV strides must be divisible by 8 half elements");
}

}  // namespace

at::Tensor flash_attention_prefill_paged(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, const at::Tensor& block_table, const at::Tensor& seq_lens,
    float softmax_scale, const std::string& kv_cache_dtype, float k_scale, float v_scale,
    bool is_causal, int window_left, int window_right, const std::optional<at::Tensor>& anchor_lens,
    int64_t anchored_window) {
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    const int kv_code = tavrin::prefill::kv_cache_dtype_code_from_string(kv_cache_dtype);
    check(kv_code >= 0, "Unsupported kv_cache_dtype: ", kv_cache_dtype);
    if (kv_code == kKvCacheDtypeFp16) {
        check(k_cache.scalar_type() == at::kHalf, "k_cache must be fp16");
        check(v_cache.scalar_type() == at::kHalf, "v_cache must be fp16");
    } else {
        check(k_cache.scalar_type() == at::kByte, "fp8 k_cache must be stored as uint8");
        check(v_cache.scalar_type() == at::kByte, "fp8 v_cache must be stored as uint8");
        check(k_scale > 0.f && v_scale > 0.f, "fp8 k/v scales must be positive");
    }
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k_cache) &&
              gpu::is_device_tensor(v_cache),
          "Tensors must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be CUDA tensors");
    check(q.stride(-1) == 1 && k_cache.stride(-1) == 1 && v_cache.stride(-1) == 1,
          "Last dim must be contiguous");
    check(k_cache.stride(1) % 8 == 0 && k_cache.stride(2) % 8 == 0 && v_cache.stride(1) % 8 == 0 &&
              v_cache.stride(2) % 8 == 0,
          "Paged KV strides must be divisible by 8 half elements");

    const int64_t batch = q.size(0);
    const int64_t num_heads = q.size(1);
    const int64_t num_queries = q.size(2);
    const int64_t head_dim = q.size(3);
    const int64_t num_kv_heads = k_cache.size(2);
    check(!(head_dim > 256 || head_dim % 8 != 0), "D must be even, <=256, multiple of 8");
    // Refused before the divisibility test divides by it.
    check(num_kv_heads > 0, "num_kv_heads must be positive");
    check(num_heads % num_kv_heads == 0, "num_heads must be divisible by num_kv_heads");
    check(window_left >= -1 && window_right >= -1, "window sizes must be >= -1");
    check(static_cast<uint64_t>(anchored_window) <= static_cast<uint64_t>(INT32_MAX),
          "anchored_window must fit in a non-negative int32");
    const bool anchored = anchored_window > 0;
    check(anchored == anchor_lens.has_value(),
          "anchor_lens and a positive anchored_window must be provided together");
    const int* anchor_address = nullptr;
    if (anchored) {
        check_anchor_lens(*anchor_lens, q, batch);
        check(kv_code == kKvCacheDtypeFp16, "anchored decode window requires an fp16 KV cache");
        check(is_causal, "anchored decode window requires causal attention");
        check(window_left == -1 && window_right == -1,
              "anchored decode window cannot be combined with sliding-window attention");
        anchor_address = anchor_lens->data_ptr<int>();
    }

    at::Tensor output = out.has_value() ? *out : at::zeros(q.sizes(), q.options());
    at::Tensor softmax_lse = at::zeros({batch, num_heads, num_queries}, q.options().dtype(at::kFloat));
    // No device guard: the caller makes q's device current.
    const cudaStream_t stream = gpu::current_stream();
    check(is_volta(gpu::device_properties()), "Kernel supports only Volta GPUs.");
    const PrefillDispatcher launch = prefill_dispatcher(head_dim, kv_code);
    check(launch != nullptr, "Unsupported D: ", head_dim);
    // The kernels take typed views of the index tensors (the framework refuses other dtypes).
    block_table.data_ptr<int>();
    seq_lens.data_ptr<int>();

    // Layouts and extents the kernels rely on to stay inside the tensors.
    check(q.dim() == 4, "q must have shape [B, H, M, D]");
    check(k_cache.dim() == 4 && v_cache.dim() == 4,
          "k_cache and v_cache must have shape [blocks, page, Hkv, D]");
    check(v_cache.sizes() == k_cache.sizes(), "k_cache and v_cache must have the same shape");
    check(k_cache.size(3) == head_dim, "K/V cache head dimension must be D=", head_dim);
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(seq_lens.dim() == 1, "seq_lens must have shape [B]");
    check(block_table.size(0) >= batch, "block_table batch size must cover q batch size");
    check(seq_lens.size(0) >= batch, "seq_lens batch size must cover q batch size");
    check(block_table.is_contiguous(), "block_table must be contiguous");
    check(seq_lens.is_contiguous(), "seq_lens must be contiguous");
    check(k_cache.device() == q.device() && v_cache.device() == q.device() &&
              block_table.device() == q.device() && seq_lens.device() == q.device(),
          "all input tensors must be on the q device");
    if (kv_code == kKvCacheDtypeFp16) check_fp16_cache_alignment(k_cache, v_cache);
    if (out.has_value()) {
        check(gpu::is_device_tensor(output) && output.device() == q.device(),
              "out must be a CUDA tensor on the q device");
        check(output.scalar_type() == at::kHalf, "out must be fp16");
        check(output.sizes() == q.sizes(), "out must have shape [B, H, M, D]");
        check(output.is_contiguous(), "out must be contiguous [B, H, M, D]");
    }

    // The kernels read q as a dense [B, H, M, D] array: a strided q is read through a dense copy.
    const at::Tensor q_dense = q.contiguous();
    launch(tensor_view(q_dense), tensor_view(k_cache), tensor_view(v_cache), tensor_view(output),
           tensor_view(softmax_lse), tensor_view(block_table), tensor_view(seq_lens), softmax_scale,
           is_causal, k_scale, v_scale, window_left, window_right, stream,
           /*bfla_block_mask=*/nullptr, /*bfla_mask_block_n=*/0, 0, 0, 0, 0, anchor_address,
           static_cast<int>(anchored_window));
    check_cuda_status(cudaGetLastError());
    return output;
}

std::vector<at::Tensor> flash_attention_prefill_paged_d256_bm32_allp_pair_scratch(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, std::optional<at::Tensor>& softmax_lse,
    const at::Tensor& block_table, const at::Tensor& seq_lens, float softmax_scale) {
    constexpr int kPageSize = tavrin::D256_BM32_PHASE_PAGE_BLOCK_SIZE;
    constexpr int kHeadDim = tavrin::D256_BM32_PHASE_D;
    constexpr int kBlockM = tavrin::D256_BM32_PHASE_BLOCK_M;

    check(q.dim() == 4, "q must have shape [B, H, M, D]");
    check(k_cache.dim() == 4 && v_cache.dim() == 4,
          "k_cache and v_cache must have shape [blocks, page, Hkv, D]");
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(seq_lens.dim() == 1, "seq_lens must have shape [B]");
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    check(k_cache.scalar_type() == at::kHalf, "k_cache must be fp16");
    check(v_cache.scalar_type() == at::kHalf, "v_cache must be fp16");
    check(block_table.scalar_type() == at::kInt, "block_table must be int32");
    check(seq_lens.scalar_type() == at::kInt, "seq_lens must be int32");
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k_cache) &&
              gpu::is_device_tensor(v_cache),
          "q, k_cache, and v_cache must be CUDA tensors");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be CUDA tensors");
    check(k_cache.device() == q.device() && v_cache.device() == q.device() &&
              block_table.device() == q.device() && seq_lens.device() == q.device(),
          "all input tensors must be on the q device");
    check(q.is_contiguous(), "q must be contiguous [B, H, M, D]");
    check(block_table.is_contiguous(), "block_table must be contiguous");
    check(seq_lens.is_contiguous(), "seq_lens must be contiguous");
    check(k_cache.sizes() == v_cache.sizes(), "k_cache and v_cache must have the same shape");
    check(k_cache.stride(3) == 1 && v_cache.stride(3) == 1, "K/V head dimensions must be contiguous");
    check(k_cache.stride(1) % 8 == 0 && k_cache.stride(2) % 8 == 0 && v_cache.stride(1) % 8 == 0 &&
              v_cache.stride(2) % 8 == 0,
          "K/V strides must be divisible by 8 half elements");

    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int num_queries = static_cast<int>(q.size(2));
    const int head_dim = static_cast<int>(q.size(3));
    const int num_kv_heads = static_cast<int>(k_cache.size(2));
    check(batch > 0 && num_heads > 0, "q batch and head dimensions must be positive");
    check(num_queries >= kBlockM, "fixed BM32 prefill requires M >= ", kBlockM);
    check(head_dim == kHeadDim, "fixed BM32 prefill requires D=", kHeadDim);
    check(num_kv_heads > 0 && k_cache.size(0) > 0,
          "K/V cache block and head dimensions must be positive");
    check(k_cache.size(1) == kPageSize, "fixed BM32 prefill requires page size ", kPageSize);
    check(k_cache.size(3) == kHeadDim, "K/V cache head dimension must be D=", kHeadDim);
    check(num_heads % num_kv_heads == 0, "num_q_heads must be divisible by num_kv_heads");
    check(block_table.size(0) == batch && seq_lens.size(0) == batch,
          "block_table and seq_lens batch dimensions must equal q batch");
    check(block_table.size(1) >= 1, "block_table must provide at least one page index");
    if (out.has_value()) {
        const at::Tensor& given = *out;
        check(gpu::is_device_tensor(given) && given.device() == q.device(),
              "out must be a CUDA tensor on the q device");
        check(given.scalar_type() == at::kHalf, "out must be fp16");
        check(given.sizes() == q.sizes(), "out must have shape [B, H, M, D]");
        check(given.is_contiguous(), "out must be contiguous [B, H, M, D]");
    }
    if (softmax_lse.has_value()) {
        const at::Tensor& given = *softmax_lse;
        check(gpu::is_device_tensor(given) && given.device() == q.device(),
              "softmax_lse must be a CUDA tensor on the q device");
        check(given.scalar_type() == at::kFloat, "softmax_lse must be fp32");
        check(given.dim() == 3 && given.size(0) == batch && given.size(1) == num_heads &&
                  given.size(2) == num_queries,
              "softmax_lse must have shape [B, H, M]");
        check(given.is_contiguous(), "softmax_lse must be contiguous [B, H, M]");
    }

    gpu::OptionalDeviceGuard device_guard(q.device());
    const cudaStream_t stream = gpu::current_stream();
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    const cudaError_t capture_query = cudaStreamIsCapturing(stream, &capture);
    check(capture_query == cudaSuccess, "cudaStreamIsCapturing failed: ",
          cudaGetErrorString(capture_query));
    check(capture == cudaStreamCaptureStatusNone,
          "fixed BM32 prefill CUDA graph capture is not validated");
    check(is_volta(gpu::device_properties()), "fixed BM32 prefill supports only SM70 GPUs");
    // Key rows are read in 8-byte pieces: the same cache alignment as paged prefill.
    check_fp16_cache_alignment(k_cache, v_cache);

    at::Tensor output = out.has_value() ? *out : at::empty(q.sizes(), q.options());
    at::Tensor lse = softmax_lse.has_value()
                         ? *softmax_lse
                         : at::empty({batch, num_heads, num_queries}, q.options().dtype(at::kFloat));
    tavrin::launch_flash_attention_forward_paged_d256_bm32_phase_kernel<true, true, true>(
        tensor_view(q), tensor_view(k_cache), tensor_view(v_cache), tensor_view(output),
        tensor_view(lse), tensor_view(block_table), tensor_view(seq_lens), softmax_scale, stream);
    check_cuda_status(cudaGetLastError());
    return {output, lse};
}
