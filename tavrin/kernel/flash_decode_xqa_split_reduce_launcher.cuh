// Launcher of the XQA split-reduce: the statistics pass, then the output pass of the chosen
// D tile, each checked. Included by instances/xqa_split_reduce_*.cu, which instantiate it.
#pragma once

#include <cstdint>

#include <gpu/cuda.h>

#include "flash_decode_xqa_launch.h"
#include "flash_decode_xqa_split_reduce.cuh"

namespace tavrin {

template <int PARTITION_SIZE, int SCHEDULE, typename TmpT, int D_TILE>
void launch_xqa_reduce_output(const TensorView& out, const TensorView& seq_lens, const TensorView& tmp_out,
                              const TensorView& max_logits, const TensorView& exp_sums, int num_seqs, int num_heads,
                              int launch_num_partitions, cudaStream_t stream, int t0, int t1, int t2,
                              int kv_capacity) {
    gpu::launch<&flash_attention_decode_xqa_reduce_output_kernel<256, PARTITION_SIZE, D_TILE, SCHEDULE, TmpT>>(
        dim3(num_seqs, num_heads, 256 / D_TILE), dim3(D_TILE, 1, 1), 0, stream,
        static_cast<const TmpT*>(tmp_out.data), static_cast<const float*>(max_logits.data),
        static_cast<const float*>(exp_sums.data), static_cast<const int*>(seq_lens.data),
        static_cast<__half*>(out.data), num_seqs, launch_num_partitions, num_heads, tmp_out.stride(0),
        tmp_out.stride(1), tmp_out.stride(2), max_logits.stride(0), max_logits.stride(1), out.stride(0),
        out.stride(1), t0, t1, t2, kv_capacity);
}

template <int PARTITION_SIZE, int SCHEDULE, typename TmpT>
void launch_flash_attention_decode_xqa_split_reduce(const TensorView& out, const TensorView& seq_lens,
                                                    const TensorView& tmp_out, const TensorView& max_logits,
                                                    const TensorView& exp_sums, int launch_num_partitions, int d_tile,
                                                    cudaStream_t stream, int t0, int t1, int t2, int kv_capacity) {
    const int num_seqs = out.size(0) > INT32_MAX ? INT32_MAX : static_cast<int>(out.size(0));
    const int num_heads = out.size(1) > INT32_MAX ? INT32_MAX : static_cast<int>(out.size(1));
    // A copy of the partition maxima; the per-kernel limit is left at its default, so a count
    // beyond it makes the launch fail and the check below raise.
    const size_t shared_bytes = static_cast<size_t>(4 * static_cast<int64_t>(launch_num_partitions));
    gpu::launch<&flash_attention_decode_xqa_reduce_stats_kernel<PARTITION_SIZE, SCHEDULE>>(
        dim3(num_seqs, num_heads, 1), dim3(kXqaStatsThreads, 1, 1), shared_bytes, stream,
        static_cast<float*>(max_logits.data), static_cast<float*>(exp_sums.data),
        static_cast<const int*>(seq_lens.data), num_seqs, launch_num_partitions, num_heads, max_logits.stride(0),
        max_logits.stride(1), t0, t1, t2, kv_capacity);
    check_xqa_launch(cudaGetLastError());

#define TAVRIN_XQA_OUTPUT_ARGS                                                                                 \
    out, seq_lens, tmp_out, max_logits, exp_sums, num_seqs, num_heads, launch_num_partitions, stream, t0, t1, \
        t2, kv_capacity
    if (d_tile == 16) launch_xqa_reduce_output<PARTITION_SIZE, SCHEDULE, TmpT, 16>(TAVRIN_XQA_OUTPUT_ARGS);
    else if (d_tile == 32) launch_xqa_reduce_output<PARTITION_SIZE, SCHEDULE, TmpT, 32>(TAVRIN_XQA_OUTPUT_ARGS);
    else launch_xqa_reduce_output<PARTITION_SIZE, SCHEDULE, TmpT, 8>(TAVRIN_XQA_OUTPUT_ARGS);
#undef TAVRIN_XQA_OUTPUT_ARGS
    check_xqa_launch(cudaGetLastError());
}

}  // namespace tavrin

#define TAVRIN_XQA_SPLIT_REDUCE_INSTANCE(P, S, T)                                                             \
    template void launch_flash_attention_decode_xqa_split_reduce<P, S, T>(                                     \
        const TensorView&, const TensorView&, const TensorView&, const TensorView&, const TensorView&, int, int, \
        cudaStream_t, int, int, int, int);
