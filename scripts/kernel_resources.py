"""Resources of every kernel in the sm_70 cubins of a library, as ptxas assigned them.

For each kernel: registers per thread, static shared memory, local memory (spills and local
arrays), stack, and the block size its `__launch_bounds__` allows (EIATTR_MAX_THREADS, 0 when the
kernel has none). Read with cuobjdump: `--dump-resource-usage` for the sizes, `-elf` for the
kernels' own `.nv.info.<mangled name>` sections.

As a command it writes the table of one library, which the sm70 build makes for every module
(kernel_resources/<module>.tsv in the build tree) and the host layer reads:

    kernel_resources.py [--cuobjdump PATH] LIBRARY OUTPUT.tsv

One header line starting with `#`, then one line per kernel, sorted by name, tab-separated:

    registers  static_shared  local  max_threads  name

Sizes in bytes; the name is the kernel's signature as c++filt prints it, e.g.
`void (anonymous namespace)::block_sum_kernel<256>(float const*, float*, int)`, last because it
holds spaces (never a tab). A kernel defined alike in two translation units has one line.
"""
from __future__ import annotations

import argparse
import dataclasses
import os
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
CUOBJDUMP = ROOT / ".toolchain" / "cuda12" / "bin" / "cuobjdump"
HEADER = "# registers\tstatic_shared\tlocal\tmax_threads\tname"

_BLOCK = re.compile(r"^Fatbin (elf|ptx) code:\s*$", re.M)
_FUNCTION = re.compile(r"^\s*Function (\S+):\s*$")
_FIELD = re.compile(r"([A-Z]+(?:\[\d+\])?):(\d+|UNKNOWN)")
_INFO_SECTION = re.compile(r"^\.nv\.info\.(\S+)\s*$")
_ATTRIBUTE = re.compile(r"^\s*Attribute:\s*(\S+)")
_VALUE = re.compile(r"^\s*Value:\s*(.*)$")


@dataclasses.dataclass(frozen=True)
class KernelResources:
    mangled: str
    name: str  # demangled by c++filt
    registers: int
    static_shared: int  # bytes
    local: int  # bytes
    stack: int  # bytes; -1 when ptxas cannot tell (recursion)
    max_threads: int  # __launch_bounds__' block size; 0: none


def _elf_blocks(text: str) -> list[str]:
    """The parts of a cuobjdump listing that describe one cubin each (PTX parts dropped)."""
    parts = _BLOCK.split(text)
    # split() gives [preamble, kind, body, kind, body, ...]
    return [body for kind, body in zip(parts[1::2], parts[2::2]) if kind == "elf"]


def _usage(block: str) -> dict[str, dict[str, int]]:
    usage, current = {}, None
    for line in block.splitlines():
        m = _FUNCTION.match(line)
        if m:
            current = m.group(1)
        elif current is not None:
            # A recursive kernel's stack is UNKNOWN to ptxas: -1 here.
            fields = dict((key, -1 if value == "UNKNOWN" else int(value)) for key, value in _FIELD.findall(line))
            if "REG" in fields:
                usage[current] = fields
                current = None
    return usage


def _kernel_attributes(block: str) -> dict[str, dict[str, str]]:
    """{mangled kernel name: {EIATTR name: value text}} from a cubin's per-kernel .nv.info sections."""
    kernels, current, attribute = {}, None, None
    for line in block.splitlines():
        if line.startswith("."):
            m = _INFO_SECTION.match(line)
            current = m.group(1) if m else None
            if current is not None:
                kernels[current] = {}
            attribute = None
        elif current is not None:
            m = _ATTRIBUTE.match(line)
            if m:
                attribute = m.group(1)
                continue
            m = _VALUE.match(line)
            if m and attribute is not None:
                kernels[current].setdefault(attribute, m.group(1).strip())
                attribute = None
    return kernels


def _run(cuobjdump, option: str, library) -> str:
    result = subprocess.run([str(cuobjdump), option, str(library)], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{cuobjdump} {option} {library} failed: {result.stderr.strip()}")
    return result.stdout


def demangle(names: list[str]) -> list[str]:
    if not names:
        return []
    cxxfilt = shutil.which("c++filt")
    if cxxfilt is None:
        raise RuntimeError("c++filt is not on PATH")
    out = subprocess.run([cxxfilt], input="\n".join(names) + "\n", capture_output=True, text=True, check=True)
    demangled = out.stdout.splitlines()
    if len(demangled) != len(names):
        raise RuntimeError(f"c++filt returned {len(demangled)} names for {len(names)}")
    return demangled


def read_kernel_resources(library, cuobjdump=CUOBJDUMP) -> list[KernelResources]:
    """Every kernel of every sm_70 cubin in `library`, sorted by demangled name."""
    usage_blocks = _elf_blocks(_run(cuobjdump, "--dump-resource-usage", library))
    elf_blocks = _elf_blocks(_run(cuobjdump, "-elf", library))
    if len(usage_blocks) != len(elf_blocks):
        raise RuntimeError(f"{library}: cuobjdump lists {len(usage_blocks)} cubins with resource usage "
                           f"but {len(elf_blocks)} ELF images")
    found = []
    for usage_block, elf_block in zip(usage_blocks, elf_blocks):
        usage = _usage(usage_block)
        for mangled, attributes in _kernel_attributes(elf_block).items():
            if mangled not in usage:
                raise RuntimeError(f"{library}: no resource usage for kernel {mangled}")
            fields = usage[mangled]
            bound = attributes.get("EIATTR_MAX_THREADS", "").split()
            found.append((mangled, fields["REG"], fields["SHARED"], fields["LOCAL"], fields["STACK"],
                          int(bound[0], 16) if bound else 0))
    found = sorted(set(found))
    names = demangle([row[0] for row in found])
    rows = [KernelResources(mangled, name, registers, shared, local, stack, max_threads)
            for name, (mangled, registers, shared, local, stack, max_threads) in zip(names, found)]
    return sorted(rows, key=lambda r: (r.name, r.mangled))


def format_table(rows: list[KernelResources]) -> str:
    lines = [HEADER]
    for r in rows:
        if "\t" in r.name or "\n" in r.name:
            raise ValueError(f"kernel name {r.name!r} cannot stand in a tab-separated table")
        lines.append(f"{r.registers}\t{r.static_shared}\t{r.local}\t{r.max_threads}\t{r.name}")
    return "\n".join(lines) + "\n"


def write_table(rows: list[KernelResources], output) -> None:
    """Writes the table whole or not at all (a reader never sees half of one)."""
    output = pathlib.Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    tmp = output.with_name(f".{output.name}.{os.getpid()}.tmp")
    try:
        tmp.write_text(format_table(rows))
        os.replace(tmp, output)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Writes the kernel resource table of a library's sm_70 cubins.")
    parser.add_argument("--cuobjdump", default=str(CUOBJDUMP), help="cuobjdump of the CUDA root (default: %(default)s)")
    parser.add_argument("library")
    parser.add_argument("output")
    args = parser.parse_args(argv)
    try:
        write_table(read_kernel_resources(args.library, args.cuobjdump), args.output)
    except (OSError, RuntimeError, ValueError, subprocess.CalledProcessError) as e:
        print(f"kernel_resources.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
