"""The shipped device code (build/sm70), read from its cubins and PTX: the kernel resource tables
the build writes for the host layer, and the numerics both builds share (no FMA the source did not
write, sqrtf correctly rounded, no FP64 arithmetic in kernels that flush FP32 denormals)."""
import dataclasses
import functools
import os
import pathlib
import re
import subprocess
import sys

import pytest

from host_build import BUILD_DIR as HOST_BUILD
from sm70_build import MODULES, ROOT, SM70, cuobjdump, module_name, plain_env

sys.path.insert(0, str(ROOT / "scripts"))
import kernel_resources  # noqa: E402

# One worker reads every module's PTX once (the functions below keep what they read), instead of
# every worker reading the largest modules again.
pytestmark = pytest.mark.xdist_group("device_code")

TABLES = SM70 / "kernel_resources"
TABLE_FIELDS = ("registers", "static_shared", "local", "max_threads")


def built(name: str) -> pathlib.Path:
    for path in MODULES:
        if module_name(path) == name:
            return path
    pytest.skip(f"{name} is not in {SM70}")


# ---- PTX, instruction by instruction, with the source line each one comes from ----------------

@dataclasses.dataclass(frozen=True)
class Instruction:
    text: str
    function: str  # mangled name of the .entry / .func holding it
    file: str | None  # source of the .loc in force; None: no location
    line: int  # 0: the compiler gave the instruction no line


_PTX_UNIT = re.compile(r"^Fatbin ptx code:\s*$", re.M)
_FILE = re.compile(r'^\s*\.file\s+(\d+)\s+"([^"]*)"', re.M)
_LOC = re.compile(r"^\s*\.loc\s+(\d+)\s+(\d+)")
_FUNCTION = re.compile(r"^\s*(?:\.(?:visible|weak|extern)\s+)*\.(?:entry|func)\s+(?:\([^)]*\)\s*)?([\w$]+)")
_ENTRY = re.compile(r"^\s*(?:\.(?:visible|weak)\s+)*\.entry\s+([\w$]+)", re.M)


@functools.lru_cache(maxsize=None)
def ptx_text(path: pathlib.Path) -> str:
    return cuobjdump("-ptx", path)


@functools.lru_cache(maxsize=None)
def ptx_units(path: pathlib.Path) -> tuple:
    """One tuple of instructions per translation unit of the module."""
    units = []
    for unit in _PTX_UNIT.split(ptx_text(path))[1:]:
        files = {int(n): os.path.normpath(p) for n, p in _FILE.findall(unit)}
        instructions, function, where = [], None, (None, 0)
        for raw in unit.splitlines():
            line = raw.split("//")[0].strip()
            m = _FUNCTION.match(line)
            if m:
                function, where = m.group(1), (None, 0)
                continue
            m = _LOC.match(line)
            if m:
                where = (files.get(int(m.group(1))), int(m.group(2)))
                continue
            if function and line.endswith(";") and not line.startswith("."):
                instructions.append(Instruction(line, function, *where))
        units.append(tuple(instructions))
    return tuple(units)


def instructions(path: pathlib.Path):
    return [i for unit in ptx_units(path) for i in unit]


def opcode(instruction: Instruction) -> str:
    return re.sub(r"^@!?%p\d+\s+", "", instruction.text).split()[0]


def source_path(file: str) -> pathlib.Path:
    """The build names the checkout's files relative to it (see cmake/CompilerCache.cmake)."""
    return ROOT / file


@functools.lru_cache(maxsize=None)
def source_line(file: str, line: int) -> str:
    try:
        return source_path(file).read_text(errors="replace").splitlines()[line - 1]
    except (OSError, IndexError):
        return ""


# ---- kernel resource tables ----------------------------------------------------------------------

def read_table(path: pathlib.Path) -> dict:
    lines = path.read_text().splitlines()
    assert lines and lines[0].startswith("#"), lines[:1]
    rows = {}
    for line in lines[1:]:
        fields = line.split("\t")
        assert len(fields) == 5, line
        assert fields[4] not in rows, f"{fields[4]} listed twice"
        rows[fields[4]] = tuple(int(v) for v in fields[:4])
    return rows


def cuobjdump_resources(path: pathlib.Path) -> dict:
    """{demangled kernel: (registers, static shared, local, max threads)}, straight from cuobjdump's
    resource usage and the PTX's .maxntid (which ptxas turns into the cubin's launch bound)."""
    usage, current = {}, None
    for line in cuobjdump("--dump-resource-usage", path).splitlines():
        m = re.match(r"\s*Function (\S+):", line)
        if m:
            current = m.group(1)
        elif current:
            m = re.search(r"REG:(\d+) STACK:(?:\d+|UNKNOWN) SHARED:(\d+) LOCAL:(\d+)", line)
            if m:
                usage[current] = tuple(int(v) for v in m.groups())
                current = None
    bounds = {}
    for name, header in re.findall(r"\.entry\s+([\w$]+)\((.*?)\{", ptx_text(path), re.S):
        m = re.search(r"\.maxntid\s+(\d+)", header)
        bounds[name] = int(m.group(1)) if m else 0
    kernels = sorted(bounds)
    assert set(kernels) <= set(usage), set(kernels) - set(usage)
    return {demangled: usage[k] + (bounds[k],) for k, demangled in zip(kernels, kernel_resources.demangle(kernels))}


@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_resource_table_lists_every_kernel_with_the_values_cuobjdump_reports(path):
    table = TABLES / f"{module_name(path)}.tsv"
    assert table.is_file(), f"{table} missing: the sm70 build writes it after linking {path.name}"
    rows = read_table(table)
    expected = cuobjdump_resources(path)
    assert set(rows) == set(expected), (set(rows) ^ set(expected))
    wrong = {name: (rows[name], expected[name]) for name in rows if rows[name] != expected[name]}
    assert not wrong, f"{TABLE_FIELDS}: {wrong}"


SPOT_CHECKS = [
    # (module, kernels whose name starts with, field, value)
    ("tavrin", "void tavrin::flash_attention_decode_partition_kernel<", "max_threads", 256),
    ("_layer_test_kernels", "void (anonymous namespace)::block_sum_kernel<256>(float const*, float*, int)",
     "static_shared", 1024),
    ("_layer_test_kernels", "(anonymous namespace)::scale_kernel(", "max_threads", 0),
    ("calvor", "void (anonymous namespace)::sm70_sample_sorted_top20_philox_kernel<", "static_shared", 320),
    ("calvor", "void (anonymous namespace)::sm70_sample_sorted_top20_philox_kernel<", "max_threads", 32),
]


@pytest.mark.parametrize("module,prefix,field,value", SPOT_CHECKS, ids=[f"{c[0]}-{c[2]}" for c in SPOT_CHECKS])
def test_resource_table_spot_checks(module, prefix, field, value):
    built(module)
    rows = read_table(TABLES / f"{module}.tsv")
    matching = {name: row[TABLE_FIELDS.index(field)] for name, row in rows.items() if name.startswith(prefix)}
    assert matching and set(matching.values()) == {value}, matching


def test_kernel_resources_reads_the_cubins_as_the_build_table_says(tmp_path):
    path = built("_layer_test_kernels")
    kernels = kernel_resources.read_kernel_resources(path)
    block_sum = [k for k in kernels if k.name.startswith("void (anonymous namespace)::block_sum_kernel<256>")]
    assert [k.mangled for k in block_sum] == ["_ZN12_GLOBAL__N_116block_sum_kernelILi256EEEvPKfPfi"]
    assert (block_sum[0].stack, block_sum[0].local) == (0, 0)
    out = tmp_path / "layer.tsv"
    result = subprocess.run([sys.executable, str(ROOT / "scripts" / "kernel_resources.py"), str(path), str(out)],
                            capture_output=True, text=True, env=plain_env(), timeout=300)
    assert result.returncode == 0, result.stderr
    assert out.read_text() == (TABLES / "_layer_test_kernels.tsv").read_text()
    assert out.read_text().splitlines()[0] == "# registers\tstatic_shared\tlocal\tmax_threads\tname"


# ---- numerics in the PTX -------------------------------------------------------------------------

@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_ptx_carries_line_information(path):
    for unit in ptx_units(path):
        located = [i for i in unit if i.file is not None and i.line > 0]
        assert unit and located, "no .loc line information in a PTX unit"


# Spelling of an FMA in source: CUDA's fmaf/fma and their rounding-mode forms, libdevice's entry
# points (what Clang's wrappers of those call), FP16 __hfma*, and fma in inline PTX.
WRITES_AN_FMA = re.compile(
    r"\b(?:fmaf?|__fmaf?_(?:ieee_)?r[nzud]|__nv_fmaf?(?:_ieee)?(?:_r[nzud])?|__hfma2?\w*|__builtin_fmaf?)\s*\("
    r"|\bfma\.r[nzmp]\b")
# libdevice functions whose own code is built on FMAs, and the CUDA functions that call them.
LIBDEVICE_WITH_FMAS = {
    "__nv_expf": "expf",
    "__nv_logf": "logf",
    "__nv_log2f": "log2f",
    "__nv_log1pf": "log1pf",
    "__nv_frsqrt_rn": "__frsqrt_rn",
}
CUDA_EMULATION_HEADERS = {"cuda_fp16.hpp", "cuda_bf16.hpp"}


def fma_is_written(instruction: Instruction) -> bool:
    """Whether the source line an FMA instruction comes from asks for an FMA.

    The line is the innermost one: an fmaf() of ours shows as the line of Clang's inline wrapper
    that calls libdevice's __nv_fmaf, and expf() as the wrapper's call of __nv_expf. An FMA made by
    contracting a*b + c would carry the line of that arithmetic, which writes no FMA."""
    file, line = instruction.file, instruction.line
    if file is None:
        return False
    name = os.path.basename(file)
    if name in CUDA_EMULATION_HEADERS:
        # CUDA's FP16/BF16 arithmetic for sm_70 is emulated in float with FMAs these headers write
        # (__hdiv's correction step, BF16 division's rescaling). Their code sits in macros and is
        # speculated and merged (line 0), so its lines are too coarse to check FMA by FMA.
        return True
    if line == 0:
        # Code the optimiser duplicated or moved across blocks (unrolled loop bodies, merged
        # branches) keeps its file but loses its line. Contraction is what this test is after, and
        # a contracted FMA keeps the line of the arithmetic it came from; a line-0 FMA is accepted
        # where its file writes FMAs itself.
        return WRITES_AN_FMA.search(source_path(file).read_text()) is not None
    text = source_line(file, line)
    if WRITES_AN_FMA.search(text):
        return True
    return name.startswith("__clang_cuda_") and any(re.search(rf"\b{f}\b", text) for f in LIBDEVICE_WITH_FMAS)


@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_no_fma_the_source_did_not_write(path):
    fmas = [i for i in instructions(path) if re.fullmatch(r"fma\.r[nzmp](?:\.ftz)?(?:\.sat)?\.f(?:32|64)", opcode(i))]
    unwritten = sorted({(i.file, i.line, source_line(i.file, i.line).strip() if i.file else "") for i in fmas
                        if not fma_is_written(i)}, key=str)
    assert not unwritten, unwritten[:10]


def test_plain_multiply_add_is_not_contracted():
    path = built("_numeric_test_kernels")
    body = [opcode(i) for i in instructions(path) if "mul_add_kernel" in i.function]
    assert body, "mul_add_kernel not found in the PTX"
    assert not [op for op in body if op.startswith("fma.")], body
    # The .rn keeps ptxas from fusing the multiply and the add itself.
    assert any(re.fullmatch(r"mul\.rn(?:\.ftz)?\.f32", op) for op in body), body
    assert any(re.fullmatch(r"add\.rn(?:\.ftz)?\.f32", op) for op in body), body


@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_no_approximate_square_root(path):
    approx = [i for i in instructions(path) if opcode(i).startswith("sqrt.approx")]
    assert not approx, [(i.function, i.file, i.line, i.text) for i in approx[:5]]


# ---- FP32 denormals -------------------------------------------------------------------------------

FLUSH_FLAGS = re.compile(r"(?:^|\s)(?:-fgpu-flush-denormals-to-zero|--ftz=true|-DGPU_FLUSH_DENORMALS=1)(?:\s|$)")


def flushing_modules(build: pathlib.Path) -> set:
    """Modules of a build tree that link an object compiled to flush FP32 denormals (the targets
    given gpu_flush_denormals), from the Ninja build file."""
    ninja = (build / "build.ninja").read_text()
    flushing, current = set(), None
    for line in ninja.splitlines():
        m = re.match(r"build (\S+\.o): \S*COMPILER\S*", line)
        if m:
            current = m.group(1)
        elif current and line.startswith("  ") and (line.startswith("  FLAGS = ") or line.startswith("  DEFINES = ")):
            if FLUSH_FLAGS.search(line.split("=", 1)[1]):
                flushing.add(current)
        elif not line.startswith("  "):
            current = None
    modules = set()
    for target, inputs in re.findall(r"^build (\S+\.so): \S+ ([^|\n]*)", ninja, re.M):
        if flushing & set(inputs.split()):
            modules.add(target.split(".")[0])
    return modules


def test_both_builds_flush_denormals_in_the_same_modules():
    if not (SM70 / "build.ninja").is_file() or not (HOST_BUILD / "build.ninja").is_file():
        pytest.skip("needs the sm70 and the host build")
    device, host = flushing_modules(SM70), flushing_modules(HOST_BUILD)
    names = {module_name(p) for p in MODULES}
    assert device == host & names
    # The kernel families that flush today; a test family added under device/tests keeps denormals.
    assert {"tavrin", "_layer_test_kernels", "_numeric_test_kernels", "_wmma_test_kernels"} & names <= device
    assert {m for m in device if m.endswith("_test_kernels")} <= {
        "_layer_test_kernels", "_numeric_test_kernels", "_wmma_test_kernels"}


FP64_ARITHMETIC = re.compile(r"(?:add|sub|mul|fma|div|rcp|sqrt)(?:\.\w+)*\.f64")


@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_flushing_kernels_do_no_fp64_arithmetic(path):
    # The host layer models flush-to-zero with the CPU's FTZ|DAZ mode, which flushes FP64 as well,
    # while the GPU's FTZ is FP32 only: FP64 arithmetic in such a kernel would differ between the
    # builds. The PTX is what the kernel asks of the GPU, so that is where it is checked.
    if module_name(path) not in flushing_modules(SM70):
        pytest.skip("keeps FP32 denormals")
    fp64 = [i for i in instructions(path) if FP64_ARITHMETIC.fullmatch(opcode(i))]
    assert not fp64, [(i.function, i.file, i.line, i.text) for i in fp64[:5]]


@pytest.mark.parametrize("path", MODULES, ids=module_name)
def test_modules_that_keep_denormals_use_no_ftz_instructions(path):
    # A deliverable that keeps FP32 subnormals must not lose them in one instruction either: its
    # approximations are the non-.ftz forms. (The subnormal test family holds both forms on purpose.)
    name = module_name(path)
    if name in flushing_modules(SM70) or name == "_subnormal_test_kernels":
        pytest.skip("flushes FP32 denormals, or compares both forms on purpose")
    ftz = [i for i in instructions(path) if ".ftz" in opcode(i)]
    assert not ftz, [(i.function, i.file, i.line, i.text) for i in ftz[:5]]


def test_subnormal_family_has_both_forms_of_each_approximation():
    path = built("_subnormal_test_kernels")
    ops = {opcode(i) for i in instructions(path)}
    for name in ("ex2", "lg2", "rcp", "rsqrt"):
        assert f"{name}.approx.ftz.f32" in ops and f"{name}.approx.f32" in ops, (name, sorted(ops))
