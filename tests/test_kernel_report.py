"""benchmarks/kernel_report.py runs on the production build and names every kernel family of every
module, in text and as JSON, with or without an nvdisasm. A benchmark, not a test of figures: only
that it runs and covers the build is checked."""
import json
import re
import subprocess
import sys

import pytest

from sm70_build import MODULES, ROOT, SM70, module_name, plain_env

REPORT = ROOT / "benchmarks" / "kernel_report.py"

pytestmark = pytest.mark.skipif(not MODULES, reason=f"no device build in {SM70}")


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


def run_report(*args, env=None):
    result = subprocess.run([sys.executable, str(REPORT), *args], capture_output=True, text=True,
                            env=env or plain_env(), timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout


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


def test_text_report_names_every_family_of_every_module(expected):
    text = run_report()
    assert printed_families(text) == expected
    assert text.startswith("SASS")  # which tools read the SASS, or why it is missing


def test_json_report_parses_and_names_every_family_of_every_module(expected):
    data = json.loads(run_report("--json"))
    found = {m["name"]: {i["family"] for i in m["instances"]} for m in data["modules"]}
    assert found == expected
    assert isinstance(data["sass"]["available"], bool)


def test_report_without_nvdisasm_says_so_and_prints_the_rest(expected, tmp_path):
    env = plain_env()
    env["NVDISASM_PATH"] = str(tmp_path)  # a folder without nvdisasm
    text = run_report(env=env)
    assert text.splitlines()[0] == f"SASS columns missing: NVDISASM_PATH={tmp_path} holds no nvdisasm"
    assert printed_families(text) == expected
    data = json.loads(run_report("--json", env=env))
    assert data["sass"]["available"] is False
    assert {m["name"]: {i["family"] for i in m["instances"]} for m in data["modules"]} == expected
