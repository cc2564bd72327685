"""Argument sets for decode_paged_xqa_fwd, as ordered dicts that tests mutate.

The tensors are zeros: these sets serve argument checks and launch bookkeeping, not numerics. In the host
build CPU tensors stand in for device tensors, so a tensor on the meta device is one that is "not on CUDA".
"""

import torch

from xqa_fixtures import XQA_ORDER


def cache_dtype_of(kv_cache_dtype):
    return torch.uint8 if kv_cache_dtype.startswith("fp8") else torch.float16


def xqa_arguments(B=2, q_per_kv=4, H_kv=1, block_size=16, num_blocks=4, max_blocks=2, B_cap=3, P=2,
                  kv_cache_dtype="auto", partition_size=256, seq_len=1, launch_num_partitions=None, max_seq_len=1):
    """A valid decode_paged_xqa_fwd call (every sequence of length seq_len) that the generic route serves."""
    H = q_per_kv * H_kv
    cache_dtype = cache_dtype_of(kv_cache_dtype)
    tmp_dtype = torch.float32 if kv_cache_dtype in ("fp8", "fp8_e4m3") else torch.float16
    return {
        "q": torch.zeros(B, H, 256, dtype=torch.float16),
        "k_cache": torch.zeros(num_blocks, block_size, H_kv, 256, dtype=cache_dtype),
        "v_cache": torch.zeros(num_blocks, block_size, H_kv, 256, dtype=cache_dtype),
        "out": None,
        "block_table": torch.zeros(B, max_blocks, dtype=torch.int32),
        "seq_lens": torch.full((B,), seq_len, dtype=torch.int32),
        "tmp_out": torch.zeros(B_cap, H, P, 256, dtype=tmp_dtype),
        "max_logits": torch.zeros(B_cap, H, P, dtype=torch.float32),
        "exp_sums": torch.zeros(B_cap, H, P, dtype=torch.float32),
        "active_num_partitions": torch.zeros(1, dtype=torch.int32),
        "scale": 0.0625,
        "partition_size": partition_size,
        "launch_num_partitions": P if launch_num_partitions is None else launch_num_partitions,
        "kv_cache_dtype": kv_cache_dtype,
        "k_scale": 1.0,
        "v_scale": 1.0,
        "window_left": -1,
        "window_right": -1,
        "max_seq_len": max_seq_len,
    }


def call_xqa(tavrin, arguments):
    return tavrin.decode_paged_xqa_fwd(*(arguments[name] for name in XQA_ORDER))


def on_meta(tensor):
    return torch.empty_like(tensor, device="meta")


def last_dim_strided(tensor):
    """Same sizes and dtype, but the last dimension has stride 2."""
    wide = torch.zeros(*tensor.shape[:-1], 2 * tensor.shape[-1], dtype=tensor.dtype, device=tensor.device)
    return wide[..., ::2]


def misaligned(tensor, elements=1):
    """Same sizes, dtype and strides, with the data `elements` elements past an aligned address."""
    storage = torch.zeros(tensor.numel() + 64, dtype=tensor.dtype)
    return storage[elements:elements + tensor.numel()].view(tensor.shape)
