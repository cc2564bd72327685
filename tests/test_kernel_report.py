"""benchmarks/kernel_report.py runs on the production build and names every kernel family of every
deliverable, in text and as JSON, with or without an nvdisasm, and the test modules only when asked,
after the deliverables. A benchmark, not a test of figures: only that it runs and covers the build
is checked. Reading the build is most of the report's time: it is read once with nvdisasm and once
without, and each reading printed in every form. What it answers without the build it needs, or for
a family the build does not have, is checked word for word."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from host_build import BUILD_DIR
from sm70_build import MODULES, ROOT, SM70, module_name, plain_env

sys.path.insert(0, str(ROOT / "benchmarks"))

import kernel_report  # noqa: E402

# The readings are kept for the module's tests: one worker runs them all.
pytestmark = pytest.mark.xdist_group("kernel_report")
needs_sm70 = pytest.mark.skipif(not MODULES, reason=f"no device build in {SM70}")

REPORT = ROOT / "benchmarks" / "kernel_report.py"
DELIVERABLES = {"tavrin", "quessel", "fennix", "calvor", "brannock", "skelvin", "dravik", "ostrane", "pomrel"}
NEEDS_SM70 = "the report needs the sm70 build, build/sm70 (`bash scripts/build.sh sm70` makes it)"

# Reads the build (argv[2]) once, test modules included, and prints what `kernel_report.py BUILD
# OPTIONS...` prints for it with each of FORMS' options, as a JSON object {form: {"status": ...,
# "stdout": ..., "stderr": ...}}. In a process of its own, without the sanitizer's allocator, which
# would slow the report's text processing several times over.
FORMS = {"text": [], "json": ["--json"], "text with tests": ["--include-test-modules"],
         "json with tests": ["--json", "--include-test-modules"], "unknown family": ["--family", "tavrin"]}
PRINT_FORMS = r"""
import contextlib, io, json, pathlib, sys
sys.path.insert(0, sys.argv[1])
import kernel_report
reading = kernel_report.build_report(pathlib.Path(sys.argv[2]), test_modules=True)
forms = {}
for name, options in json.loads(sys.argv[3]).items():
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = kernel_report.main([sys.argv[2], *options], report=reading)
    forms[name] = {"status": status, "stdout": out.getvalue(), "stderr": err.getvalue()}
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
    """{form: stdout} of FORMS' forms that succeed, and {form: {"status", "stdout", "stderr"}} of the
    unknown family's, for one reading of the build."""
    result = subprocess.run([sys.executable, "-c", PRINT_FORMS, str(ROOT / "benchmarks"), str(SM70),
                             json.dumps(FORMS)], capture_output=True, text=True, env=env, timeout=900)
    assert result.returncode == 0, result.stderr
    forms = json.loads(result.stdout)
    for name, form in forms.items():
        if name != "unknown family":
            assert (form["status"], form["stderr"]) == (0, ""), name
            forms[name] = form["stdout"]
    return forms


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
def all_families():
    families = families_in_tables()
    assert set(families) == {module_name(p) for p in MODULES}, "every module has its resource table"
    return families


@pytest.fixture(scope="module")
def expected(all_families):
    """The deliverables' families: what the report lists unless asked for the test modules."""
    shipped = {m: f for m, f in all_families.items() if not m.startswith("_")}
    assert set(shipped) == DELIVERABLES
    return shipped


@pytest.fixture(scope="module")
def test_module_families(all_families, expected):
    return {m: f for m, f in all_families.items() if m not in expected}


def printed_families(text: str) -> dict:
    families, module = {}, None
    for line in text.splitlines():
        m = re.match(r"== (\S+): (\d+) kernel (instances?) in (\d+) (famil(?:y|ies))$", line)
        if m:
            # One of a kind is said as one: "1 kernel instance", "1 family".
            assert (m.group(2) == "1") == (m.group(3) == "instance"), line
            assert (m.group(4) == "1") == (m.group(5) == "family"), line
            module = m.group(1)
            families[module] = set()
            continue
        m = re.match(r"  (\S+)  \((\d+) (instances?)\)$", line)
        if m and module:
            assert (m.group(2) == "1") == (m.group(3) == "instance"), line
            families[module].add(m.group(1))
    return families


@needs_sm70
def test_text_report_names_every_family_of_every_module(expected, report):
    text = report["text"]
    assert printed_families(text) == expected
    assert text.startswith("SASS")  # which tools read the SASS, or why it is missing


@needs_sm70
def test_json_report_parses_and_names_every_family_of_every_module(expected, report):
    data = json.loads(report["json"])
    found = {m["name"]: {i["family"] for i in m["instances"]} for m in data["modules"]}
    assert found == expected
    assert "test_modules" not in data
    assert isinstance(data["sass"]["available"], bool)


@needs_sm70
def test_test_modules_follow_the_deliverables_in_a_section_of_their_own(expected, test_module_families, report):
    # The deliverables' part (the decode model included) is the report without the test modules.
    text = report["text with tests"]
    assert text.startswith(report["text"])
    section = text[len(report["text"]):]
    assert section.startswith("Test modules (built for the tests, not shipped):\n")
    assert printed_families(section) == test_module_families
    data = json.loads(report["json with tests"])
    assert data["modules"] == json.loads(report["json"])["modules"]
    assert {m["name"]: {i["family"] for i in m["instances"]} for m in data["test_modules"]} == test_module_families


@needs_sm70
def test_unknown_family_lists_the_deliverables_families(expected, report):
    lines = ["kernel_report.py: no family tavrin; the families, by module (--family takes a family's name "
             "with or without its namespace):"]
    for module in sorted(expected):
        lines += [f"  {module}:"] + [f"    {family}" for family in sorted(expected[module])]
    lines.append("The test modules' families are left out: --include-test-modules adds them.")
    assert report["unknown family"] == {"status": 1, "stdout": "", "stderr": "\n".join(lines) + "\n"}


@needs_sm70
def test_report_without_nvdisasm_says_so_and_prints_the_rest(expected, report_without_nvdisasm,
                                                             folder_without_nvdisasm):
    text = report_without_nvdisasm["text"]
    assert text.splitlines()[0] == (f"SASS columns missing: NVDISASM_PATH={folder_without_nvdisasm} holds no "
                                    "nvdisasm")
    assert printed_families(text) == expected
    data = json.loads(report_without_nvdisasm["json"])
    assert data["sass"]["available"] is False
    assert {m["name"]: {i["family"] for i in m["instances"]} for m in data["modules"]} == expected


# ---- without a reading of the build -----------------------------------------------------------------

# A reading as build_report returns it, with only what the family check reads: the glob's order puts
# the test module first.
READING = (kernel_report.Sass(None, "not read"), [
    {"name": "_layer_test_kernels", "instances": [{"family": "block_sum_kernel"}, {"family": "scale_kernel"}]},
    {"name": "fennix", "instances": [{"family": "fennix::paged_to_contiguous_stride_aware_kernel"},
                                     {"family": "fennix::paged_kv_to_contiguous_stride_aware_kernel"},
                                     {"family": "fennix::paged_to_contiguous_stride_aware_kernel"}]},
    {"name": "tavrin", "instances": [{"family": "tavrin::flash_attention_forward_kernel"},
                                     {"family": "tavrin::flash_attention_decode_reduce_kernel"}]}])
HEADER = ("kernel_report.py: no family {}; the families, by module (--family takes a family's name with or "
          "without its namespace):\n")
SHIPPED_LIST = """  fennix:
    fennix::paged_kv_to_contiguous_stride_aware_kernel
    fennix::paged_to_contiguous_stride_aware_kernel
  tavrin:
    tavrin::flash_attention_decode_reduce_kernel
    tavrin::flash_attention_forward_kernel
"""
LEFT_OUT = "The test modules' families are left out: --include-test-modules adds them.\n"
TEST_LIST = """  _layer_test_kernels:
    block_sum_kernel
    scale_kernel
"""


@pytest.mark.parametrize("options, message", [
    (["--family", "tavrin"], HEADER.format("tavrin") + SHIPPED_LIST + LEFT_OUT),
    (["--family", "tavrin", "--json"], HEADER.format("tavrin") + SHIPPED_LIST + LEFT_OUT),
    (["--family", "block_sum_kernel"], HEADER.format("block_sum_kernel") + SHIPPED_LIST + LEFT_OUT),
    (["--family", "fennix::flash_attention_forward_kernel", "--include-test-modules"],
     HEADER.format("fennix::flash_attention_forward_kernel") + SHIPPED_LIST + TEST_LIST),
], ids=["module name", "json", "test module family left out", "test modules included, wrong namespace"])
def test_unknown_family_lists_the_families_there_are(options, message, capsys):
    assert kernel_report.main(options, report=READING) == 1
    assert capsys.readouterr() == ("", message)


def run_on_folder(folder, *options):
    return subprocess.run([sys.executable, str(REPORT), str(folder), *options], capture_output=True, text=True,
                          env=plain_env(), timeout=300)


@pytest.mark.parametrize("folder, options, message", [
    ("missing", [], "there is no folder {}: "),
    ("empty", [], "{} holds no sm_70 code: "),
    ("host build", [], "{} holds no sm_70 code: "),
    ("host build", ["--include-test-modules"], "{} holds no sm_70 code: "),
    ("host build", ["--json"], "{} holds no sm_70 code: "),
], ids=["missing folder", "empty folder", "host build", "host build, test modules included", "host build, json"])
def test_folder_without_sm70_code_says_what_the_report_needs(folder, options, message, tmp_path):
    path = {"missing": tmp_path / "build" / "sm70", "empty": tmp_path, "host build": BUILD_DIR}[folder]
    result = run_on_folder(path, *options)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"kernel_report.py: {message.format(path)}{NEEDS_SM70}\n")


@needs_sm70
def test_libraries_without_sm70_code_are_left_out(tmp_path):
    # A build folder with one deliverable in sm_70 code and host libraries beside it.
    pomrel = next(p for p in MODULES if module_name(p) == "pomrel")
    os.symlink(pomrel, tmp_path / pomrel.name)
    for library in ("gpu_host_layer", "fennix"):
        os.symlink(next(BUILD_DIR.glob(f"{library}.*.so")), tmp_path / f"{library}.so")
    result = run_on_folder(tmp_path, "--json")
    assert result.returncode == 0, result.stderr
    modules = json.loads(result.stdout)["modules"]
    assert [m["name"] for m in modules] == ["pomrel"]
    assert {i["family"] for i in modules[0]["instances"]} == {"pomrel::reduce_rows"}
