// Entry function of XQA tensor-core decode (decode_paged_xqa_fwd): grouped-query decode with head
// dimension 256 and 4, 6 or 8 query heads per KV head over a paged FP16, E4M3 or E5M2 cache.
//
// The entry checks its arguments in a fixed order (the first failure raises its literal message)
// before it touches the device or the environment, makes q's device current, takes or allocates
// the output, and then picks a route from host values alone (shapes, strides, sizes, switches),
// never from the contents of seq_lens or the block table. Checks that keep user-controlled layouts
// inside the tensors come after every check and route decision of the operator's own, so those
// keep their order. This build routes FP16 and E5M2 caches through the generic family; the E4M3
// routes, the single-sequence and dual-CTA families and the batch/context route are refused with
// a message saying so.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "checks.h"
#include "flash_decode_xqa_env.h"
#include "flash_decode_xqa_launch.h"
#include "fused_mha.h"
#include "kv_cache_dtype.h"
#include "split_k_workspace.h"

void tavrin::check_xqa_launch(cudaError_t status) { check_cuda_status(status); }

namespace {

using tavrin::KvCacheStorage;
using tavrin::XqaWideInstance;

bool is_xqa_partition_size(int partition_size, int kv_code) {
    switch (partition_size) {
        case 64: case 128: case 256: case 512: case 1024: return true;
        case 896: case 1664: return kv_code == kKvCacheDtypeFp8E4m3;
        default: return false;
    }
}

KvCacheStorage storage_of(const at::Tensor& cache) {
    if (cache.scalar_type() == at::kByte) return KvCacheStorage::kUint8;
    if (cache.scalar_type() == at::kHalf) return KvCacheStorage::kHalf;
    return KvCacheStorage::kOther;
}

[[noreturn]] void refuse_unavailable_route(const char* family) {
    check(false, "XQA decode: the ", family, " route is not available in this build");
    __builtin_unreachable();
}

// What the FP16 / E5M2 branch decided for one call.
struct Fp16E5m2Route {
    int partition_size;
    int q_per_kv;
    bool padded;
};

// The route flags of the FP16 / E5M2 branch, computed in their fixed order from host values and
// switches (each switch read only where its step reaches it). The families that this build does
// not carry yet are refused where they would be chosen; what remains is the generic family.
Fp16E5m2Route route_fp16_e5m2(int batch, int num_kv_heads, int q_per_kv, int block_size, int partition_size,
                              int max_seq_len, int kv_code, const at::Tensor& k_cache, const at::Tensor& v_cache,
                              const at::Tensor& block_table) {
    const bool g6 = q_per_kv == 6;
    const bool single_kv_head = num_kv_heads == 1;
    const bool padded = tavrin::xqa_padded_smem_enabled() && g6 && partition_size == 256;
    const bool dense = !padded && g6 && block_size == 784 && tavrin::xqa_g6_dual_cta_dense_enabled();
    const bool p1024_auto = batch == 1 && g6 && partition_size == 1024 && block_size == 784 && single_kv_head &&
                            tavrin::xqa_g6_p1024_auto_enabled();
    const bool sawtooth = batch == 1 && g6 && partition_size == 256 && block_size == 784 && single_kv_head &&
                          !tavrin::decode_partition_size_overridden() && tavrin::xqa_block784_index_enabled() &&
                          tavrin::xqa_g6_p1024_sawtooth_enabled();
    const bool mtp5 = batch == 5 && g6 && block_size == 1616 && kv_code == kKvCacheDtypeFp8E5m2 &&
                      tavrin::xqa_mtp5_dual_cta_enabled();
    const bool aligned_page = block_size >= 256 && block_size % 16 == 0;
    const bool e5m2_device = batch == 1 && g6 && partition_size == 256 && aligned_page && single_kv_head &&
                             kv_code == kKvCacheDtypeFp8E5m2 && !tavrin::decode_partition_size_overridden() &&
                             tavrin::xqa_e5m2_g6_dual_cta_enabled() && tavrin::xqa_e5m2_g6_split_reduce_enabled();
    const bool page_ok = block_size == 16 || aligned_page;
    if (max_seq_len > 0 && g6 && page_ok && batch >= 4 && single_kv_head && kv_code == kKvCacheDtypeFp8E5m2 &&
        !tavrin::decode_partition_size_overridden())
        refuse_unavailable_route("batched E5M2 batch/context");
    const bool page4_batch = batch >= 4096 && g6 &&
                             (partition_size == 256 || partition_size == 512 || partition_size == 1024) &&
                             block_size == 4 && single_kv_head && kv_code == kKvCacheDtypeFp16 &&
                             block_table.size(1) == 513;
    const bool dual = p1024_auto || page4_batch || sawtooth || mtp5 || e5m2_device ||
                      (tavrin::xqa_g6_dual_cta_enabled() && (padded || dense));

    // Block16 mode: the page-16 specialisation that a dual-CTA batch may run; a request that the
    // live cache does not satisfy is an error when the require switch is on, whatever the route.
    const bool block16_layout_ok = block_size == 16 && single_kv_head && k_cache.stride(0) == 4096 &&
                                   k_cache.stride(1) == 256 && k_cache.stride(2) == 256 && k_cache.stride(3) == 1 &&
                                   v_cache.stride(0) == 4096 && v_cache.stride(1) == 256 &&
                                   v_cache.stride(2) == 256 && v_cache.stride(3) == 1;
    const int requested = tavrin::xqa_block16_layout_mode();
    const int block16_mode = (requested == 1 && dual && block_size == 16)                        ? 1
                             : (requested == 2 && dual && block_size == 16 && block16_layout_ok) ? 2
                                                                                                 : 0;
    if (tavrin::xqa_block16_layout_required() && (requested == 1 || requested == 2) && block16_mode != requested) {
        check(false, "Requested block16 XQA mode ", requested,
              " but the live KV cache does not satisfy its layout gate: block_size=", block_size,
              ", num_kv_heads=", num_kv_heads, ", k_strides=[", k_cache.stride(0), ",", k_cache.stride(1), ",",
              k_cache.stride(2), ",", k_cache.stride(3), "]");
    }

    if (e5m2_device) refuse_unavailable_route("E5M2 device-side");
    if (sawtooth) refuse_unavailable_route("G6 sawtooth");
    if (p1024_auto) refuse_unavailable_route("single-sequence partition-1024");
    if (dual) refuse_unavailable_route("dual-CTA");
    if (partition_size != 256 && partition_size != 512 && partition_size != 1024)
        check(false, "Unsupported XQA partition_size: ", partition_size);
    return Fp16E5m2Route{partition_size, q_per_kv, padded};
}

}  // namespace

at::Tensor flash_attention_decode_paged_xqa(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& v_cache, std::optional<at::Tensor>& out,
    const at::Tensor& block_table, const at::Tensor& seq_lens, at::Tensor& tmp_out, at::Tensor& max_logits,
    at::Tensor& exp_sums, const at::Tensor& active_num_partitions, float softmax_scale, int partition_size,
    int launch_num_partitions, const std::string& kv_cache_dtype, float k_scale, float v_scale, int window_left,
    int window_right, int max_seq_len) {
    // Placement.
    check(gpu::is_device_tensor(q), "q must be on CUDA");
    check(gpu::is_device_tensor(k_cache) && gpu::is_device_tensor(v_cache), "k_cache and v_cache must be on CUDA");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "block_table and seq_lens must be on CUDA");
    check(gpu::is_device_tensor(tmp_out) && gpu::is_device_tensor(max_logits) && gpu::is_device_tensor(exp_sums),
          "decode workspaces must be on CUDA");
    check(gpu::is_device_tensor(active_num_partitions), "active_num_partitions must be on CUDA");

    // Dtypes, the cache encoding and the scales.
    check(q.scalar_type() == at::kHalf, "q must be fp16");
    const int kv_code = kv_cache_dtype_code_from_string(kv_cache_dtype);
    check(kv_code == kKvCacheDtypeFp16 || kv_code == kKvCacheDtypeFp8E4m3 || kv_code == kKvCacheDtypeFp8E5m2,
          "XQA decode supports fp16, fp8_e4m3, and fp8_e5m2 KV cache only");
    if (kv_code == kKvCacheDtypeFp16) {
        check(k_cache.scalar_type() == at::kHalf && v_cache.scalar_type() == at::kHalf,
              "fp16 XQA requires fp16 K/V tensors");
    } else {
        check(k_cache.scalar_type() == at::kByte && v_cache.scalar_type() == at::kByte,
              "FP8 XQA requires uint8 K/V tensors");
    }
    check(k_scale > 0.f && v_scale > 0.f, "XQA K/V scales must be positive");
    check(block_table.scalar_type() == at::kInt, "block_table must be int32");
    check(seq_lens.scalar_type() == at::kInt, "seq_lens must be int32");
    check(active_num_partitions.scalar_type() == at::kInt, "active_num_partitions must be int32");
    check((window_left & window_right) == -1, "XQA decode does not support sliding-window attention");

    // Ranks and strides.
    check(q.dim() == 3, "q must have shape [B, H, D]");
    check(k_cache.dim() == 4 && v_cache.dim() == 4, "KV cache must have shape [num_blocks, block_size, H_kv, D]");
    check(block_table.dim() == 2, "block_table must have shape [B, max_num_blocks]");
    check(seq_lens.dim() == 1, "seq_lens must have shape [B]");
    check(active_num_partitions.dim() == 1 && active_num_partitions.numel() == 1,
          "active_num_partitions must have shape [1]");
    check(q.stride(-1) == 1, "q last dim must be contiguous");
    check(k_cache.stride(-1) == 1 && v_cache.stride(-1) == 1, "KV cache last dim must be contiguous");

    // Sizes.
    const int batch = static_cast<int>(q.size(0));
    const int num_heads = static_cast<int>(q.size(1));
    const int head_dim = static_cast<int>(q.size(2));
    check(block_table.size(0) >= batch, "block_table batch size must cover q batch size");
    check(seq_lens.size(0) >= batch, "seq_lens batch size must cover q batch size");
    check(k_cache.sizes() == v_cache.sizes(), "K/V cache shape mismatch");
    check(k_cache.size(3) == head_dim, "KV head_dim mismatch");
    check(head_dim == 256, "XQA decode supports head_dim=256 only");
    const int num_kv_heads = static_cast<int>(k_cache.size(2));
    check(num_kv_heads > 0 && num_heads % num_kv_heads == 0, "num_heads_q must be divisible by num_heads_kv");
    const int q_per_kv = num_heads / num_kv_heads;
    check(q_per_kv == 4 || q_per_kv == 6 || q_per_kv == 8, "XQA decode supports q_per_kv in {4, 6, 8}, got ",
          q_per_kv);
    check(is_xqa_partition_size(partition_size, kv_code), "Unsupported XQA decode partition_size: ", partition_size);
    check(launch_num_partitions > 0, "launch_num_partitions must be positive");

    // The workspace.
    check(tmp_out.scalar_type() == (kv_code == kKvCacheDtypeFp8E4m3 ? at::kFloat : at::kHalf),
          "XQA decode tmp_out must be fp32 for E4M3 KV and fp16 otherwise");
    check(tmp_out.size(0) >= batch && tmp_out.size(1) >= num_heads && tmp_out.size(2) >= launch_num_partitions &&
              tmp_out.size(3) == head_dim,
          "tmp_out shape does not cover XQA launch");
    check(max_logits.size(0) >= batch && max_logits.size(1) >= num_heads &&
              max_logits.size(2) >= launch_num_partitions,
          "max_logits shape does not cover XQA launch");
    check(exp_sums.size(0) >= batch && exp_sums.size(1) >= num_heads && exp_sums.size(2) >= launch_num_partitions,
          "exp_sums shape does not cover XQA launch");

    // Device and output: q's device is current until the call returns or raises.
    gpu::OptionalDeviceGuard device_guard(q.device());
    if (!out.has_value()) {
        out = at::empty_like(q);
    }
    at::Tensor& output = *out;
    check(gpu::is_device_tensor(output), "out must be on CUDA");
    check(output.scalar_type() == at::kHalf, "out must be fp16");
    check(output.sizes() == q.sizes(), "out must have same shape as q");
    check(output.stride(-1) == 1, "out last dim must be contiguous");
    const cudaStream_t stream = gpu::current_stream();

    // Route, from host values alone.
    const int block_size = static_cast<int>(k_cache.size(1));
    if (kv_code == kKvCacheDtypeFp8E4m3) refuse_unavailable_route("E4M3");
    const Fp16E5m2Route route = route_fp16_e5m2(batch, num_kv_heads, q_per_kv, block_size, partition_size,
                                                max_seq_len, kv_code, k_cache, v_cache, block_table);

    // The launchers take max_logits and exp_sums as FP32 (the tensor library's own refusal).
    (void)max_logits.data_ptr<float>();
    (void)exp_sums.data_ptr<float>();

    // Layouts the kernels rely on to stay inside the tensors, after every check of the operator's
    // own, so that those keep their order.
    check(output.device() == q.device(), "out must be on the q device");
    const std::initializer_list<const at::Tensor*> inputs = {&k_cache,  &v_cache,    &block_table, &seq_lens,
                                                             &tmp_out,  &max_logits, &exp_sums,
                                                             &active_num_partitions};
    for (const at::Tensor* t : inputs)
        check(t->device() == q.device(),
              "k_cache, v_cache, block_table, seq_lens, the workspaces and active_num_partitions must be on the q "
              "device");
    check(block_table.is_contiguous(), "block_table must be contiguous");
    check(seq_lens.is_contiguous(), "seq_lens must be contiguous");
    check(tmp_out.dim() == 4, "tmp_out must have shape [B_cap, H, P, D]");
    check(tmp_out.stride(3) == 1, "tmp_out last dim must be contiguous");
    check(max_logits.dim() == 3, "max_logits must have shape [B_cap, H, P]");
    check(exp_sums.dim() == 3, "exp_sums must have shape [B_cap, H, P]");
    const SplitKWorkspace workspace{tmp_out, max_logits, exp_sums, active_num_partitions};
    check(workspace.max_logits_partitions_contiguous(), "max_logits last dim must be contiguous");
    check(workspace.exp_sums_layout_matches_max_logits(), "exp_sums must have the same strides as max_logits");

    const XqaWideInstance generic{route.partition_size, route.q_per_kv, route.padded, 256, 1, 0, false, false, 0,
                                  false, false, false, -1, false, false};
    const tavrin::XqaWideLauncher launch = tavrin::find_xqa_wide_launcher(generic);
    check(launch != nullptr, "XQA decode has no generic instance for partition_size ", route.partition_size,
          " and q_per_kv ", route.q_per_kv);
    launch(tavrin::tensor_view(q), tavrin::tensor_view(k_cache), tavrin::tensor_view(v_cache),
           tavrin::tensor_view(output), tavrin::tensor_view(block_table), tavrin::tensor_view(seq_lens),
           tavrin::tensor_view(tmp_out), tavrin::tensor_view(max_logits), tavrin::tensor_view(exp_sums),
           tavrin::tensor_view(active_num_partitions), softmax_scale, k_scale, v_scale, launch_num_partitions,
           /*split_reduce=*/false, /*split_reduce_d_tile=*/8, stream, 0, 0, 0, /*run_reduce=*/true,
           storage_of(k_cache));
    check_cuda_status(cudaGetLastError());
    return output;
}
