// The parameters every paged prefill launcher starts from, taken from the views of a call. Kept
// apart from the variant selection so that a program without the whole instance table (the
// simulator harness) can build them the same way.
#include <cstdint>

#include "fused_mha_forward_paged_launch.h"

namespace tavrin {

namespace {

inline int narrow_extent(int64_t extent) {
    return extent > INT32_MAX ? INT32_MAX : static_cast<int>(extent);
}

}  // namespace

PrefillPagedParams prefill_paged_params(const TensorView& q, const TensorView& k_cache,
                                        const TensorView& v_cache, const TensorView& out,
                                        const TensorView& softmax_lse,
                                        const TensorView& block_table,
                                        const TensorView& seq_lens) {
    PrefillPagedParams p{};
    p.q = q.data;
    p.k_cache = k_cache.data;
    p.v_cache = v_cache.data;
    p.out = out.data;
    p.softmax_lse = static_cast<float*>(softmax_lse.data);
    p.block_table = static_cast<const int*>(block_table.data);
    p.seq_lens = static_cast<const int*>(seq_lens.data);
    p.B = narrow_extent(q.size(0));
    p.H = narrow_extent(q.size(1));
    p.M = narrow_extent(q.size(2));
    p.block_size = narrow_extent(k_cache.size(1));
    p.Hkv = narrow_extent(k_cache.size(2));
    p.max_num_blocks = narrow_extent(block_table.size(1));
    p.kv_capacity = paged_table_capacity(k_cache.size(1), block_table.size(1));
    for (int i = 0; i < 3; ++i) {
        p.k_stride[i] = k_cache.stride(i);
        p.v_stride[i] = v_cache.stride(i);
    }
    p.num_blocks = narrow_extent(k_cache.size(0) < v_cache.size(0) ? k_cache.size(0) : v_cache.size(0));
    return p;
}

}  // namespace tavrin
