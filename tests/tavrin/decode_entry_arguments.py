"""Argument sets for the decode entry functions, as ordered dicts that tests mutate.

The tensors are zeros: these sets serve argument checks and launch bookkeeping, not numerics.
In the host build CPU tensors stand in for device tensors, so a tensor on the meta device is one
that is "not on CUDA".
"""

import torch

DECODE_PAGED_ORDER = [
    "q", "k_cache", "v_cache", "out", "block_table", "seq_lens", "tmp_out", "max_logits", "exp_sums",
    "active_num_partitions", "softmax_scale", "partition_size", "launch_num_partitions", "kv_cache_dtype",
    "k_scale", "v_scale", "window_left", "window_right", "anchor_lens", "anchored_window",
]
QK_SCORES_ORDER = ["q", "k_cache", "block_table", "seq_lens", "scale", "partition_size", "kv_cache_dtype", "k_scale"]


def cache_dtype_of(kv_cache_dtype):
    return torch.uint8 if kv_cache_dtype.startswith("fp8") else torch.float16


def decode_paged_arguments(B=2, H=4, H_kv=2, D=64, block_size=16, num_blocks=4, max_blocks=2, B_cap=3, P=2,
                           kv_cache_dtype="auto", tmp_out_dtype=torch.float16, seq_len=1, partition_size=256,
                           launch_num_partitions=None):
    """A valid decode_paged_fwd call (every sequence of length seq_len)."""
    cache_dtype = cache_dtype_of(kv_cache_dtype)
    return {
        "q": torch.zeros(B, H, D, dtype=torch.float16),
        "k_cache": torch.zeros(num_blocks, block_size, H_kv, D, dtype=cache_dtype),
        "v_cache": torch.zeros(num_blocks, block_size, H_kv, D, dtype=cache_dtype),
        "out": None,
        "block_table": torch.zeros(B, max_blocks, dtype=torch.int32),
        "seq_lens": torch.full((B,), seq_len, dtype=torch.int32),
        "tmp_out": torch.zeros(B_cap, H, P, D, dtype=tmp_out_dtype),
        "max_logits": torch.zeros(B_cap, H, P, dtype=torch.float32),
        "exp_sums": torch.zeros(B_cap, H, P, dtype=torch.float32),
        "active_num_partitions": torch.zeros(1, dtype=torch.int32),
        "softmax_scale": 0.125,
        "partition_size": partition_size,
        "launch_num_partitions": P if launch_num_partitions is None else launch_num_partitions,
        "kv_cache_dtype": kv_cache_dtype,
        "k_scale": 1.0,
        "v_scale": 1.0,
        "window_left": -1,
        "window_right": -1,
        "anchor_lens": None,
        "anchored_window": 0,
    }


def qk_scores_arguments(B=2, H=4, H_kv=2, D=64, block_size=16, num_blocks=4, max_blocks=2, kv_cache_dtype="auto",
                        seq_len=1, partition_size=256):
    """A valid decode_qk_scores_fwd call (every sequence of length seq_len)."""
    return {
        "q": torch.zeros(B, H, D, dtype=torch.float16),
        "k_cache": torch.zeros(num_blocks, block_size, H_kv, D, dtype=cache_dtype_of(kv_cache_dtype)),
        "block_table": torch.zeros(B, max_blocks, dtype=torch.int32),
        "seq_lens": torch.full((B,), seq_len, dtype=torch.int32),
        "scale": 0.125,
        "partition_size": partition_size,
        "kv_cache_dtype": kv_cache_dtype,
        "k_scale": 1.0,
    }


def call_decode_paged(tavrin, arguments):
    return tavrin.decode_paged_fwd(*(arguments[name] for name in DECODE_PAGED_ORDER))


def call_qk_scores(tavrin, arguments):
    return tavrin.decode_qk_scores_fwd(*(arguments[name] for name in QK_SCORES_ORDER))



def last_dim_strided(tensor):
    """Same sizes and dtype, but the last dimension has stride 2."""
    wide = torch.zeros(*tensor.shape[:-1], 2 * tensor.shape[-1], dtype=tensor.dtype)
    return wide[..., ::2]
