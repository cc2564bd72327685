// Entry functions of the FP8 paged cache expansion, fp8_e4m3_paged_kv_to_fp16 and
// fp8_e5m2_paged_kv_to_fp16: both forward to one template over the code format, which checks its
// arguments in a fixed order (the first failure raises its literal message), makes k_cache's device
// current, launches the scaled or the unit-scale kernel on that device's current stream and checks
// the launch (a launch the runtime refused raises with the CUDA error string). No capability gate.
//
// Sequence b owns output blocks [b * out_blocks_per_seq, (b + 1) * out_blocks_per_seq) of k_out and
// v_out, out_blocks_per_seq = k_out.size(0) / num_seqs; its tokens land there in order, whatever
// the input and output page sizes.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cmath>
#include <cstdint>

#include "checks.h"
#include "fp8_kv_bridge_launch.h"
#include "fused_mha.h"

namespace {

// Element pairs are read and written with one access, so the data must start on a multiple of two
// element sizes: 2 bytes for the UINT8 caches and 4 bytes for the FP16 outputs.
bool pair_aligned_storage(const at::Tensor& t) {
    // A tensor without elements counts as stored at address 0.
    if (t.numel() == 0) return true;
    return data_aligned(t, static_cast<std::size_t>(2 * t.element_size()));
}

// With the data pair-aligned and unit last stride (checked separately), even strides in dimensions
// 0 to 2 put every token's head row on a pair boundary; e.g. a dense cache with 8 heads of 128 has
// strides 1024, 128 in dimensions 1 and 2.
bool pair_aligned_strides(const at::Tensor& t) {
    return t.stride(0) % 2 == 0 && t.stride(1) % 2 == 0 && t.stride(2) % 2 == 0;
}

// Accepts only [0, INT32_MAX], so a negative 64-bit value is refused as well as one too large for
// the kernel's 32-bit counters.
bool fits_int32(int64_t value) { return value >= 0 && value <= INT32_MAX; }

// Only dimensions 0 to 2 are passed: the last stride is required to be 1, so the kernel needs no
// copy of it; the values are in elements, which are bytes for the UINT8 caches.
void copy_strides(int64_t (&to)[3], const at::Tensor& t) {
    for (int i = 0; i < 3; ++i) to[i] = t.stride(i);
}

// FMT is kFp8BridgeE4m3 or kFp8BridgeE5m2 and only picks the kernel instance; every check below is
// the same for both formats.
template <int FMT>
void flash_attention_fp8_paged_kv_to_fp16(const at::Tensor& k_cache, const at::Tensor& v_cache,
                                          const at::Tensor& block_table, const at::Tensor& seq_lens,
                                          at::Tensor& k_out, at::Tensor& v_out, float k_scale,
                                          float v_scale) {
    check(gpu::is_device_tensor(k_cache) && gpu::is_device_tensor(v_cache) &&
              gpu::is_device_tensor(k_out) && gpu::is_device_tensor(v_out),
          "FP8 KV bridge tensors must be CUDA tensors");
    check(gpu::is_device_tensor(block_table) && gpu::is_device_tensor(seq_lens),
          "FP8 KV bridge metadata must be CUDA tensors");
    check(k_cache.scalar_type() == at::kByte && v_cache.scalar_type() == at::kByte,
          "FP8 input caches must be stored as uint8");
    check(k_out.scalar_type() == at::kHalf && v_out.scalar_type() == at::kHalf,
          "FP8 KV bridge output caches must be fp16");
    check(block_table.scalar_type() == at::kInt && seq_lens.scalar_type() == at::kInt,
          "FP8 KV bridge block_table and seq_lens must be int32");
    check(k_cache.dim() == 4 && v_cache.dim() == 4 && k_out.dim() == 4 && v_out.dim() == 4,
          "FP8 KV bridge expects paged [blocks,tokens,heads,dim] caches");
    check(v_cache.sizes() == k_cache.sizes(), "FP8 K/V input cache shapes must match");
    check(v_out.sizes() == k_out.sizes(), "FP16 K/V output cache shapes must match");
    check(k_out.size(2) == k_cache.size(2) && k_out.size(3) == k_cache.size(3),
          "FP8 KV bridge head shape must not change");
    check(k_cache.stride(3) == 1 && v_cache.stride(3) == 1 && k_out.stride(3) == 1 &&
              v_out.stride(3) == 1,
          "FP8 KV bridge requires contiguous head dimensions");
    // Each thread handles the pair (d, d + 1), so an odd head dimension would leave a last element
    // without a partner.
    check(k_cache.size(3) % 2 == 0, "FP8 KV bridge requires an even head dimension");
    // One block_table row per seq_lens entry; num_seqs is taken from block_table.size(0) below.
    check(block_table.dim() == 2 && seq_lens.dim() == 1 && block_table.size(0) == seq_lens.size(0),
          "FP8 KV bridge metadata shape mismatch");
    // NaN and infinities fail std::isfinite, so only finite positive scales reach the kernel.
    check(std::isfinite(k_scale) && std::isfinite(v_scale) && k_scale > 0.f && v_scale > 0.f,
          "FP8 KV bridge scales must be finite and positive");
    check(block_table.is_contiguous() && seq_lens.is_contiguous(),
          "FP8 KV bridge metadata must be contiguous");
    const at::Device device = k_cache.device();
    check(v_cache.device() == device && block_table.device() == device &&
              seq_lens.device() == device && k_out.device() == device && v_out.device() == device,
          "FP8 KV bridge tensors must share a device");
    // For each tensor in turn the storage check runs before the stride check, so the first failing
    // tensor and test decide the message.
    const at::Tensor* caches[] = {&k_cache, &v_cache, &k_out, &v_out};
    for (const at::Tensor* t : caches) {
        check(pair_aligned_storage(*t), "FP8 KV bridge requires pair-aligned storage");
        check(pair_aligned_strides(*t), "FP8 KV bridge requires pair-aligned strides");
    }
    // k_out.size(0) is not checked here: when it is 0, out_blocks_per_seq becomes 0 and the
    // capacity check below refuses it.
    check(k_cache.size(1) >= 1 && k_cache.size(2) >= 1 && k_cache.size(3) >= 1 && k_out.size(1) >= 1 &&
              block_table.size(1) >= 1,
          "FP8 KV bridge dimensions must be non-empty");
    const int num_seqs = static_cast<int>(block_table.size(0));
    check(num_seqs >= 1, "FP8 KV bridge batch must be non-empty");
    // E.g. 12 output blocks over 4 sequences give 3 each, sequence 1 owning blocks 3 to 5; 10
    // blocks over 4 sequences raises.
    check(k_out.size(0) % num_seqs == 0, "FP16 output blocks must divide evenly across the batch");
    const int64_t out_blocks_per_seq = k_out.size(0) / num_seqs;
    // Capacities in 64 bits: a product that does not fit 32 bits must not wrap into a pass.
    const int64_t in_capacity = block_table.size(1) * k_cache.size(1);
    const int64_t out_capacity = out_blocks_per_seq * k_out.size(1);
    check(in_capacity <= out_capacity, "FP16 output cache capacity must cover the input block table");
    // The kernel counts tokens, blocks and elements of a token in 32 bits.
    check(block_table.size(0) <= INT32_MAX && fits_int32(out_capacity) &&
              fits_int32(k_out.size(0)) && fits_int32(k_cache.size(0)) &&
              fits_int32(k_cache.size(2) * k_cache.size(3)),
          "FP8 KV bridge sizes must fit in int32");

    // Makes k_cache's device current until the function returns or raises, so the stream below
    // belongs to that device.
    gpu::OptionalDeviceGuard device_guard(device);
    const cudaStream_t stream = gpu::current_stream();

    // Value-initialised: every field not set below stays zero.
    tavrin::Fp8KvBridgeParams params{};
    params.k_cache = k_cache.data_ptr();
    params.v_cache = v_cache.data_ptr();
    params.block_table = block_table.data_ptr<int>();
    params.seq_lens = seq_lens.data_ptr<int>();
    params.k_out = k_out.data_ptr();
    params.v_out = v_out.data_ptr();
    params.num_seqs = num_seqs;
    params.max_blocks_per_seq = static_cast<int>(block_table.size(1));
    params.in_block_size = static_cast<int>(k_cache.size(1));
    params.out_blocks_per_seq = static_cast<int>(out_blocks_per_seq);
    params.out_block_size = static_cast<int>(k_out.size(1));
    params.num_kv_heads = static_cast<int>(k_cache.size(2));
    params.head_dim = static_cast<int>(k_cache.size(3));
    copy_strides(params.k_cache_stride, k_cache);
    copy_strides(params.v_cache_stride, v_cache);
    copy_strides(params.k_out_stride, k_out);
    copy_strides(params.v_out_stride, v_out);
    // Bounds the block ids read from block_table: an id outside [0, num_blocks) has its tokens
    // written as zeros instead of being read.
    params.num_blocks = static_cast<int>(k_cache.size(0));
    // Exact comparison: only scales of exactly 1.0 skip the multiplication.
    if (k_scale == 1.0f && v_scale == 1.0f) {
        params.k_scale = params.v_scale = 1.0f;
        tavrin::launch_fp8_paged_kv_to_fp16<FMT, true>(params, stream);
    } else {
        params.k_scale = k_scale;
        params.v_scale = v_scale;
        tavrin::launch_fp8_paged_kv_to_fp16<FMT, false>(params, stream);
    }
    // Catches only a launch the runtime refused; the kernel runs asynchronously on the stream, so
    // a fault during its execution shows up at a later synchronising call.
    check_cuda_status(cudaGetLastError());
}

}  // namespace

// Passes every argument unchanged to the shared template with the E5M2 format constant.
void flash_attention_fp8_e5m2_paged_kv_to_fp16(const at::Tensor& k_cache, const at::Tensor& v_cache,
                                               const at::Tensor& block_table,
                                               const at::Tensor& seq_lens, at::Tensor& k_out,
                                               at::Tensor& v_out, float k_scale, float v_scale) {
    flash_attention_fp8_paged_kv_to_fp16<tavrin::kFp8BridgeE5m2>(k_cache, v_cache, block_table,
                                                                  seq_lens, k_out, v_out, k_scale,
                                                                  v_scale);
}

// Passes every argument unchanged to the shared template with the E4M3 format constant.
void flash_attention_fp8_e4m3_paged_kv_to_fp16(const at::Tensor& k_cache, const at::Tensor& v_cache,
                                               const at::Tensor& block_table,
                                               const at::Tensor& seq_lens, at::Tensor& k_out,
                                               at::Tensor& v_out, float k_scale, float v_scale) {
    flash_attention_fp8_paged_kv_to_fp16<tavrin::kFp8BridgeE4m3>(k_cache, v_cache, block_table,
                                                                  seq_lens, k_out, v_out, k_scale,
                                                                  v_scale);
}
