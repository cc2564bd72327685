"""How to call each module: one call of its main operator, its arguments in order, by keyword where
the module takes keywords.

    .venv/bin/python examples/calls.py          (after bash scripts/demo.sh, which builds it)

The modules are CPython extensions in build/host; GPU_DEMO_BUILD names another build folder:
host-asan (the example starts itself again with the sanitizer runtime preloaded) or sm70 (on a V100:
every tensor on the GPU, a CUDA torch.Generator). calvor is an operator library that
torch.ops.load_library registers under torch.ops._C. Keyword arguments, by module:

    tavrin, quessel, fennix, ostrane, pomrel   by position only: keyword arguments are refused
    brannock   gemm(input, weight, output_fp32=False) and
               scaled_add_(output, delta, scales, alpha, offset=0) take keywords; dequantize,
               prepare_fp16, rotate and ColumnMajorGemmPlan (and its run) by position only
    skelvin    forward and _forward_prevalidated(q, k, v, block_map, block_sizes, scale) take
               keywords, no defaults; _velk_tile_qkv_prevalidated and _velk_gate_untile_prevalidated
               by position only
    dravik     forward(q, k, v, scale, key_tile=0, query_tile=64)
    calvor     the names of each operator's schema, no defaults

Arguments that take keywords can be given by position too, in the order of the comment above each
call. On the host builds CPU tensors stand in for CUDA tensors and a CPU torch.Generator for a CUDA
one. pomrel's four ranks run as four processes of their own (on sm70, one V100 each).

Sizes: B batch, H query heads, H_kv key/value heads, S sequence length, D head dimension. Each
result is checked against a few lines of plain PyTorch; nothing is needed from tests/.
"""
import ctypes
import multiprocessing
import os
import pathlib
import subprocess
import sys

import torch
import torch.nn.functional as F

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILDS = ("host", "host-asan", "sm70")
# The interpreter is not instrumented, so the sanitizer runtime must be loaded before anything else,
# and with it the C++ runtime, whose exception entry points it looks up as it starts (as scripts/test.sh
# runs the suite). The interpreter's own allocations live to its end: no leak report.
SANITIZER_LIBRARIES = ("libasan.so", "libstdc++.so.6")
# The host layer's fibers switch stacks, which the sanitizer's fake stacks do not follow.
SANITIZER_OPTIONS = {"ASAN_OPTIONS": "detect_leaks=0:detect_stack_use_after_return=0",
                     "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}
SANITIZER_COMMAND = ('LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)" '
                     "ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 GPU_DEMO_BUILD=host-asan "
                     ".venv/bin/python examples/calls.py")


def chosen_build():
    """The build folder GPU_DEMO_BUILD names (host when it is unset or empty). The name is only ever
    one of BUILDS, so that it cannot lead out of build/."""
    name = os.environ.get("GPU_DEMO_BUILD") or "host"
    if name not in BUILDS:
        sys.exit(f"GPU_DEMO_BUILD names a build folder: host, host-asan or sm70, not {name!r}")
    if not (ROOT / "build" / name).is_dir():
        sys.exit(f"build/{name} is not built: bash scripts/build.sh {name} builds it")
    return name


def compiler_file(name):
    """The path of the compiler's copy of library `name`, or None where g++ does not know one."""
    try:
        path = subprocess.run(["g++", f"-print-file-name={name}"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return path if os.path.isabs(path) and os.path.exists(path) else None


def load_sanitizer_runtime():
    """Starts the example again with the sanitizer runtime preloaded where it is not loaded yet;
    the rank processes inherit the environment. Where that cannot be done, one line says how."""
    if hasattr(ctypes.CDLL(None), "__asan_init"):
        return
    libraries = [compiler_file(name) for name in SANITIZER_LIBRARIES]
    preloaded = os.environ.get("LD_PRELOAD", "").split()
    # A second start with the runtime preloaded that still lacks it would only start again.
    if None in libraries or preloaded[:len(libraries)] == libraries:
        sys.exit(f"build/host-asan needs the sanitizer runtime loaded first: run {SANITIZER_COMMAND}")
    env = dict(os.environ, LD_PRELOAD=" ".join(libraries + preloaded))
    for variable, options in SANITIZER_OPTIONS.items():  # the caller's own options come last and win
        env[variable] = ":".join(filter(None, (options, os.environ.get(variable))))
    sys.stdout.flush()
    os.execve(sys.executable, [sys.executable, *sys.orig_argv[1:]], env)


def volta_devices():
    """The CUDA devices of compute capability 7.0: the sm70 build holds code for sm_70 alone, which no
    other GPU runs."""
    if not torch.cuda.is_available():
        return []
    return [index for index in range(torch.cuda.device_count()) if torch.cuda.get_device_capability(index) == (7, 0)]


BUILD_NAME = chosen_build()
BUILD = ROOT / "build" / BUILD_NAME
VOLTA = volta_devices() if BUILD_NAME == "sm70" else []
if BUILD_NAME == "host-asan":
    load_sanitizer_runtime()
elif BUILD_NAME == "sm70" and not VOLTA:
    sys.exit("build/sm70 holds code for sm_70 only and needs a V100 (compute capability 7.0); this machine has none")
# Every tensor of the example lives on DEVICE (main makes it the current device; pomrel's ranks have one each).
DEVICE = torch.device("cuda", VOLTA[0]) if VOLTA else torch.device("cpu")
sys.path.insert(0, str(BUILD))


def report(name, got, expected, tolerance):
    """Prints the result and its largest difference from the reference, relative to the reference's
    largest magnitude, and fails beyond `tolerance`."""
    error = ((got.double() - expected.double()).abs().max() / expected.double().abs().max()).item()
    print(f"{name:<44s} {str(got.dtype).removeprefix('torch.'):<8s} {list(got.shape)!s:<18s} "
          f"max |error| / max |reference| = {error:.1e}")
    assert error <= tolerance, f"{name}: {error:.1e} above {tolerance:.0e}"


def synchronize():
    """Waits for the device and raises its error, if any: torch.cuda.synchronize() on a GPU, the
    host layer's stand-in on the host builds."""
    if DEVICE.type == "cuda":
        torch.cuda.synchronize()
        return
    import gpu_host_layer
    status = gpu_host_layer.synchronize()
    assert status == 0, gpu_host_layer.error_string(status)


def generator(seed):
    """A generator on DEVICE (random tensors made on a device take that device's generator)."""
    return torch.Generator(DEVICE).manual_seed(seed)


def attention_reference(q, k, v, scale, **mask):
    """softmax(scale q k^T) v in FP32 over [B, S, H, D] tensors."""
    q, k, v = (t.float().transpose(1, 2) for t in (q, k, v))
    return F.scaled_dot_product_attention(q, k, v, scale=scale, **mask).transpose(1, 2)


def call_tavrin():
    import tavrin

    # tavrin.fwd: dense attention forward (FlashAttention-2), FP16, [batch, heads, sequence, head_dim].
    # By position only:
    #   q               fp16 [B, H, Sq, D], contiguous; D one of 16, 32, 64, 128, 256
    #   k, v            fp16 [B, H_kv, Sk, D], contiguous; H a multiple of H_kv (grouped-query attention)
    #   out             None (allocated), or fp16 [B, H, Sq, D] to write into
    #   alibi_slopes    None         (the neutral value of a feature the kernel does not have)
    #   p_dropout       0.0          (likewise)
    #   softmax_scale   float, usually D ** -0.5
    #   is_causal       bool; query row i sees keys j <= i + max(0, Sk - Sq)
    #   window_size_left, window_size_right   int, -1 for no window
    #   softcap         0.0          (likewise)
    #   return_softmax  False        (likewise)
    #   gen             None         (likewise)
    # Returns [out fp16 [B, H, Sq, D], softmax_lse fp32 [B, H, Sq] (natural log), an empty tensor,
    # rng_state int64 [2]]. Paged caches: decode_paged_fwd, decode_paged_xqa_fwd, prefill_paged_fwd.
    g = generator(0)
    B, H, H_kv, S, D = 2, 4, 2, 48, 64
    q = torch.randn(B, H, S, D, generator=g, device=DEVICE).half()
    k, v = (torch.randn(B, H_kv, S, D, generator=g, device=DEVICE).half() for _ in range(2))
    out, lse, _, _ = tavrin.fwd(q, k, v, None, None, 0.0, D ** -0.5, True, -1, -1, 0.0, False, None)

    k_all, v_all = (t.float().repeat_interleave(H // H_kv, dim=1) for t in (k, v))
    expected = F.scaled_dot_product_attention(q.float(), k_all, v_all, is_causal=True, scale=D ** -0.5)
    report("tavrin.fwd (causal, GQA), out", out, expected, 2e-3)


def call_quessel():
    import quessel

    # quessel.gdn_forward: gated-delta-rule linear attention over B sequences of T tokens; K = V = 128.
    # By position only:
    #   q, k                [B, T, Hq, 128], fp16, bf16 or fp32 (k of q's dtype)
    #   v                   [B, T, Hv, 128], q's dtype; Hv a multiple of Hq (a q/k head serves Hv / Hq value heads)
    #   gate                [B, T, Hv], fp16, bf16 or fp32: the log of each token's decay
    #   beta                [B, T, Hv], fp16, bf16 or fp32: the delta rule's write strength
    #   initial_state       None (zeros) or [B, Hv, 128, 128] (key index first), fp16, bf16 or fp32
    #   scale               float, applied to the output (usually 128 ** -0.5)
    #   return_final_state  bool
    #   gate_is_linear      bool: True when gate holds the decay itself instead of its log
    # Returns [output [B, T, Hv, 128] of v's dtype, final state fp32 [B, Hv, 128, 128] or None]. Per
    # token and value head, with state S: S = decay S; S += k (beta (v - S^T k))^T; out = scale S^T q.
    # Serving: gdn_forward_vlk_varlen (packed sequences), gdn_decode_mixed_qkv_global_state (decode).
    g = generator(1)
    B, T, Hq, Hv, scale = 2, 6, 1, 2, 128 ** -0.5
    q, k = ((torch.randn(B, T, Hq, 128, generator=g, device=DEVICE) * 0.08).half() for _ in range(2))  # |k|^2 about 0.8
    v = torch.randn(B, T, Hv, 128, generator=g, device=DEVICE).half()
    gate = torch.log(0.7 + 0.3 * torch.rand(B, T, Hv, generator=g, device=DEVICE))
    beta = 0.2 + 0.8 * torch.rand(B, T, Hv, generator=g, device=DEVICE)
    out, final_state = quessel.gdn_forward(q, k, v, gate, beta, None, scale, True, False)

    q_all, k_all = (t.double().repeat_interleave(Hv // Hq, dim=2) for t in (q, k))
    S = torch.zeros(B, Hv, 128, 128, dtype=torch.float64, device=DEVICE)
    expected = torch.empty(B, T, Hv, 128, dtype=torch.float64, device=DEVICE)
    for t in range(T):
        S = gate[:, t, :, None, None].double().exp() * S
        u = beta[:, t, :, None].double() * (v[:, t].double() - torch.einsum("bhkv,bhk->bhv", S, k_all[:, t]))
        S = S + k_all[:, t, :, :, None] * u[:, :, None, :]
        expected[:, t] = scale * torch.einsum("bhkv,bhk->bhv", S, q_all[:, t])
    report("quessel.gdn_forward, output", out, expected, 2e-3)
    report("quessel.gdn_forward, final state", final_state, S, 1e-5)


def call_fennix():
    import fennix

    # fennix.paged_kv_to_contiguous: each sequence's tokens gathered out of a paged K/V cache into packed rows.
    # By position only:
    #   k_cache, v_cache  fp16 [num_blocks, block_size, H_kv, D], same sizes; any strides but a last one of 1
    #   block_table       int32 [num_seqs, max_blocks_per_seq], contiguous: each sequence's cache blocks in order
    #   seq_lens          int32 [num_seqs], contiguous: tokens per sequence
    # Returns [keys, values], each fp16 [num_seqs * max_blocks_per_seq * block_size, H_kv, D]: sequence s at
    # rows sum(seq_lens[:s]) onwards, zeros after the last. paged_to_contiguous(cache, block_table, seq_lens)
    # gathers one cache.
    g = generator(2)
    num_blocks, block_size, H_kv, D = 10, 16, 2, 64
    k_cache, v_cache = (torch.randn(num_blocks, block_size, H_kv, D, generator=g, device=DEVICE).half()
                        for _ in range(2))
    block_table = torch.tensor([[7, 2, 9], [0, 4, 0]], dtype=torch.int32, device=DEVICE)
    seq_lens = torch.tensor([40, 20], dtype=torch.int32, device=DEVICE)
    keys, values = fennix.paged_kv_to_contiguous(k_cache, v_cache, block_table, seq_lens)

    for name, cache, got in (("keys", k_cache, keys), ("values", v_cache, values)):
        rows = torch.cat([cache[block_table[s].long()].flatten(0, 1)[:n] for s, n in enumerate(seq_lens.tolist())])
        expected = torch.cat([rows, torch.zeros(len(got) - len(rows), H_kv, D, dtype=torch.float16, device=DEVICE)])
        report(f"fennix.paged_kv_to_contiguous, {name}", got, expected, 0.0)


def call_calvor():
    torch.ops.load_library(str(BUILD / "calvor.so"))

    # torch.ops._C.sm70_sample_sorted_top20_philox_out: one token drawn from the 20 candidates of a
    # top-k step as full-vocabulary sampling would draw it (softmax, top-p cut, renormalisation, then
    # Exp(1) noise from the generator's Philox stream at each candidate's id). Keywords are the schema's
    # argument names, as below; none has a default. Writes in place:
    #   sampled_token_out  int64 [1]: the token id
    #   sparse_ids_out     int64 [20]: the candidates' ids by logit, largest first
    #   sparse_probs_out   fp32 [20]: their probabilities among the 20 after the top-p cut, renormalised
    # and reads:
    #   top_values         fp32 [20]: the candidates' logits, in any order
    #   top_indices        int64 [20]: their token ids
    #   generator          torch.Generator (CUDA on a GPU), or None for the device's default one;
    #                      each call advances it as one full-vocabulary draw would
    #   vocab_size         int >= 20: the vocabulary the noise is drawn over
    #   top_p              float in (0, 1]
    # sm70_sample_sorted_top20_philox_token_out(sampled_token_out, top_values, top_indices, generator,
    # vocab_size, top_p) writes the token only.
    vocab_size, top_p = 32000, 0.9
    logits = torch.randn(vocab_size, generator=generator(3), device=DEVICE) * 2
    top_values, top_indices = torch.topk(logits, 20)
    token = torch.empty(1, dtype=torch.int64, device=DEVICE)
    sparse_ids = torch.empty(20, dtype=torch.int64, device=DEVICE)
    sparse_probs = torch.empty(20, dtype=torch.float32, device=DEVICE)
    torch.ops._C.sm70_sample_sorted_top20_philox_out(
        sampled_token_out=token, sparse_ids_out=sparse_ids, sparse_probs_out=sparse_probs, top_values=top_values,
        top_indices=top_indices, generator=generator(2024), vocab_size=vocab_size, top_p=top_p)

    p = top_values.double().softmax(0)  # topk returns the candidates largest first
    kept = torch.where(p.cumsum(0) - p < top_p, p, 0.0)
    assert torch.equal(sparse_ids, top_indices) and token.item() in sparse_ids[kept > 0].tolist()
    report(f"calvor sorted_top20 (token {token.item()}), probs", sparse_probs, kept / kept.sum(), 1e-5)


def call_brannock():
    import brannock

    # brannock: an INT8-weight linear layer in two calls, the weight dequantised to FP16, then an FP16
    # GEMM with FP32 accumulation (cuBLAS).
    # brannock.dequantize(weight, scale), by position only -> fp16 [N, K], weight * scale[:, None] in the
    # weight's storage order
    #   weight       int8 [N, K], row-major (or column-major: the transpose of a contiguous [K, N])
    #   scale        fp32 [N], contiguous: one per row
    # brannock.gemm(input, weight, output_fp32=False), keywords taken -> [M, N] = input @ weight^T, fp16
    # (fp32 with output_fp32)
    #   input        fp16 [M, K], contiguous
    #   weight       fp16 [N, K], contiguous
    #   output_fp32  bool, default False
    # Also prepare_fp16 (FP32 rows to FP16 with power-of-two row scales), rotate, ColumnMajorGemmPlan (by
    # position only) and scaled_add_(output, delta, scales, alpha, offset=0).
    g = generator(4)
    M, N, K = 8, 48, 64
    weight_int8 = torch.randint(-128, 128, (N, K), dtype=torch.int8, generator=g, device=DEVICE)
    scale = torch.rand(N, generator=g, device=DEVICE) / 64
    x = torch.randn(M, K, generator=g, device=DEVICE).half()
    weight = brannock.dequantize(weight_int8, scale)
    y = brannock.gemm(input=x, weight=weight, output_fp32=False)

    report("brannock.dequantize", weight, (weight_int8.float() * scale[:, None]).half(), 0.0)
    report("brannock.gemm", y, x.double() @ weight.double().T, 1e-3)


def call_skelvin():
    import skelvin

    # skelvin.forward: block-sparse non-causal attention over tiles of 64 token slots, [batch, sequence, heads, 128].
    # Keywords taken, no defaults:
    #   q, k, v      fp16 [B, 64 N, H, 128], contiguous, one shape: N tiles of 64 slots
    #   block_map    bool [B, H, N, N], contiguous: query tile i attends to key tile j where it is True;
    #                every query tile selects at least one key tile
    #   block_sizes  int32 [N], each in [1, 64]: tile t holds tokens in its first block_sizes[t] slots, padding after
    #   scale        float > 0
    # Returns fp16 [B, 64 N, H, 128], zero in the padding slots. Inference only: no tensor may require
    # grad. (_velk_tile_qkv_prevalidated and _velk_gate_untile_prevalidated move tokens into and out of
    # this tile layout.)
    g = generator(5)
    B, N, H, scale = 1, 3, 2, 128 ** -0.5
    q, k, v = (torch.randn(B, 64 * N, H, 128, generator=g, device=DEVICE).half() for _ in range(3))
    block_map = torch.tensor([[1, 0, 0], [1, 1, 0], [0, 1, 1]], dtype=torch.bool, device=DEVICE)
    block_map = block_map.expand(B, H, N, N).contiguous()
    block_sizes = torch.tensor([64, 50, 30], dtype=torch.int32, device=DEVICE)
    out = skelvin.forward(q=q, k=k, v=v, block_map=block_map, block_sizes=block_sizes, scale=scale)

    slot = torch.arange(64 * N, device=DEVICE)
    holds_token = slot % 64 < block_sizes[slot // 64]
    sees = block_map[:, :, slot // 64][..., slot // 64] & holds_token  # [B, H, query slot, key slot]
    expected = attention_reference(q, k, v, scale, attn_mask=sees)
    report("skelvin.forward, token slots", out[:, holds_token], expected[:, holds_token], 2e-3)


def call_dravik():
    import dravik

    # dravik.forward: dense non-causal attention, D = 128, [batch, sequence, heads, 128]. Keywords taken:
    #   q           fp16 [B, Sq, H, 128]
    #   k, v        fp16 [B, Sk, H, 128]
    #   scale       float > 0
    #   key_tile    0 (chosen from the shape; the default), 64 or 128
    #   query_tile  64 (the default) or 128
    # Returns fp16 [B, Sq, H, 128]. Inference only: no tensor may require grad.
    g = generator(6)
    B, Sq, Sk, H, scale = 1, 70, 100, 2, 128 ** -0.5
    q = torch.randn(B, Sq, H, 128, generator=g, device=DEVICE).half()
    k, v = (torch.randn(B, Sk, H, 128, generator=g, device=DEVICE).half() for _ in range(2))
    out = dravik.forward(q=q, k=k, v=v, scale=scale, key_tile=0, query_tile=64)

    report("dravik.forward", out, attention_reference(q, k, v, scale), 2e-3)


def call_ostrane():
    import ostrane

    # ostrane.forward: dense non-causal attention, D = 128, on one WMMA kernel. By position only:
    #   q, k, v  fp16 [B, S, H, 128], contiguous, one shape
    #   scale    float, used as given
    # Returns fp16 [B, S, H, 128].
    g = generator(7)
    B, S, H, scale = 1, 80, 2, 128 ** -0.5
    q, k, v = (torch.randn(B, S, H, 128, generator=g, device=DEVICE).half() for _ in range(3))
    out = ostrane.forward(q, k, v, scale)

    report("ostrane.forward", out, attention_reference(q, k, v, scale), 2e-3)


# pomrel: an exact reduce-scatter of FP32 values across four ranks, one process (and GPU) each, which
# meet inside the kernel through buffers they share by CUDA IPC handles. Every function by position only.
# Each rank, once:
#   pomrel.allocate(bytes) -> (address int, handle bytes)   its data buffer (16 n bytes) and its flag
#                             array (2560 bytes), both zero-filled; the handles go to the other ranks
#   pomrel.open_handle(handle bytes) -> address int         maps a peer's buffer
# then every step:
#   pomrel.run(input, codes, output, pointers, flags, rank, epoch)
#     input     fp32 [4 n], contiguous: this rank's row; chunk r (elements r n to r n + n - 1) goes to rank r
#     codes     uint8 [n]: for each output element, which of the 15 orders of its four-way sum to use
#               (7: ((x0 + x1) + x2) + x3, xq the value of rank q; codes from 15 on give NaN)
#     output    fp32 [n]: chunk `rank` summed over the four ranks, bit for bit as the codes say
#     pointers  [4 int]: the data buffers by rank (this rank's own, the peers' opened)
#     flags     [4 int]: the flag arrays by rank
#     rank      int, 0 to 3
#     epoch     int > 0, different from this rank's previous call (a step counter)
# and at the end pomrel.release(address, owner): owner False unmaps a peer's buffer, owner True frees an own
# buffer (once no peer has it mapped).
RANKS = 4
FLAG_BYTES = 2560


def pomrel_input(rank, n):
    """Rank `rank`'s row, made on the CPU: the parent process checks the outputs against it."""
    return torch.randn(RANKS * n, generator=torch.Generator().manual_seed(100 + rank))


def pomrel_device(rank):
    """Rank `rank`'s device: a V100 of its own on the sm70 build."""
    return torch.device("cuda", VOLTA[rank]) if VOLTA else DEVICE


def pomrel_rank(rank, n, handles_out, handles_in, everyone, results):
    """One rank's process."""
    import pomrel

    device = pomrel_device(rank)
    if device.type == "cuda":
        torch.cuda.set_device(device)  # allocate and open_handle work on the current device
    data, data_handle = pomrel.allocate(16 * n)
    flags, flags_handle = pomrel.allocate(FLAG_BYTES)
    handles_out.put((rank, data_handle, flags_handle))
    handles = handles_in.get()  # every rank's (data handle, flags handle), by rank
    pointers = [data if q == rank else pomrel.open_handle(handles[q][0]) for q in range(RANKS)]
    flag_arrays = [flags if q == rank else pomrel.open_handle(handles[q][1]) for q in range(RANKS)]

    x = pomrel_input(rank, n).to(device)
    codes = torch.full((n,), 7, dtype=torch.uint8, device=device)  # every element summed as ((x0 + x1) + x2) + x3
    output = torch.empty(n, device=device)
    pomrel.run(x, codes, output, pointers, flag_arrays, rank, 1)  # epoch 1: the first step
    synchronize()
    results.put((rank, output.cpu().numpy()))

    for q in range(RANKS):
        if q != rank:
            pomrel.release(pointers[q], False)
            pomrel.release(flag_arrays[q], False)
    everyone.wait()  # no peer has this rank's buffers mapped any more
    pomrel.release(data, True)
    pomrel.release(flags, True)


def call_pomrel():
    if BUILD_NAME == "sm70" and len(VOLTA) < RANKS:
        # The ranks wait for one another inside a kernel of one block per SM: four cannot share a GPU.
        print(f"pomrel.run skipped: its four ranks need a V100 each, this machine has {len(VOLTA)}")
        return
    n = 1000
    context = multiprocessing.get_context("spawn")
    handles_out, handles_in, results = context.Queue(), context.Queue(), context.Queue()
    everyone = context.Barrier(RANKS)
    ranks = [context.Process(target=pomrel_rank, args=(rank, n, handles_out, handles_in, everyone, results),
                             daemon=True) for rank in range(RANKS)]
    for process in ranks:
        process.start()
    handles = {rank: (data, flags) for rank, data, flags in (handles_out.get(timeout=300) for _ in range(RANKS))}
    for _ in range(RANKS):
        handles_in.put([handles[q] for q in range(RANKS)])
    outputs = {rank: torch.from_numpy(output) for rank, output in (results.get(timeout=300) for _ in range(RANKS))}
    for process in ranks:
        process.join()
        assert process.exitcode == 0, f"a rank process ended with status {process.exitcode}"

    x = [pomrel_input(q, n).view(RANKS, n) for q in range(RANKS)]
    for rank in range(RANKS):
        expected = ((x[0][rank] + x[1][rank]) + x[2][rank]) + x[3][rank]  # FP32, in code 7's order
        report(f"pomrel.run, rank {rank}", outputs[rank], expected, 0.0)


def main():
    if DEVICE.type == "cuda":
        torch.cuda.set_device(DEVICE)  # the operators run on the current device's current stream
    print(f"build: {BUILD}")
    for call in (call_tavrin, call_quessel, call_fennix, call_calvor, call_brannock, call_skelvin, call_dravik,
                 call_ostrane, call_pomrel):
        call()


if __name__ == "__main__":
    main()
