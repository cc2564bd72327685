"""Argument sets for the paged prefill operators, as ordered dicts that tests mutate, and the
helpers that run them.

The tensors of these sets are zeros: they serve argument checks and launch bookkeeping, not
numerics. In the host build CPU tensors stand in for device tensors, so a tensor on the meta device
is one that is "not on CUDA".
"""

import torch

# Every environment switch of paged prefill.
PREFILL_SWITCHES = [
    "TAVRIN_PREFILL_D256_LOW_SMEM", "TAVRIN_PREFILL_D256_BM32_PHASE", "TAVRIN_PREFILL_CONTIG_FAST",
    "TAVRIN_PREFILL_D256_SCALAR_QK", "TAVRIN_PREFILL_D256_BM32", "TAVRIN_PREFILL_D256_OUTPUT_STRIDE_268",
    "TAVRIN_PREFILL_D256_SOFTWARE_PIPELINE", "TAVRIN_PREFILL_D256_SW_PIPELINE_QK",
    "TAVRIN_PREFILL_D256_SW_PIPELINE_PV", "TAVRIN_PREFILL_D256_BM32_ALL_P", "TAVRIN_PREFILL_D256_BM32_PAIR_SCRATCH",
]

PREFILL_ORDER = [
    "q", "k_cache", "v_cache", "out", "block_table", "seq_lens", "softmax_scale", "kv_cache_dtype", "k_scale",
    "v_scale", "is_causal", "window_left", "window_right", "anchor_lens", "anchored_window",
]
FIXED_ORDER = ["q", "k_cache", "v_cache", "out", "softmax_lse", "block_table", "seq_lens", "softmax_scale"]


def cache_dtype_of(kv_cache_dtype):
    return torch.uint8 if kv_cache_dtype.startswith("fp8") else torch.float16


def prefill_arguments(B=2, H=4, H_kv=2, M=3, D=64, block_size=16, num_blocks=4, max_blocks=2,
                      kv_cache_dtype="auto", seq_len=3):
    """A valid prefill_paged_fwd call (every sequence of length seq_len, block table of zeros)."""
    cache_dtype = cache_dtype_of(kv_cache_dtype)
    return {
        "q": torch.zeros(B, H, M, D, dtype=torch.float16),
        "k_cache": torch.zeros(num_blocks, block_size, H_kv, D, dtype=cache_dtype),
        "v_cache": torch.zeros(num_blocks, block_size, H_kv, D, dtype=cache_dtype),
        "out": None,
        "block_table": torch.zeros(B, max_blocks, dtype=torch.int32),
        "seq_lens": torch.full((B,), seq_len, dtype=torch.int32),
        "softmax_scale": 0.125,
        "kv_cache_dtype": kv_cache_dtype,
        "k_scale": 1.0,
        "v_scale": 1.0,
        "is_causal": True,
        "window_left": -1,
        "window_right": -1,
        "anchor_lens": None,
        "anchored_window": 0,
    }


def fixed_arguments(B=1, H=2, H_kv=1, M=32, num_blocks=2, max_blocks=1, seq_len=32):
    """A valid prefill_paged_d256_bm32_allp_pair_scratch_fwd call (pages of 784 tokens, D = 256)."""
    return {
        "q": torch.zeros(B, H, M, 256, dtype=torch.float16),
        "k_cache": torch.zeros(num_blocks, 784, H_kv, 256, dtype=torch.float16),
        "v_cache": torch.zeros(num_blocks, 784, H_kv, 256, dtype=torch.float16),
        "out": None,
        "softmax_lse": None,
        "block_table": torch.zeros(B, max_blocks, dtype=torch.int32),
        "seq_lens": torch.full((B,), seq_len, dtype=torch.int32),
        "softmax_scale": 0.0625,
    }


def call_prefill(tavrin, arguments):
    return tavrin.prefill_paged_fwd(*(arguments[name] for name in PREFILL_ORDER))


def call_fixed(tavrin, arguments):
    return tavrin.prefill_paged_d256_bm32_allp_pair_scratch_fwd(*(arguments[name] for name in FIXED_ORDER))



# ---- mutations of an argument set ------------------------------------------------------------







def use_code(code):
    """Switch a prefill argument set to another cache encoding, with matching cache tensors."""
    def mutate(args):
        args["kv_cache_dtype"] = code
        args["k_cache"] = args["k_cache"].to(cache_dtype_of(code))
        args["v_cache"] = args["v_cache"].to(cache_dtype_of(code))
    return mutate


def anchored(window=16, anchors=None):
    def mutate(args):
        args["anchored_window"] = window
        args["anchor_lens"] = (torch.zeros(args["q"].shape[0], dtype=torch.int32) if anchors is None else anchors)
    return mutate


def strided_last_dim(tensor):
    """Same sizes and dtype, last dimension of stride 2."""
    return torch.zeros(*tensor.shape[:-1], 2 * tensor.shape[-1], dtype=tensor.dtype)[..., ::2]


def padded_dim(dim, extra):
    """Same sizes and dtype, dimension `dim` padded so that the stride of dim - 1 grows by `extra` rows."""
    def transform(tensor):
        shape = list(tensor.shape)
        shape[dim] += extra
        return torch.zeros(*shape, dtype=tensor.dtype).narrow(dim, 0, tensor.shape[dim])
    return transform


# ---- the operators built on the paged prefill kernels ------------------------------------------

SPLITKV_ORDER = [
    "q", "k_cache", "v_cache", "out", "block_table", "seq_lens", "softmax_scale", "kv_cache_dtype", "k_scale",
    "v_scale", "is_causal", "window_left", "window_right", "split_tokens", "max_kv_len",
]
BFLA_ORDER = [
    "q", "k_cache", "v_cache", "out", "block_table", "seq_lens", "bfla_block_mask", "bfla_mask_block_n",
    "softmax_scale", "kv_cache_dtype", "k_scale", "v_scale", "is_causal", "window_left", "window_right",
]
DECODE_WMMA_ORDER = ["q", "k_cache", "v_cache", "out", "block_table", "seq_lens", "softmax_scale", "kv_cache_dtype",
                     "k_scale", "v_scale"]
SPLITKV3_ORDER = ["q", "k_cache", "v_cache", "out", "softmax_lse", "split_tmp_out", "split_tmp_row_max",
                  "split_tmp_row_sum", "block_table", "actual_n", "softmax_scale"]
FP8_BRIDGE_ORDER = ["k_cache", "v_cache", "block_table", "seq_lens", "k_out", "v_out", "k_scale", "v_scale"]


def splitkv_arguments(B=2, H=4, H_kv=2, M=3, block_size=16, num_blocks=4, max_blocks=2, kv_cache_dtype="auto",
                      seq_len=3, split_tokens=128, max_kv_len=256):
    """A valid prefill_paged_splitkv_fwd call (D = 256; two splits of one tile unless changed)."""
    args = prefill_arguments(B=B, H=H, H_kv=H_kv, M=M, D=256, block_size=block_size, num_blocks=num_blocks,
                             max_blocks=max_blocks, kv_cache_dtype=kv_cache_dtype, seq_len=seq_len)
    del args["anchor_lens"], args["anchored_window"]
    args.update(split_tokens=split_tokens, max_kv_len=max_kv_len)
    return args


def bfla_arguments(B=2, H=4, H_kv=2, M=3, block_size=16, num_blocks=4, max_blocks=2, seq_len=3, mask_block_n=64):
    """A valid prefill_paged_bfla_fwd call (D = 256, a mask of ones covering every tile)."""
    args = prefill_arguments(B=B, H=H, H_kv=H_kv, M=M, D=256, block_size=block_size, num_blocks=num_blocks,
                             max_blocks=max_blocks, seq_len=seq_len)
    del args["anchor_lens"], args["anchored_window"]
    key_tiles = -(-block_size * max_blocks // mask_block_n)
    args.update(bfla_block_mask=torch.ones(B, H_kv, -(-M // mask_block_n), key_tiles, dtype=torch.int32),
                bfla_mask_block_n=mask_block_n)
    return args


def decode_wmma_arguments(B=2, H=4, H_kv=2, D=64, block_size=16, num_blocks=4, max_blocks=2, kv_cache_dtype="auto",
                          seq_len=3):
    """A valid decode_paged_wmma_fwd call (q [B, H, D])."""
    cache_dtype = cache_dtype_of(kv_cache_dtype)
    return {
        "q": torch.zeros(B, H, D, dtype=torch.float16),
        "k_cache": torch.zeros(num_blocks, block_size, H_kv, D, dtype=cache_dtype),
        "v_cache": torch.zeros(num_blocks, block_size, H_kv, D, dtype=cache_dtype),
        "out": None,
        "block_table": torch.zeros(B, max_blocks, dtype=torch.int32),
        "seq_lens": torch.full((B,), seq_len, dtype=torch.int32),
        "softmax_scale": 0.125,
        "kv_cache_dtype": kv_cache_dtype,
        "k_scale": 1.0,
        "v_scale": 1.0,
    }


def splitkv3_workspaces(H, M):
    return {"split_tmp_out": torch.zeros(1, H, 3, M, 256), "split_tmp_row_max": torch.zeros(1, H, 3, M),
            "split_tmp_row_sum": torch.zeros(1, H, 3, M)}


def splitkv3_arguments(H=2, H_kv=1, M=32, num_blocks=2, max_blocks=1, actual_n=32):
    """A valid prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd call (one sequence, pages of 784)."""
    args = fixed_arguments(B=1, H=H, H_kv=H_kv, M=M, num_blocks=num_blocks, max_blocks=max_blocks)
    del args["seq_lens"]
    args.update(splitkv3_workspaces(H, M))
    args["actual_n"] = actual_n
    return args


def fp8_bridge_arguments(num_seqs=2, num_blocks=4, block_size=16, H_kv=2, D=8, max_blocks=2, out_block_size=16,
                         out_blocks_per_seq=2, seq_len=3):
    """A valid fp8_*_paged_kv_to_fp16 call."""
    return {
        "k_cache": torch.zeros(num_blocks, block_size, H_kv, D, dtype=torch.uint8),
        "v_cache": torch.zeros(num_blocks, block_size, H_kv, D, dtype=torch.uint8),
        "block_table": torch.zeros(num_seqs, max_blocks, dtype=torch.int32),
        "seq_lens": torch.full((num_seqs,), seq_len, dtype=torch.int32),
        "k_out": torch.zeros(num_seqs * out_blocks_per_seq, out_block_size, H_kv, D, dtype=torch.float16),
        "v_out": torch.zeros(num_seqs * out_blocks_per_seq, out_block_size, H_kv, D, dtype=torch.float16),
        "k_scale": 1.0,
        "v_scale": 1.0,
    }


def call_splitkv(tavrin, arguments):
    return tavrin.prefill_paged_splitkv_fwd(*(arguments[name] for name in SPLITKV_ORDER))


def call_bfla(tavrin, arguments):
    return tavrin.prefill_paged_bfla_fwd(*(arguments[name] for name in BFLA_ORDER))


def call_decode_wmma(tavrin, arguments):
    return tavrin.decode_paged_wmma_fwd(*(arguments[name] for name in DECODE_WMMA_ORDER))


def call_splitkv3(tavrin, arguments):
    return tavrin.prefill_paged_d256_bm32_allp_pair_scratch_splitkv3_fwd(*(arguments[name] for name in SPLITKV3_ORDER))


def call_fp8_bridge(tavrin, fmt, arguments):
    operator = tavrin.fp8_e4m3_paged_kv_to_fp16 if fmt == "e4m3" else tavrin.fp8_e5m2_paged_kv_to_fp16
    return operator(*(arguments[name] for name in FP8_BRIDGE_ORDER))
