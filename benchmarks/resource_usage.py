"""Registers, spills and static shared memory of every kernel instance in the device build (sm_70).

Without a GPU this is the measure of device-code cost: one line per instance, grouped by family
(the kernel's name without its template arguments), read from the cubins with cuobjdump.

    .venv/bin/python benchmarks/resource_usage.py [build/sm70]
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))

from kernel_resources import read_kernel_resources  # noqa: E402


def family_of(name: str) -> str:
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


def main():
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "sm70"
    libraries = sorted(build.glob("*.so"))
    if not libraries:
        sys.exit(f"no libraries in {build}; run scripts/build.sh sm70")
    for library in libraries:
        kernels = read_kernel_resources(library)
        if not kernels:
            continue
        families = collections.defaultdict(list)
        for k in kernels:
            families[family_of(k.name)].append((k.name, k.registers, k.stack, k.static_shared, k.local))
        print(f"== {library.name.split('.')[0]}")
        for family in sorted(families):
            print(f"  {family}")
            for name, reg, stack, shared, local in sorted(families[family]):
                # Spill bytes: local memory the kernel did not ask for shows up as LOCAL.
                print(f"    regs={reg:3d} spill/local={local:5d}B stack={stack:5d}B smem={shared:6d}B  {name}")


if __name__ == "__main__":
    main()
