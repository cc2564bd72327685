"""Registers, spills and static shared memory of every kernel instance in the device build (sm_70).

Without a GPU this is the measure of device-code cost: one line per instance, grouped by family
(the kernel's name without its template arguments), read from the cubins with cuobjdump.

    .venv/bin/python benchmarks/resource_usage.py [build/sm70]
"""
import collections
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
CUOBJDUMP = ROOT / ".toolchain" / "cuda12" / "bin" / "cuobjdump"
FUNCTION = re.compile(r"^\s*Function (\S+):\s*$")
USAGE = re.compile(r"REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)")


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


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


def resource_usage(library: pathlib.Path):
    text = subprocess.run([str(CUOBJDUMP), "--dump-resource-usage", str(library)], capture_output=True,
                          text=True, check=True).stdout
    rows, current = [], None
    for line in text.splitlines():
        m = FUNCTION.match(line)
        if m:
            current = m.group(1)
            continue
        m = USAGE.search(line)
        if m and current:
            reg, stack, shared, local = map(int, m.groups())
            rows.append((current, reg, stack, shared, local))
            current = None
    return rows


def main():
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "sm70"
    libraries = sorted(build.glob("*.so"))
    if not libraries:
        sys.exit(f"no libraries in {build}; run scripts/build.sh sm70")
    for library in libraries:
        rows = resource_usage(library)
        if not rows:
            continue
        names = demangle([r[0] for r in rows])
        families = collections.defaultdict(list)
        for name, (_, reg, stack, shared, local) in zip(names, rows):
            families[family_of(name)].append((name, reg, stack, shared, local))
        print(f"== {library.name.split('.')[0]}")
        for family in sorted(families):
            print(f"  {family}")
            for name, reg, stack, shared, local in sorted(families[family]):
                # Spill bytes: local memory the kernel did not ask for shows up as LOCAL.
                print(f"    regs={reg:3d} spill/local={local:5d}B stack={stack:5d}B smem={shared:6d}B  {name}")


if __name__ == "__main__":
    main()
