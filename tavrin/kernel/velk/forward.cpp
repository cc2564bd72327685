// dravik's entry function: dense non-causal attention out = softmax(scale * Q.K^T) . V over FP16
// [batch, sequence, heads, 128] tensors.
//
// The checks run in a fixed order (the first failure raises its literal message); then the device
// guard, the capability gate and the index limits, contiguous 16-byte aligned operands (copies
// only where needed), the output, the tile choice and one launch through the dispatch table.

#include <ATen/ATen.h>
#include <gpu/runtime.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "checks.h"
#include "velk_entry.h"
#include "velk_launch.h"

namespace {

constexpr int kHeadDim = 128;

// The tensor itself when contiguous, else contiguous(); then a fresh clone() if the data does not
// start on a 16-byte boundary.
at::Tensor aligned_contiguous(const at::Tensor& t) {
    at::Tensor contiguous = t.is_contiguous() ? t : t.contiguous();
    return data_aligned(contiguous, 16) ? contiguous : contiguous.clone();
}

velk::AttentionOperands dense_operands(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                       at::Tensor& output, float scale) {
    return velk::attention_operands(q.data_ptr(), k.data_ptr(), v.data_ptr(), output.data_ptr(),
                                    static_cast<int32_t>(q.size(1)), static_cast<int32_t>(k.size(1)),
                                    static_cast<int32_t>(q.size(2)), static_cast<int32_t>(q.size(0) * q.size(2)),
                                    scale);
}

// One instance: its attributes and its launch on the current stream of the current device; a
// failing attribute call raises with the CUDA error string.
template <int Queries, int Keys, bool Fixed = false>
void launch_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, at::Tensor& output,
                      float scale) {
    check_cuda_status(velk::launch_velk_tavrin_d128<Queries, Keys, Fixed>(dense_operands(q, k, v, output, scale),
                                                                          gpu::current_stream()));
}

using Launcher = void (*)(const at::Tensor&, const at::Tensor&, const at::Tensor&, at::Tensor&, float);

struct Instance {
    int query_tile;
    int key_tile;
    bool fixed_shape;
    Launcher launch;
};

// query tile, effective key tile, fixed shape -> launcher. The fixed shape is only looked for with
// 128-key tiles.
constexpr Instance kInstances[] = {
    {64, 64, false, &launch_attention<64, 64>},
    {64, 128, false, &launch_attention<64, 128>},
    {64, 128, true, &launch_attention<64, 128, true>},
    {128, 64, false, &launch_attention<128, 64>},
    {128, 128, false, &launch_attention<128, 128>},
    {128, 128, true, &launch_attention<128, 128, true>},
};

Launcher select_instance(int query_tile, int key_tile, bool fixed_shape) {
    for (const Instance& instance : kInstances) {
        if (instance.query_tile == query_tile && instance.key_tile == key_tile && instance.fixed_shape == fixed_shape)
            return instance.launch;
    }
    return nullptr;  // unreachable: the arguments were checked
}

}  // namespace

at::Tensor velk_flash_attention_forward(at::Tensor q, at::Tensor k, at::Tensor v, double scale, int key_tile,
                                        int query_tile) {
    check(gpu::is_device_tensor(q) && q.dim() == 4 && q.scalar_type() == at::kHalf,
          "Velk Tavrin requires CUDA FP16 BSND tensors");
    check(k.device() == q.device() && v.device() == q.device() && k.scalar_type() == q.scalar_type() &&
              v.scalar_type() == q.scalar_type(),
          "Velk Q/K/V must share device and FP16 dtype");
    check(q.size(0) >= 1 && q.size(1) >= 1 && q.size(2) >= 1 && q.size(3) == kHeadDim && k.dim() == 4 &&
              k.size(1) >= 1 && k.size(0) == q.size(0) && k.size(2) == q.size(2) && k.size(3) == kHeadDim &&
              v.sizes() == k.sizes(),
          "Velk Tavrin requires non-empty D128 MHA");
    check(velk::scale_is_valid(scale), "Velk attention scale must be finite and positive");
    check(!q.requires_grad() && !k.requires_grad() && !v.requires_grad(), "Velk Tavrin is an inference-only operator");
    check(key_tile == 0 || key_tile == 64 || key_tile == 128, "Velk attention key tile must be 0, 64 or 128");
    check(query_tile == 64 || query_tile == 128, "Velk attention query tile must be 64 or 128");

    gpu::OptionalDeviceGuard guard(q.device());
    check(current_device_is_volta(), "Velk Tavrin requires SM70");

    const int64_t queries = q.size(1);
    const int64_t keys = k.size(1);
    const int64_t heads = q.size(2);
    const int64_t batch_heads = q.size(0) * heads;
    const int64_t tiles = batch_heads * ((queries + query_tile - 1) / query_tile);
    constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
    check(queries <= kInt32Max && keys <= kInt32Max && batch_heads <= velk::kMaxBatchHeads && tiles <= kInt32Max,
          "Velk attention shape exceeds kernel index limits");

    q = aligned_contiguous(q);
    k = aligned_contiguous(k);
    v = aligned_contiguous(v);
    at::Tensor output = at::empty_like(q);

    const int effective_key_tile = key_tile != 0 ? key_tile : (queries >= 1024 && keys >= 1024 ? 128 : 64);
    const bool fixed_shape = effective_key_tile == 128 && queries == velk::kFixedTokens &&
                             keys == velk::kFixedTokens && heads == velk::kFixedHeads;
    select_instance(query_tile, effective_key_tile, fixed_shape)(q, k, v, output, static_cast<float>(scale));
    check_cuda_status(cudaGetLastError());
    return output;
}
