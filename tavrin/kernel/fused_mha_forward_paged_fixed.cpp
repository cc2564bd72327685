// Entry functions of the fixed page-784 D = 256 BM32 causal prefill: the operator over a batch,
// prefill_paged_d256_bm32_allp_pair_scratch_fwd, and the three-way split of one sequence whose key
// length the caller gives as a host integer, prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd.
//
// Each entry checks its arguments strictly in a fixed order (the first failure raises its literal
// message), makes q's device current, refuses graph capture, allocates the outputs it was not
// given and launches, then checks the launch: a launch the runtime refused raises with the CUDA
// error string. The cache alignment the kernels rely on is checked after the operator's own checks.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "checks.h"
#include "fused_mha.h"
#include "fused_mha_forward_paged_checks.h"
#include "fused_mha_forward_paged_launch.h"
#include "kv_cache_dtype.h"

using tavrin::tensor_view;

namespace {

// True only when t is a device tensor and sits on exactly q's device. The split entry uses it for
// the workspaces and for its optional outputs.
bool on_device_of(const at::Tensor& t, const at::Tensor& q) {
    return gpu::is_device_tensor(t) && t.device() == q.device();
}

// Runs three checks in a fixed order: device, fp32, then contiguity. The caller runs this for all
// three workspaces before any shape check, so a wrong dtype in split_tmp_row_sum is reported ahead
// of a wrong shape in split_tmp_out.
void check_workspace(const at::Tensor& workspace, const at::Tensor& q) {
    check(on_device_of(workspace, q), "split-KV workspaces must be CUDA tensors on the q device");
    check(workspace.scalar_type() == at::kFloat, "split-KV workspaces must be fp32");
    check(workspace.is_contiguous(), "split-KV workspaces must be contiguous");
}

}  // namespace

// Always launches the phase kernel instance <CAUSAL, ALL_P, PAIR_SCRATCH> = <true, true, true>, so
// the environment switches of the phase chooser are never consulted. Returns {output, lse}: either
// the caller's tensors or freshly allocated ones.
std::vector<at::Tensor> flash_attention_prefill_paged_d256_bm32_allp_pair_scratch(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, std::optional<at::Tensor>& softmax_lse,
    const at::Tensor& block_table, const at::Tensor& seq_lens, float softmax_scale) {
    // The fixed path accepts only these values: pages of 784 tokens, head dimension 256 and query
    // tiles of 32 rows.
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
    // Only q, block_table and seq_lens must be fully dense. The caches need just a unit last
    // stride and 8-element strides on dims 1 and 2, which the next two checks enforce.
    check(q.is_contiguous(), "q must be contiguous [B, H, M, D]");
    check(block_table.is_contiguous(), "block_table must be contiguous");
    check(seq_lens.is_contiguous(), "seq_lens must be contiguous");
    check(k_cache.sizes() == v_cache.sizes(), "k_cache and v_cache must have the same shape");
    check(k_cache.stride(3) == 1 && v_cache.stride(3) == 1, "K/V head dimensions must be contiguous");
    // Eight half elements are 16 bytes. Once the data pointer itself is aligned, every slot row
    // and every head row therefore starts on a 16-byte boundary.
    check(k_cache.stride(1) % 8 == 0 && k_cache.stride(2) % 8 == 0 && v_cache.stride(1) % 8 == 0 &&
              v_cache.stride(2) % 8 == 0,
          "K/V strides must be divisible by 8 half elements");

    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int num_queries = static_cast<int>(q.size(2));
    const int head_dim = static_cast<int>(q.size(3));
    const int num_kv_heads = static_cast<int>(k_cache.size(2));
    check(batch > 0 && num_heads > 0, "q batch and head dimensions must be positive");
    // M must fill at least one whole 32-row query tile. For example, M = 31 is refused even though
    // (31 + 31) / 32 would give one tile.
    check(num_queries >= kBlockM, "fixed BM32 prefill requires M >= ", kBlockM);
    check(head_dim == kHeadDim, "fixed BM32 prefill requires D=", kHeadDim);
    check(num_kv_heads > 0 && k_cache.size(0) > 0,
          "K/V cache block and head dimensions must be positive");
    check(k_cache.size(1) == kPageSize, "fixed BM32 prefill requires page size ", kPageSize);
    check(k_cache.size(3) == kHeadDim, "K/V cache head dimension must be D=", kHeadDim);
    // Grouped heads: with H = 16 and Hkv = 4, each KV head serves four query heads; Hkv = 3 is
    // refused.
    check(num_heads % num_kv_heads == 0, "num_q_heads must be divisible by num_kv_heads");
    check(block_table.size(0) == batch && seq_lens.size(0) == batch,
          "block_table and seq_lens batch dimensions must equal q batch");
    // The values in seq_lens are not checked on the host. The kernel clamps each length to
    // block_size * max_num_blocks, so with max_num_blocks = 2 a length of 5000 behaves as 1568.
    check(block_table.size(1) >= 1, "block_table must provide at least one page index");
    // An optional output is validated only when it is supplied. It must match q exactly in device,
    // dtype and shape, and it must be dense, because the kernel writes it as [B, H, M, D].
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

    // The guard makes q's device current for the rest of the scope. As a result, the stream query
    // and the at::empty allocations below both target q's device.
    gpu::OptionalDeviceGuard device_guard(q.device());
    const cudaStream_t stream = gpu::current_stream();
    // Capture is refused before the device check, the alignment check and any allocation. A
    // refused call therefore leaves no new tensors behind.
    check_not_capturing(stream, "fixed BM32 prefill CUDA graph capture is not validated");
    check(current_device_is_volta(), "fixed BM32 prefill supports only SM70 GPUs");
    // Key rows are read in 8-byte pieces: the same cache alignment as paged prefill.
    tavrin::prefill::check_cache_alignment(k_cache, v_cache, kKvCacheDtypeFp16);

    // Missing outputs are created with at::empty, so their contents start uninitialised. out takes
    // q's options (fp16 on q's device), and lse takes the same options with dtype float.
    at::Tensor output = out.has_value() ? *out : at::empty(q.sizes(), q.options());
    at::Tensor lse = softmax_lse.has_value()
                         ? *softmax_lse
                         : at::empty({batch, num_heads, num_queries}, q.options().dtype(at::kFloat));
    // The grid is ((M + 31) / 32, 1, B * H). For M = 100, B = 1 and H = 8, that is 4 query tiles
    // by 8 heads.
    tavrin::launch_flash_attention_forward_paged_d256_bm32_phase_kernel<true, true, true>(
        tensor_view(q), tensor_view(k_cache), tensor_view(v_cache), tensor_view(output),
        tensor_view(lse), tensor_view(block_table), tensor_view(seq_lens), softmax_scale, stream);
    // This catches only launch-time refusals, such as a bad configuration. It does not wait for
    // the kernel, so faults raised while the kernel runs surface at a later synchronising call.
    check_cuda_status(cudaGetLastError());
    return {output, lse};
}

// One sequence whose key length actual_n is a host integer, used in place of a seq_lens tensor.
// The key axis is split three ways into caller-provided fp32 workspaces, which are then merged
// into out and lse.
std::vector<at::Tensor> flash_attention_prefill_paged_d256_bm32_allp_pair_scratch_splitkv3(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache,
    std::optional<at::Tensor>& out, std::optional<at::Tensor>& softmax_lse,
    at::Tensor& split_tmp_out, at::Tensor& split_tmp_row_max, at::Tensor& split_tmp_row_sum,
    const at::Tensor& block_table, int64_t actual_n, float softmax_scale) {
    constexpr int kPageSize = tavrin::D256_BM32_PHASE_PAGE_BLOCK_SIZE;
    constexpr int kHeadDim = tavrin::D256_BM32_PHASE_D;
    constexpr int kBlockM = tavrin::D256_BM32_PHASE_BLOCK_M;
    // Must equal the third extent of each workspace shape checked below.
    constexpr int kSplits = 3;

    check(q.dim() == 4, "q must have shape [B, H, M, D]");
    check(k_cache.dim() == 4 && v_cache.dim() == 4,
          "k_cache and v_cache must have shape [blocks, page, Hkv, D]");
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    check(k_cache.scalar_type() == at::kHalf, "k_cache must be fp16");
    check(v_cache.scalar_type() == at::kHalf, "v_cache must be fp16");
    check(block_table.scalar_type() == at::kInt, "block_table must be int32");
    check(gpu::is_device_tensor(q) && gpu::is_device_tensor(k_cache) &&
              gpu::is_device_tensor(v_cache),
          "q, k_cache, and v_cache must be CUDA tensors");
    check(gpu::is_device_tensor(block_table), "block_table must be a CUDA tensor");
    check(k_cache.device() == q.device() && v_cache.device() == q.device() &&
              block_table.device() == q.device(),
          "all input tensors must be on the q device");
    check(q.is_contiguous(), "q must be contiguous [B, H, M, D]");
    check(block_table.is_contiguous(), "block_table must be contiguous");
    check(k_cache.sizes() == v_cache.sizes(), "k_cache and v_cache must have the same shape");
    check(k_cache.stride(3) == 1 && v_cache.stride(3) == 1, "K/V head dimensions must be contiguous");
    check(k_cache.stride(1) % 8 == 0 && k_cache.stride(2) % 8 == 0 && v_cache.stride(1) % 8 == 0 &&
              v_cache.stride(2) % 8 == 0,
          "K/V strides must be divisible by 8 half elements");

    // Sizes are kept as int64 here; only actual_n is narrowed to int, and only at the launch after
    // its bound check.
    const int64_t batch = q.size(0);
    const int64_t num_heads = q.size(1);
    const int64_t num_queries = q.size(2);
    const int64_t head_dim = q.size(3);
    const int64_t num_kv_heads = k_cache.size(2);
    // A single host length can describe only one sequence, so the batch must be exactly 1.
    check(batch == 1, "fixed BM32 split-KV host-length path requires B=1");
    check(num_heads > 0, "q head dimension must be positive");
    check(num_queries >= kBlockM, "fixed BM32 split-KV prefill requires M >= ", kBlockM);
    check(head_dim == kHeadDim, "fixed BM32 split-KV prefill requires D=", kHeadDim);
    check(k_cache.size(0) > 0 && num_kv_heads > 0,
          "K/V cache block and head dimensions must be positive");
    check(k_cache.size(1) == kPageSize, "fixed BM32 split-KV prefill requires page size ", kPageSize);
    check(k_cache.size(3) == kHeadDim, "K/V cache head dimension must be D=", kHeadDim);
    check(num_heads % num_kv_heads == 0, "num_q_heads must be divisible by num_kv_heads");
    check(block_table.size(0) == batch, "block_table batch dimension must equal q batch");
    // Keys must cover at least every query row. For example, M = 64 with actual_n = 63 is refused.
    check(actual_n <= INT32_MAX && actual_n >= num_queries,
          "actual_n must satisfy M <= actual_n <= INT_MAX");
    // The page count is ceil(actual_n / 784), computed in 64 bits. For actual_n = 1600 this is
    // (1600 + 783) / 784 = 3, so block_table needs at least 3 columns. Because actual_n >= M >=
    // 32, pages_needed is at least 1, which subsumes the one-column check of the batch entry.
    const uint64_t pages_needed = (static_cast<uint64_t>(actual_n) + kPageSize - 1) / kPageSize;
    check(static_cast<uint64_t>(block_table.size(1)) >= pages_needed,
          "block_table does not cover actual_n host length");
    if (out.has_value()) {
        const at::Tensor& given = *out;
        check(on_device_of(given, q), "out must be a CUDA tensor on the q device");
        check(given.scalar_type() == at::kHalf, "out must be fp16");
        check(given.sizes() == q.sizes(), "out must have shape [B, H, M, D]");
        check(given.is_contiguous(), "out must be contiguous [B, H, M, D]");
    }
    if (softmax_lse.has_value()) {
        const at::Tensor& given = *softmax_lse;
        check(on_device_of(given, q), "softmax_lse must be a CUDA tensor on the q device");
        check(given.scalar_type() == at::kFloat, "softmax_lse must be fp32");
        // The leading extent is compared with 1 directly; this equals batch because of the B = 1
        // check above.
        check(given.dim() == 3 && given.size(0) == 1 && given.size(1) == num_heads &&
                  given.size(2) == num_queries,
              "softmax_lse must have shape [B, H, M]");
        check(given.is_contiguous(), "softmax_lse must be contiguous [B, H, M]");
    }
    check_workspace(split_tmp_out, q);
    check_workspace(split_tmp_row_max, q);
    check_workspace(split_tmp_row_sum, q);
    // For H = 8 and M = 64, split_tmp_out must be [1, 8, 3, 64, 256], which is 393216 floats or
    // 1572864 bytes. The row statistics must each be [1, 8, 3, 64].
    check(split_tmp_out.sizes() == at::IntArrayRef({1, num_heads, kSplits, num_queries, kHeadDim}),
          "split_tmp_out must have shape [B, H, 3, M, D]");
    check(split_tmp_row_max.sizes() == at::IntArrayRef({1, num_heads, kSplits, num_queries}),
          "split_tmp_row_max must have shape [B, H, 3, M]");
    check(split_tmp_row_sum.sizes() == at::IntArrayRef({1, num_heads, kSplits, num_queries}),
          "split_tmp_row_sum must have shape [B, H, 3, M]");

    gpu::OptionalDeviceGuard device_guard(q.device());
    const cudaStream_t stream = gpu::current_stream();
    check_not_capturing(stream, "fixed BM32 split-KV CUDA graph capture is not validated");
    check(current_device_is_volta(), "fixed BM32 split-KV prefill supports only SM70 GPUs");
    // Key rows are read in 8-byte pieces: the same cache alignment as paged prefill.
    tavrin::prefill::check_cache_alignment(k_cache, v_cache, kKvCacheDtypeFp16);

    at::Tensor output = out.has_value() ? *out : at::empty(q.sizes(), q.options());
    at::Tensor lse = softmax_lse.has_value()
                         ? *softmax_lse
                         : at::empty({1, num_heads, num_queries}, q.options().dtype(at::kFloat));
    // The kernel uses tiles of 128 keys with T = ceil(actual_n / 128), and split s covers tiles [T
    // s / 3, T (s + 1) / 3). For actual_n = 1600, T = 13 and the splits are [0, 4), [4, 8) and [8,
    // 13). actual_n fits in int after the INT32_MAX check above.
    tavrin::launch_flash_attention_forward_paged_d256_bm32_splitkv3_kernel(
        tensor_view(q), tensor_view(k_cache), tensor_view(v_cache), tensor_view(output),
        tensor_view(lse), tensor_view(split_tmp_out), tensor_view(split_tmp_row_max),
        tensor_view(split_tmp_row_sum), tensor_view(block_table), static_cast<int>(actual_n),
        softmax_scale, stream);
    // As in the batch entry, this reports only launch refusals, which here cover both the partial
    // and the merge launch.
    check_cuda_status(cudaGetLastError());
    return {output, lse};
}
