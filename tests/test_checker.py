"""The configuration checker of `python -m src.preprocessor --check`: every problem of a file at
once, each with its line and a hint for the common mistakes."""
import collections
import json
import os
import socket

import pytest

from conftest import SHIPPED_CONFIG, InstallTree, lay_out_tree
from readers_table import readings
import test_report
from test_report import add_command, run_package

command_tree = test_report.command_tree  # the fixture, shared
SHIPPED = SHIPPED_CONFIG.read_text(encoding="utf-8")
TRAIN_READERS = sum(1 for reading in readings() if reading.section == "train")
READINGS = len(readings())


def edit(*pairs):
    text = SHIPPED
    for old, new in zip(pairs[::2], pairs[1::2]):
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    return text


# A directory where the file should be, and a file that cannot be opened for reading.
DIRECTORY, UNREADABLE = object(), object()
# Candidate files by case; None stands for no file at all.
CANDIDATES = {
    "shipped": SHIPPED,
    "inline comment": edit("epoch = 20", "epoch = 20  # passes",
                           "gamma = 0.95", "gamma = 0.95 ; discount"),
    "single percent": edit("app_name = mv_pipeline", "app_name = mv 100%"),
    "unicode dash": edit("refer_threshold = 3", "refer_threshold = \u22123",
                         "drop_rate = 0.3", "drop_rate = \u20130.3",
                         "drop_rate_rl = 0.2", "drop_rate_rl = \u20140.2"),
    "header case": edit("[train]", "[Train]"),
    "misspelt header": edit("[train]", "[trian]"),
    "misspelt key": edit("learning_rate = 0.0005", "learnig_rate = 0.0005"),
    "swallowed key": edit("learning_rate = 0.0005", "    learning_rate = 0.0005"),
    "no common cause": edit("gamma = 0.95\n", "", "sqls_path = /data/pipeline/sqls",
                            "sqls_path = %(nothing)s"),
    "duplicate section": edit("[modle_pre]", "[train]"),
    "not utf-8": SHIPPED.encode("utf-8").replace(b"sales_dw", b"sales\xff"),
    "byte-order mark": SHIPPED.encode("utf-8-sig"),
    "utf-16": SHIPPED.encode("utf-16"),
    "utf-16 without a byte-order mark": SHIPPED.encode("utf-16-be"),
    "no number": edit("epoch = 20", "epoch = 2.5", "gamma = 0.95", "gamma = 0,95",
                      "session_timeout = 3600", "session_timeout = 3600s"),
    "times": edit("q_log_start_time = 2026-11-01 00:00:00", "q_log_start_time = 2026-13-45 99:00",
                  "q_log_end_time = 2026-11-30 23:59:59", "q_log_end_time = 2026-11-30",
                  "q_mv_log_end_time = 2026-12-15 23:59:59",
                  "q_mv_log_end_time = 2026-11-15 23:59:59"),
    "missing file": None,
    "directory": DIRECTORY,
    "unreadable": UNREADABLE,
}

Failure = collections.namedtuple("Failure", "type key where hint")


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """Every candidate checked in one fresh interpreter: case -> (path, result, text)."""
    tree = add_command(InstallTree(lay_out_tree(tmp_path_factory.mktemp("checker") / "R", SHIPPED)))
    paths = {}
    for number, (case, content) in enumerate(CANDIDATES.items()):
        path = tree.root / f"candidate{number}.cfg"
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif content is DIRECTORY:
            path.mkdir()
        elif content is UNREADABLE:
            path.write_text(SHIPPED, encoding="utf-8")
        elif content is not None:
            path.write_text(content, encoding="utf-8")
        paths[case] = str(path)
    result = tree.run(
        """
        import builtins, sys
        from src.preprocessor import checker

        # Opening the unreadable candidate fails as it would without the permission to read it,
        # which root, running the tests, always has.
        def open(file, *args, **kwargs):
            if file == sys.argv[1]:
                raise PermissionError(13, "Permission denied", file)
            return builtins.open(file, *args, **kwargs)

        checker.open = open
        for path in sys.argv[2:]:
            result = checker.check(path)
            report([result, checker.render_text(result)])
        """,
        args=[paths["unreadable"], *paths.values()],
    )
    return {case: (path, *outcome) for (case, path), outcome in zip(paths.items(), result.reports)}


def line_of(text, start):
    return next(number for number, line in enumerate(text.splitlines(), 1)
                if line.strip().startswith(start))


def failures(result):
    return {call: entry["error"] for call, entry in result["settings"].items() if "error" in entry}


def assert_failures(case, result, expected):
    found = failures(result)
    assert set(found) == set(expected)
    text = CANDIDATES[case]
    for call, failure in expected.items():
        error = found[call]
        assert error["type"] == failure.type, call
        assert error["key"] == failure.key, call
        assert error["where"] == failure.where, call
        section = result["settings"][call]["section"]
        line = {"key": lambda: line_of(text, failure.key + " ="),
                "continuation": lambda: line_of(text, failure.key + " ="),
                "section": lambda: line_of(text, f"[{section}]"),
                "missing": lambda: None}[failure.where]()
        assert error["line"] == line, call
        if failure.hint is None:
            assert error["hint"] is None, call
        else:
            assert failure.hint in error["hint"], call
    assert result["ok"] is False and result["error"] is None
    # Each hinted failure stands in one group of the hints, under its own hint.
    grouped = [(group["hint"], call) for group in result["hints"] for call in group["readers"]]
    hinted = [(error["hint"], call) for call, error in found.items() if error["hint"]]
    assert sorted(grouped) == sorted(hinted)


EXPECTED = {
    "inline comment": {
        "get_epoch()": Failure("ValueError", "epoch", "key", "comment on a line of its own"),
        "get_gamma()": Failure("ValueError", "gamma", "key", "comment on a line of its own"),
    },
    "single percent": {
        "get_app_name()": Failure("configparser.InterpolationSyntaxError", "app_name", "key",
                                  "'%%'"),
    },
    "unicode dash": {
        "get_ref_threshold()": Failure("ValueError", "refer_threshold", "key", "U+2212"),
        "get_drop_rate()": Failure("ValueError", "drop_rate", "key", "U+2013"),
        "get_drop_rate_rl()": Failure("ValueError", "drop_rate_rl", "key", "U+2014"),
    },
    "swallowed key": {
        "get_learning_rate()": Failure("configparser.NoOptionError", "learning_rate",
                                       "continuation", "continues that value"),
        "get_epoch()": Failure("ValueError", "epoch", "key", "remove that line's indentation"),
    },
    "misspelt key": {
        "get_learning_rate()": Failure("configparser.NoOptionError", "learning_rate", "section",
                                       "has learnig_rate: did you mean learning_rate?"),
    },
    "no number": {
        "get_epoch()": Failure("ValueError", "epoch", "key", "epoch is read as an int: a whole "
                               "number such as 20, digits with an optional sign and no decimal "
                               "point or unit"),
        "get_session_timeout()": Failure("ValueError", "session_timeout", "key",
                                         "session_timeout is read as an int: "),
        "get_gamma()": Failure("ValueError", "gamma", "key", "gamma is read as a float: a number "
                               "such as 0.5 or 5e-4, with '.' for the decimal point and no unit"),
    },
    "no common cause": {
        "get_gamma()": Failure("configparser.NoOptionError", "gamma", "section", None),
        "get_sqls_path()": Failure("configparser.InterpolationMissingOptionError", "sqls_path",
                                   "key", None),
    },
}


@pytest.mark.parametrize("case", list(EXPECTED))
def test_problems_of_a_loaded_file(checked, case):
    path, result, _ = checked[case]
    assert result["path"] == path and result["exists"] is True
    assert_failures(case, result, EXPECTED[case])


def test_header_in_the_wrong_case(checked):
    path, result, text = checked["header case"]
    train = [call for call, entry in result["settings"].items() if entry["section"] == "train"]
    assert len(train) == TRAIN_READERS
    header = line_of(CANDIDATES["header case"], "[Train]")
    hint = f"line {header} has [Train]; section names are case-sensitive, write [train]"
    expected = {call: Failure("configparser.NoSectionError", entry["keys"][0], "missing", hint)
                for call, entry in result["settings"].items() if entry["section"] == "train"}
    assert_failures("header case", result, expected)
    # One cause: one hint, with every reader it fails.
    assert result["hints"] == [{"hint": hint, "readers": train}]
    lines = text.splitlines()
    assert lines[:2] == [f"config: {path} (exists)",
                         "[train]  missing: configparser.NoSectionError: No section: 'train'"]
    assert lines[-2:] == [f"    hint: {hint}", f"{TRAIN_READERS} of {READINGS} readings failed"]
    readers = " ".join(line.strip() for line in lines[2:-2])
    assert readers == f"in {TRAIN_READERS} readings: " + ", ".join(train)
    assert all(len(line) <= 100 for line in lines)


def test_misspelt_header(checked):
    _, result, text = checked["misspelt header"]
    header = line_of(CANDIDATES["misspelt header"], "[trian]")
    hint = f"line {header} has [trian]: did you mean [train]?"
    train = [call for call, entry in result["settings"].items() if entry["section"] == "train"]
    assert result["hints"] == [{"hint": hint, "readers": train}]
    assert f"    hint: {hint}" in text.splitlines()


@pytest.mark.parametrize(
    "case, exists, reason, error_type, state",
    [
        ("missing file", False, "missing", "FileNotFoundError", "does not exist"),
        ("directory", False, "directory", "IsADirectoryError", "is a directory, not a file"),
        ("unreadable", True, "unreadable", "PermissionError",
         "cannot be read: PermissionError: [Errno 13] Permission denied: "),
    ],
)
def test_path_without_a_file_to_read(checked, case, exists, reason, error_type, state):
    path, result, text = checked[case]
    error = result["error"]
    assert result == {"path": path, "exists": exists, "ok": False, "settings": {}, "hints": [],
                      "warnings": [], "error": {"stage": "open", "type": error_type,
                                                "reason": reason, "message": error["message"]}}
    assert path in error["message"]
    assert text.startswith(f"config: {path} ({state}") and "\n" not in text


BOM_HINT = ("the file starts with a byte-order mark (U+FEFF), which the module reads as part of "
            "its first line; save it as UTF-8 without a byte-order mark")
UTF16_HINT = ("the file is UTF-16: it starts with a UTF-16 byte-order mark; the module reads "
              "UTF-8, so save it as UTF-8")
NUL_HINT = ("the file holds NUL bytes, as UTF-16 without a byte-order mark does; the module "
            "reads UTF-8, so save it as UTF-8")


@pytest.mark.parametrize(
    "case, error_type, message, hint",
    [
        ("duplicate section", "configparser.DuplicateSectionError",
         "section 'train' already exists", None),
        ("not utf-8", "UnicodeDecodeError", "can't decode byte 0xff", None),
        ("byte-order mark", "configparser.MissingSectionHeaderError", "'\\ufeff[", BOM_HINT),
        ("utf-16", "UnicodeDecodeError", "can't decode byte 0xff in position 0", UTF16_HINT),
        ("utf-16 without a byte-order mark", "configparser.MissingSectionHeaderError",
         "'\\x00[\\x00", NUL_HINT),
    ],
)
def test_loading_errors(checked, case, error_type, message, hint):
    path, result, text = checked[case]
    assert result["ok"] is False and result["settings"] == {}
    error = result["error"]
    assert (error["stage"], error["type"], error["hint"]) == ("load", error_type, hint)
    assert message in error["message"]
    lines = [f"config: {path} (exists)", f"cannot load it: {error_type}: {error['message']}"]
    assert text == "\n".join(lines + ([f"    hint: {hint}"] if hint else []))


def test_time_windows_the_pipeline_cannot_parse_are_warned_of(checked, command_tree):
    path, result, text = checked["times"]
    assert result["ok"] is True and result["error"] is None
    lines = {key: line_of(CANDIDATES["times"], key + " =") for key in
             ["q_log_start_time", "q_log_end_time", "q_mv_log_end_time"]}
    form = "is no valid time of the sample's form YYYY-MM-DD HH:MM:SS"
    expected = [
        ("get_query_log_timestamp()", "q_log_start_time", f"'2026-13-45 99:00' {form}"),
        ("get_query_log_timestamp()", "q_log_end_time", f"'2026-11-30' {form}"),
        ("get_query_mv_log_timestamp()", "q_mv_log_end_time",
         "the window ends at 2026-11-15 23:59:59, before it starts at 2026-12-01 00:00:00"),
    ]
    assert result["warnings"] == [
        {"reader": call, "section": "raw_file", "key": key, "line": lines[key], "warning": warning}
        for call, key, warning in expected]
    assert text.splitlines()[1:] == [
        f"{call}  [raw_file] {key}  line {lines[key]}: warning: {warning}"
        for call, key, warning in expected] + [f"all {READINGS} readings succeeded, 3 warnings"]
    # Warnings alone leave the exit status at 0.
    candidate = command_tree.root / "times.cfg"
    candidate.write_text(CANDIDATES["times"], encoding="utf-8")
    assert run_package(command_tree, "--check", "--config", str(candidate)).returncode == 0


def test_shipped_file_passes(checked, proc_conf, bind_config):
    bind_config(SHIPPED)
    path, result, text = checked["shipped"]
    assert result["ok"] is True and result["error"] is None
    assert len(result["settings"]) == READINGS
    for call, entry in result["settings"].items():
        value = eval(call, vars(proc_conf))
        assert entry["value"] == (list(value) if isinstance(value, tuple) else value), call
    assert text == f"config: {path} (exists)\nall {READINGS} readings succeeded"


def test_text_report(checked):
    path, result, text = checked["inline comment"]
    # The same slip on two lines is two causes, each with its hint.
    assert [group["readers"] for group in result["hints"]] == [["get_epoch()"], ["get_gamma()"]]
    epoch, gamma = line_of(CANDIDATES["inline comment"], "epoch ="), line_of(
        CANDIDATES["inline comment"], "gamma =")
    hint = failures(result)["get_epoch()"]["hint"]
    assert text.splitlines() == [
        f"config: {path} (exists)",
        f"get_epoch()  [train] epoch  line {epoch}: ValueError: invalid literal for int() with "
        f"base 10: '20  # passes'",
        f"    hint: {hint}",
        f"get_gamma()  [rl] gamma  line {gamma}: ValueError: could not convert string to float: "
        f"'0.95 ; discount'",
        f"    hint: {hint}",
        f"2 of {READINGS} readings failed",
    ]
    _, _, text = checked["swallowed key"]
    line = line_of(CANDIDATES["swallowed key"], "learning_rate =")
    assert f"get_learning_rate()  [train] learning_rate  line {line} (continuation): " in text
    _, _, text = checked["no common cause"]
    assert f"[rl] gamma  line {line_of(SHIPPED, '[rl]')} (section): " in text
    assert "get_sqls_path()" in text and text.count("hint:") == 0


# ---- The command ------------------------------------------------------------------------------

def test_command_checks_the_shipped_file(command_tree):
    completed = run_package(command_tree, "--check")
    assert completed.returncode == 0, completed.stderr
    path = f"{command_tree.root}/config/varnelo_config.cfg"
    assert completed.stdout == f"config: {path} (exists)\nall {READINGS} readings succeeded\n"


def test_command_with_a_candidate_and_json(command_tree, checked):
    _, expected, _ = checked["unicode dash"]
    candidate = command_tree.root / "candidate.cfg"
    candidate.write_text(CANDIDATES["unicode dash"], encoding="utf-8")
    completed = run_package(command_tree, "--check", "--config", str(candidate), "--json")
    assert completed.returncode == 1, completed.stderr
    assert json.loads(completed.stdout) == {**expected, "path": str(candidate)}
    # The module still read its own file; only g_cfg was rebound.
    assert run_package(command_tree, "--check").returncode == 0


def test_command_when_the_shipped_file_is_broken(command_tree):
    command_tree.write_config(CANDIDATES["duplicate section"])
    completed = run_package(command_tree, "--check")
    assert completed.returncode == 1
    assert "\ncannot load it: configparser.DuplicateSectionError: " in completed.stdout
    candidate = command_tree.root / "candidate.cfg"
    candidate.write_text(SHIPPED, encoding="utf-8")
    completed = run_package(command_tree, "--check", "--config", str(candidate), "--json")
    assert completed.returncode == 1
    error = json.loads(completed.stdout)["error"]
    assert error["stage"] == "import" and error["type"] == "configparser.DuplicateSectionError"


def test_command_with_a_missing_file(command_tree):
    missing = command_tree.root / "missing.cfg"
    completed = run_package(command_tree, "--check", "--config", str(missing))
    assert completed.returncode == 1
    assert completed.stdout == f"config: {missing} (does not exist)\n"
    completed = run_package(command_tree, "--check", "--config", str(missing), "--json")
    assert completed.returncode == 1
    error = json.loads(completed.stdout)["error"]
    assert (error["stage"], error["type"], error["reason"]) == ("open", "FileNotFoundError",
                                                                "missing")


def test_help_gives_the_exit_status_and_the_options_of_check(command_tree):
    completed = run_package(command_tree, "--help")
    assert completed.returncode == 0
    text = completed.stdout
    status = text[text.index("exit status:"):].splitlines()
    assert [line.split()[0] for line in status[1:] if not line.startswith("     ")] == \
        ["0", "1", "2"]
    group = text[text.index("options of --check (need --check):"):text.index("exit status:")]
    assert [line.split()[0] for line in group.splitlines()[1:] if line] == ["--json"]


def make_special(kind, path):
    """Makes a file of the kind at path (a device is /dev/null); returns its path and what must
    stay open while it is used."""
    if kind == "a FIFO":
        os.mkfifo(path)
        return path, None
    if kind == "a socket":
        listening = socket.socket(socket.AF_UNIX)
        listening.bind(str(path))
        return path, listening
    return "/dev/null", None


@pytest.mark.parametrize("kind", ["a FIFO", "a character device", "a socket"])
def test_no_regular_file_is_refused_in_one_line_without_opening_it(command_tree, kind):
    """A FIFO without a writer would hold open() for ever, so the checker must not open it."""
    path, held = make_special(kind, command_tree.root / "special.cfg")
    try:
        completed = run_package(command_tree, "--check", "--config", str(path))
        assert (completed.returncode, completed.stdout) == (
            1, f"config: {path} (is {kind}, not a regular file; not opened)\n")
        completed = run_package(command_tree, "--check", "--config", str(path), "--json")
        assert json.loads(completed.stdout)["error"] == {
            "stage": "open", "type": None, "reason": "special",
            "message": f"{kind}, not a regular file; not opened"}
    finally:
        if held is not None:
            held.close()


def test_a_fifo_as_the_shipped_file_is_refused_by_the_report_and_the_checker(command_tree):
    """The module's own import would wait on it, so neither command imports it."""
    shipped = command_tree.root / "config" / "varnelo_config.cfg"
    shipped.unlink()
    os.mkfifo(shipped)
    completed = run_package(command_tree)
    assert (completed.returncode, completed.stdout, completed.stderr) == (
        1, f"config: {shipped} (is a FIFO, not a regular file; the module was not imported)\n",
        "")
    completed = run_package(command_tree, "--check")
    assert (completed.returncode, completed.stdout) == (
        1, f"config: {shipped} (is a FIFO, not a regular file; not opened)\n")


def test_json_needs_check(command_tree):
    completed = run_package(command_tree, "--json")
    assert completed.returncode == 2
    assert "--json needs --check" in completed.stderr
