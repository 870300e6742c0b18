"""The records of readers in tools/readers_data.py, the files tools/readers.py makes from them
(the rows of reader_table and their number, the stub, the table of docs/readers.md, the report's rows, the benchmark
peer's scalar readers) and the sample configuration it holds them to."""
import ast
import json
import os
import runpy
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import FUNCTION_NAMES, PLAIN, REPO
from readers_table import EXPECTED, arguments, load_tool, readings

TOOL = REPO / "tools" / "readers.py"
DATA = "tools/readers_data.py"
GENERATED = ["src/preprocessor/reader_rows.inc", "src/preprocessor/reader_count.hpp",
             "src/preprocessor/proc_conf.pyi",
             "docs/readers.md", "src/preprocessor/report.py", "bench/peer.py"]
SOURCES = [DATA, "config/varnelo_config.cfg", *GENERATED]

tool = load_tool()


def run_tool(*args, root=None):
    command = [sys.executable, str(TOOL), *args, *(["--root", str(root)] if root else [])]
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


def test_the_module_binds_every_record_in_order(proc_conf):
    function_type = type(proc_conf.get_epoch)
    bound = [name for name, value in vars(proc_conf).items() if type(value) is function_type]
    assert bound == FUNCTION_NAMES


def test_generated_files_are_current():
    completed = run_tool("--check")
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""


def test_every_reading_gives_the_shipped_value(proc_conf, bind_config):
    bind_config((REPO / "config" / "varnelo_config.cfg").read_text(encoding="utf-8"))
    for reading in readings():
        value = getattr(proc_conf, reading.name)(*arguments(proc_conf, reading.args))
        assert (type(value), value) == (type(reading.shipped), reading.shipped), reading.call


def stub_functions(text):
    return {node.name: node for node in ast.parse(text).body if isinstance(node, ast.FunctionDef)}


def test_stub_docstrings_name_each_setting_and_its_errors():
    declared = stub_functions((REPO / "src" / "preprocessor" / "proc_conf.pyi").read_text("utf-8"))
    for reading in readings():
        doc = ast.get_docstring(declared[reading.name])
        assert f"[{reading.section}]" in doc, reading.call
        assert all(key in doc for key in reading.keys), reading.call
        for error in ["NoSectionError", "NoOptionError", "InterpolationError"]:
            assert f"configparser.{error}" in doc, (reading.call, error)
    for row in EXPECTED:
        doc = ast.get_docstring(declared[row.name])
        assert doc, row.name
        assert ("ValueError" in doc) == (row.kind in ("number", "integer")), row.name
    # Each body is its docstring alone.
    assert all(len(node.body) == 1 for node in declared.values())


@pytest.fixture
def tree(tmp_path):
    """A copy of the records, the sample and the files made from them."""
    for name in SOURCES:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, tmp_path / name)
    return tmp_path


def edit(path, old, new):
    text = path.read_text(encoding="utf-8")
    assert text.count(old) == 1, old
    path.write_text(text.replace(old, new), encoding="utf-8")


EPOCH = '    dict(kind="integer", name="get_epoch", section="train", key="epoch"),\n'
PROBE = '    dict(kind="number", name="get_probe_ratio", section="train", key="probe_ratio"),\n'


def test_a_new_row_reaches_every_generated_file(tree):
    edit(tree / DATA, EPOCH, EPOCH + PROBE)
    stale = run_tool("--check", root=tree)
    assert stale.returncode == 1
    for name in GENERATED:
        assert f"{name} differs from the records" in stale.stderr
    assert ("get_probe_ratio: config/varnelo_config.cfg has no [train] probe_ratio"
            in stale.stderr)
    edit(tree / "config/varnelo_config.cfg", "[train]\n", "[train]\nprobe_ratio = 0.1\n")
    written = run_tool("--write", root=tree)
    assert written.returncode == 0, written.stderr
    assert run_tool("--check", root=tree).returncode == 0

    rows = (tree / "src/preprocessor/reader_rows.inc").read_text(encoding="utf-8")
    assert ('    integer("get_epoch", "train", "epoch"),\n'
            '    number("get_probe_ratio", "train", "probe_ratio"),\n') in rows
    declared = stub_functions((tree / "src/preprocessor/proc_conf.pyi").read_text("utf-8"))
    names = list(declared)
    assert names[names.index("get_epoch") + 1] == "get_probe_ratio"
    new = declared["get_probe_ratio"]
    assert ast.unparse(new.returns) == "float" and not new.args.args
    assert ast.get_docstring(new).startswith(
        '[train] probe_ratio: float(g_cfg.get("train", "probe_ratio"))')
    doc = (tree / "docs/readers.md").read_text(encoding="utf-8")
    assert ("| `get_epoch()` | `train` | `epoch` | `int` | |\n"
            "| `get_probe_ratio()` | `train` | `probe_ratio` | `float` | |\n") in doc
    report = runpy.run_path(str(tree / "src/preprocessor/report.py"))
    rows = [(reader.function, reader.args, reader.section, reader.keys)
            for reader in report["READERS"]]
    epoch = rows.index(("get_epoch", (), "train", ("epoch",)))
    assert rows[epoch + 1] == ("get_probe_ratio", (), "train", ("probe_ratio",))
    assert len(rows) == len(readings()) + 1
    peer = runpy.run_path(str(tree / "bench/peer.py"))
    assert peer["get_probe_ratio"]() == 0.1
    # Around the generated part, the document, the report and the peer stay as they were.
    for name, begin, end in [("docs/readers.md", tool.DOC_BEGIN, tool.DOC_END),
                             ("src/preprocessor/report.py", tool.REPORT_BEGIN, tool.REPORT_END),
                             ("bench/peer.py", tool.PEER_BEGIN, tool.PEER_END)]:
        assert outside(tree / name, begin, end) == outside(REPO / name, begin, end)


LONG_RECORDS = [
    dict(kind="selector", name="get_a_long_name", body="choose", parameter="flag",
         parameter_type="bool", default="true_constant", locals=(), returns="str", rule="r",
         choices=tuple((str(n), "a_section", f"a_rather_long_key_{n}") for n in range(4))),
    dict(kind="text", name="get_a_reader_whose_name_goes_on_and_on_and_on", section="a_section",
         key="a_long_key_name_too"),
    dict(kind="other", name="get_another_reader_of_a_long_name", body="body_of_it",
         locals=("first_local", "second_local", "third_local"), returns="str", note="n",
         summary="s"),
]


def test_rows_are_laid_out_as_clang_format_lays_them_out():
    """The rows file stays out of `make format`; it is written in the form the tool would give."""
    clang_format = Path(sys.executable).with_name("clang-format")
    if not clang_format.exists():
        pytest.skip("no clang-format beside the interpreter")
    readers = tool.read_readers() + [tool.Reader(record) for record in LONG_RECORDS]
    rows = "".join(tool.render_row(reader) + "\n" for reader in readers)
    source = f"Reader reader_table[] = {{\n{rows}}};\n"
    # From standard input, so that the tree's .clang-format applies.
    formatted = subprocess.run(
        [str(clang_format), f"--assume-filename={REPO / 'src/preprocessor/rows.cpp'}"],
        input=source, capture_output=True, text=True, check=True, timeout=60).stdout
    assert formatted == source


def outside(path, begin, end):
    lines = path.read_text(encoding="utf-8").split("\n")
    first = lines.index(begin)
    return lines[:first + 1], lines[lines.index(end, first + 1):]


SQLS = 'name="get_sqls_path", section="raw_file", key="sqls_path")'
SAVE_Q = '("False", "train", "model_save_path_q")'
# A record that cannot stand, and the one line that names it.
BROKEN = {
    "an unknown kind": ('kind="text", ' + SQLS, 'kind="path", ' + SQLS,
                        "get_sqls_path: unknown kind 'path' (text, number, integer, window, "
                        "selector, other)"),
    "a missing field": (SQLS, SQLS.replace(', key="sqls_path"', ""),
                        "get_sqls_path: a text record needs key"),
    "a field of another kind": (SQLS, SQLS[:-1] + ', body="sqls")',
                                "get_sqls_path: no field body in a text record"),
    "a name given twice": (SQLS, SQLS + ",\n    dict(kind=\"text\", " + SQLS.replace(
        '"sqls_path")', '"sqls")'), "get_sqls_path: a second record of that name"),
    "a key get would read in another form": (
        SQLS, SQLS.replace('key="sqls_path"', 'key="SQLs_path"'),
        "get_sqls_path: the key 'SQLs_path' of [raw_file] is not in the form get reads it in; "
        "write 'sqls_path'"),
    "a selector's key in another form": (SAVE_Q, SAVE_Q.replace('"model', '"Model'),
                                         "get_model_save_path: the key 'Model_save_path_q'"),
    "a setting two records read": (SQLS, SQLS.replace('key="sqls_path"', 'key="database"'),
                                   "get_sqls_path: [raw_file] database is read by get_database "
                                   "already"),
    "a window of one key": ('end="q_log_end_time"', 'end="q_log_start_time"',
                            "get_query_log_timestamp: reads one setting twice"),
    "choices that are no triples": (SAVE_Q, '("False", "model_save_path_q")',
                                    "get_model_save_path: choices must be (argument, section, "
                                    "key) triples"),
    "an unknown default": ('default="true_constant"', 'default="false_constant"',
                           "get_model_save_path: default 'false_constant' is none of"),
    "a file that does not run": ("READERS = [", "READERS = [[",
                                 "tools/readers_data.py: cannot read READERS"),
}


@pytest.mark.parametrize("old, new, message", BROKEN.values(), ids=BROKEN)
def test_a_malformed_record_is_named_and_nothing_is_written(tree, old, new, message):
    edit(tree / DATA, old, new)
    before = {name: (tree / name).read_bytes() for name in GENERATED}
    for action in ["--check", "--write"]:
        completed = run_tool(action, root=tree)
        assert completed.returncode == 2
        lines = completed.stderr.splitlines()
        assert len(lines) == 1 and message in lines[0], completed.stderr
    assert {name: (tree / name).read_bytes() for name in GENERATED} == before


LONG_NAME = "get_the_schema_path_under_a_name_longer_than_the_sixty_three_characters_of_old"


@pytest.mark.skipif(PLAIN, reason="builds a plain copy of its own once, in the fast build's run")
def test_a_new_row_builds_into_a_reader_whose_entry_names_it_whole(tmp_path):
    """One row makes a reader; a name of any length reaches its traceback entry whole."""
    cmake = Path(sys.executable).with_name("cmake")
    if not cmake.exists():
        pytest.skip("no cmake beside the interpreter")
    for name in ["CMakeLists.txt", "src/__init__.py", *SOURCES]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, tmp_path / name)
    shutil.copytree(REPO / "src/preprocessor", tmp_path / "src/preprocessor",
                    ignore=shutil.ignore_patterns("*.so", "__pycache__"), dirs_exist_ok=True)
    schema = '    dict(kind="text", name="get_schema_path", section="schema", key="schema_path"),\n'
    edit(tmp_path / DATA, schema,
         f'{schema}    dict(kind="text", name="{LONG_NAME}", section="schema", key="long_path"),\n')
    edit(tmp_path / "config/varnelo_config.cfg", "[schema]\n", "[schema]\nlong_path = /long\n")
    written = run_tool("--write", root=tmp_path)
    assert written.returncode == 0, written.stderr
    # The sanitizer lane preloads its runtime into every process; the compiler needs none.
    environment = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    for command in [[str(cmake), "-S", str(tmp_path), "-B", str(tmp_path / "build"),
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DPROC_CONF_PLAIN=ON",
                     "-DPROC_CONF_LTO=OFF"],
                    [str(cmake), "--build", str(tmp_path / "build"), "--parallel"]]:
        subprocess.run(command, check=True, capture_output=True, text=True, env=environment)
    script = f"""
import configparser, json, traceback
from src.preprocessor import proc_conf
value = getattr(proc_conf, {LONG_NAME!r})()
proc_conf.g_cfg = configparser.ConfigParser()
try:
    getattr(proc_conf, {LONG_NAME!r})()
except configparser.NoSectionError as error:
    names = [entry.name for entry in traceback.extract_tb(error.__traceback__)]
print(json.dumps([value, names]))
"""
    completed = subprocess.run([sys.executable, "-c", script], cwd=str(tmp_path),
                               capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    value, names = json.loads(completed.stdout)
    assert value == "/long"
    assert names[1] == f"src.preprocessor.proc_conf.{LONG_NAME}"
