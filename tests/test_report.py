"""The settings report of `python -m src.preprocessor`: one row per reader call with its value
or its error, then the component text."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import REPO, SHIPPED_CONFIG, InstallTree, lay_out_tree
from readers_table import COMPONENT_TEXT, readings

COMMAND_FILES = ["__init__.py", "__main__.py", "builds.py", "report.py", "checker.py",
                 "config_file.py"]


def add_command(tree):
    """Adds the command line of the package to an installation tree."""
    for name in COMMAND_FILES:
        shutil.copy2(REPO / "src" / "preprocessor" / name, tree.package / name)
    return tree


@pytest.fixture
def command_tree(install_tree):
    return add_command(install_tree)


def run_package(tree, *args):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    return subprocess.run([sys.executable, "-m", "src.preprocessor", *args], cwd=str(tree.root),
                          env=env, capture_output=True, text=True, timeout=120)


def parse_report(stdout):
    """The rows of the table as (call, section, key, value) and the text that follows it."""
    table, _, rest = stdout.partition("\n\n")
    header, *lines = table.splitlines()
    starts = [header.index(title) for title in ("call", "section", "key", "value")]
    bounds = list(zip(starts, starts[1:] + [None]))
    rows = [tuple(line[start:end].rstrip() for start, end in bounds) for line in lines]
    return rows, "\n" + rest


def expected_calls():
    return [reading.call for reading in readings()]


def expected_cell(call, proc_conf):
    """What the reader call gives on the configuration bound in this process."""
    try:
        value = eval(call, vars(proc_conf))
    except Exception as error:
        return type(error).__name__, str(error)
    return repr(value)


def test_report_of_the_shipped_file(proc_conf, bind_config, command_tree):
    parser = bind_config(SHIPPED_CONFIG.read_text(encoding="utf-8"))
    completed = run_package(command_tree)
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""
    rows, rest = parse_report(completed.stdout)
    assert [row[0] for row in rows] == expected_calls()
    assert rows == [(reading.call, reading.section, ", ".join(reading.keys), repr(reading.shipped))
                    for reading in readings()]
    for call, section, keys, value in rows:
        assert value == expected_cell(call, proc_conf), call
        # The section and key shown are the ones the value comes from.
        texts = tuple(parser.get(section, key) for key in keys.split(", "))
        shown = eval(value)
        assert shown == (texts if isinstance(shown, tuple) else type(shown)(texts[0])), call
    assert rest == proc_conf.get_varnelo_version() + "\n"
    assert completed.stdout.endswith("\n" + COMPONENT_TEXT + "\n")


BROKEN = (SHIPPED_CONFIG.read_text(encoding="utf-8")
          .replace("gamma = 0.95", "gamma = fast")
          .replace("app_name = mv_pipeline", "app_name = mv 100%")
          .replace("epoch = 20\n", "")
          .replace("[modle_pre]", "[Modle_pre]")
          .replace("q_mv_log_end_time", "q_mv_log_stop_time")
          .replace("query_csv", "queries_csv"))


def test_report_shows_every_failure_and_exits_1(proc_conf, bind_config, command_tree):
    bind_config(BROKEN)
    command_tree.write_config(BROKEN)
    completed = run_package(command_tree)
    assert completed.returncode == 1, completed.stderr
    rows, rest = parse_report(completed.stdout)
    assert [row[0] for row in rows] == expected_calls()
    failed = []
    for call, _, _, value in rows:
        expected = expected_cell(call, proc_conf)
        if isinstance(expected, tuple):
            failed.append(call)
            type_name, message = expected
            assert value.endswith(f"{type_name}: {message}"), call
        else:
            assert value == expected, call
    assert failed == ["get_result_path(DataType.Q)", "get_model_path()", "get_epoch()",
                      "get_app_name()", "get_gamma()", "get_query_mv_log_timestamp()"]
    assert rest == proc_conf.get_varnelo_version() + "\n"


def test_report_when_the_module_cannot_be_imported(command_tree):
    command_tree.write_config("[train]\n[train]\n")
    completed = run_package(command_tree)
    assert completed.returncode == 1
    assert completed.stdout == ""
    assert completed.stderr.startswith(
        "cannot import src.preprocessor.proc_conf: configparser.DuplicateSectionError: ")


def test_the_module_itself_prints_nothing(install_tree):
    install_tree.write_config(BROKEN)
    result = install_tree.run(
        """
        from src.preprocessor import proc_conf
        for name in dir(proc_conf):
            if name.startswith("get_"):
                try:
                    getattr(proc_conf, name)()
                except Exception:
                    pass
        """
    )
    assert result.stdout == "" and result.stderr == ""


def test_a_missing_file_is_named_by_the_report_and_the_checker(tmp_path):
    """The module reads no file as an empty parser, as ever; the two commands say why."""
    tree = add_command(InstallTree(lay_out_tree(tmp_path / "R")))
    path = tree.root / "config" / "varnelo_config.cfg"
    completed = run_package(tree)
    assert completed.returncode == 1
    header, _, table = completed.stdout.partition("\n")
    assert header == f"config: {path} (does not exist; the module loaded no settings)"
    rows, _ = parse_report(table)
    assert all(value.startswith("configparser.NoSectionError") for *_, value in rows)
    checked = run_package(tree, "--check")
    assert (checked.returncode, checked.stdout) == (1, f"config: {path} (does not exist)\n")


def test_report_of_a_file_given_with_config(command_tree, tmp_path):
    site = tmp_path / "site.cfg"
    site.write_text(SHIPPED_CONFIG.read_text(encoding="utf-8").replace("epoch = 20", "epoch = 30"),
                    encoding="utf-8")
    completed = run_package(command_tree, "--config", str(site))
    assert completed.returncode == 0, completed.stderr
    header, _, table = completed.stdout.partition("\n")
    assert header == f"config: {site}"
    rows, _ = parse_report(table)
    assert ("get_epoch()", "train", "epoch", "30") in rows
    assert command_tree.root.joinpath("config", "varnelo_config.cfg").read_text(
        encoding="utf-8") == SHIPPED_CONFIG.read_text(encoding="utf-8")


@pytest.mark.parametrize("make, error", [
    (lambda tmp_path: tmp_path / "missing.cfg", "FileNotFoundError"),
    (lambda tmp_path: tmp_path, "IsADirectoryError"),
    (lambda tmp_path: (os.mkfifo(tmp_path / "fifo.cfg"), tmp_path / "fifo.cfg")[1], "OSError"),
    (lambda tmp_path: (tmp_path / "x.cfg", (tmp_path / "x.cfg").write_text("a = 1\n"))[0],
     "configparser.MissingSectionHeaderError"),
], ids=["missing", "directory", "fifo", "no section header"])
def test_report_of_a_file_that_cannot_be_read_says_it_in_one_line(command_tree, tmp_path, make,
                                                                 error):
    path = make(tmp_path)
    completed = run_package(command_tree, "--config", str(path))
    assert (completed.returncode, completed.stdout) == (1, "")
    assert completed.stderr.startswith(f"config: {path} (cannot be read: {error}: ")
    assert completed.stderr.count("\n") == 1, completed.stderr
