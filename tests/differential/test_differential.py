"""The fast build against the plain one: both driven through the same generated cases, in
processes of their own, with every outcome compared (see driver.py)."""
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import EXTENSION

HERE = Path(__file__).resolve().parent
DRIVER = HERE / "driver.py"
SEED = os.environ.get("DIFFERENTIAL_SEED", "0")
CASES = int(os.environ.get("DIFFERENTIAL_CASES", "2000"))
FAST = Path(os.environ.get("DIFFERENTIAL_FAST") or EXTENSION)
PLAIN = os.environ.get("DIFFERENTIAL_PLAIN")


def load_driver():
    spec = importlib.util.spec_from_file_location("differential_driver", DRIVER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def missing_plain():
    if not PLAIN:
        return "DIFFERENTIAL_PLAIN names no plain build (`make test-differential` builds one)"
    if not Path(PLAIN).is_file():
        return "no plain build at DIFFERENTIAL_PLAIN=%s" % PLAIN
    return None


@pytest.fixture
def plain():
    reason = missing_plain()
    if reason:
        # The lane itself must not pass by skipping.
        if os.environ.get("DIFFERENTIAL_REQUIRED"):
            pytest.fail(reason)
        pytest.skip(reason)
    return Path(PLAIN)


def assert_builds_agree(tmp_path, plain, seed, cases):
    outputs, processes = {}, {}
    for name, extension in (("fast", FAST), ("plain", plain)):
        outputs[name] = tmp_path / (name + ".jsonl")
        processes[name] = subprocess.Popen(
            [sys.executable, str(DRIVER), str(extension), "--seed", seed, "--cases", str(cases),
             "--out", str(outputs[name])],
            stderr=subprocess.PIPE, text=True)
    for name, process in processes.items():
        _, errors = process.communicate(timeout=600)
        assert process.returncode == 0, "the %s build's run failed:\n%s" % (name, errors)
    streams = [outputs[name].read_text().splitlines() for name in ("fast", "plain")]
    assert len(streams[0]) > cases  # every case read something
    difference = load_driver().first_difference(*streams, seed=seed)
    assert difference is None, difference
    # A run writes hundreds of megabytes; only a differing one is worth keeping to read.
    for output in outputs.values():
        output.unlink()


def test_the_fast_build_answers_as_the_plain_one(tmp_path, plain):
    assert_builds_agree(tmp_path, plain, SEED, CASES)


# Cases written out by hand: each pins down a difference the generated ones once found.
@pytest.mark.parametrize("case", sorted((HERE / "cases").glob("*.json")), ids=lambda p: p.stem)
def test_recorded_cases(tmp_path, plain, case):
    assert_builds_agree(tmp_path, plain, "@%s" % case, 1)
