// SplitKWorkspace: the caller-allocated scratch in which split-K decode keeps one partial
// softmax result per (sequence, query head, partition) between a partition kernel and the
// kernel that merges the partitions.
//
//   tmp_out     [B_cap, H, P, D]  FP16 (FP32 where the operator allows it): the partition's
//                                 output row, already divided by the partition's exp sum
//   max_logits  [B_cap, H, P]     FP32: the partition's largest scaled logit (never below -1e20)
//   exp_sums    [B_cap, H, P]     FP32: sum of exp(logit - partition maximum)
//   active_num_partitions [1]     INT32 on the device: passed by address, never read on the host
//
// B_cap >= B and P = tmp_out.size(2) >= the call's launch partition count: a workspace sized for
// a larger batch or more partitions serves smaller calls, and entries a call does not compute
// keep their contents. The kernels honour the strides of tmp_out dims 0-2 and of max_logits
// dims 0-1, and address exp_sums with the strides of max_logits; the last dimensions have unit
// stride. Operators never allocate, resize or clear the workspace.
#pragma once

#include <ATen/Tensor.h>

struct SplitKWorkspace {
    at::Tensor& tmp_out;
    at::Tensor& max_logits;
    at::Tensor& exp_sums;
    const at::Tensor& active_num_partitions;

    int64_t partition_capacity() const { return tmp_out.size(2); }

    // The kernels write exp_sums at the offsets of max_logits, so the two must share one layout
    // with a unit-stride partition dimension; otherwise writes could land outside exp_sums.
    // Strides of dimensions of size 1 are never used and so never matter. Both expect tensors
    // of three dimensions with equal sizes.
    bool max_logits_partitions_contiguous() const {
        return max_logits.size(2) <= 1 || max_logits.stride(2) == 1;
    }
    bool exp_sums_layout_matches_max_logits() const {
        for (int64_t i = 0; i < 3; ++i) {
            if (exp_sums.size(i) > 1 && exp_sums.stride(i) != max_logits.stride(i)) {
                return false;
            }
        }
        return true;
    }
};
