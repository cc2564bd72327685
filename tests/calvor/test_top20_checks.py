"""The registered schemas and the operators' argument checks: each refused call raises its exact
message (checks in their fixed order, the first failure wins), writes nothing, launches nothing and
leaves the generator's offset alone. Also the vocabulary and chunk sizes of 2^31 or more, which the
kernel's 32-bit ids cannot carry, and PyTorch's own refusal of a call with no tensor on the device.

In the host build CPU tensors stand in for device tensors and a tensor on the meta device is one
that is not on the device."""
import gpu_host_layer
import pytest
import torch
from argument_mutations import change, seq, set_, to_dtype, to_meta

from sampling_calls import CHUNKED_TOKEN, OPERATORS, OPS, SORTED_OUT, SORTED_TOKEN, offset_of

SCHEMAS = {
    SORTED_OUT: "_C::sm70_sample_sorted_top20_philox_out(Tensor(a!) sampled_token_out, Tensor(b!) sparse_ids_out, "
                "Tensor(c!) sparse_probs_out, Tensor top_values, Tensor top_indices, Generator? generator, "
                "int vocab_size, float top_p) -> ()",
    SORTED_TOKEN: "_C::sm70_sample_sorted_top20_philox_token_out(Tensor(a!) sampled_token_out, Tensor top_values, "
                  "Tensor top_indices, Generator? generator, int vocab_size, float top_p) -> ()",
    CHUNKED_TOKEN: "_C::sm70_sample_chunked_top20_philox_token_out(Tensor(a!) sampled_token_out, "
                   "Tensor global_values, Tensor local_indices, Tensor global_positions, Generator? generator, "
                   "int vocab_size, float top_p, int chunk_size) -> ()",
}


@pytest.mark.parametrize("operator", OPERATORS)
def test_schema(operator):
    assert str(getattr(OPS, operator).default._schema) == SCHEMAS[operator]


def arguments(operator, generator):
    """Valid arguments of `operator`, by schema name and in schema order."""
    args = {"sampled_token_out": torch.full((1,), -7, dtype=torch.int64)}
    if operator == SORTED_OUT:
        args["sparse_ids_out"] = torch.full((20,), -7, dtype=torch.int64)
        args["sparse_probs_out"] = torch.full((20,), -3.0)
    if operator == CHUNKED_TOKEN:
        args["global_values"] = torch.linspace(1.0, -1.0, 20)
        args["local_indices"] = torch.arange(60, dtype=torch.int64).view(3, 20) % 7
        args["global_positions"] = torch.arange(0, 60, 3, dtype=torch.int64)
        args.update(generator=generator, vocab_size=3000, top_p=0.9, chunk_size=1000)
    else:
        args["top_values"] = torch.linspace(1.0, -1.0, 20)
        args["top_indices"] = torch.arange(100, 120, dtype=torch.int64)
        args.update(generator=generator, vocab_size=1000, top_p=0.9)
    return args


def call(operator, args):
    getattr(OPS, operator)(*args.values())


def outputs_untouched(args):
    outs = [args[name] for name in ("sampled_token_out", "sparse_ids_out", "sparse_probs_out") if name in args]
    return all(t.device.type == "meta" or bool((t == sentinel((), t.dtype)).all()) for t in outs)


# ---- mutations (tests/argument_mutations.py) ------------------------------------------------------

def sentinel(shape, dtype):
    """A tensor of the value an output starts with (inputs take it too)."""
    return torch.full(shape, -3.0 if dtype.is_floating_point else -7, dtype=dtype)


def resize(name, *shape):
    return change(name, lambda t: sentinel(shape, t.dtype))


def strided(name):
    return change(name, lambda t: sentinel((t.numel() * 2,), t.dtype)[::2].view(t.shape))


def sorted_rows(op, outputs):
    """Rows of a sorted operator: `outputs` are its output tensors besides the token."""
    rows = [(f"{name}-not-on-device", to_meta(name), f"{op}: tensors must be CUDA")
            for name in ("sampled_token_out", *outputs, "top_values", "top_indices")]
    rows += [
        ("token-int32", to_dtype("sampled_token_out", torch.int32), f"{op}: dtype mismatch"),
        ("values-float64-and-19-elements", seq(resize("top_values", 19), to_dtype("top_values", torch.float64)),
         f"{op}: dtype mismatch"),
        ("values-float16", to_dtype("top_values", torch.float16), f"{op}: dtype mismatch"),
        ("indices-int32", to_dtype("top_indices", torch.int32), f"{op}: dtype mismatch"),
        ("token-2-elements", resize("sampled_token_out", 2), f"{op}: shape mismatch"),
        ("token-empty", resize("sampled_token_out", 0), f"{op}: shape mismatch"),
        ("values-19-elements", resize("top_values", 19), f"{op}: shape mismatch"),
        ("indices-21-elements", resize("top_indices", 21), f"{op}: shape mismatch"),
        ("values-strided", strided("top_values"), f"{op}: tensors must be contiguous"),
        ("indices-transposed", lambda a: a.update(top_indices=a["top_indices"].view(4, 5).t()),
         f"{op}: tensors must be contiguous"),
        ("vocab-19", set_(vocab_size=19), f"{op}: invalid parameters"),
        ("vocab-negative", set_(vocab_size=-5), f"{op}: invalid parameters"),
        ("top-p-0", set_(top_p=0.0), f"{op}: invalid parameters"),
        ("top-p-negative", set_(top_p=-0.5), f"{op}: invalid parameters"),
        ("top-p-above-1", set_(top_p=1.0000001), f"{op}: invalid parameters"),
        ("top-p-nan", set_(top_p=float("nan")), f"{op}: invalid parameters"),
        ("vocab-2^31", set_(vocab_size=2 ** 31), f"{op}: invalid parameters"),
        ("vocab-2^63-1", set_(vocab_size=2 ** 63 - 1), f"{op}: invalid parameters"),
        # The order of the checks: device, element type, size, contiguity, parameters.
        ("not-on-device-before-dtype", seq(to_dtype("top_values", torch.float64), to_meta("top_indices")),
         f"{op}: tensors must be CUDA"),
        ("dtype-before-shape", seq(resize("top_indices", 3), to_dtype("sampled_token_out", torch.int32)),
         f"{op}: dtype mismatch"),
        ("shape-before-contiguity", seq(strided("top_values"), resize("top_indices", 3)), f"{op}: shape mismatch"),
        ("contiguity-before-parameters", seq(strided("top_indices"), set_(vocab_size=1)),
         f"{op}: tensors must be contiguous"),
    ]
    if outputs:
        rows += [
            ("ids-int32", to_dtype("sparse_ids_out", torch.int32), f"{op}: dtype mismatch"),
            ("probs-float64", to_dtype("sparse_probs_out", torch.float64), f"{op}: dtype mismatch"),
            ("ids-19-elements", resize("sparse_ids_out", 19), f"{op}: shape mismatch"),
            ("probs-strided", strided("sparse_probs_out"), f"{op}: tensors must be contiguous"),
        ]
    return rows


def chunked_rows():
    op = CHUNKED_TOKEN
    rows = [(f"{name}-not-on-device", to_meta(name), f"{op}: tensors must be CUDA")
            for name in ("sampled_token_out", "global_values", "local_indices", "global_positions")]
    return rows + [
        ("values-float64", to_dtype("global_values", torch.float64), f"{op}: dtype mismatch"),
        ("local-int32", to_dtype("local_indices", torch.int32), f"{op}: dtype mismatch"),
        ("positions-int32", to_dtype("global_positions", torch.int32), f"{op}: dtype mismatch"),
        ("local-one-dimension", resize("local_indices", 20), f"{op}: shape mismatch"),
        ("local-three-dimensions", resize("local_indices", 3, 20, 1), f"{op}: shape mismatch"),
        ("local-rows-of-19", resize("local_indices", 3, 19), f"{op}: shape mismatch"),
        ("local-transposed-20x3", resize("local_indices", 20, 3), f"{op}: shape mismatch"),
        ("positions-19-elements", resize("global_positions", 19), f"{op}: shape mismatch"),
        ("values-4x4", resize("global_values", 4, 4), f"{op}: shape mismatch"),
        ("local-strided", strided("local_indices"), f"{op}: tensors must be contiguous"),
        ("chunk-0", set_(chunk_size=0, vocab_size=0), f"{op}: invalid parameters"),
        ("chunk-negative", set_(chunk_size=-1000, vocab_size=-3000), f"{op}: invalid parameters"),
        ("vocab-one-above-chunks", set_(vocab_size=3001), f"{op}: invalid parameters"),
        ("vocab-one-below-chunks", set_(vocab_size=2999), f"{op}: invalid parameters"),
        ("chunks-below-20-tokens", set_(chunk_size=6, vocab_size=18), f"{op}: invalid parameters"),
        ("top-p-nan", set_(top_p=float("nan")), f"{op}: invalid parameters"),
        ("top-p-0", set_(top_p=0.0), f"{op}: invalid parameters"),
        # Sizes the kernel's 32-bit ids cannot carry, and a product of chunks that does not fit 64 bits.
        ("chunk-2^31", seq(resize("local_indices", 1, 20), set_(chunk_size=2 ** 31, vocab_size=2 ** 31)),
         f"{op}: invalid parameters"),
        ("vocab-2^31", set_(chunk_size=2 ** 31 // 3 + 1, vocab_size=3 * (2 ** 31 // 3 + 1)),
         f"{op}: invalid parameters"),
        ("chunk-product-overflows", seq(resize("local_indices", 4, 20), set_(chunk_size=2 ** 62 + 5, vocab_size=20)),
         f"{op}: invalid parameters"),
        ("dtype-before-shape", seq(resize("local_indices", 20), to_dtype("global_values", torch.float64)),
         f"{op}: dtype mismatch"),
        ("shape-before-contiguity", seq(strided("global_positions"), resize("local_indices", 20)),
         f"{op}: shape mismatch"),
        ("contiguity-before-parameters", seq(strided("global_values"), set_(chunk_size=0)),
         f"{op}: tensors must be contiguous"),
    ]


SHORT = {SORTED_OUT: "sorted-out", SORTED_TOKEN: "sorted-token", CHUNKED_TOKEN: "chunked"}
ROWS = ([(SORTED_OUT, *row) for row in sorted_rows(SORTED_OUT, ("sparse_ids_out", "sparse_probs_out"))]
        + [(SORTED_TOKEN, *row) for row in sorted_rows(SORTED_TOKEN, ())]
        + [(CHUNKED_TOKEN, *row) for row in chunked_rows()])


@pytest.mark.parametrize("operator,name,mutate,message", ROWS, ids=[f"{SHORT[r[0]]}-{r[1]}" for r in ROWS])
def test_refused_call_raises_its_message_and_changes_nothing(generator, operator, name, mutate, message):
    args = arguments(operator, generator)
    mutate(args)
    gpu_host_layer.set_philox_offset(generator, 8)
    with pytest.raises(RuntimeError) as error:
        call(operator, args)
    assert str(error.value) == message
    assert outputs_untouched(args)
    assert offset_of(generator) == 8
    assert gpu_host_layer.launches() == []


# Calls at the edges of what the checks accept: they run.
ACCEPTED = [
    (SORTED_OUT, "vocab-20", set_(vocab_size=20, top_indices=torch.arange(20, dtype=torch.int64))),
    (SORTED_TOKEN, "top-p-1", set_(top_p=1.0)),
    (SORTED_TOKEN, "values-4x5", lambda a: a.update(top_values=a["top_values"].view(4, 5))),
    (SORTED_OUT, "outputs-5x4", lambda a: a.update(sparse_ids_out=a["sparse_ids_out"].view(5, 4),
                                                   sparse_probs_out=a["sparse_probs_out"].view(2, 10))),
    (SORTED_TOKEN, "vocab-2^31-1", set_(vocab_size=2 ** 31 - 1)),
    (CHUNKED_TOKEN, "one-chunk-of-20", seq(resize("local_indices", 1, 20), set_(chunk_size=20, vocab_size=20))),
    (CHUNKED_TOKEN, "tiny-top-p", set_(top_p=1e-300)),
    (CHUNKED_TOKEN, "chunk-2^31-1", seq(resize("local_indices", 1, 20), set_(chunk_size=2 ** 31 - 1,
                                                                              vocab_size=2 ** 31 - 1))),
]


@pytest.mark.parametrize("operator,name,mutate", ACCEPTED, ids=[f"{SHORT[r[0]]}-{r[1]}" for r in ACCEPTED])
def test_accepted_edges_run(generator, operator, name, mutate):
    args = arguments(operator, generator)
    mutate(args)
    call(operator, args)
    assert 0 <= args["sampled_token_out"].item() < args["vocab_size"]
    assert offset_of(generator) > 0
    assert len(gpu_host_layer.launches()) == 1


@pytest.mark.parametrize("operator", OPERATORS)
def test_a_call_with_no_tensor_on_the_device_is_refused_by_pytorch(generator, operator):
    args = arguments(operator, generator)
    to_meta(*[name for name, value in args.items() if isinstance(value, torch.Tensor)])(args)
    with pytest.raises(NotImplementedError) as error:
        call(operator, args)
    assert str(error.value).startswith(f"_C::{operator}: attempted to run this operator with Meta tensors")
    assert offset_of(generator) == 0
    assert gpu_host_layer.launches() == []
