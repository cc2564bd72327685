"""What the shipped sm_70 device code (build/sm70) costs, read from the code itself: no GPU needed.

For every kernel instance of every module the deliverables ship, grouped by family (the kernel's
name without template arguments and parameters):
  - registers, spills and local arrays (local memory), stack, static shared memory and the block
    size its __launch_bounds__ allows, as ptxas assigned them (scripts/kernel_resources.py);
  - theoretical occupancy on a V100 (the constants below) at the launch bound, or at 256 threads
    where the kernel has none (marked "?"); "+dyn" marks kernels that take dynamic shared memory,
    whose occupancy falls as a launch asks for more;
  - from the SASS: global loads and stores by width, and for every loop the number of independent
    global loads a thread issues before the first instruction that needs one of their results
    ("loads in flight"), with the instance's minimum over its hot loops.
For split-K decode it then models one decode step of the V100's memory system (decode_model).

    .venv/bin/python benchmarks/kernel_report.py [--family NAME] [--verbose] [--json]
                                                [--include-test-modules] [BUILD_DIR]

The build's test modules (named with a leading underscore: in the sm70 build the device layer's
_NAME_test_kernels, built from device/tests for the layer's own tests) ship nothing, so they are
left out unless --include-test-modules asks for them; they then follow the deliverables in a
section of their own (JSON: "test_modules" beside "modules").

SASS: the cubins are taken out of each module with cuobjdump (-xelf) and disassembled with nvdisasm,
which also gives each instruction's source line. The project's CUDA root carries a cuobjdump 13.x
and no nvdisasm, and CUDA 13's nvdisasm no longer reads sm_70; the pinned PyTorch installs the CUDA
12.4 nvdisasm with its Triton dependency, which is used unless NVDISASM_PATH names another folder.
Without a working nvdisasm the report says why and prints everything else.

Loops are the natural loops of each kernel's control-flow graph (a branch back to a block that
dominates it). A loop's figure is the longest run of global loads, in address order around the loop
(so loads issued at the end of one pass for the next one count), before an instruction reads or
overwrites the result of one of them; a load whose address needs such a result ends the run. Paths
out of line (the fallbacks for divergent warps) are not walked; branches inside the loop are walked
through in address order, so loads on two exclusive paths would both count. Each load is traced back
to the kernel argument its address comes from ("via argN", counted from 0). A loop is hot when the
values it loads reach floating-point arithmetic in it (loops that only stage indices or copy are
not; in the families of COPY_FAMILIES, whose work is moving data, a global store of a loaded value
counts as well), unless it only finishes the iterations of a larger loop over the same arguments
before it (the remainder of an unrolled loop: "tail"). Loads of a nested loop belong to the nested
loop.
"""
from __future__ import annotations

import argparse
import bisect
import collections
import concurrent.futures
import dataclasses
import functools
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))

from kernel_resources import CUOBJDUMP, read_kernel_resources  # noqa: E402

# ---- V100 (SXM2/PCIe, compute capability 7.0) ------------------------------------------------------
SMS = 80
REGISTERS_PER_SM = 64 * 1024
REGISTER_UNIT = 256  # registers are handed out per warp in units of 256
SHARED_PER_SM = 96 * 1024  # the largest carveout
SHARED_UNIT = 256
THREADS_PER_SM = 2048
BLOCKS_PER_SM = 32
WARP = 32
SM_PARTITIONS = 4  # each with a quarter of the registers and one warp scheduler
ASSUMED_BLOCK = 256  # block size taken for kernels without __launch_bounds__

PARAMETER_BANK_OFFSET = 0x160  # sm_70 kernel parameters start at c[0x0][0x160]


def family_of(name: str) -> str:
    """The kernel's qualified name without template arguments and parameters."""
    name = name.replace("(anonymous namespace)::", "")
    name = re.sub(r"\(.*$", "", name)  # drop the parameter list
    depth, base = 0, []
    for ch in name:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif depth == 0:
            base.append(ch)
    return "".join(base).split(" ")[-1]


def in_family(family: str, wanted: str) -> bool:
    """--family accepts the qualified name or the name alone."""
    return wanted in (family, family.split("::")[-1])


def is_test_module(name: str) -> bool:
    """Modules built for the tests only (the device layer's _NAME_test_kernels): nothing ships them."""
    return name.startswith("_")


def unknown_family_message(wanted: str, modules: list[dict], test_modules_included: bool) -> str:
    """What --family NAME answers when no kernel of `modules` is of family NAME: the families there
    are, by module."""
    lines = [f"kernel_report.py: no family {wanted}; the families, by module (--family takes a family's "
             "name with or without its namespace):"]
    for module in modules:
        lines.append(f"  {module['name']}:")
        lines.extend(f"    {family}" for family in sorted({i["family"] for i in module["instances"]}))
    if not test_modules_included:
        lines.append("The test modules' families are left out: --include-test-modules adds them.")
    return "\n".join(lines)


# ---- occupancy -----------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Occupancy:
    threads: int  # block size assumed
    assumed: bool  # True: the kernel has no launch bound
    blocks: int  # resident blocks per SM
    limit: str  # what stops the next block: registers, shared, threads, blocks

    @property
    def warps(self) -> int:
        return self.blocks * math.ceil(self.threads / WARP)

    @property
    def percent(self) -> float:
        return 100.0 * self.warps / (THREADS_PER_SM // WARP)


def occupancy(registers: int, shared: int, threads: int, assumed: bool = False) -> Occupancy:
    """Resident blocks per SM of a V100 for a block of `threads` threads with `registers` per thread
    and `shared` bytes of shared memory (static plus dynamic)."""
    warps = math.ceil(threads / WARP)
    limits = {"blocks": BLOCKS_PER_SM, "threads": THREADS_PER_SM // (warps * WARP)}
    per_warp = math.ceil(max(registers, 1) * WARP / REGISTER_UNIT) * REGISTER_UNIT
    # Each of the four partitions of an SM holds a quarter of the registers and its own warps.
    limits["registers"] = (SM_PARTITIONS * (REGISTERS_PER_SM // SM_PARTITIONS // per_warp)) // warps
    if shared > 0:
        limits["shared"] = SHARED_PER_SM // (math.ceil(shared / SHARED_UNIT) * SHARED_UNIT)
    limit = min(limits, key=lambda k: (limits[k], k != "registers"))
    return Occupancy(threads, assumed, limits[limit], limit)


# ---- SASS ----------------------------------------------------------------------------------------

_REGISTER = re.compile(r"(?<![\w.])R(\d+)\b")
_CONSTANT = re.compile(r"c\[0x0\]\[(0x[0-9a-f]+)\]")
_WIDTHS = {"U8": 1, "S8": 1, "U16": 2, "S16": 2, "32": 4, "64": 8, "128": 16}
GLOBAL_LOADS = {"LDG", "LD"}
GLOBAL_STORES = {"STG", "ST"}
# No register result (stores, control, barriers, predicate-only compares).
_NO_REGISTER_RESULT = {
    "ST", "STG", "STS", "STL", "RED", "BAR", "BRA", "BRX", "JMP", "JMX", "EXIT", "RET", "CALL", "BSSY",
    "BSYNC", "BREAK", "WARPSYNC", "NOP", "MEMBAR", "DEPBAR", "ERRBAR", "YIELD", "KILL", "CCTL", "CCTLL",
    "BPT", "ISETP", "FSETP", "HSETP2", "DSETP", "PSETP", "PLOP3", "R2P", "CSMTEST", "NANOSLEEP"}
_FLOATING_POINT = {
    "FFMA", "FADD", "FMUL", "FMNMX", "FSETP", "FSEL", "FSET", "FRND", "FCHK", "F2F", "F2I", "I2F", "MUFU",
    "HADD2", "HFMA2", "HMUL2", "HSETP2", "HSET2", "HMNMX2", "HMMA", "DADD", "DFMA", "DMUL", "DSETP"}
# Kernel families that move data without arithmetic (gathers, copies): a loop of theirs is hot when
# the values it loads reach a global store in it.
COPY_FAMILIES = {"fennix::paged_to_contiguous_stride_aware_kernel",
                 "fennix::paged_kv_to_contiguous_stride_aware_kernel"}
_WIDE_OPERANDS = {"DADD", "DFMA", "DMUL", "DSETP", "DMNMX"}


def access_width(opcode: str) -> str:
    """Width of a memory instruction: U8, S8, U16, S16, 32, 64 or 128."""
    for part in opcode.split(".")[1:]:
        if part in _WIDTHS:
            return part
    return "32"


@dataclasses.dataclass
class Instruction:
    offset: int
    guard: str  # "@P0", "@!P0" or ""
    opcode: str
    operands: tuple
    source: tuple | None  # (file, line) of the instruction, from the line table
    target: int | None = None  # branch target
    reads: frozenset = frozenset()
    writes: frozenset = frozenset()

    @property
    def base(self) -> str:
        return self.opcode.split(".")[0]

    def __post_init__(self):
        self.reads, self.writes = _registers(self.opcode, self.operands)


def _span(register: str, count: int) -> list[int]:
    n = int(register)
    return list(range(n, n + count))


@functools.lru_cache(maxsize=None)  # the instances of a template repeat most instructions
def _registers(opcode: str, ops: tuple) -> tuple[frozenset, frozenset]:
    """General registers an instruction reads and writes (64- and 128-bit operands included)."""
    base = opcode.split(".")[0]
    wide = 4 if ".128" in opcode else 2 if ".64" in opcode else 1
    result_index = None
    if base not in _NO_REGISTER_RESULT and ops:
        if _REGISTER.search(ops[0]):
            result_index = 0
        elif re.fullmatch(r"!?P[T\d]", ops[0]) and len(ops) > 1 and _REGISTER.search(ops[1]):
            result_index = 1  # SHFL, LOP3 and the like: a predicate result first
    writes: set[int] = set()
    if result_index is not None:
        count = 1
        if base in GLOBAL_LOADS or base in {"LDS", "LDL", "LDC", "ATOM", "ATOMG", "ATOMS", "SHFL"}:
            count = wide
        elif ".WIDE" in opcode or base in _WIDE_OPERANDS or base == "HMMA":
            count = 2
        elif base in {"F2F", "I2F"} and len(opcode.split(".")) > 1 and opcode.split(".")[1] == "F64":
            count = 2
        for r in _REGISTER.findall(ops[result_index]):
            writes.update(_span(r, count))
    reads: set[int] = set()
    for i, op in enumerate(ops):
        if i == result_index:
            continue
        for r in _REGISTER.findall(op):
            count = 1
            if op.startswith("[") and ".E" in opcode and (base in GLOBAL_LOADS | GLOBAL_STORES or
                                                         base in {"ATOM", "ATOMG", "RED"}):
                count = 2  # 64-bit address
            elif not op.startswith("[") and (base in GLOBAL_STORES or base in {"STS", "STL", "ATOM", "ATOMG", "ATOMS"}):
                count = wide
            elif ".WIDE" in opcode and i == 3:
                count = 2  # the 64-bit addend of IMAD.WIDE
            elif base in _WIDE_OPERANDS or base == "HMMA":
                count = 2
            reads.update(_span(r, count))
    return frozenset(reads), frozenset(writes)


_SECTION = re.compile(r"^\s*\.section\s+\.text\.([^,\s]+)")
_LABEL = re.compile(r"^(\.L\w+):")  # branch targets; nvdisasm prints them at the line start
_LINE = re.compile(r'^\s*//## File "([^"]+)", line (\d+)')
_CODE = re.compile(r"^\s*/\*([0-9a-f]+)\*/\s+(.*?)\s*;")


def parse_nvdisasm(text: str) -> dict[str, list[Instruction]]:
    """{mangled function: instructions in address order} from `nvdisasm -g -c` output."""
    raw: dict[str, list] = {}  # function -> (offset, guard, opcode, operands, source)
    labels: dict[str, dict] = {}  # function -> {label: offset}
    current, source, pending = None, None, []
    for line in text.splitlines():
        m = _SECTION.match(line)
        if m:
            current, source, pending = m.group(1), None, []
            raw[current], labels[current] = [], {}
            continue
        if current is None:
            continue
        m = _LINE.match(line)
        if m:
            source = (m.group(1), int(m.group(2)))
            continue
        m = _CODE.match(line)
        if m:
            offset, code = int(m.group(1), 16), m.group(2)
            for label in pending:
                labels[current][label] = offset
            pending = []
            guard = ""
            g = re.match(r"(@!?U?P[T\d])\s+", code)
            if g:
                guard, code = g.group(1), code[g.end():]
            parts = code.split(None, 1)
            operands = tuple(o.strip() for o in parts[1].split(",")) if len(parts) > 1 else ()
            raw[current].append((offset, guard, parts[0], operands, source))
            continue
        m = _LABEL.match(line)
        if m:
            pending.append(m.group(1))
    result = {}
    for name, rows in raw.items():
        instructions = []
        for offset, guard, opcode, operands, where in rows:
            target = None
            if opcode.split(".")[0] in {"BRA", "BSSY", "CALL", "BREAK"} and operands:
                lm = re.search(r"\(([.\w$]+)\)", operands[-1])
                if lm and lm.group(1) in labels[name]:
                    target = labels[name][lm.group(1)]
                elif re.fullmatch(r"0x[0-9a-f]+", operands[-1]):
                    target = int(operands[-1], 16)
            instructions.append(Instruction(offset, guard, opcode, operands, where, target))
        result[name] = instructions
    return result


# ---- control flow and loops ----------------------------------------------------------------------

@dataclasses.dataclass
class Loop:
    head: int  # offset of the first instruction
    end: int  # offset of the last branch back to the head
    blocks: frozenset  # basic-block indices of the natural loop
    body: list  # instruction indices walked, in address order (out-of-line paths left out)
    path: int = 0  # instructions on the longest path from the head to the back branch
    depth: int = 1


def _is_branch(ins: Instruction) -> bool:
    return ins.base in {"BRA", "BRX", "JMP", "JMX"}


def basic_blocks(instructions: list[Instruction]):
    """(leaders, successors): the first instruction index of each block and each block's successors."""
    index_of = {ins.offset: i for i, ins in enumerate(instructions)}
    leaders = {0}
    for i, ins in enumerate(instructions):
        if _is_branch(ins) or ins.base in {"EXIT", "RET", "KILL"}:
            leaders.add(i + 1)
            if ins.target is not None and ins.target in index_of:
                leaders.add(index_of[ins.target])
    leaders = sorted(x for x in leaders if x < len(instructions))
    block_of = {}
    for b, start in enumerate(leaders):
        end = leaders[b + 1] if b + 1 < len(leaders) else len(instructions)
        for i in range(start, end):
            block_of[i] = b
    successors = []
    for b, start in enumerate(leaders):
        end = leaders[b + 1] if b + 1 < len(leaders) else len(instructions)
        last = instructions[end - 1]
        succ = set()
        conditional = bool(last.guard) or last.opcode.startswith("BRA.DIV")
        if _is_branch(last):
            if last.target is not None and last.target in index_of:
                succ.add(block_of[index_of[last.target]])
            if conditional and end < len(instructions):
                succ.add(block_of[end])
        elif last.base in {"EXIT", "RET", "KILL"}:
            if last.guard and end < len(instructions):
                succ.add(block_of[end])
        elif end < len(instructions):
            succ.add(block_of[end])
        successors.append(succ)
    return leaders, successors


def dominators(successors: list[set]) -> list[set | None]:
    """Dominator sets of the blocks reachable from block 0 (None for unreachable blocks)."""
    n = len(successors)
    predecessors = [set() for _ in range(n)]
    reachable, stack = {0}, [0]
    while stack:
        b = stack.pop()
        for s in successors[b]:
            predecessors[s].add(b)
            if s not in reachable:
                reachable.add(s)
                stack.append(s)
    order = sorted(reachable)
    dom: list[set | None] = [None] * n
    for b in order:
        dom[b] = set(reachable)
    dom[0] = {0}
    changed = True
    while changed:
        changed = False
        for b in order[1:]:
            preds = [dom[p] for p in predecessors[b] if p in reachable]
            new = set.intersection(*preds) if preds else set()
            new = new | {b}
            if new != dom[b]:
                dom[b], changed = new, True
    return dom


def find_loops(instructions: list[Instruction]) -> list[Loop]:
    if not instructions:
        return []
    leaders, successors = basic_blocks(instructions)
    dom = dominators(successors)
    predecessors = collections.defaultdict(set)
    for b, succ in enumerate(successors):
        for s in succ:
            predecessors[s].add(b)
    bodies: dict[int, set] = {}
    latches: dict[int, int] = {}
    for b, succ in enumerate(successors):
        if dom[b] is None:
            continue
        for h in succ:
            if h in dom[b]:  # back edge b -> h
                body, stack = {h, b}, ([b] if b != h else [])
                while stack:
                    x = stack.pop()
                    for p in predecessors[x]:
                        if p not in body and dom[p] is not None:
                            body.add(p)
                            stack.append(p)
                bodies.setdefault(h, set()).update(body)
                block_end = (leaders[b + 1] if b + 1 < len(leaders) else len(instructions)) - 1
                latches[h] = max(latches.get(h, -1), block_end)
    loops = []
    for h, blocks in bodies.items():
        head_index, end_index = leaders[h], latches[h]

        def extent(b):
            start = max(leaders[b], head_index)
            stop = min(leaders[b + 1] if b + 1 < len(leaders) else len(instructions), end_index + 1)
            return range(start, stop)

        main = sorted((b for b in blocks if head_index <= leaders[b] <= end_index), key=lambda b: leaders[b])
        body = sorted(i for b in main for i in extent(b))
        # Instructions of one pass: the longest forward path from the head to the last back branch.
        longest = {}
        for b in main:
            before = [longest[p] for p in predecessors[b] if p in longest and leaders[p] < leaders[b]]
            if b == h or before:
                longest[b] = (max(before) if before else 0) + len(extent(b))
        path = max((v for b, v in longest.items() if extent(b) and extent(b)[-1] == end_index), default=len(body))
        loops.append(Loop(instructions[head_index].offset, instructions[end_index].offset,
                          frozenset(blocks), body, path=path))
    for loop in loops:
        loop.depth = sum(1 for other in loops if loop.blocks < other.blocks) + 1
    return sorted(loops, key=lambda l: l.head)


# ---- analysis of one kernel ----------------------------------------------------------------------

@dataclasses.dataclass
class LoopReport:
    head: int
    end: int
    depth: int
    loads: dict  # width -> count of the loop's own global loads
    arguments: list  # kernel arguments the loads read through (indices), sorted
    load_arguments: dict  # argument (-1: several or none) -> own loads through it
    in_flight: int  # longest run of independent global loads before a use
    in_flight_bytes: int  # bytes per thread of that run
    bytes_per_iteration: int  # bytes per thread that one pass through the loop loads
    instructions: int  # instructions of one pass: the longest path through the loop
    hot: bool
    tail: bool  # finishes the iterations of a larger loop over the same data
    line: str  # "file:line" of the branch back to the head
    lines: list  # "file:line" of the loads

    def as_json(self):
        d = dataclasses.asdict(self)
        d["head"], d["end"] = f"0x{self.head:04x}", f"0x{self.end:04x}"
        d["load_arguments"] = {str(k): v for k, v in self.load_arguments.items()}
        return d


def parameter_offsets(name: str) -> list[tuple[int, int, str]]:
    """(offset, size, type) of each kernel parameter in the constant bank, from the demangled
    signature; stops at the first type whose size it does not know."""
    if not name.endswith(")"):
        return []
    depth, start = 0, None
    for i in range(len(name) - 1, -1, -1):
        if name[i] == ")":
            depth += 1
        elif name[i] == "(":
            depth -= 1
            if depth == 0:
                start = i
                break
    if start is None:
        return []
    inner, parts, depth, current = name[start + 1:-1], [], 0, ""
    for ch in inner:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    sizes = {"long": 8, "unsigned long": 8, "long long": 8, "unsigned long long": 8, "double": 8,
             "int": 4, "unsigned int": 4, "float": 4, "short": 2, "unsigned short": 2, "__half": 2,
             "char": 1, "signed char": 1, "unsigned char": 1, "bool": 1, "__half2": 4,
             "float2": 8, "int2": 8, "uint2": 8, "float4": 16, "int4": 16, "uint4": 16}
    result, offset = [], PARAMETER_BANK_OFFSET
    for p in parts:
        t = re.sub(r"\bconst\b|\bvolatile\b|__restrict__", "", p).strip()
        size = 8 if ("*" in t or "&" in t) else sizes.get(re.sub(r"\s+", " ", t))
        if size is None:
            break
        offset = (offset + size - 1) // size * size
        result.append((offset, size, p))
        offset += size
    return result


def _argument_of(offset: int, params: list) -> int | None:
    for index, (start, size, _) in enumerate(params):
        if start <= offset < start + size:
            return index
    return None


def register_writers(instructions: list[Instruction]) -> dict[int, list[int]]:
    """{register: indices of the instructions that write it, in address order}."""
    writers = collections.defaultdict(list)
    for i, ins in enumerate(instructions):
        for r in ins.writes:
            writers[r].append(i)
    return writers


def load_arguments(instructions: list[Instruction], writers: dict, index: int, params: list) -> list[int]:
    """Pointer arguments of the kernel that the address of load `index` is computed from: a
    backward slice through the nearest earlier writer of each register (in address order), which
    stops at loaded values."""
    address = [op for op in instructions[index].operands if op.startswith("[")]
    start = set()
    for op in address:
        for r in _REGISTER.findall(op):
            start.update(_span(r, 2))
    found, seen = set(), set()
    work = [(r, index) for r in start]
    steps = 0
    while work and steps < 2000:
        steps += 1
        reg, before = work.pop()
        if (reg, before) in seen:
            continue
        seen.add((reg, before))
        candidates = writers.get(reg, [])
        k = bisect.bisect_left(candidates, before) - 1
        while k >= 0:
            w = instructions[candidates[k]]
            for op in w.operands:
                for c in _CONSTANT.findall(op):
                    arg = _argument_of(int(c, 16), params)
                    if arg is not None and "*" in params[arg][2]:
                        found.add(arg)
            if w.base not in GLOBAL_LOADS and w.base not in {"LDS", "LDL", "LDC", "SHFL", "ATOMG", "ATOM"}:
                for r in w.reads:
                    work.append((r, candidates[k]))
            if not w.guard:
                break
            k -= 1  # a predicated writer may not have run: the one before counts too
    return sorted(found)


def _run_in_flight(instructions: list[Instruction], body: list[int], start: int) -> tuple[int, int]:
    """Loads and bytes in flight from the global load at body[start] on, around the loop."""
    first = instructions[body[start]]
    pending = set(first.writes)
    count, nbytes = 1, _WIDTHS[access_width(first.opcode)]
    n = len(body)
    for step in range(1, n):
        ins = instructions[body[(start + step) % n]]
        if ins.reads & pending or ins.writes & pending:
            break
        if ins.base in GLOBAL_LOADS:
            count += 1
            nbytes += _WIDTHS[access_width(ins.opcode)]
            pending |= ins.writes
    return count, nbytes


def _feeds(instructions: list[Instruction], body: list[int], loads: list[int], sinks: set) -> bool:
    """Whether a value loaded in the loop reaches an instruction of `sinks` (opcode bases) in it."""
    loads, tainted = set(loads), set()
    for _ in range(2):  # twice: values carried around the loop
        for i in body:
            ins = instructions[i]
            hit = bool(ins.reads & tainted)
            if hit and ins.base in sinks:
                return True
            if hit or i in loads:
                tainted |= ins.writes
            elif not ins.guard:
                tainted -= ins.writes
    return False


def _where(source) -> str:
    return f"{os.path.basename(source[0])}:{source[1]}" if source else "?"


def analyse(instructions: list[Instruction], name: str) -> dict:
    """Load/store widths and loop figures of one kernel."""
    params = parameter_offsets(name)
    loads = collections.Counter(access_width(i.opcode) for i in instructions if i.base in GLOBAL_LOADS)
    stores = collections.Counter(access_width(i.opcode) for i in instructions if i.base in GLOBAL_STORES)
    generic = sum(1 for i in instructions if i.base in {"LD", "ST"})
    loops = find_loops(instructions)
    writers = register_writers(instructions) if loops else {}
    sinks = _FLOATING_POINT | GLOBAL_STORES if family_of(name) in COPY_FAMILIES else _FLOATING_POINT
    reports = []
    for loop in loops:
        inner = set()
        for other in loops:
            if other.blocks < loop.blocks:
                inner.update(other.body)
        own = [k for k, i in enumerate(loop.body)
               if instructions[i].base in GLOBAL_LOADS and i not in inner]
        if not own:
            continue
        in_flight, in_flight_bytes = max(_run_in_flight(instructions, loop.body, k) for k in own)
        own_indices = [loop.body[k] for k in own]
        per_argument = collections.Counter()
        arguments = set()
        for i in own_indices:
            args = load_arguments(instructions, writers, i, params)
            arguments.update(args)
            per_argument[args[0] if len(args) == 1 else -1] += 1
        widths = [access_width(instructions[i].opcode) for i in own_indices]
        reports.append(LoopReport(
            loop.head, loop.end, loop.depth, dict(collections.Counter(widths)), sorted(arguments),
            dict(per_argument), in_flight, in_flight_bytes, sum(_WIDTHS[w] for w in widths),
            loop.path, _feeds(instructions, loop.body, own_indices, sinks), False,
            _where(instructions[loop.body[-1]].source), sorted({_where(instructions[i].source) for i in own_indices})))
    for r in reports:
        # A loop after a larger one that reads the same arguments does the leftover iterations of
        # an unrolled loop: a few at most, so it does not count as hot.
        r.tail = r.hot and any(o.hot and o is not r and o.arguments == r.arguments and
                               sum(o.loads.values()) > sum(r.loads.values()) and o.end < r.head
                               for o in reports)
    hot = [r.in_flight for r in reports if r.hot and not r.tail]
    return {"loads": dict(loads), "stores": dict(stores), "generic_accesses": generic,
            "loops": reports, "min_in_flight": min(hot) if hot else None}


# ---- reading a build -----------------------------------------------------------------------------

@dataclasses.dataclass
class Sass:
    nvdisasm: pathlib.Path | None
    reason: str  # which tools read it, or why it is missing

    @property
    def available(self) -> bool:
        return self.nvdisasm is not None


def find_nvdisasm() -> tuple[pathlib.Path | None, str]:
    folder = os.environ.get("NVDISASM_PATH")
    if folder:
        candidate = pathlib.Path(folder) / "nvdisasm"
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate, "NVDISASM_PATH"
        return None, f"NVDISASM_PATH={folder} holds no nvdisasm"
    for candidate in sorted(ROOT.glob(".venv/lib/python3*/site-packages/triton/backends/nvidia/bin/nvdisasm")):
        if os.access(candidate, os.X_OK):
            return candidate, "the Triton package of .venv"
    found = shutil.which("nvdisasm")
    if found:
        return pathlib.Path(found), "PATH"
    return None, ("no nvdisasm: NVDISASM_PATH is unset, the Triton package in .venv has none and "
                  "none is on PATH")


def _plain_env():
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)  # the device tools are not instrumented
    return env


def _run(command, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, env=_plain_env(),
                          **kwargs)


def has_sm70_code(library: pathlib.Path) -> bool:
    """Whether `library` carries an sm_70 cubin (cuobjdump fails on a library without device code)."""
    result = _run([CUOBJDUMP, "--list-elf", library])
    return result.returncode == 0 and any(line.rstrip().endswith(".sm_70.cubin") for line in result.stdout.splitlines())


def extract_cubins(library: pathlib.Path, folder: pathlib.Path) -> list[pathlib.Path]:
    """The sm_70 cubins of `library`, written to `folder` in the order of the fat binary."""
    folder.mkdir(parents=True)
    result = _run([CUOBJDUMP, "-xelf", "all", library.resolve()], cwd=folder)
    if result.returncode != 0:
        raise RuntimeError(f"cuobjdump -xelf {library.name} failed: {result.stderr.strip()}")
    return sorted(folder.glob("*.sm_70.cubin"), key=lambda p: int(re.search(r"\.(\d+)\.sm_70\.cubin$", p.name).group(1)))


def disassemble(cubin: pathlib.Path, nvdisasm: pathlib.Path) -> str:
    """nvdisasm's listing of one cubin with source lines; RuntimeError with its complaint."""
    r = _run([nvdisasm, "-g", "-c", cubin])
    if r.returncode != 0:
        complaint = (r.stderr or r.stdout).strip().splitlines() or [f"exit status {r.returncode}"]
        raise RuntimeError(f"{nvdisasm} cannot read sm_70 code: {complaint[0]}")
    return r.stdout


_EXTERN_SHARED = re.compile(r"\.extern\s+\.shared\s+[^;]*?([\w$]+)\s*\[\s*\]\s*;")
_PTX_FUNCTION = re.compile(r"^\s*(?:\.(?:visible|weak|extern)\s+)*\.(entry|func)\s+(?:\([^)]*\)\s*)?([\w$]+)", re.M)


def dynamic_shared_kernels(library: pathlib.Path) -> set[str]:
    """Mangled kernels whose PTX uses extern (dynamic) shared memory."""
    result = _run([CUOBJDUMP, "-ptx", library])
    if result.returncode != 0:
        return set()
    users = set()
    for unit in re.split(r"^Fatbin ptx code:\s*$", result.stdout, flags=re.M)[1:]:
        externs = set(_EXTERN_SHARED.findall(unit))
        if not externs:
            continue
        marks = list(_PTX_FUNCTION.finditer(unit))
        for k, m in enumerate(marks):
            if m.group(1) != "entry":
                continue
            body = unit[m.end():marks[k + 1].start() if k + 1 < len(marks) else len(unit)]
            if any(re.search(rf"\b{re.escape(e)}\b", body) for e in externs):
                users.add(m.group(2))
    return users


def module_report(library: pathlib.Path, kernels: list, dynamic: set, functions: dict | None) -> dict:
    """Resources, occupancy and (with `functions`, the module's SASS) the SASS figures of every
    kernel of a module."""
    instances = []
    for k in kernels:
        threads = k.max_threads or ASSUMED_BLOCK
        occ = occupancy(k.registers, k.static_shared, threads, assumed=not k.max_threads)
        entry = {
            "name": k.name, "mangled": k.mangled, "family": family_of(k.name),
            "registers": k.registers, "local": k.local, "stack": k.stack,
            "static_shared": k.static_shared, "launch_bound": k.max_threads,
            "dynamic_shared": k.mangled in dynamic,
            "occupancy": {"threads": occ.threads, "assumed_block": occ.assumed, "blocks": occ.blocks,
                          "warps": occ.warps, "percent": round(occ.percent, 1), "limit": occ.limit},
        }
        if functions is not None and k.mangled in functions:
            entry["sass"] = analyse(functions[k.mangled], k.name)
        instances.append(entry)
    return {"name": library.name.split(".")[0], "instances": instances}


# ---- text output ---------------------------------------------------------------------------------

def _range(values, unit="") -> str:
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    lo, hi = min(values), max(values)
    return f"{lo}{unit}" if lo == hi else f"{lo}..{hi}{unit}"


def _widths(dicts, keys=("U8", "S8", "U16", "S16", "32", "64", "128")) -> str:
    parts = []
    for key in keys:
        values = [d.get(key, 0) for d in dicts]
        if any(values):
            parts.append(f"{key}:{_range(values)}")
    return " ".join(parts) or "none"


def _occupancy_text(occ_list, dynamic: bool) -> str:
    blocks = _range([o["blocks"] for o in occ_list])
    percent = _range([round(o["percent"]) for o in occ_list], "%")
    limits = "/".join(sorted({o["limit"] for o in occ_list}))
    threads = sorted({o["threads"] for o in occ_list})
    assumed = "?" if any(o["assumed_block"] for o in occ_list) else ""
    text = f"{blocks} blocks/SM of {'/'.join(map(str, threads))}{assumed} threads ({percent}, {limits})"
    return text + (" +dyn" if dynamic else "")


def _loop_text(loop: LoopReport) -> str:
    widths = " ".join(f"{n}x{w}" for w, n in sorted(loop.loads.items(), key=lambda kv: _WIDTHS[kv[0]]))
    args = ",".join(f"arg{a}" for a in loop.arguments) or "?"
    kind = " tail" if loop.tail else " hot" if loop.hot else ""
    return (f"loop {loop.line} (0x{loop.head:04x}-0x{loop.end:04x}{', nested' if loop.depth > 1 else ''}){kind}: "
            f"{widths} via {args}, in flight {loop.in_flight} ({loop.in_flight_bytes} B/thread), "
            f"{loop.instructions} instr/pass; loads at {', '.join(loop.lines)}")


def print_instance(inst: dict, show_loops: bool) -> None:
    o = inst["occupancy"]
    line = (f"    regs {inst['registers']:3d}  local {inst['local']:4d}  stack {inst['stack']:4d}  "
            f"smem {inst['static_shared']:6d}{'+dyn' if inst['dynamic_shared'] else ''}  "
            f"occ {o['blocks']:2d}x{o['threads']}{'?' if o['assumed_block'] else ''} {o['percent']:5.1f}%")
    sass = inst.get("sass")
    if sass:
        line += (f"  ld {_widths([sass['loads']])}  st {_widths([sass['stores']])}"
                 f"  in-flight {sass['min_in_flight'] if sass['min_in_flight'] is not None else '-'}")
    print(line)
    print(f"      {inst['name']}")
    if sass and show_loops:
        for loop in sass["loops"]:
            print(f"        {_loop_text(loop)}")


def counted(n: int, singular: str, plural: str | None = None) -> str:
    """"1 instance", "2 instances"."""
    return f"{n} {singular if n == 1 else plural or singular + 's'}"


def print_module(module: dict, sass: Sass, family: str | None, verbose: bool) -> None:
    families = collections.defaultdict(list)
    for inst in module["instances"]:
        families[inst["family"]].append(inst)
    print(f"== {module['name']}: {counted(len(module['instances']), 'kernel instance')} in "
          f"{counted(len(families), 'family', 'families')}")
    for name in sorted(families):
        insts = families[name]
        if family is not None and not in_family(name, family):
            continue
        print(f"  {name}  ({counted(len(insts), 'instance')})")
        bounds = sorted({i["launch_bound"] for i in insts})
        print(f"    registers {_range([i['registers'] for i in insts])}"
              f"  spills/local {_range([i['local'] for i in insts], ' B')}"
              f"  stack {_range([i['stack'] for i in insts], ' B') if min(i['stack'] for i in insts) >= 0 else 'unknown (recursion)'}"
              f"  static shared {_range([i['static_shared'] for i in insts], ' B')}"
              f"  launch bound {'/'.join(str(b) if b else 'none' for b in bounds)}")
        print(f"    occupancy {_occupancy_text([i['occupancy'] for i in insts], any(i['dynamic_shared'] for i in insts))}")
        with_sass = [i["sass"] for i in insts if "sass" in i]
        if with_sass:
            print(f"    global loads  {_widths([s['loads'] for s in with_sass])}"
                  f"    stores  {_widths([s['stores'] for s in with_sass])}")
            hot = [s["min_in_flight"] for s in with_sass if s["min_in_flight"] is not None]
            hot_loops = [len([l for l in s["loops"] if l.hot and not l.tail]) for s in with_sass]
            print(f"    loads in flight (min over hot loops) {_range(hot)}"
                  f"    hot loops per instance {_range(hot_loops)}")
        elif not sass.available:
            print("    SASS columns missing (see above)")
        if verbose or family is not None:
            for inst in sorted(insts, key=lambda i: i["name"]):
                print_instance(inst, show_loops=True)


# ---- split-K decode bandwidth model --------------------------------------------------------------

# Memory system of a V100. HBM2 peak: 900 GB/s. Latency: a load that misses L2 takes about 400 SM
# cycles on an idle V100 (pointer chasing; Jia et al., "Dissecting the NVIDIA Volta GPU
# Architecture via Microbenchmarking", 2018); under the load of a kernel that keeps the memory
# system busy requests queue, so the model takes 600 cycles at the 1.38 GHz boost clock of the
# V100 PCIe (435 ns).
DRAM_BANDWIDTH = 900e9  # bytes/s
SM_CLOCK_HZ = 1.38e9
MEMORY_LATENCY_CYCLES = 600
# L2 load throughput of a V100 measured in the same study, about 2.1 TB/s. Every request passes
# through L2, also the ones that hit there: the query heads that share a KV head read the same rows.
L2_BANDWIDTH = 2.1e12  # bytes/s
# Volta issues one warp instruction per cycle in each partition of an SM.
ISSUE_PER_SM_CYCLE = SM_PARTITIONS


@dataclasses.dataclass(frozen=True)
class DecodeShape:
    batch: int
    context: int
    cache: str  # "fp16" or "e4m3"
    heads: int = 32
    kv_heads: int = 8
    head_dim: int = 128
    page: int = 16  # tokens per cache block (only the block-table bytes depend on it)


CACHES = {"fp16": (0, 2), "e4m3": (1, 1)}  # cache dtype code, bytes per element
BATCHES = (8, 32)
CONTEXTS = (1024, 4096, 16384)
PARTITION_SIZES = (256, 512, 1024)
DECODE_THREADS = 256
DECODE_WARPS = DECODE_THREADS // WARP
TMP_OUT_BYTES = 2  # FP16 workspace (an E4M3 cache may also use an FP32 one)


def _main_loop(loops: list, argument: int) -> LoopReport | None:
    """The loop that loads most through kernel argument `argument` (not a tail loop)."""
    best = None
    for loop in loops:
        n = loop.load_arguments.get(argument, 0)
        if n and (best is None or n > best.load_arguments[argument]):
            best = loop
    return best


def _find(module: dict, prefix: str) -> dict | None:
    return next((i for i in module["instances"] if i["name"].startswith(prefix)), None)


def _loop_figures(loop: LoopReport) -> dict:
    return {"in_flight": loop.in_flight, "in_flight_bytes": loop.in_flight_bytes,
            "instructions_per_byte": loop.instructions / loop.bytes_per_iteration,
            "widest_load": max(_WIDTHS[w] for w in loop.loads), "loop": _loop_text(loop)}


def decode_kernels(module: dict, head_dim: int = 128) -> tuple[dict, list]:
    """SASS figures of the decode instances the model uses: {(cache, partition size): figures}."""
    kernels, missing = {}, []
    for cache, (code, elem) in CACHES.items():
        for p in PARTITION_SIZES:
            part = _find(module, f"void tavrin::flash_attention_decode_partition_kernel<{head_dim}, {p}, {code}, 0, false, __half, false>(")
            red = _find(module, f"void tavrin::flash_attention_decode_reduce_kernel<{head_dim}, {p}, 0, __half>(")
            loops = {}
            if part and red and "sass" in part and "sass" in red:
                loops = {"k": _main_loop(part["sass"]["loops"], 1),  # k_cache
                         "v": _main_loop(part["sass"]["loops"], 2),  # v_cache
                         "table": _main_loop(part["sass"]["loops"], 6),  # block_table
                         "merge": _main_loop(red["sass"]["loops"], 0)}  # tmp_out
            if not loops or None in (loops["k"], loops["v"], loops["merge"]):
                missing.append(f"{cache}/P{p}")
                continue
            kernels[(cache, p)] = {
                "partition": part["name"], "reduce": red["name"],
                "partition_registers": part["registers"],
                "partition_blocks_per_sm": part["occupancy"]["blocks"],
                "reduce_registers": red["registers"], "reduce_static_shared": red["static_shared"],
                "k": _loop_figures(loops["k"]), "v": _loop_figures(loops["v"]),
                "table_in_flight_bytes": loops["table"].in_flight_bytes if loops["table"] else 4,
                "merge": _loop_figures(loops["merge"]),
                "k_rows_in_flight_per_warp": loops["k"].in_flight_bytes / (head_dim * elem / WARP),
                # Each output element sums its tokens in one thread: a thread that loads E elements
                # at a time owns E of them, and only head_dim / E threads walk the values.
                "v_elements": max(1, _WIDTHS[max(loops["v"].loads, key=_WIDTHS.get)] // elem),
            }
    return kernels, missing


class _Step:
    """Time of one decode step, phase by phase."""

    def __init__(self):
        self.phases = []

    def add(self, kernel: str, name: str, waves: int, trips: int, warp_instructions: float,
            requested: float, dram: float, warp_path: float = 0.0) -> None:
        times = {
            "latency": waves * trips * MEMORY_LATENCY_CYCLES / SM_CLOCK_HZ,
            "issue": warp_instructions / (SMS * ISSUE_PER_SM_CYCLE * SM_CLOCK_HZ),
            # A warp issues at most one instruction per cycle, however idle the SM: a phase that
            # runs on few warps takes at least one warp's instructions per wave.
            "warp issue": waves * warp_path / SM_CLOCK_HZ,
            "DRAM": dram / DRAM_BANDWIDTH,
            "L2": requested / L2_BANDWIDTH,
        }
        bound = max(times, key=times.get)
        self.phases.append({"kernel": kernel, "phase": name, "round_trips": trips, "waves": waves,
                            "warp_instructions": warp_instructions, "requested_bytes": requested,
                            "dram_bytes": dram, "seconds": times[bound], "bound": bound})

    def summary(self, minimum: float) -> dict:
        seconds = sum(ph["seconds"] for ph in self.phases)
        by_bound = collections.Counter()
        for ph in self.phases:
            by_bound[ph["bound"]] += ph["seconds"]
        return {"seconds": seconds, "fraction": minimum / seconds / DRAM_BANDWIDTH,
                "requested_bytes": sum(ph["requested_bytes"] for ph in self.phases),
                "dram_bytes": sum(ph["dram_bytes"] for ph in self.phases),
                "bound": by_bound.most_common(1)[0][0], "phases": self.phases}


def model_step(shape: DecodeShape, p: int, k: dict) -> dict:
    """One decode step of `shape` with partition size `p` and the instance figures `k`."""
    code, elem = CACHES[shape.cache]
    b, h, d = shape.batch, shape.heads, shape.head_dim
    duplication = shape.heads // shape.kv_heads  # query heads reading each KV row
    partitions = math.ceil(shape.context / p)
    n = min(p, shape.context)  # tokens of a full partition: they set the pace of a wave
    row = d * elem
    step = _Step()
    # Partition kernel: grid (B, H, partitions) of 256 threads; each block reads the K and V rows
    # of its partition for its own query head.
    blocks = b * h * partitions
    waves = math.ceil(math.ceil(blocks / SMS) / k["partition_blocks_per_sm"])
    tokens = b * h * shape.context  # rows each of K and V requested
    step.add("partition", "seq_lens", waves, 1, 0, blocks * 4, b * 4)
    table_bytes = math.ceil(n / DECODE_THREADS) * 4  # per thread
    step.add("partition", "q and block table", waves, max(1, math.ceil(table_bytes / k["table_in_flight_bytes"])), 0,
             b * h * d * 2 + tokens * 4, b * h * d * 2 + b * math.ceil(shape.context / shape.page) * 4)
    # K: a warp per token, each lane a 32nd of the row; V: each of the d / E threads that walk the
    # values reads its E elements of every token of the partition.
    k_lane_bytes = math.ceil(n / DECODE_WARPS) * row / WARP
    k_path = k_lane_bytes * k["k"]["instructions_per_byte"]
    step.add("partition", "K", waves, math.ceil(k_lane_bytes / k["k"]["in_flight_bytes"]),
             blocks * DECODE_WARPS * k_path, tokens * row, tokens * row / duplication, k_path)
    v_thread_bytes = n * elem * k["v_elements"]
    v_path = v_thread_bytes * k["v"]["instructions_per_byte"]
    step.add("partition", "V", waves, math.ceil(v_thread_bytes / k["v"]["in_flight_bytes"]),
             blocks * math.ceil(d / k["v_elements"] / WARP) * v_path, tokens * row, tokens * row / duplication,
             v_path)
    stores = blocks * (d * TMP_OUT_BYTES + 8)
    step.add("partition", "workspace stores", waves, 0, 0, stores, stores)
    # Reduce kernel: grid (B, H), 8 bytes of dynamic shared memory per partition.
    red_blocks = b * h
    red_occupancy = occupancy(k["reduce_registers"], k["reduce_static_shared"] + 8 * partitions, DECODE_THREADS)
    red_waves = math.ceil(math.ceil(red_blocks / SMS) / red_occupancy.blocks)
    stats = red_blocks * (4 + partitions * 8)
    step.add("reduce", "seq_lens, maxima, sums", red_waves, 3, 0, stats, stats)
    merge_bytes = partitions * TMP_OUT_BYTES  # per thread
    merge = red_blocks * d * merge_bytes
    merge_path = merge_bytes * k["merge"]["instructions_per_byte"]
    step.add("reduce", "merge", red_waves, math.ceil(merge_bytes / k["merge"]["in_flight_bytes"]),
             red_blocks * (d / WARP) * merge_path, merge, merge, merge_path)
    step.add("reduce", "output", red_waves, 0, 0, red_blocks * d * 2, red_blocks * d * 2)
    minimum = b * shape.kv_heads * shape.context * row * 2 + 2 * b * h * d * 2
    result = step.summary(minimum)
    result.update({"partitions": partitions, "blocks": blocks, "waves": waves, "minimum_bytes": minimum,
                   "l2_ceiling": min(1.0, L2_BANDWIDTH / duplication / DRAM_BANDWIDTH)})
    return result


def decode_model(module: dict) -> dict:
    kernels, missing = decode_kernels(module)
    rows = []
    for cache in CACHES:
        for batch in BATCHES:
            for context in CONTEXTS:
                shape = DecodeShape(batch, context, cache)
                steps = {p: model_step(shape, p, kernels[(cache, p)]) for p in PARTITION_SIZES if (cache, p) in kernels}
                rows.append({"cache": cache, "batch": batch, "context": context, "steps": steps})
    return {"assumptions": decode_assumptions(), "kernels": {f"{c}/P{p}": v for (c, p), v in kernels.items()},
            "missing": missing, "rows": rows}


def decode_assumptions() -> list[str]:
    latency_ns = MEMORY_LATENCY_CYCLES / SM_CLOCK_HZ * 1e9
    return [
        f"V100: {SMS} SMs at {SM_CLOCK_HZ / 1e9:.2f} GHz, HBM2 {DRAM_BANDWIDTH / 1e9:.0f} GB/s, L2 about "
        f"{L2_BANDWIDTH / 1e12:.1f} TB/s (measured, Jia et al. 2018), {ISSUE_PER_SM_CYCLE} warp instructions "
        "per SM and cycle.",
        f"Latency of every global load {MEMORY_LATENCY_CYCLES} cycles = {latency_ns:.0f} ns (MEMORY_LATENCY_CYCLES): "
        "about 400 cycles on an idle V100 (Jia et al. 2018), more with the memory system busy; hits in L2 "
        "get no shorter latency.",
        "Little's law: a thread that keeps N bytes of loads in flight moves N bytes per latency. A phase "
        "of a kernel takes waves x round trips x latency, round trips = bytes a thread reads in the "
        "phase / bytes it keeps in flight (the longest run of independent loads of the phase's main "
        "loop in the SASS), waves = ceil(ceil(blocks / 80) / resident blocks per SM); at least its "
        "DRAM bytes / 900 GB/s, its requested bytes / L2 bandwidth, its warp instructions (the "
        "loop's SASS per byte loaded) / the SM's issue rate, and waves x one warp's instructions at "
        "one per cycle (a loop on few warps cannot use the SM's issue rate). The value loop runs on "
        "D / E threads, E the elements of its widest load. Phases add up; barriers and reductions "
        "cost nothing.",
        "Shapes: 32 query heads, 8 KV heads, D 128, every sequence at the full context, 16-token pages, "
        "launch_num_partitions = ceil(context / P) (the caller chooses P: all three shown), FP16 "
        "workspace, nothing masked, each row whole 32-byte sectors.",
        "Minimum bytes: K and V of every cached token once (per KV head), q and out. Requested: what the "
        "blocks ask for: each of the 4 query heads of a KV head reads the rows itself, so K and V are "
        "requested 4 times; DRAM sees them once (the 4 blocks run at the same time and meet in L2), "
        "so the step can reach at most L2 bandwidth / 4 / 900 GB/s whatever the loads in flight.",
        "Fraction: minimum bytes / modelled time / 900 GB/s.",
    ]


def print_decode_model(model: dict) -> None:
    print("== split-K decode: one decode step (partition kernel, then reduce kernel), modelled")
    for a in model["assumptions"]:
        print(f"  - {a}")
    if model["missing"]:
        print(f"  no SASS figures for {', '.join(model['missing'])}: left out")
    if not model["kernels"]:
        return
    print("  Figures of the instances <128, P, cache> (per thread in flight, SASS instructions per byte loaded):")
    for key, k in model["kernels"].items():
        print(f"    {key:10s} partition {k['partition_registers']} regs, {k['partition_blocks_per_sm']} blocks/SM;"
              f" K {k['k']['in_flight_bytes']} B ({k['k_rows_in_flight_per_warp']:g} rows/warp), "
              f"{k['k']['instructions_per_byte']:.1f} instr/B;"
              f" V {k['v']['in_flight']} loads = {k['v']['in_flight_bytes']} B, {k['v_elements']} elem/thread,"
              f" {k['v']['instructions_per_byte']:.1f} instr/B;"
              f" reduce merge {k['merge']['in_flight_bytes']} B, {k['merge']['instructions_per_byte']:.1f} instr/B")
    first = next(iter(model["kernels"].values()))
    print(f"    main loops of the first: K {first['k']['loop']}")
    print(f"                             V {first['v']['loop']}")
    print(f"                             merge {first['merge']['loop']}")
    sizes = "/".join(str(p) for p in PARTITION_SIZES)
    print(f"  {'':5s} {'':>2s} {'':>7s} {'minimum':>8s}  {'requested MB':>16s}  {'time us':>17s}  "
          f"{'% of 900 GB/s':>16s}  bound")
    print(f"  {'cache':5s} {'B':>2s} {'context':>7s} {'MB':>8s}  {'P=' + sizes:>16s}  {'P=' + sizes:>17s}  "
          f"{'P=' + sizes:>16s}  P={sizes}")
    for row in model["rows"]:
        steps = row["steps"]
        if not steps:
            continue

        def each(fmt, key):
            return "/".join(fmt(steps[p][key]) if p in steps else "-" for p in PARTITION_SIZES)

        minimum = next(iter(steps.values()))["minimum_bytes"]
        print(f"  {row['cache']:5s} {row['batch']:2d} {row['context']:7d} {minimum / 1e6:8.0f}  "
              f"{each(lambda v: f'{v / 1e6:.0f}', 'requested_bytes'):>16s}  "
              f"{each(lambda v: f'{v * 1e6:.0f}', 'seconds'):>17s}  "
              f"{each(lambda v: f'{100 * v:.1f}', 'fraction'):>16s}  {each(str, 'bound')}")
    for row in model["rows"]:
        if row["batch"] != BATCHES[-1] or row["context"] != CONTEXTS[-1] or not row["steps"]:
            continue
        p, step = max(row["steps"].items(), key=lambda kv: kv[1]["fraction"])
        phases = "; ".join(f"{ph['kernel']} {ph['phase']} {ph['seconds'] * 1e6:.0f} us {ph['bound']}"
                           for ph in step["phases"] if ph["seconds"] * 1e6 >= 0.5)
        print(f"  {row['cache']} B {row['batch']} context {row['context']} P {p}: {phases}")
    steps = [s for row in model["rows"] for s in row["steps"].values()]
    if steps:
        print(f"  Ceiling from L2 with 4 query heads reading each KV row: {100 * steps[0]['l2_ceiling']:.0f}% of 900 GB/s.")


# ---- main ----------------------------------------------------------------------------------------

NEEDS_SM70 = "the report needs the sm70 build, build/sm70 (`bash scripts/build.sh sm70` makes it)"


def build_report(build: pathlib.Path, test_modules: bool = False) -> tuple[Sass, list[dict]]:
    """The SASS tools used and the report of every module of `build` with sm_70 code (the test
    modules with `test_modules` only). SystemExit when the folder holds no sm_70 code."""
    if not build.is_dir():
        raise SystemExit(f"kernel_report.py: there is no folder {build}: {NEEDS_SM70}")
    libraries = sorted(p for p in build.glob("*.so") if test_modules or not is_test_module(p.name))
    nvdisasm, origin = find_nvdisasm()
    sass = Sass(nvdisasm, f"cuobjdump {CUOBJDUMP} -xelf, nvdisasm {nvdisasm} (from {origin})" if nvdisasm else origin)
    # The tools run side by side (each module's SASS is read once); the parsing follows.
    with tempfile.TemporaryDirectory(prefix="kernel_report.") as tmp, \
            concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        # A library without sm_70 code (a host build's, or one without kernels) has nothing to report.
        libraries = [lib for lib, sm70 in zip(libraries, pool.map(has_sm70_code, libraries)) if sm70]
        if not libraries:
            raise SystemExit(f"kernel_report.py: {build} holds no sm_70 code: {NEEDS_SM70}")
        resources = [pool.submit(read_kernel_resources, lib) for lib in libraries]
        dynamic = [pool.submit(dynamic_shared_kernels, lib) for lib in libraries]
        listings = [[] for _ in libraries]
        if sass.available:
            try:
                for n, lib in enumerate(libraries):
                    listings[n] = [pool.submit(disassemble, c, sass.nvdisasm)
                                   for c in extract_cubins(lib, pathlib.Path(tmp) / str(n))]
                listings = [[f.result() for f in futures] for futures in listings]
            except RuntimeError as e:
                sass.nvdisasm, sass.reason = None, str(e)
        modules = []
        for n, lib in enumerate(libraries):
            functions = None
            if sass.available:
                functions = {}
                for text in listings[n]:
                    for name, instructions in parse_nvdisasm(text).items():
                        functions.setdefault(name, instructions)
            module = module_report(lib, resources[n].result(), dynamic[n].result(), functions)
            if module["instances"]:
                modules.append(module)
    return sass, modules


def _json_default(value):
    if isinstance(value, LoopReport):
        return value.as_json()
    raise TypeError(type(value))


def main(argv=None, report=None) -> int:
    """The report of argv's build; `report`, build_report's result for that build, saves reading it
    again (the tests print one reading in several forms)."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "sm70"),
                        help="the sm70 build tree (default: build/sm70)")
    parser.add_argument("--family", help="list every instance of this family, with its loops (the family's "
                                          "name with or without its namespace)")
    parser.add_argument("--verbose", action="store_true", help="list every instance of every family")
    parser.add_argument("--json", action="store_true", help="the same data as JSON")
    parser.add_argument("--include-test-modules", action="store_true",
                        help="add the build's test modules (the device layer's _NAME_test_kernels, not shipped), "
                             "after the deliverables")
    args = parser.parse_args(argv)
    sass, modules = (report if report is not None else
                     build_report(pathlib.Path(args.build), test_modules=args.include_test_modules))
    test_modules = [m for m in modules if is_test_module(m["name"])] if args.include_test_modules else []
    modules = [m for m in modules if not is_test_module(m["name"])]
    if args.family is not None and not any(in_family(i["family"], args.family)
                                           for m in modules + test_modules for i in m["instances"]):
        print(unknown_family_message(args.family, modules + test_modules, args.include_test_modules),
              file=sys.stderr)
        return 1
    tavrin = next((m for m in modules if m["name"] == "tavrin"), None)
    model = decode_model(tavrin) if tavrin is not None and sass.available else None
    if args.json:
        out = {"build": str(pathlib.Path(args.build).resolve()),
               "sass": {"available": sass.available, "source": sass.reason},
               "v100": {"sms": SMS, "registers_per_sm": REGISTERS_PER_SM, "register_unit": REGISTER_UNIT,
                        "shared_per_sm": SHARED_PER_SM, "threads_per_sm": THREADS_PER_SM,
                        "blocks_per_sm": BLOCKS_PER_SM, "assumed_block": ASSUMED_BLOCK},
               "modules": modules, "decode_model": model}
        if args.include_test_modules:
            out["test_modules"] = test_modules
        json.dump(out, sys.stdout, indent=1, default=_json_default)
        print()
        return 0
    if sass.available:
        print(f"SASS: {sass.reason}")
    else:
        print(f"SASS columns missing: {sass.reason}")
    print(f"V100 occupancy: {SMS} SMs; per SM {REGISTERS_PER_SM // 1024}K registers (per warp, units of "
          f"{REGISTER_UNIT}), {SHARED_PER_SM // 1024} KB shared memory, {THREADS_PER_SM} threads, "
          f"{BLOCKS_PER_SM} blocks; block size = launch bound, or {ASSUMED_BLOCK} where a kernel has "
          "none (marked ?); +dyn: dynamic shared memory comes on top at launch.")
    print("Loads in flight: independent global loads a thread issues before it needs one of their "
          "results, per loop; an instance's figure is its minimum over hot loops (loops whose loads "
          "feed floating-point arithmetic, or global stores in the copy families).")

    def selected(module):
        return args.family is None or any(in_family(i["family"], args.family) for i in module["instances"])

    for module in filter(selected, modules):
        print_module(module, sass, args.family, args.verbose)
    if tavrin is not None and (args.family is None or any(
            in_family(f"tavrin::{k}", args.family) for k in ("flash_attention_decode_partition_kernel",
                                                             "flash_attention_decode_reduce_kernel"))):
        if model is None:
            print("== split-K decode bandwidth model: needs the SASS (missing, see above)")
        else:
            print_decode_model(model)
    test_modules = list(filter(selected, test_modules))
    if test_modules:
        print("Test modules (built for the tests, not shipped):")
        for module in test_modules:
            print_module(module, sass, args.family, args.verbose)
    return 0


if __name__ == "__main__":
    sys.exit(main())
