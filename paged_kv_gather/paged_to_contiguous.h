// The entry functions of the module fennix, one per Python function.
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

// A paged FP16 cache [num_blocks, block_size, num_heads, head_dim] gathered into packed rows
// [num_seqs * max_blocks_per_seq * block_size, num_heads, head_dim], sequence after sequence.
at::Tensor paged_to_contiguous(at::Tensor cache, at::Tensor block_table, at::Tensor seq_lens);

// The same for a key/value pair sharing one block table: [keys, values].
std::vector<at::Tensor> paged_kv_to_contiguous(at::Tensor k_cache, at::Tensor v_cache, at::Tensor block_table,
                                               at::Tensor seq_lens);
