"""The tables of readers: the one in readers.cpp, the suite's own in readers_table.py, and the
files tools/readers.py makes from the former (the stub, the table of docs/readers.md, the report's
rows, the benchmark peer's scalar readers) or holds to it (the sample configuration)."""
import ast
import configparser
import importlib.util
import json
import os
import runpy
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PLAIN, REPO
from readers_table import EXPECTED, arguments, readings

TOOL = REPO / "tools" / "readers.py"
SOURCES = ["src/preprocessor/readers.cpp", "src/preprocessor/proc_conf.pyi",
           "src/preprocessor/report.py", "docs/readers.md", "bench/peer.py",
           "config/varnelo_config.cfg"]
GENERATED = ["src/preprocessor/proc_conf.pyi", "docs/readers.md", "src/preprocessor/report.py",
             "bench/peer.py"]
ANNOTATIONS = {"str": str, "int": int, "float": float, "tuple": tuple,
               "configparser": configparser}


def load_tool():
    spec = importlib.util.spec_from_file_location("readers_tool", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


tool = load_tool()


def run_tool(*args, root=None):
    command = [sys.executable, str(TOOL), *args, *(["--root", str(root)] if root else [])]
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


def as_expected(reader):
    """What the tool reads of one function, in the terms of the suite's table (shipped aside)."""
    row = reader.row
    if row.section is not None:
        kind, section, keys = row.helper, row.section, (row.key,)
    elif reader.window:
        kind, (section, keys) = "window", reader.window
    else:
        kind, section, keys = "selector" if reader.choices else "other", None, ()
    returns = eval(reader.returns.split("[")[0], dict(ANNOTATIONS))
    choices = tuple(reader.choices)
    return (row.name, kind, section, keys, returns, row.parameter, tuple(row.locals), choices)


def test_suite_table_is_the_table_in_readers():
    expected = [(row.name, row.kind, row.section, row.keys, row.returns, row.parameter,
                 tuple(row.locals), tuple(choice[:3] for choice in row.choices))
                for row in EXPECTED]
    assert [as_expected(reader) for reader in tool.read_readers()] == expected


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
    """A copy of the table and of the files made from it."""
    for name in SOURCES:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, tmp_path / name)
    return tmp_path


def edit(path, old, new):
    text = path.read_text(encoding="utf-8")
    assert text.count(old) == 1, old
    path.write_text(text.replace(old, new), encoding="utf-8")


def test_a_new_row_reaches_every_generated_file(tree):
    table = tree / "src/preprocessor/readers.cpp"
    edit(table, '    integer("get_epoch", "train", "epoch"),\n',
         '    integer("get_epoch", "train", "epoch"),\n'
         '    // a comment in the table: { "text" } is no row\n'
         '    number("get_probe_ratio", "train", "probe_ratio"),\n')
    stale = run_tool("--check", root=tree)
    assert stale.returncode == 1
    for name in GENERATED:
        assert f"{name} differs from the table" in stale.stderr
    assert "config/varnelo_config.cfg has no [train] probe_ratio" in stale.stderr
    edit(tree / "config/varnelo_config.cfg", "[train]\n", "[train]\nprobe_ratio = 0.1\n")
    written = run_tool("--write", root=tree)
    assert written.returncode == 0, written.stderr
    assert run_tool("--check", root=tree).returncode == 0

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
    # Around the table's part, the document, the report and the peer stay as they were.
    for name, begin, end in [("docs/readers.md", tool.DOC_BEGIN, tool.DOC_END),
                             ("src/preprocessor/report.py", tool.REPORT_BEGIN, tool.REPORT_END),
                             ("bench/peer.py", tool.PEER_BEGIN, tool.PEER_END)]:
        assert outside(tree / name, begin, end) == outside(REPO / name, begin, end)


def outside(path, begin, end):
    lines = path.read_text(encoding="utf-8").split("\n")
    first = lines.index(begin)
    return lines[:first + 1], lines[lines.index(end, first + 1):]


BROKEN = {
    "an unknown helper": ("readers.cpp", 'text("get_sqls_path"', 'path("get_sqls_path"',
                          "not a row of the table"),
    "a missing argument": ("readers.cpp", '"raw_file", "sqls_path")', '"raw_file")',
                           "expected name, section, key"),
    "a row without a setting": ("readers.cpp", 'text("get_schema_path", "schema", "schema_path")',
                                'other("get_schema_path", schema_path)',
                                "get_schema_path: describe it in SPECIAL"),
    "a selector without its settings": (
        "readers.cpp", '{{{"train", "model_save_path_q_mv"}, {"train", "model_save_path_q"}}}',
        '{{{"train", "model_save_path_q_mv"}}}', "more choices than its row has settings"),
    "a setting in its row and in SPECIAL": (
        "readers.cpp", "other(\"get_varnelo_version\", varnelo_version)",
        "text(\"get_varnelo_version\", \"component\", \"version\")", "remove it from SPECIAL"),
    "a function defined twice": ("readers.cpp", 'text("get_database", "raw_file", "database"),',
                                 'text("get_database", "raw_file", "database"), '
                                 'text("get_database", "raw_file", "database"),',
                                 "functions defined twice: get_database"),
    "a key get would read in another form": (
        "readers.cpp", '"raw_file", "sqls_path")', '"raw_file", "SQLs_path")',
        "get_sqls_path: the key 'SQLs_path' of [raw_file] is not in the form get reads it in; "
        "write 'sqls_path'"),
    "a selector's key in another form": (
        "readers.cpp", '{"train", "model_save_path_q"}}}', '{"train", "Model_save_path_q"}}}',
        "get_model_save_path: the key 'Model_save_path_q'"),
}


@pytest.mark.parametrize("file, old, new, message", BROKEN.values(), ids=BROKEN)
def test_a_table_that_cannot_be_read_writes_nothing(tree, file, old, new, message):
    edit(tree / "src/preprocessor" / file, old, new)
    before = {name: (tree / name).read_bytes() for name in GENERATED}
    for action in ["--check", "--write"]:
        completed = run_tool(action, root=tree)
        assert completed.returncode == 2
        assert message in completed.stderr
    assert {name: (tree / name).read_bytes() for name in GENERATED} == before



LONG_NAME = "get_the_schema_path_under_a_name_longer_than_the_sixty_three_characters_of_old"


@pytest.mark.skipif(PLAIN, reason="builds a plain copy of its own once, in the fast build's run")
def test_a_new_row_builds_into_a_reader_whose_entry_names_it_whole(tmp_path):
    """One row makes a reader; a name of any length reaches its traceback entry whole."""
    cmake = Path(sys.executable).with_name("cmake")
    if not cmake.exists():
        pytest.skip("no cmake beside the interpreter")
    for name in ["CMakeLists.txt", "config/varnelo_config.cfg", "src/__init__.py"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, tmp_path / name)
    shutil.copytree(REPO / "src/preprocessor", tmp_path / "src/preprocessor",
                    ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    edit(tmp_path / "src/preprocessor/readers.cpp",
         '    text("get_schema_path", "schema", "schema_path"),\n',
         '    text("get_schema_path", "schema", "schema_path"),\n'
         f'    text("{LONG_NAME}", "schema", "schema_path"),\n')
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
    assert value == "/data/warehouse/schema/warehouse_schema.json"
    assert names[1] == f"src.preprocessor.proc_conf.{LONG_NAME}"
