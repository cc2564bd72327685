"""Argument checks of decode_turboquant_paged_fwd (each message word for word, in the order the checks run),
the refusals that keep user-controlled layouts inside the tensors, and what the entry does around its launches:
the stream it takes, empty batches, the instance it picks, launches the runtime refuses."""

import gpu_host_layer
import pytest
import torch

import tavrin
from argument_mutations import change, reshape, seq, set_, to_dtype, to_meta
from decode_entry_arguments import last_dim_strided
from turboquant_fixtures import call_turboquant, turboquant_arguments


def with_head_dim(D):
    def mutate(args):
        args["q_rot"] = torch.zeros(*args["q_rot"].shape[:2], D)
        args["tmp_out"] = torch.zeros(*args["tmp_out"].shape[:3], D)
    return mutate


def given_out(*shape, dtype=torch.float16, device="cpu"):
    return set_(out=torch.zeros(*shape, dtype=dtype, device=device))


# (id, mutation of a valid argument set, exact message), in the order the checks run.
CHECKS = [
    ("q-rot-not-on-device", to_meta("q_rot"), "q_rot must be on CUDA"),
    ("kv-cache-not-on-device", to_meta("kv_cache"), "kv_cache must be on CUDA"),
    ("block-table-not-on-device", to_meta("block_table"), "block_table and seq_lens must be on CUDA"),
    ("seq-lens-not-on-device", to_meta("seq_lens"), "block_table and seq_lens must be on CUDA"),
    ("tmp-out-not-on-device", to_meta("tmp_out"), "workspace tensors must be on CUDA"),
    ("max-logits-not-on-device", to_meta("max_logits"), "workspace tensors must be on CUDA"),
    ("exp-sums-not-on-device", to_meta("exp_sums"), "workspace tensors must be on CUDA"),
    ("centroids-not-on-device", to_meta("centroids"), "centroids must be on CUDA"),
    ("q-rot-fp16", to_dtype("q_rot", torch.float16), "q_rot must be fp32"),
    ("kv-cache-int8", to_dtype("kv_cache", torch.int8), "TurboQuant kv_cache must be stored as uint8"),
    ("centroids-fp64", to_dtype("centroids", torch.float64), "centroids must be fp32"),
    ("tmp-out-fp16", to_dtype("tmp_out", torch.float16), "tmp_out must be fp32"),
    ("max-logits-fp16", to_dtype("max_logits", torch.float16), "max_logits must be fp32"),
    ("exp-sums-fp64", to_dtype("exp_sums", torch.float64), "exp_sums must be fp32"),
    ("block-table-int64", to_dtype("block_table", torch.int64), "block_table must be int32"),
    ("seq-lens-int64", to_dtype("seq_lens", torch.int64), "seq_lens must be int32"),
    ("q-rot-rank-4", reshape("q_rot", 2, 4, 1, 64), "q_rot must have shape [B, H, D]"),
    ("kv-cache-rank-3", reshape("kv_cache", 4, 16, 100), "kv_cache must have shape [num_blocks, block_size, H_kv, slot]"),
    ("block-table-rank-1", reshape("block_table", 4), "block_table must have shape [B, max_num_blocks]"),
    ("seq-lens-rank-2", reshape("seq_lens", 2, 1), "seq_lens must have shape [B]"),
    ("tmp-out-rank-3", reshape("tmp_out", 3, 4, 128), "tmp_out must have shape [B_cap, H, P, D]"),
    ("max-logits-rank-2", reshape("max_logits", 3, 8), "max_logits must have shape [B_cap, H, P]"),
    ("exp-sums-rank-4", reshape("exp_sums", 3, 4, 2, 1), "exp_sums must have shape [B_cap, H, P]"),
    ("q-rot-last-dim-strided", change("q_rot", last_dim_strided), "q_rot last dim must be contiguous"),
    ("kv-cache-last-dim-strided", change("kv_cache", last_dim_strided), "kv_cache last dim must be contiguous"),
    ("tmp-out-last-dim-strided", change("tmp_out", last_dim_strided), "tmp_out last dim must be contiguous"),
    ("block-table-rows-below-batch", reshape("block_table", 1, 2), "block_table batch size must cover q_rot batch size"),
    ("seq-lens-below-batch", reshape("seq_lens", 1), "seq_lens batch size must cover q_rot batch size"),
    ("tmp-out-batch-below-batch",
     seq(reshape("tmp_out", 1, 4, 2, 64), reshape("max_logits", 1, 4, 2), reshape("exp_sums", 1, 4, 2)),
     "tmp_out batch size must cover q_rot batch size"),
    ("tmp-out-heads-differ", reshape("tmp_out", 3, 8, 2, 64), "tmp_out head dimension mismatch"),
    ("tmp-out-head-dim-differs", reshape("tmp_out", 3, 4, 2, 32), "tmp_out head_dim mismatch"),
    ("max-logits-batch-differs", reshape("max_logits", 4, 4, 2), "max_logits shape mismatch"),
    ("max-logits-heads-differ", reshape("max_logits", 3, 2, 2), "max_logits shape mismatch"),
    ("max-logits-partitions-differ", reshape("max_logits", 3, 4, 3), "max_logits shape mismatch"),
    ("exp-sums-shape-differs", reshape("exp_sums", 3, 4, 1), "exp_sums shape mismatch"),
    ("zero-kv-heads", reshape("kv_cache", 4, 16, 0, 54), "num_heads_kv must be positive"),
    ("heads-not-multiple-of-kv-heads", reshape("kv_cache", 4, 16, 3, 54), "num_heads_q must be divisible by num_heads_kv"),
    ("partition-size-384", set_(partition_size=384), "Unsupported decode partition_size: 384"),
    ("partition-size-0", set_(partition_size=0), "Unsupported decode partition_size: 0"),
    ("partition-size-minus-256", set_(partition_size=-256), "Unsupported decode partition_size: -256"),
    # P = 4 covers 64 blocks of 16 tokens at 256 per partition (1024 <= 1024), not 65.
    ("block-table-beyond-workspace",
     seq(reshape("block_table", 2, 65), reshape("tmp_out", 3, 4, 4, 64), reshape("max_logits", 3, 4, 4),
         reshape("exp_sums", 3, 4, 4)),
     "TurboQuant decode workspace cannot cover block_table capacity"),
    ("mse-bits-2", set_(mse_bits=2), "TurboQuant Tavrin decode currently supports 3/4-bit MSE keys"),
    ("mse-bits-2-value-bits-5", set_(mse_bits=2, value_bits=5),
     "TurboQuant Tavrin decode currently supports 3/4-bit MSE keys"),
    ("value-bits-5", set_(value_bits=5), "TurboQuant Tavrin decode currently supports 3/4-bit values"),
    ("value-bits-2", set_(value_bits=2), "TurboQuant Tavrin decode currently supports 3/4-bit values"),
    ("codebook-8-for-4-bit-keys", seq(set_(mse_bits=4), reshape("centroids", 8)),
     "centroids tensor is too small for mse_bits"),
    ("codebook-7-for-3-bit-keys", reshape("centroids", 7), "centroids tensor is too small for mse_bits"),
    ("out-not-on-device", given_out(2, 4, 64, device="meta"), "out must be on CUDA"),
    ("out-fp32", given_out(2, 4, 64, dtype=torch.float32), "out must be fp16"),
    ("out-rank-2", given_out(2, 256), "out must have shape [B, H, D]"),
    ("out-batch-plus-one", given_out(3, 4, 64), "out must have same shape as q_rot"),
    ("out-last-dim-strided", set_(out=last_dim_strided(torch.zeros(2, 4, 64, dtype=torch.float16))),
     "out last dim must be contiguous"),
    ("head-dim-192", with_head_dim(192), "Unsupported head_dim for TurboQuant paged decode: 192"),
    ("head-dim-32", with_head_dim(32), "Unsupported head_dim for TurboQuant paged decode: 32"),
]
BY_ID = {row[0]: row for row in CHECKS}


def message_of(mutations, **shape):
    args = turboquant_arguments(**shape)
    for mutation in mutations:
        mutation(args)
    with pytest.raises(RuntimeError) as error:
        call_turboquant(tavrin, args)
    assert gpu_host_layer.launches() == []
    return str(error.value)


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in CHECKS])
def test_check_message(mutation, message):
    assert message_of([mutation]) == message


# Pairs (earlier check, later check) violated together: the earlier one reports. With the table above they pin
# the order of the checks.
ORDER_PAIRS = [
    ("q-rot-not-on-device", "kv-cache-not-on-device"),
    ("kv-cache-not-on-device", "block-table-not-on-device"),
    ("seq-lens-not-on-device", "tmp-out-not-on-device"),
    ("exp-sums-not-on-device", "centroids-not-on-device"),
    ("centroids-not-on-device", "q-rot-fp16"),
    ("q-rot-fp16", "kv-cache-int8"),
    ("kv-cache-int8", "centroids-fp64"),
    ("centroids-fp64", "tmp-out-fp16"),
    ("tmp-out-fp16", "max-logits-fp16"),
    ("max-logits-fp16", "exp-sums-fp64"),
    ("exp-sums-fp64", "block-table-int64"),
    ("block-table-int64", "seq-lens-int64"),
    ("seq-lens-int64", "q-rot-rank-4"),
    ("q-rot-rank-4", "kv-cache-rank-3"),
    ("kv-cache-rank-3", "block-table-rank-1"),
    ("block-table-rank-1", "seq-lens-rank-2"),
    ("seq-lens-rank-2", "tmp-out-rank-3"),
    ("tmp-out-rank-3", "max-logits-rank-2"),
    ("max-logits-rank-2", "exp-sums-rank-4"),
    ("exp-sums-rank-4", "q-rot-last-dim-strided"),
    ("q-rot-last-dim-strided", "kv-cache-last-dim-strided"),
    ("kv-cache-last-dim-strided", "tmp-out-last-dim-strided"),
    ("tmp-out-last-dim-strided", "block-table-rows-below-batch"),
    ("block-table-rows-below-batch", "seq-lens-below-batch"),
    ("seq-lens-below-batch", "tmp-out-batch-below-batch"),
    ("seq-lens-below-batch", "tmp-out-heads-differ"),
    ("tmp-out-heads-differ", "tmp-out-head-dim-differs"),
    ("tmp-out-head-dim-differs", "max-logits-batch-differs"),
    ("max-logits-partitions-differ", "exp-sums-shape-differs"),
    ("exp-sums-shape-differs", "zero-kv-heads"),
    ("exp-sums-shape-differs", "heads-not-multiple-of-kv-heads"),
    ("zero-kv-heads", "partition-size-384"),
    ("heads-not-multiple-of-kv-heads", "partition-size-384"),
    ("partition-size-384", "block-table-beyond-workspace"),
    ("partition-size-384", "mse-bits-2"),
    ("block-table-beyond-workspace", "mse-bits-2"),
    ("mse-bits-2", "value-bits-5"),
    ("value-bits-5", "codebook-7-for-3-bit-keys"),
    ("codebook-7-for-3-bit-keys", "out-fp32"),
    ("codebook-7-for-3-bit-keys", "head-dim-192"),
    ("out-not-on-device", "out-fp32"),
    ("out-fp32", "out-rank-2"),
    ("out-fp32", "out-batch-plus-one"),
    ("out-batch-plus-one", "out-last-dim-strided"),
    ("out-batch-plus-one", "head-dim-192"),
]


@pytest.mark.parametrize("earlier, later", ORDER_PAIRS, ids=[f"{a}-before-{b}" for a, b in ORDER_PAIRS])
def test_check_order(earlier, later):
    _, earlier_mutation, earlier_message = BY_ID[earlier]
    _, later_mutation, later_message = BY_ID[later]
    assert earlier_message != later_message
    assert message_of([later_mutation, earlier_mutation]) == earlier_message


@pytest.mark.parametrize("partition_size", [256, 512, 1024])
def test_capacity_check_compares_products(partition_size):
    """max_num_blocks * block_size <= partition_size * P, exactly at the limit and one block past it."""
    blocks = partition_size * 2 // 16
    args = turboquant_arguments(max_blocks=blocks, partition_size=partition_size, P=2)
    call_turboquant(tavrin, args)
    args = turboquant_arguments(max_blocks=blocks + 1, partition_size=partition_size, P=2)
    with pytest.raises(RuntimeError, match="^TurboQuant decode workspace cannot cover block_table capacity$"):
        call_turboquant(tavrin, args)


def test_capacity_of_huge_empty_tensors_does_not_overflow():
    """Sizes of empty tensors may multiply past 64 bits; the comparison still holds."""
    args = turboquant_arguments(B=0, B_cap=0, num_blocks=0, block_size=2 ** 40, max_blocks=2 ** 40)
    with pytest.raises(RuntimeError, match="^TurboQuant decode workspace cannot cover block_table capacity$"):
        call_turboquant(tavrin, args)


# ---- refusals that keep the kernels inside the tensors, after every check of the operator ----------------

def column_slice(tensor):
    return torch.zeros(tensor.shape[0], 2 * tensor.shape[1], dtype=tensor.dtype)[:, ::2]


def strided_vector(tensor):
    return torch.zeros(2 * tensor.shape[0], dtype=tensor.dtype)[::2]


def transposed_layout(tensor):
    b, h, p = tensor.shape
    return torch.zeros(h, b, p, dtype=tensor.dtype).transpose(0, 1)


def both_statistics(transform):
    return seq(change("max_logits", transform), change("exp_sums", transform))


LAYOUT_REFUSALS = [
    ("no-partitions",
     seq(reshape("tmp_out", 3, 4, 0, 64), reshape("max_logits", 3, 4, 0), reshape("exp_sums", 3, 4, 0),
         reshape("block_table", 2, 0)),
     "tmp_out must have at least one partition"),
    ("block-table-column-slice", change("block_table", column_slice), "block_table must be contiguous"),
    ("block-table-rows-aliased", change("block_table", lambda t: t[:1].expand(2, 2)), "block_table must be contiguous"),
    ("seq-lens-strided", change("seq_lens", strided_vector), "seq_lens must be contiguous"),
    ("seq-lens-expanded", change("seq_lens", lambda t: t[:1].expand(2)), "seq_lens must be contiguous"),
    ("centroids-strided", change("centroids", strided_vector), "centroids must be contiguous"),
    ("centroids-expanded", change("centroids", lambda t: t[:1].expand(16)), "centroids must be contiguous"),
    ("max-logits-partitions-strided", both_statistics(lambda t: torch.zeros(3, 4, 4)[:, :, ::2]),
     "max_logits last dim must be contiguous"),
    ("exp-sums-other-layout", change("exp_sums", transposed_layout), "exp_sums must have the same strides as max_logits"),
    # D 64: 24 bytes of 3-bit codes, 32 of 4-bit codes, 6 bytes of FP16 fields.
    ("slot-one-byte-short", reshape("kv_cache", 4, 16, 2, 53),
     "kv_cache slot must hold at least 54 bytes for this head_dim, mse_bits and value_bits"),
    ("slot-short-for-4-bit-values", set_(value_bits=4),
     "kv_cache slot must hold at least 62 bytes for this head_dim, mse_bits and value_bits"),
]


@pytest.mark.parametrize("mutation, message", [pytest.param(m, msg, id=i) for i, m, msg in LAYOUT_REFUSALS])
def test_layout_refusal(mutation, message):
    assert message_of([mutation]) == message


@pytest.mark.parametrize("layout", [row[0] for row in LAYOUT_REFUSALS])
@pytest.mark.parametrize("earlier", ["out-fp32", "head-dim-192", "codebook-7-for-3-bit-keys"])
def test_layout_refusals_follow_every_check_of_the_operator(layout, earlier):
    layout_mutation = {row[0]: row[1] for row in LAYOUT_REFUSALS}[layout]
    _, mutation, message = BY_ID[earlier]
    assert message_of([layout_mutation, mutation]) == message


def test_zero_partitions_are_refused_even_for_an_empty_batch():
    args = turboquant_arguments(B=0, B_cap=0, P=0, max_blocks=0)
    with pytest.raises(RuntimeError, match="^tmp_out must have at least one partition$"):
        call_turboquant(tavrin, args)


# ---- around the launches -----------------------------------------------------------------------------

def test_stream_is_taken_under_the_device_guard():
    """The stream is read once, after q_rot's device has become current, so the kernels are queued on that
    device's stream and not on the one of the caller's current device."""
    call_turboquant(tavrin, turboquant_arguments())
    assert gpu_host_layer.stream_requests() == [True]


@pytest.mark.parametrize("shape", [dict(B=0), dict(B=0, B_cap=0), dict(H=0)],
                         ids=["zero-sequences", "zero-sequences-empty-workspace", "zero-heads"])
@pytest.mark.parametrize("out_given", [False, True], ids=["out-allocated", "out-given"])
def test_empty_batch_returns_without_launch(shape, out_given):
    args = turboquant_arguments(**shape)
    if out_given:
        args["out"] = torch.empty(args["q_rot"].shape, dtype=torch.float16)
    out = call_turboquant(tavrin, args)
    assert out.shape == args["q_rot"].shape and out.dtype == torch.float16
    if out_given:
        assert out is args["out"]
    assert gpu_host_layer.launches() == []
    assert gpu_host_layer.get_last_error() == 0


def test_empty_batch_still_checks_head_dim():
    args = turboquant_arguments(B=0)
    with_head_dim(192)(args)
    with pytest.raises(RuntimeError, match="^Unsupported head_dim for TurboQuant paged decode: 192$"):
        call_turboquant(tavrin, args)


def test_unsupported_head_dim_leaves_a_given_out_untouched():
    args = turboquant_arguments(D=192)
    args["out"] = torch.full((2, 4, 192), 3.0, dtype=torch.float16)
    with pytest.raises(RuntimeError, match="^Unsupported head_dim for TurboQuant paged decode: 192$"):
        call_turboquant(tavrin, args)
    assert bool((args["out"] == 3).all())
    assert gpu_host_layer.launches() == []


def test_new_output_is_fp16_and_a_given_out_is_returned():
    args = turboquant_arguments()
    out = call_turboquant(tavrin, args)
    assert out.dtype == torch.float16 and out.shape == (2, 4, 64) and not out.requires_grad
    args["out"] = torch.full((2, 4, 64), 5.0, dtype=torch.float16)
    assert call_turboquant(tavrin, args) is args["out"]
    assert torch.equal(args["out"], out)


INSTANCES = [(D, P, k, v, r) for D in (64, 80, 96, 112, 128, 256) for P in (256, 512, 1024)
             for k in (3, 4) for v in (3, 4) for r in (False, True)]


@pytest.mark.parametrize("D, partition_size, mse_bits, value_bits, renormalize_keys", INSTANCES,
                         ids=[f"d{D}-p{P}-k{k}-v{v}-{'renorm' if r else 'plain'}" for D, P, k, v, r in INSTANCES])
def test_launches_of_each_instance(D, partition_size, mse_bits, value_bits, renormalize_keys):
    """The partition kernel with the five template values on grid (B, H, P) and no dynamic shared memory, then
    the reduce kernel with the first two on grid (B, H) with 8 bytes per partition."""
    args = turboquant_arguments(B=2, H=2, H_kv=1, D=D, B_cap=2, P=3, partition_size=partition_size,
                                mse_bits=mse_bits, value_bits=value_bits)
    args["renormalize_keys"] = renormalize_keys
    call_turboquant(tavrin, args)
    partition, reduce = gpu_host_layer.launches()
    flag = "true" if renormalize_keys else "false"
    assert partition["kernel"] == (f"tavrin::flash_attention_turboquant_decode_partition_kernel"
                                   f"<{D}, {partition_size}, {mse_bits}, {value_bits}, {flag}>")
    assert (partition["grid"], partition["block"], partition["smem"]) == ((2, 2, 3), (256, 1, 1), 0)
    assert reduce["kernel"] == f"tavrin::flash_attention_turboquant_decode_reduce_kernel<{D}, {partition_size}>"
    assert (reduce["grid"], reduce["block"], reduce["smem"]) == ((2, 2, 1), (256, 1, 1), 24)


@pytest.mark.parametrize("major, minor", [(8, 0), (7, 5), (6, 0)], ids=["sm80", "sm75", "sm60"])
def test_no_capability_gate(major, minor):
    gpu_host_layer.set_device_capability(major, minor)
    out = call_turboquant(tavrin, turboquant_arguments())
    assert bool((out == 0).all())


def test_refused_grid_raises_the_cuda_error_string():
    """65536 query heads exceed the grid's y limit: the runtime refuses both launches and the entry reports the
    pending error once, leaving none behind."""
    args = turboquant_arguments(B=1, H=65536, H_kv=1, B_cap=1, P=1, max_blocks=1)
    with pytest.raises(RuntimeError) as error:
        call_turboquant(tavrin, args)
    assert str(error.value) == "CUDA error: invalid configuration argument"
    assert gpu_host_layer.get_last_error() == 0


@pytest.mark.needs_resource_table  # the 80 static bytes come from the sm70 build
def test_reduce_beyond_the_shared_memory_limit_raises_the_cuda_error_string():
    """8 bytes per partition and 80 static bytes must fit 48 KB: 6134 partitions do, 6135 do not."""
    call_turboquant(tavrin, turboquant_arguments(B=1, H=1, H_kv=1, B_cap=1, P=6134, max_blocks=1))
    gpu_host_layer.clear_launches()
    with pytest.raises(RuntimeError) as error:
        call_turboquant(tavrin, turboquant_arguments(B=1, H=1, H_kv=1, B_cap=1, P=6135, max_blocks=1))
    assert str(error.value) == "CUDA error: invalid argument"
    assert gpu_host_layer.get_last_error() == 0
    assert [r["kernel"].split("<")[0] for r in gpu_host_layer.launches()] == [
        "tavrin::flash_attention_turboquant_decode_partition_kernel"]
