"""The sm_70 code of the modules built on CUTLASS: their tensor-core products are Volta's
mma.sync m8n8k4 instructions, in the operand layouts their operands have, and no CUTLASS fallback
(a trap or an assertion) is left in them. CUTLASS chooses its instructions by the CUDA compiler's
version, which nvcc defines and Clang does not (the build gives it), so a build that loses it still
compiles and links, with every product a trap."""
import re

import pytest

from sm70_build import MODULES, cuobjdump, module_name

# module: the m8n8k4 forms its kernels use (layouts of A and B, accumulator types).
EXPECTED_FORMS = {
    "dravik": {"row.col.f32.f16.f16.f32", "row.row.f32.f16.f16.f32"},
    "skelvin": {"row.col.f32.f16.f16.f32", "row.row.f32.f16.f16.f32"},
    "_cutlass_test_kernels": {f"{a}.{b}.{c}.f16.f16.{c}" for a in ("row", "col") for b in ("row", "col")
                              for c in ("f16", "f32")},
}


def built(name):
    for path in MODULES:
        if module_name(path) == name:
            return path
    pytest.skip(f"{name} is not in the sm70 build")


@pytest.mark.parametrize("name", sorted(EXPECTED_FORMS))
def test_products_are_volta_mma_and_nothing_traps(name):
    ptx = cuobjdump("-ptx", built(name))
    forms = set(re.findall(r"mma\.sync\.aligned\.m8n8k4\.([a-z0-9.]+)", ptx))
    assert forms == EXPECTED_FORMS[name]
    assert not re.search(r"\bbrkpt\b|__assertfail|\btrap\b", ptx)
