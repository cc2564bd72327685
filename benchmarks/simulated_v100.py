#!/usr/bin/env python3
"""Speed of the kernel families on a simulated V100 (GPGPU-Sim's SM7_QV100 model).

Every case of the table below is one run of a family's harness (benchmarks/simulator/harness/) on
the simulator: the family's launchers on buffers from cudaMalloc, the results checked against a
plain FP64 reference on the CPU. The simulations run side by side, one per core. Per case the
table shows the simulated time (gpu_sim_cycle of every launch of the case at the model's core
clock, with no launch latency and no copied data left in L2), the minimum traffic (what no
implementation can avoid, from the harness), the traffic the kernels requested of L2 and the
traffic DRAM saw (from the simulator's counters), and then, for memory-bound families, the
bandwidth achieved on the minimum traffic and its fraction of the model's DRAM peak, for tensor-
core families the FLOP/s and their fraction of 125 TFLOPS, and whether the results matched.

The harness programs are compiled here (compile_command), not taken from build/sm70: the
deliverables' kernel headers, launchers and sources with the sm70 build's Clang and device flags,
against the simulator's CUDA 11.8 root instead of the sm70 build's 12.4 one. These are a model's
figures: timing follows the compute_70 PTX embedded in the harness (not the SASS that ships), so the
absolute numbers are the model's; differences between kernel variants are what it is good for.

    python benchmarks/simulated_v100.py [--jobs N] [--case NAME ...] [--verbose] [--json FILE]

The first run builds the simulator (benchmarks/simulator/setup.sh) and the harnesses, all under
build/simulator/.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import dataclasses
import fcntl
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIM_SOURCES = ROOT / "benchmarks" / "simulator"
OUT = ROOT / "build" / "simulator"
CLANG = os.environ.get("CLANG", "clang++-19")

TENSOR_PEAK_FLOPS = 125e12  # V100 tensor cores, FP16 in, FP32 accumulation
SECTOR_BYTES = 32  # L2 and DRAM requests of the model are 32-byte sectors


# Tavrin sources a harness compiles besides its own file (host code of the family that it calls
# and that lives outside the launcher headers).
HARNESS_SOURCES = {
    "prefill_paged": ["tavrin/kernel/fused_mha_forward_paged_params.cpp"],
    "decode_xqa_staged": ["tavrin/kernel/flash_decode_xqa_staged.cu"],
    "fp8_expand": ["tavrin/kernel/instances/fp8_kv_bridge.cu"],
    "page4_plan": ["tavrin/kernel/instances/grouped_sparse_page4_plan.cu"],
    "reduce_rows": ["csrc/sm70_ops/exact_row_reduce/reduce_rows.cu"],
    "prefill_splitkv": ["tavrin/kernel/fused_mha_forward_paged_params.cpp",
                        "tavrin/kernel/instances/prefill_paged_splitkv_merge.cu"],
    "prefill_d256_phase": ["tavrin/kernel/instances/prefill_paged_d256_bm32_splitkv3.cu"],
    "top20_sampler": ["csrc/sm70_ops/sm70_top20_philox_instances.cu"],
    "paged_gather": ["paged_kv_gather/paged_to_contiguous_dispatch.cpp",
                     "paged_kv_gather/instances/paged_to_contiguous.cu",
                     "paged_kv_gather/instances/paged_kv_to_contiguous.cu"],
    "velk_noncausal": ["ostrane/csrc/velk_noncausal_sm70.cu"],
    "velk_prepare_fp16": ["csrc/sm70_ops/velk_w8a16_kernels.cu"],
    "velk_dequantize": ["csrc/sm70_ops/velk_w8a16_kernels.cu"],
    "velk_rotate": ["csrc/sm70_ops/velk_w8a16_kernels.cu"],
    "scaled_add_rows": ["csrc/sm70_ops/diffusion_epilogue_kernels.cu"],
    "velk_sparse": ["tavrin/kernel/velk/forward_sparse_kernels.cu"],
    "velk_vsa_layout": ["tavrin/kernel/velk/vsa_layout.cu"],
}

# Folders that hold kernel sources, each family's headers in one of them.
KERNEL_FOLDERS = ("tavrin/kernel", "csrc/sm70_ops", "csrc/sm70_ops/exact_row_reduce", "paged_kv_gather",
                  "ostrane/csrc", "quessel/ops/gated_delta_rule/chunk/sm70/csrc", "tavrin/kernel/velk")
# Harnesses of the non-causal D128 attention (dravik, skelvin), which build on CUTLASS.
VELK_HARNESSES = {"velk_attention", "velk_sparse", "velk_vsa_layout"}


# Harnesses of families that keep FP32 denormals (compiled without the flush flag), as their
# deliverables ship.
KEEPS_DENORMALS = {"top20_sampler", "reduce_rows", "paged_gather", "plain_copy", "velk_noncausal", "gdn_forward",
                   "gdn_decode", "gdn_ddtree", "velk_prepare_fp16", "velk_dequantize", "velk_rotate",
                   "scaled_add_rows", *VELK_HARNESSES}

# The include folders a harness needs besides the device layer's and tavrin's.
HARNESS_INCLUDES = {
    "top20_sampler": ["csrc/sm70_ops"],
    "reduce_rows": ["csrc/sm70_ops/exact_row_reduce"],
    "paged_gather": ["paged_kv_gather"],
    "velk_noncausal": ["ostrane/csrc"],
    "gdn_forward": ["quessel/ops/gated_delta_rule/chunk/sm70/csrc"],
    "gdn_decode": ["quessel/ops/gated_delta_rule/chunk/sm70/csrc"],
    "gdn_ddtree": ["quessel/ops/gated_delta_rule/chunk/sm70/csrc"],
    "velk_prepare_fp16": ["csrc/sm70_ops"],
    "velk_dequantize": ["csrc/sm70_ops"],
    "velk_rotate": ["csrc/sm70_ops"],
    "scaled_add_rows": ["csrc/sm70_ops"],
}

def harness_includes(harness: str) -> list[str]:
    flags = [f"-I{ROOT / folder}" for folder in HARNESS_INCLUDES.get(harness, [])]
    if harness == "top20_sampler":
        # PyTorch's Philox state type, which the sampling kernel takes.
        torch_include = next(ROOT.glob(".venv/lib/python3*/site-packages/torch/include"), None)
        flags += [f"-isystem{torch_include}"] if torch_include else []
    return flags


# The kernel families, each known by the headers that hold its kernels, and the harness that runs
# it (None: no harness yet). Every header of the kernel folders (KERNEL_FOLDERS) that holds a kernel
# belongs to a family here; a family without a harness, and a kernel header that no family names,
# are listed under the table as not yet harnessed.
FAMILIES = [
    ("split-K decode", ("flash_decode_paged_partition.cuh", "flash_decode_paged_reduce.cuh"), "decode_paged"),
    ("dense forward", ("dense_forward_kernel.cuh",), "dense_forward"),
    ("dense backward", ("dense_backward_kernels.cuh",), "dense_backward"),
    ("paged prefill", ("fused_mha_forward_paged_kernel.cuh",), "prefill_paged"),
    ("XQA decode", ("flash_decode_xqa_partition.cuh",), "decode_xqa"),
    ("XQA split-reduce", ("flash_decode_xqa_split_reduce.cuh",), "xqa_split_reduce"),
    ("XQA staged decode", ("flash_decode_xqa_staged.cuh",), "decode_xqa_staged"),
    ("grouped verification decode", ("flash_decode_grouped_partial.cuh", "flash_decode_grouped_combine.cuh"),
     "verify_grouped"),
    ("TurboQuant decode", ("flash_decode_turboquant_partition.cuh", "flash_decode_turboquant_reduce.cuh"),
     "decode_turboquant"),
    ("split-KV prefill", ("fused_mha_forward_paged_splitkv.cuh",), "prefill_splitkv"),
    ("fixed-length D256 prefill (phase kernel, three-way split)", ("fused_mha_forward_paged_d256_bm32_phase.cuh",),
     "prefill_d256_phase"),
    ("decode QK scores", ("decode_qk_scores_kernel.cuh",), "qk_scores_decode"),
    ("dense QK scores", ("dense_qk_scores_kernel.cuh",), "qk_scores_dense"),
    ("FP8 cache expansion", ("fp8_kv_bridge_kernel.cuh",), "fp8_expand"),
    ("page-4 decode plan", ("flash_decode_page4_plan_kernel.cuh",), "page4_plan"),
    ("top-20 Philox sampling", ("sm70_top20_philox_kernel.cuh",), "top20_sampler"),
    ("exact row reduction", ("reduce_rows_kernel.cuh",), "reduce_rows"),
    ("paged cache gather (fennix)", ("paged_to_contiguous_kernel.cuh",), "paged_gather"),
    ("ostrane non-causal WMMA attention", ("velk_noncausal_sm70.cuh",), "velk_noncausal"),
    ("gated-delta-rule forward recurrence", ("gdn_forward_kernel.cuh",), "gdn_forward"),
    # The header holds both decode kernels: the pooled-state step and the draft-tree walk.
    ("gated-delta-rule decode step", ("gdn_decode_kernel.cuh",), "gdn_decode"),
    ("gated-delta-rule draft-tree decode", ("gdn_decode_kernel.cuh",), "gdn_ddtree"),
    ("FP16 preparation (brannock)", ("velk_prepare_fp16_kernel.cuh",), "velk_prepare_fp16"),
    ("INT8 dequantisation (brannock)", ("velk_dequantize_kernels.cuh",), "velk_dequantize"),
    ("256-group rotation (brannock)", ("velk_convrot256_kernel.cuh",), "velk_rotate"),
    ("scaled row addition (brannock)", ("diffusion_epilogue_kernel.cuh",), "scaled_add_rows"),
    ("non-causal D128 attention (dravik)", ("forward_kernel.cuh",), "velk_attention"),
    ("block-sparse D128 attention (skelvin)", ("forward_sparse_kernels.cu",), "velk_sparse"),
    ("VSA tile layout (skelvin)", ("vsa_layout.cu",), "velk_vsa_layout"),
]


def kernel_headers() -> list[pathlib.Path]:
    """The sources of the kernel folders that define a kernel."""
    return [path for folder in KERNEL_FOLDERS for path in sorted((ROOT / folder).glob("*.cu*"))
            if "__global__" in path.read_text(errors="replace")]


def families_without_harness() -> list[str]:
    """Families present in the kernel folders that no harness runs, as "name (headers)", then kernel
    sources that no family names."""
    present = {path.name for path in kernel_headers()}
    named = {header for _, headers, _ in FAMILIES for header in headers}
    missing = [f"{name} ({', '.join(headers)})" for name, headers, harness in FAMILIES
               if harness is None and any(h in present for h in headers)]
    missing += sorted(present - named)
    return missing


HARNESS_FOLDER = SIM_SOURCES / "harness"
_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
_LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def prints_digests(harness: str, folder: pathlib.Path = HARNESS_FOLDER) -> bool:
    """Whether the harness prints the digest of a result ("harness: digest" lines, which a functional
    run shows and the committed results compare with the baseline's): whether its source, or a header
    of the harness folder that it includes, calls harness.h's report_digest, the one printer of them."""
    pending, seen = [folder / f"{harness}.cu"], set()
    while pending:
        path = pending.pop()
        # harness.h defines the printer; calling it is what counts.
        if path in seen or path.name == "harness.h" or not path.is_file():
            continue
        seen.add(path)
        code = _COMMENT.sub(" ", path.read_text(errors="replace"))
        if re.search(r"\breport_digest\s*\(", code):
            return True
        pending += [folder / name for name in _LOCAL_INCLUDE.findall(code)]
    return False


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    harness: str  # benchmarks/simulator/harness/<harness>.cu
    bound: str  # "memory" or "tensor": which peak the case is measured against; "latency": time alone
    defines: tuple = ()  # compile-time choices: the launcher instance (CASE_* macros)
    args: tuple = ()  # the shape, as key=value arguments of the harness
    default: bool = True  # part of a run without --case
    target: float | None = None  # the fraction of the model's peak the case should reach


# One row per case. A family is one harness source plus its rows here. Memory-bound shapes move
# about 16 MB; tensor-core shapes are one full wave of blocks (one per SM: their shared memory
# allows no second) with a few key tiles each: the simulator runs about 100 cycles a second with
# every SM busy (less on a loaded machine), so the full-size 16 MB shapes of these families would
# take hours; these take 30 to 50 minutes each.
CASES = [
    # Split-K decode, one step: 1 sequence, 32 query heads over 8 KV heads, D 128, 4096 tokens in
    # scattered 16-token pages (16.8 MB of FP16 K and V, 8.4 MB as E4M3). Partition size 512:
    # 256 blocks of the partition kernel (up to 4 resident per SM), then the reduce kernel.
    Case("decode-fp16-p512", "decode_paged", "memory",
         (("CASE_HEAD_DIM", 128), ("CASE_PARTITION_SIZE", 512), ("CASE_KV_DTYPE", 0)),
         (("batch", 1), ("heads", 32), ("kv_heads", 8), ("context", 4096), ("page", 16))),
    Case("decode-e4m3-p512", "decode_paged", "memory",
         (("CASE_HEAD_DIM", 128), ("CASE_PARTITION_SIZE", 512), ("CASE_KV_DTYPE", 1)),
         (("batch", 1), ("heads", 32), ("kv_heads", 8), ("context", 4096), ("page", 16))),
    # XQA decode, one step of the generic route (head dimension 256 only): 1 sequence, 32 query
    # heads over 8 KV heads, 2048 tokens in scattered 16-token FP16 pages (16.8 MB of K and V).
    # Partition size 256: 64 blocks of the partition kernel (one per KV head and partition, all
    # query heads of the KV head in one block), then the reduce kernel.
    Case("xqa-fp16-p256", "decode_xqa", "memory",
         (("CASE_PARTITION_SIZE", 256), ("CASE_KV_DTYPE", 0), ("CASE_Q_PER_KV", 4)),
         (("batch", 1), ("heads", 32), ("kv_heads", 8), ("context", 2048), ("page", 16))),
    # E4M3 XQA serves 6 query heads per KV head: 48 over 8, the same 2048 tokens (8.4 MB of E4M3
    # K and V) and 64 blocks. The code conversion makes it the slowest decode case to simulate
    # (about an hour).
    Case("xqa-e4m3-p256", "decode_xqa", "memory",
         (("CASE_PARTITION_SIZE", 256), ("CASE_KV_DTYPE", 1), ("CASE_Q_PER_KV", 6)),
         (("batch", 1), ("heads", 48), ("kv_heads", 8), ("context", 2048), ("page", 16))),
    # XQA split-reduce <256, 0, FP16 partials> with the route's D tile of 8, as the batched E5M2
    # route (six query heads per KV head) merges its dual-CTA launch: 12 sequences of 81920 to
    # 98304 tokens (that route's split-reduce range for 9 to 12 sequences), 6 heads each, 384
    # partitions launched. 72 rows: 72 blocks of the statistics kernel, 2304 of the output kernel
    # (8 channels each); 13 MB of live partitions read, the workspace being synthetic (about 10
    # minutes to simulate).
    Case("xqa-split-reduce-p256", "xqa_split_reduce", "memory",
         (("CASE_PARTITION_SIZE", 256), ("CASE_TMP_FP32", 0)),
         (("batch", 12), ("heads", 6), ("context", 98304), ("shortest", 81920), ("page", 16), ("d_tile", 8))),
    # Staged XQA decode (QK pass, PV pass, then the reduce kernel of the default environment): 1
    # sequence, 48 query heads over 8 KV heads (the staged decode serves six per KV head), 2048
    # tokens in scattered 16-token FP16 pages (16.8 MB of K and V, as xqa-fp16-p256), partitions of
    # 256: 64 blocks of each pass (about 16 minutes to simulate).
    Case("xqa-staged-fp16-p256", "decode_xqa_staged", "memory", (),
         (("batch", 1), ("heads", 48), ("kv_heads", 8), ("context", 2048), ("page", 16), ("split_reduce", 0))),
    # TurboQuant decode, 4-bit keys (renormalised) and values, D 128: one 134-byte slot per token
    # and KV head. Every query head's block reads its KV head's slots, so the case gives each
    # query head its own KV head (8 of each) to measure the cache traffic itself: 8192 tokens in
    # scattered 16-token pages, 8.8 MB. Partition size 512: 128 blocks, then the reduce kernel.
    # (A 16 MB shape takes well over an hour to simulate.)
    Case("turboquant-k4v4-p512", "decode_turboquant", "memory",
         (("CASE_HEAD_DIM", 128), ("CASE_PARTITION_SIZE", 512), ("CASE_MSE_BITS", 4), ("CASE_VALUE_BITS", 4),
          ("CASE_RENORMALIZE", 1)),
         (("batch", 1), ("heads", 8), ("kv_heads", 8), ("context", 8192), ("page", 16))),
    # Grouped verification of 8 draft tokens (6 heads each over one E5M2 KV head, D 256), one pass:
    # 16384 keys in scattered 16-token pages, 8.4 MB of K and V; 80 splits (one block per SM),
    # then the combine kernel. Half the 16 MB shape, to finish within the hour.
    Case("verify-e5m2-q8", "verify_grouped", "memory",
         (("CASE_QUERY", 8), ("CASE_TWO_PASS", 0)),
         (("context", 16384), ("page", 16))),
    # Dense forward: B 1, H 5, 512 queries over 528 keys (three whole 176-key tiles), D 128, not
    # causal: 80 blocks of 32 rows, 0.69 GFLOP.
    Case("dense-forward-d128", "dense_forward", "tensor",
         (("CASE_HEAD_DIM", 128),),
         (("batch", 1), ("heads", 5), ("kv_heads", 5), ("seq_q", 512), ("seq_k", 528), ("causal", 0))),
    # Paged prefill: the same shape, the 512 queries the last tokens of 528 in scattered 16-token
    # FP16 pages.
    Case("prefill-paged-d128", "prefill_paged", "tensor",
         (("CASE_HEAD_DIM", 128), ("CASE_KV_DTYPE", 0)),
         (("batch", 1), ("heads", 5), ("kv_heads", 5), ("queries", 512), ("context", 528), ("page", 16),
          ("causal", 0))),
    # Cases that fill the machine as a serving batch does: every SM gets at least two blocks' worth
    # of work. Targets in the model's own peaks (870 GB/s DRAM, 59.3 TFLOPS tensor).
    # Split-K decode: 10 sequences of 512 tokens, 32 query heads over 8 KV heads, D 128 (21 MB of
    # FP16 K and V), partitions of 256: 640 blocks of the partition kernel, two full waves of four
    # per SM, then 320 of the reduce kernel. Each KV row is requested by its 4 query heads' blocks.
    Case("decode-fp16-b10-p256", "decode_paged", "memory",
         (("CASE_HEAD_DIM", 128), ("CASE_PARTITION_SIZE", 256), ("CASE_KV_DTYPE", 0)),
         (("batch", 10), ("heads", 32), ("kv_heads", 8), ("context", 512), ("page", 16)), target=0.45),
    # XQA, the generic FP16 route (4 query heads per KV head, D 256) and E4M3 (6 per KV head): 10
    # sequences of 512 tokens over 8 KV heads, partitions of 256: 160 blocks, two waves of one per
    # SM. A block streams 256 KB of FP16 K and V (128 KB as E4M3), so two per SM make 42 MB (21 MB).
    Case("xqa-fp16-b10-p256", "decode_xqa", "memory",
         (("CASE_PARTITION_SIZE", 256), ("CASE_KV_DTYPE", 0), ("CASE_Q_PER_KV", 4)),
         (("batch", 10), ("heads", 32), ("kv_heads", 8), ("context", 512), ("page", 16)), target=0.70),
    Case("xqa-e4m3-b10-p256", "decode_xqa", "memory",
         (("CASE_PARTITION_SIZE", 256), ("CASE_KV_DTYPE", 1), ("CASE_Q_PER_KV", 6)),
         (("batch", 10), ("heads", 48), ("kv_heads", 8), ("context", 512), ("page", 16)), target=0.50),
    # Dense forward and paged prefill, D 128: 2 sequences, 8 heads, 320 query rows over 352 keys
    # (two whole 176-key tiles), not causal: 160 blocks of 32 rows, two waves of one per SM (97,920 B
    # of shared memory each), 0.92 GFLOP. Their cost to simulate is the tensor-core work, not the
    # 5.5 MB they move: two waves of two tiles take about an hour.
    Case("dense-forward-b2-d128", "dense_forward", "tensor",
         (("CASE_HEAD_DIM", 128),),
         (("batch", 2), ("heads", 8), ("kv_heads", 8), ("seq_q", 320), ("seq_k", 352), ("causal", 0)), target=0.50),
    Case("prefill-paged-b2-d128", "prefill_paged", "tensor",
         (("CASE_HEAD_DIM", 128), ("CASE_KV_DTYPE", 0)),
         (("batch", 2), ("heads", 8), ("kv_heads", 8), ("queries", 320), ("context", 352), ("page", 16),
          ("causal", 0)), target=0.50),
    # Dense backward: B 1, H 10, 256 queries, 128 keys, D 128: 80 blocks of the dq kernel (32
    # rows) and 80 of the dk/dv kernel (16 keys), 0.42 GFLOP of gradient products.
    Case("dense-backward-d128", "dense_backward", "tensor",
         (("CASE_HEAD_DIM", 128),),
         (("batch", 1), ("heads", 10), ("seq_q", 256), ("seq_k", 128), ("causal", 0))),
    # Decode QK-score dump, the split-K decode shape: 1 sequence, 32 query heads over 8 KV heads,
    # D 128, 4096 tokens in scattered 16-token pages, partition size 512: 256 blocks, each writing
    # the FP32 scores of its 512 tokens. 8.4 MB of FP16 K (4.2 MB as E4M3) and 0.5 MB of scores;
    # the four query heads of a KV head each read its keys, so the SMs request about 4x the K of L2.
    # About 13 minutes to simulate (FP16) and 23 (E4M3: four one-byte loads and decodes per lane
    # and key).
    Case("qk-decode-fp16-p512", "qk_scores_decode", "memory",
         (("CASE_HEAD_DIM", 128), ("CASE_PARTITION_SIZE", 512), ("CASE_KV_DTYPE", 0)),
         (("batch", 1), ("heads", 32), ("kv_heads", 8), ("context", 4096), ("page", 16))),
    Case("qk-decode-e4m3-p512", "qk_scores_decode", "memory",
         (("CASE_HEAD_DIM", 128), ("CASE_PARTITION_SIZE", 512), ("CASE_KV_DTYPE", 1)),
         (("batch", 1), ("heads", 32), ("kv_heads", 8), ("context", 4096), ("page", 16))),
    # Dense QK-score dump, D 128: B 1, H 10, 512 queries over 528 keys (three whole 176-key tiles),
    # not causal: 480 blocks of 32 x 176 scores, one per SM (97 KB of shared memory), six full
    # waves. Tensor cores make the scores, but each one costs 2 D = 256 FLOP against its 4 bytes
    # of FP32 output, 64 FLOP per byte, under the V100's 139 (125 TFLOPS over 900 GB/s): the written
    # matrix bounds it, so it is measured as memory-bound (the model's tensor cores, at half the
    # V100's rate, put its ridge at 68 FLOP per byte, near this kernel's). 10.8 MB of scores, 2.7 MB
    # of q and k.
    Case("qk-dense-d128", "qk_scores_dense", "memory",
         (("CASE_HEAD_DIM", 128),),
         (("batch", 1), ("heads", 10), ("kv_heads", 10), ("seq_q", 512), ("seq_k", 528), ("causal", 0))),
    # FP8 cache expansion, one call: 8 sequences of mixed lengths (drawn from 80 .. 640 tokens: 82
    # to 556, 3295 in all), 8 KV heads, D 128, scattered 16-token pages into 16-token FP16 output
    # blocks: 6.7 MB of codes read and 13.7 MB of FP16 written. E4M3 with scales that make the
    # products round (the scaled kernel), and E5M2 with unit scales (the kernel that moves each
    # code into a high byte). 30 to 40 minutes each on a loaded machine.
    Case("fp8-expand-e4m3-scaled", "fp8_expand", "memory",
         (("CASE_FMT", 1), ("CASE_UNIT_SCALE", 0)),
         (("batch", 8), ("kv_heads", 8), ("head_dim", 128), ("max_context", 640), ("page", 16), ("out_page", 16)), target=0.80),
    Case("fp8-expand-e5m2-unit", "fp8_expand", "memory",
         (("CASE_FMT", 2), ("CASE_UNIT_SCALE", 1)),
         (("batch", 8), ("kv_heads", 8), ("head_dim", 128), ("max_context", 640), ("page", 16), ("out_page", 16)), target=0.80),
    # Page4 planner: 16 requests of mixed lengths (256 .. 32768 tokens) verifying 8 draft tokens
    # each, one group of 8 query rows per request: 16 blocks, one per SM (their 96 KiB of shared
    # memory allows no second). Every block sorts its full 8192-slot table whatever the request
    # holds, so each takes about the same time and works alone on its SM with little memory
    # traffic: a serving step of up to 80 requests takes one wave of this length (128 two). A
    # step of 64-256 requests simulates for hours; 16 take about 12 minutes. Its time, not its
    # bandwidth, is the figure: the minimum traffic (index rows, metadata, the tables written) is
    # far too small to bound it.
    Case("page4-plan-g16", "page4_plan", "memory", (),
         (("groups", 16), ("min_context", 256), ("max_context", 32768), ("page", 16))),
    # Split-KV prefill (D 256, FP16, 16-token pages: the low-shared-memory instance with
    # contig_fast): B 1, H 10, the last 64 of 1024 tokens as queries, causal, 256 keys per split:
    # 4 splits of two 128-key tiles, 160 blocks of the partial kernel (16 rows; two fit per SM, so
    # one full wave), then the merge kernel over 40 blocks.
    Case("prefill-splitkv-d256", "prefill_splitkv", "tensor", (),
         (("batch", 1), ("heads", 10), ("kv_heads", 2), ("queries", 64), ("context", 1024), ("page", 16),
          ("causal", 1), ("split_tokens", 256))),
    # Fixed D 256 prefill, the phase kernel (784-token pages), causal: B 4, H 20 over 4 KV heads,
    # the last 32 of 160 tokens as queries: 80 blocks of 32 rows, each a whole 128-key tile and
    # one of 32 keys. Its instructions per tile (value rows read from the cache element by element)
    # make it the slowest of these to simulate: this shape takes 20 to 30 minutes, a whole tile more
    # per block would take about 50.
    Case("prefill-d256-phase", "prefill_d256_phase", "tensor", (("CASE_SPLITKV3", 0),),
         (("batch", 4), ("heads", 20), ("kv_heads", 4), ("queries", 32), ("context", 160), ("causal", 1))),
    # Its three-way split (one sequence, causal): H 13 over one KV head, the last 64 of 300 tokens:
    # one tile per split (the third of 44 keys), 78 blocks of the partial kernel (80 is no
    # multiple of 3), then the merge over 26 blocks. The first rows lie before the third split's
    # first key, so the partials take the instance that tests every row against each phase.
    Case("prefill-d256-splitkv3", "prefill_d256_phase", "tensor", (("CASE_SPLITKV3", 1),),
         (("batch", 1), ("heads", 13), ("kv_heads", 1), ("queries", 64), ("context", 300))),
    # Top-20 Philox sampling, one launch of the one-warp kernel per case (its three instances): one
    # token of a 128256-token vocabulary (a V100's virtual draw of 501 blocks, one Philox draw per
    # candidate), top_p 0.9, chunked as 8 chunks. It moves a few hundred bytes: its latency is the
    # figure. Under a minute to simulate.
    Case("top20-sorted-out-v128k", "top20_sampler", "latency", (("CASE_INSTANCE", 0),),
         (("vocab", 128256), ("top_p_per_mille", 900))),
    Case("top20-sorted-token-v128k", "top20_sampler", "latency", (("CASE_INSTANCE", 1),),
         (("vocab", 128256), ("top_p_per_mille", 900))),
    Case("top20-chunked-v128k", "top20_sampler", "latency", (("CASE_INSTANCE", 2),),
         (("vocab", 128256), ("top_p_per_mille", 900), ("chunks", 8))),
    # Not in the default run: a million tokens (two draws per virtual thread; candidates past 655360
    # take the second).
    Case("top20-sorted-out-v1m", "top20_sampler", "latency", (("CASE_INSTANCE", 0),),
         (("vocab", 1000000), ("top_p_per_mille", 950)), default=False),
    # Exact row reduction, one rank's call with its three peers already arrived (their buffers and
    # flags in the device's own memory): a row block of 2^20 elements per rank (16.8 MB of FP32
    # input per rank, 4 M values in all) and a decode-sized one of 16384 elements, where the
    # barrier exchange weighs most. 80 blocks of 256 threads.
    Case("reduce-rows-1m", "reduce_rows", "memory", (), (("n", 1 << 20), ("rank", 1))),
    Case("reduce-rows-16k", "reduce_rows", "memory", (), (("n", 16384), ("rank", 2))),
    # Paged cache gather, one call of each operator: 240 sequences (one block each, all resident at
    # once: three of the pair kernel per SM, four of the single one) in scattered 16-token pages,
    # 2 heads x 128. The pair: 30 to 40 tokens a sequence (8371 in all), 4.3 MB of K and as much of
    # V read and written packed (17.1 MB moved); the single cache: 60 to 80 tokens a sequence
    # (16767), 8.6 MB read and written (17.2 MB moved). 10 to 25 minutes each to simulate.
    Case("gather-kv-fp16", "paged_gather", "memory", (("CASE_PAIR", 1),),
         (("sequences", 240), ("heads", 2), ("head_dim", 128), ("max_context", 40), ("page", 16))),
    Case("gather-fp16", "paged_gather", "memory", (("CASE_PAIR", 0),),
         (("sequences", 240), ("heads", 2), ("head_dim", 128), ("max_context", 80), ("page", 16))),
    # ostrane's WMMA attention: B 1, H 40, S 384, D 128: 2 query tiles of 192 rows per (batch,
    # head), 80 blocks (one per SM: 85 KB of shared memory and 384 threads of 168 registers), each
    # over six 64-key tiles; 3.0 GFLOP (about 55 minutes to simulate on a busy machine).
    Case("velk-noncausal", "velk_noncausal", "tensor", (),
         (("batch", 1), ("seq", 384), ("heads", 40), ("misaligned", 0))),
    # Not in the default run: the edges of ostrane's kernel on the sm_70 code, S 193 (a last key tile
    # of one key, a last query tile of one row), B 2, H 1, k and v 2 bytes past a 16-byte boundary
    # (the 2-byte prefetch path); about 9 minutes.
    Case("velk-noncausal-edges", "velk_noncausal", "tensor", (),
         (("batch", 2), ("seq", 193), ("heads", 1), ("misaligned", 1)), default=False),
    # Gated-delta-rule forward recurrence (quessel): one sequence of 32 tokens, 16 query/key heads
    # over 32 value heads, FP16 q, k, v, an FP32 state in and out; the rule's 4 column groups for
    # this shape: 32 x 1 x 4 = 128 blocks of 128 threads. 0.3 MB of q and k, 0.5 MB of v and output,
    # 4.2 MB of state. The recurrence is sequential in tokens, each token a chain of dependent dot
    # products and shuffles per warp (about 2600 model cycles a token: the model issues the PTX in
    # order), so the time is the 32 steps, not the traffic. 15 to 60 minutes to simulate, by the
    # machine's load; two sequences of 64 tokens take four times as long.
    Case("gdn-forward-t32", "gdn_forward", "memory", (),
         (("batch", 1), ("tokens", 32), ("q_heads", 16), ("v_heads", 32), ("column_groups", 4))),
    # Its decode step over the pooled state: 4 tokens (one without a slot), 16 query/key heads over
    # 32 value heads, FP16 activations, an FP32 pool: each valid token reads and rewrites its 2 MB
    # page, 12.6 MB in all; 32 x 4 x 4 = 512 blocks of 128 threads. 10 to 25 minutes to simulate.
    Case("gdn-decode-fp32-pool", "gdn_decode", "memory", (),
         (("tokens", 4), ("q_heads", 16), ("v_heads", 32), ("column_groups", 4))),
    # Its walk over draft trees: 16 sequences of 4 to 8 nodes (trees of 8 columns, each node's parent
    # an earlier column, the root column anywhere in the tree), the same heads and types, an FP32
    # pool of 144 slots: 32 x 16 x 4 = 2048 blocks of 128 threads (four resident per SM, six and a
    # half waves), each walking its sequence's nodes in order. What no walk avoids is each node's
    # stored 2 MB page and each root's page read; the kernel also reads back every parent's page
    # (from L2 while it stays there).
    Case("gdn-ddtree-fp32-pool", "gdn_ddtree", "memory", (),
         (("sequences", 16), ("nodes", 8), ("q_heads", 16), ("v_heads", 32), ("column_groups", 4))),
    # Not in the default run: small shapes that check the gated-delta-rule harnesses in minutes; the
    # tree decode's over malformed rows (a skipped sequence, invalid source and target slots,
    # clamped root and parent columns).
    Case("gdn-forward-tiny", "gdn_forward", "memory", (),
         (("batch", 1), ("tokens", 4), ("q_heads", 1), ("v_heads", 2), ("column_groups", 2)), default=False),
    Case("gdn-decode-tiny", "gdn_decode", "memory", (),
         (("tokens", 3), ("q_heads", 1), ("v_heads", 2), ("column_groups", 2)), default=False),
    Case("gdn-ddtree-tiny", "gdn_ddtree", "memory", (),
         (("malformed", 1), ("q_heads", 1), ("v_heads", 2), ("column_groups", 2)), default=False),
    # brannock's memory-bound kernels, each one launch moving about 16 MB. INT8 dequantisation of a
    # weight [4096, 1408], row-major and column-major: 5.8 MB of codes read, 11.5 MB of FP16 written,
    # 22528 blocks of 256 threads, one element each (about an hour each to simulate on a busy
    # machine).
    Case("dequantize-rows", "velk_dequantize", "memory", (("CASE_COLUMNS", 0),), (("rows", 4096), ("cols", 1408))),
    Case("dequantize-columns", "velk_dequantize", "memory", (("CASE_COLUMNS", 1),), (("rows", 4096), ("cols", 1408))),
    # The 256-group rotation of 4096 x 1024 FP16 values (16384 groups: 4096 blocks of 4 warps), 8.4 MB
    # read and 8.4 MB written (about 16 minutes).
    Case("rotate-16k-groups", "velk_rotate", "memory", (), (("groups", 16384),)),
    # The scaled row addition into the middle third of an output [2048, 3072], row scales: FP16 output
    # (8.4 MB of delta, 4.2 MB of output read and written) and FP32 output (8.4 MB of it), 8192 blocks
    # (about 15 minutes each). The model's fma.rn.f32 is not fused: the harness reports the elements
    # that only its unfused result explains (89 of the FP16 case, about 16% of the FP32 slice).
    Case("scaled-add-fp16", "scaled_add_rows", "memory", (("CASE_OUTPUT_FP32", 0), ("CASE_SCALES", 1)),
         (("rows", 2048), ("output_width", 3072), ("width", 1024), ("offset", 1024))),
    Case("scaled-add-fp32", "scaled_add_rows", "memory", (("CASE_OUTPUT_FP32", 1), ("CASE_SCALES", 1)),
         (("rows", 2048), ("output_width", 3072), ("width", 1024), ("offset", 1024))),
    # FP16 preparation of FP32 rows [2048, 1024]: 8.4 MB read, 4.2 MB written, one block per row
    # (about 7 minutes).
    Case("prepare-fp16", "velk_prepare_fp16", "memory", (), (("rows", 2048), ("cols", 1024))),
    # Not in the default run: small shapes that check brannock's harnesses in a minute or two, the
    # scaled addition without scales, and dequantisation past 65535 blocks (every thread takes two or
    # three elements).
    Case("dequantize-tiny", "velk_dequantize", "memory", (("CASE_COLUMNS", 1),), (("rows", 96), ("cols", 77)),
         default=False),
    Case("rotate-tiny", "velk_rotate", "memory", (), (("groups", 37),), default=False),
    Case("scaled-add-tiny", "scaled_add_rows", "memory", (("CASE_OUTPUT_FP32", 0), ("CASE_SCALES", 0)),
         (("rows", 33), ("output_width", 100), ("width", 40), ("offset", 60)), default=False),
    Case("prepare-fp16-tiny", "velk_prepare_fp16", "memory", (), (("rows", 20), ("cols", 700)), default=False),
    Case("dequantize-rows-64m", "velk_dequantize", "memory", (("CASE_COLUMNS", 0),), (("rows", 8192), ("cols", 5120)),
         default=False),
    # Non-causal D128 attention (dravik), the default instance for long sequences (64 queries per
    # CTA, 128-key tiles): B 1, H 20, 512 queries over 1024 keys, 160 blocks (two resident per SM:
    # one full wave) of 8 key tiles each, 5.4 GFLOP. About an hour to simulate.
    Case("velk-d128-q64-k128", "velk_attention", "tensor",
         (("CASE_QUERIES", 64), ("CASE_KEYS", 128), ("CASE_FIXED", 0)),
         (("batch", 1), ("heads", 20), ("queries", 512), ("keys", 1024))),
    # Its fixed-shape instance (12,323 tokens x 14 heads built in): every block reads all 97 key
    # tiles, so only the first 8 query tiles of head 0 run (8 of the 80 SMs: the fraction of the
    # tensor-core peak is that of 8 SMs; per SM it is ten times the figure), 3.2 GFLOP. 40 minutes to
    # simulate.
    Case("velk-d128-fixed-q64", "velk_attention", "tensor",
         (("CASE_QUERIES", 64), ("CASE_KEYS", 128), ("CASE_FIXED", 1)),
         (("query_tiles", 8),)),
    # Block-sparse attention (skelvin): B 1, H 20, 8 tiles of 64 slots (512 tokens), each key tile
    # selected with probability 1/2, tiles holding 40 to 64 tokens: the packing kernel, then 160
    # blocks of the 64 x 64 instance (two resident per SM). 20 minutes to simulate.
    Case("velk-sparse-n8", "velk_sparse", "tensor", (),
         (("batch", 1), ("heads", 20), ("blocks", 8), ("density_percent", 50), ("min_size", 40))),
    # The VSA tile layout (skelvin): 2000 tokens, 4 heads, 63 tokens to a 64-slot tile (32 tiles):
    # q, k and v gathered into 2048 slots (6.3 MB written), then the untiling of a 2048-slot result
    # with the gated compressed rows (2 MB written). 7 minutes to simulate.
    Case("velk-vsa-layout", "velk_vsa_layout", "memory", (),
         (("batch", 1), ("tokens", 2000), ("heads", 4), ("fill", 63))),
    # Not in the default run: small shapes that check the FP8 expansion and planner harnesses in
    # seconds to minutes (the expansion into 32-token output blocks from 16-token pages).
    Case("page4-plan-tiny", "page4_plan", "memory", (),
         (("groups", 4), ("min_context", 256), ("max_context", 8192), ("page", 16)), default=False),
    Case("fp8-expand-tiny-e4m3", "fp8_expand", "memory",
         (("CASE_FMT", 1), ("CASE_UNIT_SCALE", 0)),
         (("batch", 2), ("kv_heads", 2), ("head_dim", 64), ("max_context", 100), ("page", 16), ("out_page", 32)),
         default=False),
    Case("fp8-expand-tiny-e5m2", "fp8_expand", "memory",
         (("CASE_FMT", 2), ("CASE_UNIT_SCALE", 1)),
         (("batch", 2), ("kv_heads", 2), ("head_dim", 64), ("max_context", 100), ("page", 16), ("out_page", 32)),
         default=False),
    # The yardstick of the gather cases, not in the default run: one launch of a plain copy of the
    # 8.57 MB that gather-kv-fp16 gathers (16-byte pieces, four on their way per thread, 320 blocks).
    Case("copy-8mb", "plain_copy", "memory", (),
         (("bytes", 8571904), ("buffers", 1), ("blocks", 320)), default=False),
    # The gather's narrow and strided paths, in seconds: caches one element off their alignment
    # (single-element accesses), and a value cache stored with heads and slots swapped.
    Case("gather-tiny-misaligned", "paged_gather", "memory", (("CASE_PAIR", 1),),
         (("sequences", 6), ("heads", 3), ("head_dim", 40), ("max_context", 37), ("page", 8), ("misalign", 1)),
         default=False),
    Case("gather-tiny-v-transposed", "paged_gather", "memory", (("CASE_PAIR", 1),),
         (("sequences", 6), ("heads", 3), ("head_dim", 40), ("max_context", 37), ("page", 8), ("v_transposed", 1)),
         default=False),
    # Not in the default run (--case NAME): the generic XQA route (FP16 cache, six query heads per KV
    # head: padded tiles) on the staged case's shape, to compare the two.
    Case("xqa-fp16-q6-p256", "decode_xqa", "memory",
         (("CASE_PARTITION_SIZE", 256), ("CASE_KV_DTYPE", 0), ("CASE_Q_PER_KV", 6)),
         (("batch", 1), ("heads", 48), ("kv_heads", 8), ("context", 2048), ("page", 16)), default=False),
    # Not in the default run (--case NAME): the XQA split-reduce case with TAVRIN_XQA_SPLIT_REDUCE_D_TILE
    # 32 (8 blocks of one full warp per row instead of 32 blocks of 8 threads).
    Case("xqa-split-reduce-d32", "xqa_split_reduce", "memory",
         (("CASE_PARTITION_SIZE", 256), ("CASE_TMP_FP32", 0)),
         (("batch", 12), ("heads", 6), ("context", 98304), ("shortest", 81920), ("page", 16), ("d_tile", 32)),
         default=False),
    # Not in the default run (--case NAME): grouped verification at the 16 MB shape (32768 keys).
    Case("verify-e5m2-q8-32k", "verify_grouped", "memory",
         (("CASE_QUERY", 8), ("CASE_TWO_PASS", 0)),
         (("context", 32768), ("page", 16)), default=False),
    # The other partition size of split-K decode, 512 blocks.
    Case("decode-fp16-p256", "decode_paged", "memory",
         (("CASE_HEAD_DIM", 128), ("CASE_PARTITION_SIZE", 256), ("CASE_KV_DTYPE", 0)),
         (("batch", 1), ("heads", 32), ("kv_heads", 8), ("context", 4096), ("page", 16)), default=False),
    Case("decode-e4m3-p256", "decode_paged", "memory",
         (("CASE_HEAD_DIM", 128), ("CASE_PARTITION_SIZE", 256), ("CASE_KV_DTYPE", 1)),
         (("batch", 1), ("heads", 32), ("kv_heads", 8), ("context", 4096), ("page", 16)), default=False),
    # Small functional checks of the QK-score dumps' edges: decode with 3 sequences of 1000, 700
    # and 400 tokens in a 1000-token table (partitions that end early or are never written) and a
    # block-table entry outside the cache; dense causal with fewer queries than keys (aligned
    # rows, skipped tiles, partial tiles) and two query heads per KV head.
    Case("qk-decode-edges", "qk_scores_decode", "memory",
         (("CASE_HEAD_DIM", 128), ("CASE_PARTITION_SIZE", 256), ("CASE_KV_DTYPE", 1)),
         (("batch", 3), ("heads", 4), ("kv_heads", 2), ("context", 1000), ("page", 16), ("shorten", 300),
          ("invalid_block", 1)), default=False),
    Case("qk-dense-causal-edges", "qk_scores_dense", "memory",
         (("CASE_HEAD_DIM", 128),),
         (("batch", 2), ("heads", 2), ("kv_heads", 1), ("seq_q", 100), ("seq_k", 400), ("causal", 1)),
         default=False),
    # The same at D 256, where each score is one FP32 fused multiply-add chain on the CUDA cores.
    Case("qk-dense-d256-edges", "qk_scores_dense", "memory",
         (("CASE_HEAD_DIM", 256),),
         (("batch", 2), ("heads", 2), ("kv_heads", 1), ("seq_q", 100), ("seq_k", 150), ("causal", 1)),
         default=False),
]


# ---- building ---------------------------------------------------------------------------------

class SetupFailed(Exception):
    """The simulator's set-up failed; setup.sh has said in one line what failed and where its log is."""

    def __init__(self, status: int):
        super().__init__(f"setup.sh exit status {status}")
        self.status = status


def setup() -> dict:
    """Builds the simulator if needed; returns the environment a simulated run needs."""
    status = subprocess.run(["bash", str(SIM_SOURCES / "setup.sh")]).returncode
    if status != 0:
        raise SetupFailed(status)
    env = dict(os.environ)
    for line in (OUT / "env").read_text().splitlines():
        key, _, value = line.partition("=")
        env[key] = value
    env["PATH"] = env.pop("PATH_PREFIX") + os.pathsep + env.get("PATH", "")
    return env


def cutlass_flags() -> list[str]:
    """CUTLASS's include paths as the sm70 build gives them: its corrected copies (which the sm70
    build's configure writes) first, then the pinned package's headers and the two headers of its
    fused attention example, and the folder of the non-causal attention kernels."""
    fixed = ROOT / "build" / "sm70" / "cutlass_fixed"
    packages = sorted((ROOT / ".venv" / "lib").glob("python3*/site-packages/cutlass_library/source"))
    if not fixed.is_dir() or not packages:
        raise RuntimeError("the CUTLASS harnesses need the sm70 build configured (scripts/build.sh sm70) and "
                           "the pinned CUTLASS package (scripts/setup.sh)")
    # As in the sm70 build: release asserts off (CUTLASS's would trap), and the CUDA compiler
    # version that nvcc defines and Clang does not, by which CUTLASS enables Volta's mma.sync (the
    # simulator's root is CUDA 11.8).
    return ["-DNDEBUG", "-D__CUDACC_VER_MAJOR__=11", "-D__CUDACC_VER_MINOR__=8", f"-I{fixed}", "-isystem",
            str(packages[0] / "include"), "-isystem", str(packages[0] / "examples" / "41_fused_multi_head_attention"),
            f"-I{ROOT / 'tavrin' / 'kernel' / 'velk'}"]


def compile_command(case: Case, cuda_root: str, output: pathlib.Path) -> list[str]:
    # The device build's flags (-O3, no FP contraction, FP32 denormals flushed as in tavrin unless
    # the family keeps them), for sm_70 with its PTX embedded (the simulator runs the PTX), against
    # the 11.8 root.
    flush = [] if case.harness in KEEPS_DENORMALS else ["-fgpu-flush-denormals-to-zero"]
    return [CLANG, "-x", "cuda", "--cuda-gpu-arch=sm_70", f"--cuda-path={cuda_root}", "-isystem",
            f"{cuda_root}/include", "-O3", "-std=c++17", "-ffp-contract=off", *flush,
            "-Wno-unknown-cuda-version", f"-I{ROOT / 'device' / 'include'}", f"-I{ROOT / 'tavrin' / 'kernel'}",
            f"-I{ROOT / 'tavrin' / 'include'}", f"-I{SIM_SOURCES / 'harness'}", *harness_includes(case.harness),
            *(cutlass_flags() if case.harness in VELK_HARNESSES else []),
            *[f"-D{k}={v}" for k, v in case.defines],
            str(SIM_SOURCES / "harness" / f"{case.harness}.cu"),
            *[str(ROOT / source) for source in HARNESS_SOURCES.get(case.harness, [])], "-o", str(output),
            f"-L{cuda_root}/lib64", "-lcudart"]


def sources_digest(case: Case, cuda_root: str) -> str:
    """Digest of the files of this repository that the harness compiles (its own, the kernel
    sources and the device layer it includes), so that a change elsewhere keeps its runs."""
    command = compile_command(case, cuda_root, pathlib.Path(os.devnull))
    command = [c for c in command if not c.startswith("-L") and c != "-lcudart"]
    out_at = command.index("-o")
    command = command[:out_at] + ["--cuda-host-only", "-M"]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"listing the sources of the {case.harness} harness failed:\n{result.stderr[-4000:]}")
    files = sorted({pathlib.Path(f).resolve() for f in result.stdout.replace("\\\n", " ").split()
                    if not f.endswith(":") and pathlib.Path(f).exists()})
    h = hashlib.sha256()
    for f in files:
        if ROOT in f.parents:
            h.update(str(f.relative_to(ROOT)).encode())
            h.update(f.read_bytes())
    h.update(repr(compile_command(case, cuda_root, pathlib.Path("x"))).encode())
    return h.hexdigest()[:12]


def build_harness(case: Case, env: dict) -> pathlib.Path:
    digest = sources_digest(case, env["CUDA_INSTALL_PATH"])
    tag = hashlib.sha256(repr((case.harness, case.defines, digest)).encode()).hexdigest()[:12]
    output = OUT / "harness" / f"{case.harness}-{tag}"
    if output.exists():
        return output
    output.parent.mkdir(parents=True, exist_ok=True)
    # Cases of one harness, in this invocation or another, compile the same program: one compiles
    # while the others wait, then find it built. The compiler writes a file of this process's own,
    # renamed into place whole, so that no one ever runs a half-written program.
    with exclusive(output.with_name(output.name + ".lock")):
        if not output.exists():
            partial = output.with_name(f"{output.name}.{os.getpid()}.{threading.get_ident()}.tmp")
            command = compile_command(case, env["CUDA_INSTALL_PATH"], partial)
            try:
                result = subprocess.run(command, capture_output=True, text=True)
                if result.returncode != 0:
                    raise RuntimeError(f"compiling the {case.harness} harness failed:\n{result.stderr[-4000:]}")
                os.replace(partial, output)
            finally:
                partial.unlink(missing_ok=True)
    return output


# ---- running ----------------------------------------------------------------------------------

# Settings over the SM7_QV100 configuration: no launch latency inside gpu_sim_cycle, and copies
# that do not leave their data in L2 (a kernel would otherwise read up to 6 MB of its input from
# there).
CONFIG_OVERRIDES = ["-gpgpu_kernel_launch_latency 0", "-gpgpu_perf_sim_memcpy 0",
                    # a progress line (instructions, IPC, occupancy) in sim.log every 60 s
                    "-trace_enabled 1", "-trace_components LIVENESS", "-liveness_message_freq 60"]


def model_peaks(config: str) -> dict:
    """Core clock and DRAM peak of the configuration."""
    def option(name):
        m = re.search(rf"^{name}\s+(\S+)", config, re.M)
        return m.group(1)
    clocks = [float(x) for x in option("-gpgpu_clock_domains").split(":")]
    core_hz, dram_hz = clocks[0] * 1e6, clocks[3] * 1e6
    channels = int(option("-gpgpu_n_mem")) * int(option("-gpgpu_n_mem_per_ctrlr"))
    bus_bytes = int(option("-gpgpu_dram_buswidth"))
    ddr = 2 if re.search(r"^-dram_data_command_freq_ratio\s+2", config, re.M) else 1
    # Tensor cores: each unit takes one 16x16x16 wmma.mma (8192 FLOP) per initiation interval.
    units = int(option("-gpgpu_num_tensor_core_units"))
    interval = int(option("-ptx_opcode_initiation_tensor"))
    sms = int(option("-gpgpu_n_clusters")) * int(option("-gpgpu_n_cores_per_cluster"))
    return {"core_hz": core_hz, "dram_peak": channels * bus_bytes * ddr * dram_hz,
            "tensor_peak": sms * units * 8192 / interval * core_hz}


# Functional runs (--functional) execute the same PTX without the timing model: the results and
# their digests in a fraction of the time, no figures.
FUNCTIONAL_OVERRIDES = ["-gpgpu_ptx_sim_mode 1"]


@contextlib.contextmanager
def exclusive(lock_path: pathlib.Path):
    """Holds an exclusive lock on lock_path (created if needed) for the duration of the block."""
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def run_case(case: Case, binary: pathlib.Path, env: dict, rerun: bool, functional: bool = False) -> dict:
    work = OUT / "runs" / (case.name + ("-functional" if functional else ""))
    work.mkdir(parents=True, exist_ok=True)
    # A case's folder is one run's: a second invocation of the same case waits for the first to
    # end (and then reuses its result when it is the same run) instead of writing beside it.
    with exclusive(work / ".lock"):
        return _run_case(case, binary, env, rerun, functional, work)


def _run_case(case: Case, binary: pathlib.Path, env: dict, rerun: bool, functional: bool,
              work: pathlib.Path) -> dict:
    configs = pathlib.Path(env["GPGPU_SIM_CONFIGS"])
    config = (configs / "gpgpusim.config").read_text()
    overrides = CONFIG_OVERRIDES + (FUNCTIONAL_OVERRIDES if functional else [])
    # A run is kept while the binary (its sources), the arguments, the simulator and its settings
    # are the same; --rerun simulates again. A run that a signal ended (the out-of-memory killer, an
    # interrupt) says nothing of the kernel and is never kept.
    key = hashlib.sha256(repr((binary.name, case.args, overrides, config,
                               (OUT / "gpgpu-sim" / ".ready").read_text())).encode()).hexdigest()
    saved = work / "result.json"
    if not rerun and saved.exists():
        previous = json.loads(saved.read_text())
        if previous.get("key") == key and previous.get("exit_code", 0) >= 0:
            previous["reused"] = True
            return previous
    (work / "gpgpusim.config").write_text(config.rstrip("\n") + "\n" + "\n".join(overrides) + "\n")
    (work / "config_volta_islip.icnt").write_text((configs / "config_volta_islip.icnt").read_text())
    args = [f"{k}={v}" for k, v in case.args]
    start = time.time()
    with open(work / "sim.log", "w") as log:
        # Line-buffered, so that the simulator's progress can be followed in sim.log.
        code = subprocess.run(["stdbuf", "-oL", str(binary), *args], cwd=work, env=env, stdout=log,
                              stderr=subprocess.STDOUT).returncode
    wall = time.time() - start
    text = (work / "sim.log").read_text(errors="replace")
    result = parse_log(text)
    result.update({"case": case.name, "harness": case.harness, "bound": case.bound, "exit_code": code,
                   "wall_seconds": wall, "args": dict(case.args), "defines": dict(case.defines),
                   "log": str(work / "sim.log"), "binary": binary.name, "functional": functional})
    result.update(model_peaks(config))
    result["key"] = key
    saved.write_text(json.dumps(result, indent=1))
    return result


_UNIMPLEMENTED = [
    re.compile(r"(\.f16x2 form of '[^']+' is not implemented)"),
    re.compile(r"Parse error.*"),
    re.compile(r"(unknown opcode.*|Unsupported .*|Execution error: Invalid opcode.*)", re.I),
]


def _stat(block: str, key: str, cast=float, last=True):
    found = re.findall(rf"^\s*{re.escape(key)}\s*=\s*([-\d.e+na]+)", block, re.M)
    if not found:
        return None
    return cast(found[-1] if last else found[0])


def parse_log(text: str) -> dict:
    """Per-launch figures from the simulator's statistics (printed after every launch, most of them
    cumulative, so the launch's own share is the difference from the previous print)."""
    # Launch geometry and the resident blocks per SM the model allowed, in launch order.
    launches = re.findall(r"pushing kernel '(\S+)' to stream \d+, gridDim= \((\d+),(\d+),(\d+)\) "
                          r"blockDim = \((\d+),(\d+),(\d+)\)", text)
    residency = re.findall(r"CTA/core = (\d+), limited by:(.*)$", text, re.M)
    parts = re.split(r"^kernel_name = ", text, flags=re.M)
    kernels = []
    previous = {"dram": 0, "l2": 0, "insn": 0, "sched": None}
    for part in parts[1:]:
        name = part.split(None, 1)[0]
        cycles = _stat(part, "gpu_sim_cycle", int)
        if cycles is None:
            continue
        reads = _stat(part, "total dram reads", int) or 0
        writes = _stat(part, "total dram writes", int) or 0
        l2 = _stat(part, "L2_total_cache_accesses", int) or 0
        sched = re.search(r"^Stall:(\d+)\s+W0_Idle:(\d+)\s+W0_Scoreboard:(\d+)\s+(.*)$", part, re.M)
        sched_counts = None
        if sched:
            issued = sum(int(x) for x in re.findall(r"W\d+:(\d+)", sched.group(4)))
            sched_counts = [int(sched.group(1)), int(sched.group(2)), int(sched.group(3)), issued]
        own_sched = None
        if sched_counts:
            base = previous["sched"] or [0, 0, 0, 0]
            own_sched = [a - b for a, b in zip(sched_counts, base)]
        effs = [float(x) for x in re.findall(r"dram_eff=([\d.]+)", part)]
        kernels.append({
            "kernel": demangle(name),
            "cycles": cycles,
            "instructions": _stat(part, "gpu_sim_insn", int),
            "occupancy": _stat(part, "gpu_occupancy", lambda s: float(s.rstrip("%"))),
            "dram_bytes": (reads + writes) * SECTOR_BYTES - previous["dram"],
            "l2_bytes": l2 * SECTOR_BYTES - previous["l2"],
            "dram_efficiency": sum(effs) / len(effs) if effs else None,
            "average_memory_latency": _stat(part, "averagemflatency", int),
            # Scheduler cycles of the launch: [structural stall, idle (no warp), waiting on the
            # scoreboard, issued]
            "scheduler": own_sched,
        })
        index = len(kernels) - 1
        if index < len(launches):
            grid = [int(x) for x in launches[index][1:4]]
            kernels[-1]["grid"] = grid
            kernels[-1]["block"] = [int(x) for x in launches[index][4:7]]
        if index < len(residency):
            kernels[-1]["blocks_per_sm"] = f"{residency[index][0]} ({residency[index][1].strip()})"
        previous = {"dram": (reads + writes) * SECTOR_BYTES, "l2": l2 * SECTOR_BYTES, "sched": sched_counts}
    harness = {}
    m = re.search(r"^harness: minimum_bytes=(\d+) flops=(\d+)", text, re.M)
    if m:
        harness = {"minimum_bytes": int(m.group(1)), "flops": int(m.group(2))}
    checks = re.findall(r"^harness: check (.*)$", text, re.M)
    digests = {name: f"{size}:{value}" for name, size, value in
               re.findall(r"^harness: digest (\S+) bytes=(\d+) fnv1a64=([0-9a-f]+)", text, re.M)}
    outcome = re.search(r"^harness: result (\w+)", text, re.M)
    problem = None
    if not outcome:
        for pattern in _UNIMPLEMENTED:
            m = pattern.search(text)
            if m:
                problem = m.group(0).strip()
                break
        other = re.findall(r"^harness: (?!check|minimum|result|digest)(.*)$", text, re.M)
        if problem is None and other:
            problem = other[-1]
    return {"kernels": kernels, **harness, "checks": checks, "digests": digests, "concluded": bool(outcome),
            "matched": bool(outcome) and outcome.group(1) == "match", "problem": problem}


def demangle(name: str) -> str:
    try:
        out = subprocess.run(["c++filt", name], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return name
    # The parameters dropped (the name of an anonymous namespace is no parameter list).
    return re.sub(r"\(.*\)$", "", out.replace("(anonymous namespace)::", ""))


# ---- report -----------------------------------------------------------------------------------

def summarise(r: dict) -> dict:
    cycles = sum(k["cycles"] for k in r["kernels"])
    seconds = cycles / r["core_hz"] if cycles else None
    s = {"cycles": cycles, "seconds": seconds,
         "requested_bytes": sum(k["l2_bytes"] for k in r["kernels"]),
         "dram_bytes": sum(k["dram_bytes"] for k in r["kernels"])}
    if seconds and r.get("minimum_bytes"):
        s["bandwidth"] = r["minimum_bytes"] / seconds
        s["dram_fraction"] = s["bandwidth"] / r["dram_peak"]
    if seconds and r.get("flops"):
        s["flop_rate"] = r["flops"] / seconds
        s["tensor_fraction"] = s["flop_rate"] / TENSOR_PEAK_FLOPS
        s["model_tensor_fraction"] = s["flop_rate"] / r["tensor_peak"]
    return s


def print_table(results: list[dict], verbose: bool) -> None:
    peak = next((r["dram_peak"] for r in results if "dram_peak" in r), None)
    tensor_peak = next((r["tensor_peak"] for r in results if "tensor_peak" in r), None)
    print("Simulated V100 (GPGPU-Sim 4.2.0, SM7_QV100: 80 SMs at 1447 MHz, DRAM peak "
          f"{peak / 1e9:.0f} GB/s, tensor cores {tensor_peak / 1e12:.1f} TFLOPS in the model against the "
          "V100's 125). A model's figures: timing follows the PTX.")
    header = (f"{'case':22s} {'time us':>9s} {'min MB':>8s} {'req MB':>8s} {'DRAM MB':>8s} "
              f"{'GB/s':>7s} {'%DRAM':>6s} {'TFLOP/s':>8s} {'%TC':>6s} {'%mTC':>6s}  {'result':8s} {'wall':>6s}")
    print(header)
    print("-" * len(header))
    for r in results:
        s = r["summary"]
        if not r["kernels"] or r.get("problem") and not r["matched"] and not s["seconds"]:
            print(f"{r['case']:22s} {'-':>9s}  {r.get('problem') or 'no kernel ran'} (exit {r['exit_code']}, log {r['log']})")
            continue
        memory = r["bound"] == "memory"
        bandwidth = f"{s['bandwidth'] / 1e9:7.0f}" if "bandwidth" in s else f"{'-':>7s}"
        dram = f"{100 * s['dram_fraction']:5.1f}%" if memory and "dram_fraction" in s else f"{'':>6s}"
        tflops = f"{s['flop_rate'] / 1e12:8.1f}" if r["bound"] == "tensor" and "flop_rate" in s else f"{'':>8s}"
        tc = f"{100 * s['tensor_fraction']:5.1f}%" if r["bound"] == "tensor" and "tensor_fraction" in s else f"{'':>6s}"
        mtc = (f"{100 * s['model_tensor_fraction']:5.1f}%" if r["bound"] == "tensor" and "tensor_fraction" in s
               else f"{'':>6s}")
        result = "match" if r["matched"] else ("MISMATCH" if r["checks"] else "failed")
        print(f"{r['case']:22s} {s['seconds'] * 1e6:9.1f} {r.get('minimum_bytes', 0) / 1e6:8.1f} "
              f"{s['requested_bytes'] / 1e6:8.1f} {s['dram_bytes'] / 1e6:8.1f} {bandwidth} {dram} {tflops} {tc} {mtc}  "
              f"{result:8s} {r['wall_seconds'] / 60:5.1f}m")
    print()
    print("time: gpu_sim_cycle of every launch of the case / core clock. min: traffic no implementation can "
          "avoid; req: sectors the SMs requested of L2; DRAM: sectors DRAM read and wrote. GB/s and %DRAM: "
          "min / time against the model's DRAM peak (memory-bound families); TFLOP/s and %TC: the case's "
          "FLOPs / time against 125 TFLOPS (tensor-core families); %mTC against the model's own tensor-core "
          "peak (4 units per SM, one 16x16x16 product each per 64 cycles). wall: simulation wall time.")
    if verbose:
        print()
        for r in results:
            print(f"== {r['case']} ({r['harness']}; {' '.join(f'{k}={v}' for k, v in r['args'].items())})")
            for c in r["checks"]:
                print(f"   check {c}")
            if r.get("problem"):
                print(f"   problem: {r['problem']}")
            for k in r["kernels"]:
                us = k["cycles"] / r["core_hz"] * 1e6
                gbs = k["dram_bytes"] / (k["cycles"] / r["core_hz"]) / 1e9 if k["cycles"] else 0
                geometry = ""
                if "grid" in k:
                    geometry = (f"      grid {'x'.join(map(str, k['grid']))} of {'x'.join(map(str, k['block']))} threads, "
                                f"resident blocks per SM {k.get('blocks_per_sm', '?')}\n")
                line = (f"   {k['kernel'][:110]}\n{geometry}      {k['cycles']} cycles = {us:.1f} us, occupancy "
                        f"{k['occupancy']:.1f}%, DRAM {k['dram_bytes'] / 1e6:.1f} MB at {gbs:.0f} GB/s "
                        f"(dram_eff so far {k['dram_efficiency'] or 0:.2f}), L2 requests {k['l2_bytes'] / 1e6:.1f} MB, "
                        f"mean memory latency {k['average_memory_latency']} cycles")
                if k["scheduler"]:
                    stall, idle, scoreboard, issued = k["scheduler"]
                    total = max(1, stall + idle + scoreboard + issued)
                    line += (f"\n      scheduler cycles: issued {100 * issued / total:.0f}%, waiting on the "
                             f"scoreboard {100 * scoreboard / total:.0f}%, no warp ready/idle "
                             f"{100 * idle / total:.0f}%, pipeline stall {100 * stall / total:.0f}%")
                print(line)

# ---- the committed results --------------------------------------------------------------------

# The figures of every run that the tool can trust (see untrusted) are kept in
# benchmarks/results/simulated_v100.json, one entry per case: the latest timed run ("timed"), the
# latest functional run that matched ("functional", beside the timed figures, never in their place)
# and, for the cases of a run with --baseline, the same figures as they were then ("timed_before",
# "functional_before"). The table (simulated_v100.md) and the chart of fractions of peak before and
# now (simulated_v100.svg) are written from it, so that they show every case ever recorded, not only
# this run's.
RESULTS = ROOT / "benchmarks" / "results"
RESULTS_JSON = RESULTS / "simulated_v100.json"


def simulator_version() -> str:
    stamp = dict(part.split("=", 1) for part in (OUT / "gpgpu-sim" / ".ready").read_text().split())
    return (f"GPGPU-Sim 4.2.0 (6b244a5), SM7_QV100, source {stamp.get('source', '?').split(':')[-1]}, "
            f"patches {stamp.get('patches', '?')}")


def shape_of(case: Case) -> str:
    defines = " ".join(f"{k.removeprefix('CASE_').lower()}={v}" for k, v in case.defines)
    args = " ".join(f"{k}={v}" for k, v in case.args)
    return f"{args}; {defines}" if defines else args


def figures_of(r: dict) -> dict:
    """What the committed file keeps of one run."""
    s = r["summary"]
    fig = {"date": time.strftime("%Y-%m-%d"), "binary": r.get("binary"), "matched": r["matched"],
           "digests": r.get("digests", {}), "simulator": simulator_version()}
    if not r.get("functional") and s.get("seconds"):
        fig["time_us"] = round(s["seconds"] * 1e6, 2)
        if r["bound"] == "memory" and "bandwidth" in s:
            fig.update(achieved=f"{s['bandwidth'] / 1e9:.0f} GB/s", fraction=round(s["dram_fraction"], 4))
        elif r["bound"] == "tensor" and "flop_rate" in s:
            fig.update(achieved=f"{s['flop_rate'] / 1e12:.1f} TFLOP/s", fraction=round(s["model_tensor_fraction"], 4),
                       fraction_of_125=round(s["tensor_fraction"], 4))
    return fig


def bits_against_before(entry: dict) -> str:
    """Whether the latest runs wrote the same bits as the baseline: "same", "DIFFERENT" or ""."""
    before = (entry.get("timed_before") or entry.get("functional_before") or {}).get("digests")
    if not before:
        return ""
    now = [entry[k]["digests"] for k in ("timed", "functional") if entry.get(k, {}).get("digests")]
    if not now:
        return ""
    return "same" if all(d == before for d in now) else "DIFFERENT"


# The exit statuses of a harness that reached its verdict (harness.h: conclude): 0 when every result
# matched, 3 when one did not. Any other status (1: a CUDA error, a refused launch, or the
# simulator giving up; a negative one: a signal) says the run did not get that far.
HARNESS_VERDICT_CODES = (0, 3)


def untrusted(r: dict) -> str | None:
    """Why the committed results must not take this run, or None when they may.

    A run that a signal or a failure of the simulator or the harness ended, that the simulator could
    not execute (an unimplemented instruction, a parse error: `problem`), or whose harness printed no
    verdict says nothing of the kernel. A timed run that ran to its verdict is recorded whether it
    matched or not: a mismatch there is a finding about the kernel (the rows "before the mend"). A
    functional run is recorded only when it matched: the functional mode executes blocks one after
    another without the timing model, so a mismatch there is confirmed by a timed run before it
    becomes a committed result; and it is recorded apart from the timed figures, never over them."""
    code = r.get("exit_code")
    if code is None or code < 0:
        return f"ended by signal {-code}" if code is not None else "no exit status"
    if r.get("problem"):
        return f"stopped before a verdict: {r['problem']} (exit status {code})"
    if code not in HARNESS_VERDICT_CODES:
        return f"exit status {code}: the simulator or the harness failed"
    # Runs kept from before "concluded" was recorded concluded when they checked anything.
    if not r.get("concluded", bool(r.get("matched") or r.get("checks"))):
        return f"the harness printed no verdict (exit status {code})"
    if r.get("functional") and not r.get("matched"):
        return "a functional run that did not match (confirm it with a timed run)"
    return None


def record_results(cases: list[Case], results: dict, baseline: bool) -> list[tuple[str, str]]:
    """Records the runs that may be trusted (see untrusted) in the committed results; returns the
    (case, reason) of each run left out, which it also prints."""
    reasons = {case.name: untrusted(results[case.name]) for case in cases}
    skipped = [(name, reason) for name, reason in reasons.items() if reason]
    for name, reason in skipped:
        print(f"[simulated_v100] {name}: not recorded: {reason}", flush=True)
    recorded = [case for case in cases if reasons[case.name] is None]
    if recorded:
        RESULTS.mkdir(parents=True, exist_ok=True)
        # Runs of several invocations may end at the same time: one writer at a time.
        with exclusive(RESULTS / ".lock"):
            _record_results(recorded, results, baseline)
    return skipped


def _record_results(cases: list[Case], results: dict, baseline: bool) -> None:
    data = json.loads(RESULTS_JSON.read_text()) if RESULTS_JSON.exists() else {"cases": {}}
    for case in cases:
        r = results[case.name]
        entry = data["cases"].setdefault(case.name, {})
        functional = bool(r.get("functional"))
        # A functional run leaves a case's timed entry as it is, the shape it was timed at included.
        if not (functional and "timed" in entry):
            entry.update(harness=case.harness, shape=shape_of(case), bound=case.bound, target=case.target)
        key = "functional" if functional else "timed"
        entry[key] = figures_of(r)
        if baseline:
            entry[key + "_before"] = entry[key]
    order = {c.name: i for i, c in enumerate(CASES)}
    data["cases"] = dict(sorted(data["cases"].items(), key=lambda item: order.get(item[0], len(order))))
    RESULTS_JSON.write_text(json.dumps(data, indent=1) + "\n")
    (RESULTS / "simulated_v100.md").write_text(results_table(data))
    (RESULTS / "simulated_v100.svg").write_text(results_chart(data))


def _percent(fig: dict | None) -> str:
    return f"{100 * fig['fraction']:.1f}%" if fig and fig.get("fraction") is not None else "-"


def results_table(data: dict) -> str:
    lines = ["# Simulated V100: kernel families against the model's peaks", "",
             "Written by `benchmarks/simulated_v100.py` from `simulated_v100.json` (each case's latest run; "
             "\"before\" is the run recorded with `--baseline`). Fraction of peak: of the model's DRAM peak "
             "(870 GB/s) for memory-bound cases, of the model's tensor-core peak (59.3 TFLOPS) for tensor-core "
             "cases; latency cases have their time alone. Bits: whether the latest runs (timed or functional) "
             "wrote the same bytes as the baseline run, every result and workspace entry compared by digest. "
             "A model's figures: timing follows the PTX.", "",
             "![fraction of peak per case, before and now](simulated_v100.svg)", "",
             "| case | shape | bound | time before | time now | achieved now | of peak before | of peak now | "
             "target | bits vs before | result | simulator |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, entry in data["cases"].items():
        now, before = entry.get("timed"), entry.get("timed_before")
        if now is None and entry.get("functional") is None:
            continue
        def time_of(fig):
            return f"{fig['time_us']:.1f} us" if fig and fig.get("time_us") is not None else "-"
        matched = [f["matched"] for f in (now, entry.get("functional")) if f]
        target = f"{100 * entry['target']:.0f}%" if entry.get("target") else ""
        lines.append(f"| {name} | {entry['shape']} | {entry['bound']} | {time_of(before)} | {time_of(now)} | "
                     f"{(now or {}).get('achieved', '-')} | {_percent(before)} | {_percent(now)} | {target} | "
                     f"{bits_against_before(entry)} | {'match' if all(matched) else 'MISMATCH'} | "
                     f"{(now or entry.get('functional'))['simulator']}, {(now or entry.get('functional'))['date']} |")
    return "\n".join(lines) + "\n"


def results_chart(data: dict) -> str:
    """A horizontal bar chart as SVG: per case the fraction of peak before (grey) and now (blue),
    the target as a red tick."""
    rows = [(name, e) for name, e in data["cases"].items()
            if e.get("timed", {}).get("fraction") is not None or e.get("timed_before", {}).get("fraction") is not None]
    label_width, bar_width, row_height, top = 200, 560, 30, 40
    width, height = label_width + bar_width + 80, top + row_height * len(rows) + 50
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{label_width}" y="16" font-size="13">Fraction of the model\'s peak (DRAM or tensor cores)</text>',
           f'<rect x="{label_width}" y="24" width="10" height="10" fill="#aaaaaa"/>'
           f'<text x="{label_width + 14}" y="33">before</text>',
           f'<rect x="{label_width + 70}" y="24" width="10" height="10" fill="#3a6fb0"/>'
           f'<text x="{label_width + 84}" y="33">now</text>',
           f'<line x1="{label_width + 130}" y1="24" x2="{label_width + 130}" y2="34" stroke="#c0392b" stroke-width="2"/>'
           f'<text x="{label_width + 136}" y="33">target</text>']
    for tick in range(0, 101, 20):
        x = label_width + bar_width * tick / 100
        out.append(f'<line x1="{x:.1f}" y1="{top}" x2="{x:.1f}" y2="{height - 40}" stroke="#dddddd"/>')
        out.append(f'<text x="{x:.1f}" y="{height - 24}" text-anchor="middle">{tick}%</text>')
    for i, (name, entry) in enumerate(rows):
        y = top + i * row_height
        out.append(f'<text x="{label_width - 8}" y="{y + 19}" text-anchor="end">{name}</text>')
        for offset, key, colour in ((4, "timed_before", "#aaaaaa"), (15, "timed", "#3a6fb0")):
            fig = entry.get(key)
            if not fig or fig.get("fraction") is None:
                continue
            w = bar_width * min(fig["fraction"], 1.0)
            out.append(f'<rect x="{label_width}" y="{y + offset}" width="{w:.1f}" height="10" fill="{colour}"/>')
            out.append(f'<text x="{label_width + w + 4:.1f}" y="{y + offset + 9}" font-size="10">'
                       f'{100 * fig["fraction"]:.1f}%</text>')
        if entry.get("target"):
            x = label_width + bar_width * entry["target"]
            out.append(f'<line x1="{x:.1f}" y1="{y + 2}" x2="{x:.1f}" y2="{y + 27}" stroke="#c0392b" stroke-width="2"/>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1),
                        help="simulations side by side, one per core (default: 4 or the core count)")
    parser.add_argument("--case", action="extend", nargs="+", metavar="NAME",
                        help="run only these cases, in the order given (several names, --case repeated, or both)")
    parser.add_argument("--list", action="store_true",
                        help="list the cases (in the default table or not, printing digests or not) and exit")
    parser.add_argument("--verbose", action="store_true", help="per launch: occupancy, DRAM, scheduler")
    parser.add_argument("--json", type=pathlib.Path, help="also write the results (timed or functional) to this file")
    parser.add_argument("--rerun", action="store_true",
                        help="simulate again even where a run of the same binary and shape is kept")
    parser.add_argument("--functional", action="store_true",
                        help="functional simulation only: the results and their digests, no timing")
    parser.add_argument("--baseline", action="store_true",
                        help="record this run's figures and digests as the cases' \"before\" figures")
    parser.add_argument("--no-record", action="store_true",
                        help="do not write benchmarks/results/ (the committed table and chart)")
    parser.add_argument("--results", type=pathlib.Path,
                        help="the results folder to update (default benchmarks/results/ of this checkout), so "
                             "that a checkout of the previous kernels can record its runs as the baseline of another")
    args = parser.parse_args(argv)
    cases = CASES
    if args.list:
        print(f"{'case':22s} {'harness':18s} {'bound':7s} {'default':7s} {'digests':7s} shape")
        for c in cases:
            print(f"{c.name:22s} {c.harness:18s} {c.bound:7s} {'yes' if c.default else 'no':7s} "
                  f"{'yes' if prints_digests(c.harness) else 'no':7s} "
                  f"{' '.join(f'{k}={v}' for k, v in c.defines)} {' '.join(f'{k}={v}' for k, v in c.args)}")
        print("default: in the default table (a run without --case); digests: whether the case's harness prints "
              "the digests of its results")
        for family in families_without_harness():
            print(f"{'-':22s} not yet harnessed: {family}")
        return 0
    if args.case:
        unknown = set(args.case) - {c.name for c in cases}
        if unknown:
            parser.error(f"unknown {'case' if len(unknown) == 1 else 'cases'}: {', '.join(sorted(unknown))}")
        # In the order given: the first ones start first.
        cases = [next(c for c in cases if c.name == name) for name in dict.fromkeys(args.case)]
    else:
        cases = [c for c in cases if c.default]
    try:
        env = setup()
    except SetupFailed as failure:
        return failure.status
    binaries = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(build_harness, c, env): c for c in cases}
        for future in concurrent.futures.as_completed(futures):
            binaries[futures[future].name] = future.result()
    print(f"[simulated_v100] {plural(len(cases), 'case')}, {plural(min(args.jobs, len(cases)), 'simulation')} "
          "at a time", flush=True)
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_case, c, binaries[c.name], env, args.rerun, args.functional): c for c in cases}
        for future in concurrent.futures.as_completed(futures):
            r = future.result()
            r["summary"] = summarise(r)
            results[r["case"]] = r
            state = "match" if r["matched"] else (r.get("problem") or "no match")
            kept = " (kept from an earlier run)" if r.get("reused") else ""
            print(f"[simulated_v100] {r['case']}: {state}, {r['wall_seconds'] / 60:.1f} min{kept}", flush=True)
    ordered = [results[c.name] for c in cases]
    if args.results:
        global RESULTS, RESULTS_JSON
        RESULTS = args.results.resolve()
        RESULTS_JSON = RESULTS / "simulated_v100.json"
    if not args.no_record:
        skipped = {name for name, _ in record_results(cases, results, args.baseline)}
        data = json.loads(RESULTS_JSON.read_text()) if RESULTS_JSON.exists() else {"cases": {}}
        for c in cases:
            if c.name in skipped or c.name not in data["cases"]:
                continue
            bits = bits_against_before(data["cases"][c.name])
            if bits:
                print(f"[simulated_v100] {c.name}: results bit for bit against the baseline: {bits}", flush=True)
    if args.json:
        args.json.write_text(json.dumps(ordered, indent=2))
    print()
    if args.functional:
        for r in ordered:
            print(f"{r['case']:22s} {'match' if r['matched'] else 'MISMATCH'}  "
                  + " ".join(f"{k}={v}" for k, v in r.get("digests", {}).items()))
        return 0 if all(r["matched"] for r in ordered) else 1
    print_table(ordered, args.verbose)
    missing = families_without_harness()
    if missing:
        print()
        print("Not yet harnessed (no figure): " + "; ".join(missing) + ".")
    return 0 if all(r["matched"] for r in ordered) else 1


if __name__ == "__main__":
    sys.exit(main())
