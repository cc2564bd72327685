"""ColumnMajorGemmPlan: construction (shape, device, gate, capture, cuBLASLt objects, heuristic and
selection), the run, and what is released when."""
import gc

import gpu_host_blas
import gpu_host_layer
import pytest
import torch

import brannock
from brannock_reference import (CUDA_R_16F, CUDA_R_32F, STATUS_EXECUTION_FAILED, STATUS_INTERNAL_ERROR,
                                STATUS_INVALID_VALUE, STATUS_NOT_SUPPORTED, assert_gemm_close, blas_calls,
                                blas_functions, column_major, misaligned, on_meta)

Plan = brannock.ColumnMajorGemmPlan
M, N, K = 4, 3, 8
OVERFLOW = "Velk column-major GEMM dimension overflow"
NOT_SM70 = "Velk column-major GEMM requires SM70"
CAPTURING = "Warm up the Velk GEMM shape before CUDA graph capture"
UNSUPPORTED = "No validated zero-workspace Velk cuBLASLt algorithm"
OPERANDS = "Velk column-major GEMM requires matching aligned FP16 CUDA matrices"

PREF_MIN_ALIGNMENT_A, PREF_MIN_ALIGNMENT_B, PREF_MAX_WORKSPACE, PREF_REDUCTION_MASK = 5, 6, 1, 3
CONFIG_ID, CONFIG_TILE, CONFIG_SPLITK, CONFIG_REDUCTION = 0, 1, 2, 3
DESTROYS = ("cublasLtMatmulPreferenceDestroy", "cublasLtMatrixLayoutDestroy", "cublasLtMatmulDescDestroy")


def operands(m=M, n=N, k=K, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(m, k, generator=g).half(), column_major(torch.randn(n, k, generator=g).half())


def created():
    """{kind: [serial, ...]} of the cuBLASLt objects created in the recorded calls, in order."""
    kinds = {"cublasLtMatmulDescCreate": "desc", "cublasLtMatrixLayoutCreate": "layout",
             "cublasLtMatmulPreferenceCreate": "preference"}
    made = {"desc": [], "layout": [], "preference": []}
    for function, status, args in blas_calls(*kinds):
        if status == 0:
            made[kinds[function]].append(args["object"])
    return made


def release_order(made):
    """The destroy calls that release the objects `made`: the preference, the output, input and
    weight layouts, then the descriptor."""
    return ([("cublasLtMatmulPreferenceDestroy", s) for s in made["preference"]]
            + [("cublasLtMatrixLayoutDestroy", s) for s in reversed(made["layout"])]
            + [("cublasLtMatmulDescDestroy", s) for s in made["desc"]])


def destroys():
    return [(f, args["object"]) for f, _, args in blas_calls(*DESTROYS)]


# ---- construction ------------------------------------------------------------------------------

@pytest.mark.parametrize("output_fp32", [False, True], ids=["fp16-out", "fp32-out"])
def test_construction_creates_the_descriptors_and_asks_the_heuristic(output_fp32):
    plan = Plan(0, M, N, K, output_fp32)
    assert plan.supported is True
    calls = [(f, s, a) for f, s, a in gpu_host_blas.calls()]
    assert [f for f, _, _ in calls][:10] == [
        "cublasLtMatmulDescCreate", "cublasLtMatrixLayoutCreate", "cublasLtMatrixLayoutCreate",
        "cublasLtMatrixLayoutCreate", "cublasLtMatmulPreferenceCreate"] + ["cublasLtMatmulPreferenceSetAttribute"] * 4 + [
        "cublasLtMatmulAlgoGetHeuristic"]
    assert {k: calls[0][2][k] for k in ("computeType", "scaleType")} == {"computeType": 68, "scaleType": CUDA_R_32F}
    layouts = [(a["type"], a["rows"], a["cols"], a["ld"]) for _, _, a in calls[1:4]]
    assert layouts == [(CUDA_R_16F, N, K, N), (CUDA_R_16F, K, M, K),
                       (CUDA_R_32F if output_fp32 else CUDA_R_16F, N, M, N)]
    preferences = [(a["attribute"], a["size"], a["value"]) for _, _, a in calls[5:9]]
    assert preferences == [(PREF_MIN_ALIGNMENT_A, 4, 16), (PREF_MIN_ALIGNMENT_B, 4, 16), (PREF_MAX_WORKSPACE, 8, 0),
                           (PREF_REDUCTION_MASK, 4, 0)]
    made = created()
    heuristic = calls[9][2]
    assert heuristic["requested"] == 32 and heuristic["preference"] == made["preference"][0]
    assert (heuristic["desc"], heuristic["A"], heuristic["B"], heuristic["C"], heuristic["D"]) == (
        made["desc"][0], *made["layout"], made["layout"][2])
    reads = [a["attribute"] for f, _, a in calls[10:]]
    assert reads == [CONFIG_ID, CONFIG_TILE, CONFIG_SPLITK, CONFIG_REDUCTION]


GOOD = {}  # the default candidate: success, no workspace, ID 21, tile 256x128, split 1, no reduction

# (id, heuristic script or status, supported, config reads, candidate run uses)
SCRIPTS = [
    ("default", [GOOD], True, 4, 0),
    ("status-15", STATUS_NOT_SUPPORTED, False, 0, None),
    ("none-accepted", [{"id": 20}, {"id": 22}], False, 8, None),
    ("workspace-needed", [{"workspace": 1024}], False, 0, None),
    ("wrong-id", [{"id": 1}], False, 4, None),
    ("wrong-tile", [{"tile": 23}], False, 4, None),
    ("wrong-split", [{"split": 2}], False, 4, None),
    ("no-split-count", [{"split": 0}], False, 4, None),
    ("reduction-scheme", [{"reduction": 1}], False, 4, None),
    ("failed-state", [{"state": STATUS_EXECUTION_FAILED}], False, 0, None),
    ("first-match-wins", [GOOD, GOOD], True, 4, 0),
    ("skips-to-the-first-match", [{"workspace": 64}, {"id": 5}, {"state": 7}, GOOD, GOOD], True, 8, 3),
    ("only-32-candidates-asked-for", [{"id": 20}] * 32 + [GOOD], False, 128, None),
]


@pytest.mark.parametrize("script, supported, reads, candidate", [s[1:] for s in SCRIPTS], ids=[s[0] for s in SCRIPTS])
def test_heuristic_selection(script, supported, reads, candidate):
    if isinstance(script, int):
        gpu_host_blas.script_heuristic_status(script)
    else:
        gpu_host_blas.script_heuristic(script)
    plan = Plan(0, M, N, K, False)
    assert plan.supported is supported
    assert len(blas_calls("cublasLtMatmulAlgoConfigGetAttribute")) == reads
    a, w = operands()
    if supported:
        plan.run(a, w)
        (_, _, args), = blas_calls("cublasLtMatmul")
        assert args["candidate"] == candidate
    else:
        with pytest.raises(RuntimeError) as e:
            plan.run(a, w)
        assert str(e.value) == UNSUPPORTED
        assert blas_calls("cublasLtMatmul") == []


def test_unsupported_plan_refuses_before_looking_at_the_operands():
    gpu_host_blas.script_heuristic_status(STATUS_NOT_SUPPORTED)
    plan = Plan(0, M, N, K, True)
    with pytest.raises(RuntimeError, match=f"^{UNSUPPORTED}$"):
        plan.run(on_meta(torch.ones(1)), torch.ones(2, 2))


# (id, failing function, how many successful calls of it first, status)
CONSTRUCTOR_FAILURES = [
    ("desc", "cublasLtMatmulDescCreate", 0, STATUS_INTERNAL_ERROR),
    ("weight-layout", "cublasLtMatrixLayoutCreate", 0, STATUS_INVALID_VALUE),
    ("input-layout", "cublasLtMatrixLayoutCreate", 1, STATUS_INVALID_VALUE),
    ("output-layout", "cublasLtMatrixLayoutCreate", 2, STATUS_INVALID_VALUE),
    ("preference", "cublasLtMatmulPreferenceCreate", 0, 3),
    ("alignment-a", "cublasLtMatmulPreferenceSetAttribute", 0, STATUS_INVALID_VALUE),
    ("alignment-b", "cublasLtMatmulPreferenceSetAttribute", 1, STATUS_INVALID_VALUE),
    ("workspace-limit", "cublasLtMatmulPreferenceSetAttribute", 2, STATUS_INVALID_VALUE),
    ("reduction-mask", "cublasLtMatmulPreferenceSetAttribute", 3, STATUS_INVALID_VALUE),
    ("heuristic", "cublasLtMatmulAlgoGetHeuristic", 0, STATUS_INTERNAL_ERROR),
    ("config-id", "cublasLtMatmulAlgoConfigGetAttribute", 0, STATUS_INVALID_VALUE),
    ("config-reduction", "cublasLtMatmulAlgoConfigGetAttribute", 3, STATUS_INVALID_VALUE),
]


@pytest.mark.parametrize("function, skip, status", [f[1:] for f in CONSTRUCTOR_FAILURES],
                         ids=[f[0] for f in CONSTRUCTOR_FAILURES])
def test_constructor_failure_destroys_what_it_made(function, skip, status):
    live = gpu_host_blas.live_objects()
    gpu_host_blas.fail_call(function, status, skip)
    with pytest.raises(RuntimeError) as e:
        Plan(0, M, N, K, False)
    assert str(e.value) == f"Velk cuBLASLt failed: {status}"
    assert gpu_host_blas.live_objects() == live
    assert destroys() == release_order(created())


def test_heuristic_status_other_than_15_raises():
    gpu_host_blas.script_heuristic_status(STATUS_INVALID_VALUE)
    live = gpu_host_blas.live_objects()
    with pytest.raises(RuntimeError) as e:
        Plan(0, M, N, K, False)
    assert str(e.value) == "Velk cuBLASLt failed: 7"
    assert gpu_host_blas.live_objects() == live


@pytest.mark.parametrize("supported", [True, False], ids=["supported", "unsupported"])
def test_destruction_releases_in_order(supported):
    if not supported:
        gpu_host_blas.script_heuristic_status(STATUS_NOT_SUPPORTED)
    live = gpu_host_blas.live_objects()
    plan = Plan(0, M, N, K, False)
    assert gpu_host_blas.live_objects() == {k: v + {"desc": 1, "layout": 3, "preference": 1}[k] for k, v in live.items()}
    assert destroys() == []
    del plan
    gc.collect()
    assert destroys() == release_order(created())
    assert gpu_host_blas.live_objects() == live


def test_release_goes_on_past_a_failed_destroy():
    plan = Plan(0, M, N, K, False)
    made = created()
    gpu_host_blas.fail_call("cublasLtMatrixLayoutDestroy", STATUS_INTERNAL_ERROR, 1)  # the input layout's
    del plan
    gc.collect()
    assert destroys() == release_order(made)
    statuses = [s for _, s, _ in blas_calls(*DESTROYS)]
    assert statuses == [0, 0, STATUS_INTERNAL_ERROR, 0, 0]


# (id, m, n, k)
BAD_DIMENSIONS = [
    ("m-zero", 0, N, K), ("n-zero", M, 0, K), ("k-zero", M, N, 0),
    ("m-negative", -1, N, K), ("n-negative", M, -5, K), ("k-negative", M, N, -2 ** 40),
    ("m-2^31", 2 ** 31, N, K), ("n-2^31", M, 2 ** 31, K), ("k-2^31", M, N, 2 ** 31),
]


@pytest.mark.parametrize("m, n, k", [b[1:] for b in BAD_DIMENSIONS], ids=[b[0] for b in BAD_DIMENSIONS])
def test_dimension_overflow_before_the_device_is_touched(m, n, k):
    gpu_host_layer.set_device_capability(7, 5)
    gpu_host_layer.set_stream_capture_status("active")
    with pytest.raises(RuntimeError) as e:
        Plan(5, m, n, k, False)
    assert str(e.value) == OVERFLOW
    assert blas_functions() == []


def test_largest_dimensions_are_accepted():
    assert Plan(0, 2 ** 31 - 1, 2 ** 31 - 1, 2 ** 31 - 1, True).supported


@pytest.mark.parametrize("device", [1, 7, -2, 2 ** 31 - 1, 256], ids=str)
def test_unknown_device_ordinal(device):
    with pytest.raises(RuntimeError) as e:
        Plan(device, M, N, K, False)
    assert str(e.value) == "CUDA error: invalid device ordinal"
    assert blas_functions() == []


@pytest.mark.parametrize("capability", [(7, 5), (7, 2), (8, 0)], ids=lambda c: f"sm{c[0]}{c[1]}")
def test_capability_gate(capability):
    gpu_host_layer.set_device_capability(*capability)
    gpu_host_layer.set_stream_capture_status("active")  # the gate comes first
    with pytest.raises(RuntimeError) as e:
        Plan(0, M, N, K, False)
    assert str(e.value) == NOT_SM70
    assert blas_functions() == []


@pytest.mark.parametrize("status", ["active", "invalidated"])
def test_construction_refused_while_capturing(status):
    gpu_host_layer.set_stream_capture_status(status)
    with pytest.raises(RuntimeError) as e:
        Plan(0, M, N, K, False)
    assert str(e.value) == CAPTURING
    assert blas_functions() == []


def test_failing_capture_query_raises_the_cuda_error():
    gpu_host_layer.fail_next_capture_query(999)
    with pytest.raises(RuntimeError) as e:
        Plan(0, M, N, K, False)
    assert str(e.value) == "CUDA error: unknown error"
    assert blas_functions() == []
    assert gpu_host_layer.peek_last_error() == 0  # the error went with the exception


# ---- run -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("output_fp32", [False, True], ids=["fp16-out", "fp32-out"])
@pytest.mark.parametrize("m, n, k", [(M, N, K), (1, 1, 1), (9, 20, 64)], ids=str)
def test_run_against_the_reference(m, n, k, output_fp32):
    plan = Plan(0, m, n, k, output_fp32)
    a, w = operands(m, n, k, seed=m * n * k)
    out = plan.run(a, w)
    assert out.shape == (m, n) and out.is_contiguous()
    assert out.dtype == (torch.float32 if output_fp32 else torch.float16)
    assert_gemm_close(out, a, w)


def test_run_passes_the_planned_objects_and_no_workspace():
    plan = Plan(0, M, N, K, True)
    made = created()
    a, w = operands()
    out = plan.run(a, w)
    (_, status, args), = blas_calls("cublasLtMatmul")
    assert status == 0
    assert args == {
        "handle": args["handle"], "desc": made["desc"][0], "alpha": 1.0, "A": w.data_ptr(), "Adesc": made["layout"][0],
        "B": a.data_ptr(), "Bdesc": made["layout"][1], "beta": 0.0, "C": out.data_ptr(), "Cdesc": made["layout"][2],
        "D": out.data_ptr(), "Ddesc": made["layout"][2], "candidate": 0, "workspace": 0, "workspace_bytes": 0,
        "stream": 0}
    assert blas_calls("cublasLtMatmulAlgoGetHeuristic")[0][2]["handle"] == args["handle"]


def test_plan_on_the_current_device_runs():
    """A plan made with device -1 keeps the device it resolved, so tensors on it are accepted."""
    plan = Plan(-1, M, N, K, False)
    a, w = operands()
    assert_gemm_close(plan.run(a, w), a, w)


@pytest.mark.parametrize("status", ["active", "invalidated"])
def test_run_while_capturing(status):
    plan = Plan(0, M, N, K, False)
    gpu_host_layer.set_stream_capture_status(status)
    gpu_host_layer.fail_next_capture_query(999)  # run makes no capture query: this stays armed
    a, w = operands()
    assert_gemm_close(plan.run(a, w), a, w)
    with pytest.raises(RuntimeError, match="^CUDA error: unknown error$"):
        gpu_host_layer.set_stream_capture_status("none")
        Plan(0, M, N, K, False)


def test_matmul_failure():
    plan = Plan(0, M, N, K, False)
    gpu_host_blas.fail_call("cublasLtMatmul", STATUS_EXECUTION_FAILED)
    with pytest.raises(RuntimeError) as e:
        plan.run(*operands())
    assert str(e.value) == "Velk cuBLASLt failed: 13"
    assert_gemm_close(plan.run(*operands()), *operands())  # the plan is unchanged


def weight_with_strides(strides, offset=0):
    g = torch.Generator().manual_seed(5)
    storage = torch.randn(64, generator=g).half()
    return storage.as_strided((N, K), strides, offset)


A, W = operands()
# (id, input, weight); every row is refused with the one operand message.
REFUSED = [
    ("input-not-on-device", on_meta(A), W),
    ("weight-not-on-device", A, on_meta(W)),
    ("input-1-d", A.reshape(-1), W),
    ("weight-3-d", A, W.unsqueeze(0)),
    ("input-not-contiguous", A.t().contiguous().t(), W),
    ("fp32-input", A.float(), W),
    ("fp32-weight", A, column_major(W.float())),
    ("input-m+1-rows", torch.ones(M + 1, K).half(), W),
    ("input-k+1-columns", torch.ones(M, K + 1).half(), column_major(torch.ones(N, K + 1).half())),
    ("weight-n+1-rows", A, column_major(torch.ones(N + 1, K).half())),
    ("weight-contiguous", A, W.contiguous()),
    ("weight-padded-columns", A, weight_with_strides((1, N + 1))),
    ("input-misaligned", misaligned(A), W),
    ("weight-misaligned", A, weight_with_strides((1, N), offset=1)),
]


@pytest.mark.parametrize("input, weight", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_run_refuses_operands(input, weight):
    plan = Plan(0, M, N, K, False)
    with pytest.raises(RuntimeError) as e:
        plan.run(input, weight)
    assert str(e.value) == OPERANDS
    assert blas_calls("cublasLtMatmul") == []


def test_run_accepts_the_transpose_of_a_contiguous_weight():
    plan = Plan(0, M, N, K, False)
    w = torch.randn(K, N).half()
    assert w.t().stride() == (1, N)
    assert_gemm_close(plan.run(A, w.t()), A, w.t())
