// The staged XQA decode launcher and its two kernel instances (QK pass <256, 6, true, 192, 2>,
// PV pass <256, 6, true, 192, 4>).
#include <string>

#include <gpu/cuda.h>

#include "flash_decode_paged_launch.h"
#include "flash_decode_xqa_launch.h"
#include "flash_decode_xqa_staged.cuh"
#include "flash_decode_xqa_staged_launch.h"
#include "paged_kv_cache.cuh"

namespace tavrin {

namespace {

// Raises `prefix` and the runtime's error string when an attribute call failed; the error it
// left as the last error is taken with it, so no later check reports it a second time.
void check_attribute(cudaError_t status, const char* prefix) {
    if (status == cudaSuccess) return;
    (void)cudaGetLastError();
    const std::string message = std::string(prefix) + cudaGetErrorString(status);
    refuse_launch(message.c_str());
}

int narrow(int64_t extent) { return extent > INT32_MAX ? INT32_MAX : static_cast<int>(extent); }

}  // namespace

void launch_flash_attention_decode_paged_xqa_tc_256_staged(
    const TensorView& q, const TensorView& k_cache, const TensorView& v_cache, const TensorView& out,
    const TensorView& block_table, const TensorView& seq_lens, const TensorView& tmp_out,
    const TensorView& max_logits, const TensorView& exp_sums, const TensorView& online_rescales,
    const TensorView& active_num_partitions, float scale, int launch_num_partitions, bool split_reduce,
    int split_reduce_d_tile, cudaStream_t stream) {
    constexpr auto kQk = &flash_attention_decode_xqa_tc_qk_softmax_staged_kernel_256_wide<256, 6, true, 192, 2>;
    constexpr auto kPv = &flash_attention_decode_xqa_tc_pv_staged_kernel_256_wide<256, 6, true, 192, 4>;
    check_attribute(cudaFuncSetAttribute(kQk, cudaFuncAttributeMaxDynamicSharedMemorySize, staged_xqa::kQkSharedBytes),
                    "Failed to set staged XQA QK shared memory: ");
    check_attribute(cudaFuncSetAttribute(kQk, cudaFuncAttributePreferredSharedMemoryCarveout, 100),
                    "Failed to set staged XQA QK shared-memory carveout: ");
    check_attribute(cudaFuncSetAttribute(kPv, cudaFuncAttributeMaxDynamicSharedMemorySize, staged_xqa::kPvSharedBytes),
                    "Failed to set staged XQA PV shared memory: ");
    check_attribute(cudaFuncSetAttribute(kPv, cudaFuncAttributePreferredSharedMemoryCarveout, 100),
                    "Failed to set staged XQA PV shared-memory carveout: ");

    const int batch = narrow(q.size(0));
    const int num_heads = narrow(q.size(1));
    const int num_kv_heads = narrow(k_cache.size(2));
    const int block_size = narrow(k_cache.size(1));
    const int max_blocks = narrow(block_table.size(1));
    const int num_blocks = narrow(k_cache.size(0) < v_cache.size(0) ? k_cache.size(0) : v_cache.size(0));
    const int kv_capacity = paged_kv_capacity(block_size, max_blocks);
    const dim3 grid(batch, num_kv_heads, launch_num_partitions);

    gpu::launch<kQk>(grid, dim3(staged_xqa::kThreads, 1, 1), staged_xqa::kQkSharedBytes, stream,
                     static_cast<const __half*>(q.data), static_cast<const __half*>(k_cache.data),
                     static_cast<__half*>(tmp_out.data), static_cast<float*>(max_logits.data),
                     static_cast<float*>(exp_sums.data), static_cast<float*>(online_rescales.data),
                     static_cast<const int*>(block_table.data), static_cast<const int*>(seq_lens.data),
                     static_cast<const int*>(active_num_partitions.data), batch, max_blocks, launch_num_partitions,
                     num_heads, num_kv_heads, block_size, q.stride(0), q.stride(1), tmp_out.stride(0),
                     tmp_out.stride(1), tmp_out.stride(2), max_logits.stride(0), max_logits.stride(1),
                     online_rescales.stride(0), online_rescales.stride(1), k_cache.stride(0), k_cache.stride(1),
                     k_cache.stride(2), scale, num_blocks);
    check_xqa_launch(cudaGetLastError());
    gpu::launch<kPv>(grid, dim3(staged_xqa::kThreads, 1, 1), staged_xqa::kPvSharedBytes, stream,
                     static_cast<const __half*>(v_cache.data), static_cast<const __half*>(tmp_out.data),
                     static_cast<__half*>(tmp_out.data), static_cast<const float*>(exp_sums.data),
                     static_cast<const float*>(online_rescales.data), static_cast<const int*>(block_table.data),
                     static_cast<const int*>(seq_lens.data), static_cast<const int*>(active_num_partitions.data),
                     batch, max_blocks, launch_num_partitions, num_heads, num_kv_heads, block_size,
                     tmp_out.stride(0), tmp_out.stride(1), tmp_out.stride(2), max_logits.stride(0),
                     max_logits.stride(1), online_rescales.stride(0), online_rescales.stride(1), v_cache.stride(0),
                     v_cache.stride(1), v_cache.stride(2), num_blocks);
    check_xqa_launch(cudaGetLastError());

    if (split_reduce) {
        launch_flash_attention_decode_xqa_split_reduce<256, 0, __half>(out, seq_lens, tmp_out, max_logits, exp_sums,
                                                                      launch_num_partitions, split_reduce_d_tile,
                                                                      stream, 0, 0, 0, kv_capacity);
    } else {
        launch_flash_attention_decode_reduce<256, 256, 0, __half>(
            tmp_out.data, static_cast<const float*>(max_logits.data), static_cast<const float*>(exp_sums.data),
            static_cast<const int*>(seq_lens.data), static_cast<const int*>(active_num_partitions.data), out.data,
            batch, launch_num_partitions, num_heads, tmp_out.stride(0), tmp_out.stride(1), tmp_out.stride(2),
            max_logits.stride(0), max_logits.stride(1), out.stride(0), out.stride(1), 0, 0, 0, 0, kv_capacity,
            stream);
    }
    check_xqa_launch(cudaGetLastError());
}

}  // namespace tavrin
