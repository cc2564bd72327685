"""skelvin's tile layout operators: the gather of q, k and v into 64-slot tiles by a source map, and
the untiling of the attention result combined with the gated compressed result, against index
references; their check messages in order; no capability gate."""
import pytest
import torch

import gpu_host_layer
import skelvin
from velk_arguments import meta, misaligned, replace, strided

HEAD_DIM = 128
TILE_MESSAGE = "Velk layout requires nonempty CUDA BSHD with D128"
OPERAND_MESSAGE = "Velk layout input must be aligned contiguous FP16 on one device"
QKV_MESSAGE = "QKV shapes differ"
SOURCE_MAP_MESSAGE = "Velk source map must be contiguous int32 tile rows"
OUT_MESSAGE = "Velk tiled output shape mismatch"
SPARSE_MESSAGE = "Velk sparse output requires nonempty CUDA tile geometry"
GATE_MESSAGE = "Velk gate geometry mismatch"
COMPRESSED_MESSAGE = "Velk compressed geometry mismatch"
UNTILE_MAP_MESSAGE = "Velk untiling map mismatch"


def halves(*shape, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return (torch.rand(*shape, generator=generator, dtype=torch.float64) * 4 - 2).half()


# ---- tile ----------------------------------------------------------------------------------------

def tile_reference(q, k, v, rows):
    tokens = q.shape[1]
    valid = (rows >= 0) & (rows < tokens)
    gathered = [t[:, rows.clamp(0, tokens - 1).long()] for t in (q, k, v)]
    return torch.stack([torch.where(valid.view(1, -1, 1, 1), g, torch.zeros((), dtype=g.dtype)) for g in gathered])


def tile_operands(batch=2, tokens=50, heads=3, tiled=128):
    q, k, v = (halves(batch, tokens, heads, HEAD_DIM, seed=s) for s in (1, 2, 3))
    generator = torch.Generator().manual_seed(4)
    rows = torch.randint(-3, tokens + 3, (tiled,), generator=generator, dtype=torch.int32)
    rows[:4] = torch.tensor([-1, tokens, 7, 7], dtype=torch.int32)  # padding both ways, a duplicate
    out = torch.full((3, batch, tiled, heads, HEAD_DIM), float("nan"), dtype=torch.float16)
    return q, k, v, rows, out


def test_tile_gathers_by_source_map():
    q, k, v, rows, out = tile_operands()
    result = skelvin._velk_tile_qkv_prevalidated(q, k, v, rows, out)
    assert result.data_ptr() == out.data_ptr()
    assert torch.equal(out, tile_reference(q, k, v, rows))
    assert (out[:, :, :2] == 0).all()  # out-of-range sources are zero padding
    assert torch.equal(out[:, :, 2], out[:, :, 3])  # two slots may take the same token
    n = out.numel() // 8
    assert gpu_host_layer.launches() == [
        {"kernel": "velk_vsa_layout::tile_three", "grid": ((n + 255) // 256, 1, 1), "block": (256, 1, 1), "smem": 0}]


def test_tile_one_tile_one_token_and_no_capability_gate():
    gpu_host_layer.set_device_capability(7, 5)
    q, k, v, _, out = tile_operands(batch=1, tokens=1, heads=1, tiled=64)
    rows = torch.full((64,), 5, dtype=torch.int32)
    rows[9] = 0
    skelvin._velk_tile_qkv_prevalidated(q, k, v, rows, out)
    assert torch.equal(out, tile_reference(q, k, v, rows))


TILE_CHECKS = [
    ("q-not-on-device", replace(q=meta), TILE_MESSAGE),
    ("q-three-dims", replace(q=lambda t: t[0]), TILE_MESSAGE),
    ("q-head-dim-64", replace(q=lambda t: t[..., :64].contiguous()), TILE_MESSAGE),
    ("q-empty-batch", replace(q=lambda t: t[:0]), TILE_MESSAGE),
    ("q-no-tokens", replace(q=lambda t: t[:, :0]), TILE_MESSAGE),
    ("q-no-heads", replace(q=lambda t: t[:, :, :0]), TILE_MESSAGE),
    ("q-fp32", replace(q=lambda t: t.float()), OPERAND_MESSAGE),
    ("q-misaligned", replace(q=misaligned), OPERAND_MESSAGE),
    ("k-not-on-device", replace(k=meta), OPERAND_MESSAGE),
    ("k-not-contiguous", replace(k=strided), OPERAND_MESSAGE),
    ("v-misaligned-and-other-shape", replace(v=lambda t: misaligned(t[:, 1:])), OPERAND_MESSAGE),
    ("out-bf16", replace(out=lambda t: t.bfloat16()), OPERAND_MESSAGE),
    ("k-other-shape", replace(k=lambda t: t[:, 1:].contiguous()), QKV_MESSAGE),
    ("v-other-shape", replace(v=lambda t: t[:1].contiguous()), QKV_MESSAGE),
    ("map-96-slots", replace(rows=lambda t: t[:96].contiguous()), SOURCE_MAP_MESSAGE),
    ("map-int64", replace(rows=lambda t: t.long()), SOURCE_MAP_MESSAGE),
    ("map-empty", replace(rows=lambda t: t[:0]), SOURCE_MAP_MESSAGE),
    ("map-two-dims", replace(rows=lambda t: t.view(2, 64)), SOURCE_MAP_MESSAGE),
    ("map-not-contiguous", replace(rows=lambda t: torch.cat([t, t])[::2]), SOURCE_MAP_MESSAGE),
    ("map-not-on-device", replace(rows=meta), SOURCE_MAP_MESSAGE),
    ("map-and-out", replace(rows=lambda t: t.long(), out=lambda t: t[:2].contiguous()), SOURCE_MAP_MESSAGE),
    ("out-two-tensors", replace(out=lambda t: t[:2].contiguous()), OUT_MESSAGE),
    ("out-other-slots", replace(out=lambda t: t[:, :, :64].contiguous()), OUT_MESSAGE),
    ("out-four-dims", replace(out=lambda t: t.flatten(0, 1)), OUT_MESSAGE),
]


def tile_args():
    q, k, v, rows, out = tile_operands()
    return {"q": q, "k": k, "v": v, "rows": rows, "out": out}


@pytest.mark.parametrize("mutate,message", [c[1:] for c in TILE_CHECKS], ids=[c[0] for c in TILE_CHECKS])
def test_tile_refusal(mutate, message):
    args = tile_args()
    mutate(args)
    before = args["out"].clone() if args["out"].device.type != "meta" else None
    with pytest.raises(RuntimeError) as error:
        skelvin._velk_tile_qkv_prevalidated(args["q"], args["k"], args["v"], args["rows"], args["out"])
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []
    if before is not None:
        assert torch.equal(args["out"], before) or torch.isnan(before).all()


@pytest.mark.parametrize("overlapping", ["rows", "q", "k", "v"])
def test_tile_refuses_output_overlapping_an_input(overlapping):
    """An input that shares memory with out (here: a view of out's own memory) is refused by the
    tensor library's overlap check, before anything is written."""
    args = tile_args()
    memory = args["out"].flatten()
    if overlapping == "rows":
        args["rows"] = memory.view(torch.int32)[:128]
    else:
        shape = args[overlapping].shape
        args[overlapping] = memory[1024:1024 + args[overlapping].numel()].view(shape)
    with pytest.raises(RuntimeError) as error:
        skelvin._velk_tile_qkv_prevalidated(args["q"], args["k"], args["v"], args["rows"], args["out"])
    assert str(error.value).startswith("unsupported operation: some elements of the input tensor and the "
                                       "written-to tensor refer to a single memory location.")
    assert gpu_host_layer.launches() == []


# ---- finish ---------------------------------------------------------------------------------------

def finish_reference(sparse, compressed, gate, rows):
    """sparse[b, t] + compressed[b, t // 64] * gate[b, s] with t = rows[s], both operations rounded
    to FP16 (the CPU's half arithmetic rounds each one), or 0 outside [0, T)."""
    tiled = sparse.shape[1]
    valid = (rows >= 0) & (rows < tiled)
    t = rows.clamp(0, tiled - 1).long()
    result = sparse[:, t] + compressed[:, t // 64] * gate
    return torch.where(valid.view(1, -1, 1, 1), result, torch.zeros((), dtype=torch.float16))


def finish_operands(batch=2, tiled=128, heads=2, tokens=70):
    sparse = halves(batch, tiled, heads, HEAD_DIM, seed=5)
    compressed = halves(batch, tiled // 64, heads, HEAD_DIM, seed=6)
    gate = halves(batch, tokens, heads, HEAD_DIM, seed=7)
    generator = torch.Generator().manual_seed(8)
    rows = torch.randint(-2, tiled + 2, (tokens,), generator=generator, dtype=torch.int32)
    if tokens >= 3:
        rows[:3] = torch.tensor([-1, tiled, 65], dtype=torch.int32)
    return sparse, compressed, gate, rows


def test_finish_untiles_and_adds_the_gated_compressed_rows():
    sparse, compressed, gate, rows = finish_operands()
    out = skelvin._velk_gate_untile_prevalidated(sparse, compressed, gate, rows)
    assert torch.equal(out, finish_reference(sparse, compressed, gate, rows))
    assert (out[:, :2] == 0).all()
    assert out.shape == gate.shape and not out.requires_grad
    n = out.numel() // 8
    assert gpu_host_layer.launches() == [
        {"kernel": "velk_vsa_layout::gate_untiling", "grid": ((n + 255) // 256, 1, 1), "block": (256, 1, 1),
         "smem": 0}]


def test_finish_gate_zero_returns_sparse_exactly():
    sparse, compressed, gate, rows = finish_operands(batch=1, tokens=64)
    rows = torch.arange(64, dtype=torch.int32)
    out = skelvin._velk_gate_untile_prevalidated(sparse, compressed, torch.zeros_like(gate), rows)
    assert torch.equal(out, sparse[:, :64])


def test_finish_rounds_the_product_before_the_sum():
    """m * g = 1 + 2^-11 - 2^-21 rounds to 1 in FP16, so -1 + (m * g) is exactly 0; a fused
    multiply-add would keep 2^-11 - 2^-21."""
    sparse = torch.full((1, 64, 1, HEAD_DIM), -1.0, dtype=torch.float16)
    compressed = torch.full((1, 1, 1, HEAD_DIM), 1 + 2 ** -10, dtype=torch.float16)
    gate = torch.full((1, 1, 1, HEAD_DIM), 1 - 2 ** -11, dtype=torch.float16)
    out = skelvin._velk_gate_untile_prevalidated(sparse, compressed, gate, torch.zeros(1, dtype=torch.int32))
    assert (out == 0).all()


def test_finish_needs_gate_grad_free_result_and_no_capability():
    gpu_host_layer.set_device_capability(8, 0)
    sparse, compressed, gate, rows = finish_operands(batch=1, tokens=1, tiled=64)
    gate.requires_grad_()
    out = skelvin._velk_gate_untile_prevalidated(sparse, compressed, gate, rows[:1].clamp(0, 63))
    assert not out.requires_grad and out.shape == (1, 1, 2, HEAD_DIM)


FINISH_CHECKS = [
    ("sparse-not-on-device", replace(sparse=meta), SPARSE_MESSAGE),
    ("sparse-96-slots", replace(sparse=lambda t: t[:, :96].contiguous()), SPARSE_MESSAGE),
    ("sparse-head-dim-64", replace(sparse=lambda t: t[..., :64].contiguous()), SPARSE_MESSAGE),
    ("sparse-empty-batch", replace(sparse=lambda t: t[:0]), SPARSE_MESSAGE),
    ("sparse-no-heads", replace(sparse=lambda t: t[:, :, :0]), SPARSE_MESSAGE),
    ("sparse-misaligned", replace(sparse=misaligned), OPERAND_MESSAGE),
    ("compressed-fp32", replace(compressed=lambda t: t.float()), OPERAND_MESSAGE),
    ("gate-not-contiguous", replace(gate=strided),
     OPERAND_MESSAGE),
    ("gate-not-on-device", replace(gate=meta), OPERAND_MESSAGE),
    ("gate-other-batch", replace(gate=lambda t: t[:1].contiguous()), GATE_MESSAGE),
    ("gate-other-heads", replace(gate=lambda t: t[:, :, :1].contiguous()), GATE_MESSAGE),
    ("gate-no-tokens", replace(gate=lambda t: t[:, :0]), GATE_MESSAGE),
    ("gate-three-dims", replace(gate=lambda t: t.flatten(1, 2)), GATE_MESSAGE),
    ("gate-and-compressed", replace(gate=lambda t: t[:1].contiguous(), compressed=lambda t: t[:, :1].contiguous()),
     GATE_MESSAGE),
    ("compressed-one-more-tile", replace(compressed=lambda t: torch.cat([t, t[:, :1]], 1)), COMPRESSED_MESSAGE),
    ("compressed-other-heads", replace(compressed=lambda t: t[:, :, :1].contiguous()), COMPRESSED_MESSAGE),
    ("map-one-short", replace(rows=lambda t: t[:-1].contiguous()), UNTILE_MAP_MESSAGE),
    ("map-int64", replace(rows=lambda t: t.long()), UNTILE_MAP_MESSAGE),
    ("map-not-on-device", replace(rows=meta), UNTILE_MAP_MESSAGE),
]


@pytest.mark.parametrize("mutate,message", [c[1:] for c in FINISH_CHECKS], ids=[c[0] for c in FINISH_CHECKS])
def test_finish_refusal(mutate, message):
    sparse, compressed, gate, rows = finish_operands()
    args = {"sparse": sparse, "compressed": compressed, "gate": gate, "rows": rows}
    mutate(args)
    with pytest.raises(RuntimeError) as error:
        skelvin._velk_gate_untile_prevalidated(args["sparse"], args["compressed"], args["gate"], args["rows"])
    assert str(error.value) == message
    assert gpu_host_layer.launches() == []
