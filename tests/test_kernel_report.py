"""benchmarks/kernel_report.py runs on the production build and names every kernel family of every
module, in text and as JSON, with or without an nvdisasm. A benchmark, not a test of figures: only
that it runs and covers the build is checked. Reading the build is most of the report's time: it
is read once with nvdisasm and once without, and each reading printed in both forms."""
import json
import re
import subprocess
import sys

import pytest

from sm70_build import MODULES, ROOT, SM70, module_name, plain_env

# The readings are kept for the module's tests: one worker runs them all.
pytestmark = [pytest.mark.skipif(not MODULES, reason=f"no device build in {SM70}"),
              pytest.mark.xdist_group("kernel_report")]

# Reads the build (argv[2]) once and prints what `kernel_report.py BUILD` and `kernel_report.py BUILD
# --json` print for it, as a JSON object {"text": ..., "json": ...}. In a process of its own, without
# the sanitizer's allocator, which would slow the report's text processing several times over.
PRINT_BOTH_FORMS = r"""
import contextlib, io, json, pathlib, sys
sys.path.insert(0, sys.argv[1])
import kernel_report
reading = kernel_report.build_report(pathlib.Path(sys.argv[2]))
forms = {}
for name, options in (("text", []), ("json", ["--json"])):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert kernel_report.main([sys.argv[2], *options], report=reading) == 0
    forms[name] = out.getvalue()
print(json.dumps(forms))
"""


def families_in_tables() -> dict:
    """{module: kernel families} from the resource tables the sm70 build writes, a family being a
    kernel's name up to its template arguments or parameters, without the return type."""
    families = {}
    for table in sorted((SM70 / "kernel_resources").glob("*.tsv")):
        names = [line.split("\t")[4] for line in table.read_text().splitlines()[1:]]
        if names:
            families[table.stem] = {
                re.split(r"[<(]", n.replace("(anonymous namespace)::", ""), maxsplit=1)[0].split(" ")[-1]
                for n in names}
    return families


def run_report(env):
    """{"text": ..., "json": ...}: the report's two forms of one reading of the build."""
    result = subprocess.run([sys.executable, "-c", PRINT_BOTH_FORMS, str(ROOT / "benchmarks"), str(SM70)],
                            capture_output=True, text=True, env=env, timeout=900)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def report():
    """With nvdisasm as the report finds it."""
    return run_report(plain_env())


@pytest.fixture(scope="module")
def folder_without_nvdisasm(tmp_path_factory):
    return tmp_path_factory.mktemp("no_nvdisasm")


@pytest.fixture(scope="module")
def report_without_nvdisasm(folder_without_nvdisasm):
    env = plain_env()
    env["NVDISASM_PATH"] = str(folder_without_nvdisasm)
    return run_report(env)


@pytest.fixture(scope="module")
def expected():
    families = families_in_tables()
    assert set(families) == {module_name(p) for p in MODULES}, "every module has its resource table"
    return families


def printed_families(text: str) -> dict:
    families, module = {}, None
    for line in text.splitlines():
        m = re.match(r"== (\S+): \d+ kernel instances", line)
        if m:
            module = m.group(1)
            families[module] = set()
            continue
        m = re.match(r"  (\S+)  \(\d+ instances?\)$", line)
        if m and module:
            families[module].add(m.group(1))
    return families


def test_text_report_names_every_family_of_every_module(expected, report):
    text = report["text"]
    assert printed_families(text) == expected
    assert text.startswith("SASS")  # which tools read the SASS, or why it is missing


def test_json_report_parses_and_names_every_family_of_every_module(expected, report):
    data = json.loads(report["json"])
    found = {m["name"]: {i["family"] for i in m["instances"]} for m in data["modules"]}
    assert found == expected
    assert isinstance(data["sass"]["available"], bool)


def test_report_without_nvdisasm_says_so_and_prints_the_rest(expected, report_without_nvdisasm,
                                                             folder_without_nvdisasm):
    text = report_without_nvdisasm["text"]
    assert text.splitlines()[0] == (f"SASS columns missing: NVDISASM_PATH={folder_without_nvdisasm} holds no "
                                    "nvdisasm")
    assert printed_families(text) == expected
    data = json.loads(report_without_nvdisasm["json"])
    assert data["sass"]["available"] is False
    assert {m["name"]: {i["family"] for i in m["instances"]} for m in data["modules"]} == expected
