"""The benchmarks' verdicts: a known limit reads as expected, any other miss fails the run, and
docs/performance.md lists exactly the known limits that bench/targets.py holds."""
import importlib.util
import re

import pytest
from conftest import REPO

spec = importlib.util.spec_from_file_location("targets", REPO / "bench" / "targets.py")
targets = importlib.util.module_from_spec(spec)
spec.loader.exec_module(targets)

TIME = targets.Target("time figure", "t", 1.0, "bench")
COUNT = targets.Target("count figure", "c", 1.0, "bench-instructions")
TABLE = {(3, 12): [TIME, COUNT]}
KNOWN = {((3, 12), "t"): targets.Limit(("bench",), "slow call"),
         ((3, 12), "c"): targets.Limit(("bench",), "dearer in time")}


@pytest.mark.parametrize("judge, figures, known, statuses", [
    ("bench", {"t": 0.9, "c": 0.9}, {}, ["met", "info"]),
    ("bench", {"t": 1.1}, {}, ["MISSED", "info"]),
    ("bench", {"t": 1.1, "c": 1.1}, KNOWN, ["expected", "info"]),
    # A known limit that happens to hold is met, not expected.
    ("bench", {"t": 0.5}, KNOWN, ["met", "info"]),
    # A limit found in time does not excuse a miss in instructions.
    ("bench-instructions", {"t": 1.1, "c": 1.1}, KNOWN, ["info", "MISSED"]),
    ("bench-instructions", {"t": 1.1}, KNOWN, ["info", "n/a"]),
])
def test_status(judge, figures, known, statuses):
    found = targets.verdicts(figures, judge, TABLE, (3, 12), known)
    assert [v.status for v in found] == statuses


@pytest.mark.parametrize("judge, figures, reason_shown", [
    ("bench", {"t": 1.1, "c": 1.1}, ["slow call", "dearer in time"]),
    ("bench", {"t": 0.5, "c": 0.5}, []),
    ("bench-instructions", {"t": 1.1, "c": 1.1}, []),
])
def test_reason_in_one_line(judge, figures, reason_shown):
    lines = [v.line for v in targets.verdicts(figures, judge, TABLE, (3, 12), KNOWN)]
    assert all("\n" not in line for line in lines)
    shown = [reason for reason in ("slow call", "dearer in time")
             if any("expected on 3.12: " + reason in line for line in lines)]
    assert shown == reason_shown


# A limit that is one part of the cost: the figure without it ("w") must meet the bound itself.
PART = {((3, 12), "c"): targets.Limit(("bench-instructions",), "argument tuple", "w")}


@pytest.mark.parametrize("figures, status, shown", [
    ({"c": 1.4, "w": 0.9}, "expected", "argument tuple (0.900 without it)"),
    ({"c": 1.4, "w": 1.1}, "MISSED", None),
    ({"c": 1.4}, "MISSED", None),
    ({"c": 0.9, "w": 0.8}, "met", None),
])
def test_limit_within_a_figure(figures, status, shown):
    found = targets.verdicts(figures, "bench-instructions", TABLE, (3, 12), PART)[1]
    assert found.status == status
    assert (shown in found.line) if shown else "expected" not in found.line


def test_other_interpreter_untouched_by_limit():
    found = targets.verdicts({"t": 1.1}, "bench", {(3, 13): [TIME]}, (3, 13), KNOWN)
    assert [v.status for v in found] == ["MISSED"]


@pytest.mark.parametrize("figures, known, exits", [
    ({"t": 0.9}, {}, False),
    ({"t": 1.1}, KNOWN, False),
    ({"t": 1.1}, {}, True),
])
def test_report_fails_only_on_unexplained_miss(capsys, figures, known, exits):
    found = targets.verdicts(figures, "bench", {(3, 12): [TIME]}, (3, 12), known)
    if exits:
        with pytest.raises(SystemExit, match="make bench: 1 target MISSED"):
            targets.report(found)
    else:
        targets.report(found)
    assert capsys.readouterr().out.startswith("target ")


# docs/performance.md's table: | 3.11, 3.12 | target label | `make bench`, ... | reason |
# always, or `figure` meets the bound |
LIMIT_ROW = re.compile(r"^\| ([\d., ]+) \| ([^|`]+) \| ((?:`make [\w-]+`(?:, )?)+) \| ([^|]+) \| "
                       r"(?:always|`(\w+)` meets the bound) \|$", re.MULTILINE)


def documented_limits():
    text = (REPO / "docs" / "performance.md").read_text()
    by_label = {t.label: t.figure for rows in targets.TARGETS.values() for t in rows}
    return {((3, int(version.split(".")[1])), by_label[label]):
            targets.Limit(tuple(re.findall(r"`make ([\w-]+)`", benches)), reason, within or None)
            for versions, label, benches, reason, within in LIMIT_ROW.findall(text)
            for version in versions.split(", ")}


def test_documented_limits_are_the_known_ones():
    assert documented_limits() == targets.KNOWN_LIMITS


def test_every_known_limit_names_a_target_of_its_interpreter():
    for (version, figure), limit in targets.KNOWN_LIMITS.items():
        assert figure in {t.figure for t in targets.TARGETS[version]}, (version, figure)
        assert set(limit.benches) <= {"bench", "bench-instructions"}
