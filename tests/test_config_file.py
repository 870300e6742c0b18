"""Another configuration bound for a while (src/preprocessor/config_file.py): the readers answer
from it, overrides apply without touching the file, and g_cfg comes back however the block ends."""
import configparser
import contextlib
import importlib
import os
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from conftest import REPO, SHIPPED_CONFIG

SITE = "[train]\nepoch = 7\nbatch_size = 16\n"


@pytest.fixture(scope="module")
def config_file(proc_conf):
    """The module, imported beside the extension of the test process."""
    shutil.copy2(REPO / "src" / "preprocessor" / "config_file.py",
                 Path(proc_conf.__file__).parent)
    return importlib.import_module("src.preprocessor.config_file")


@pytest.fixture
def site(tmp_path):
    path = tmp_path / "site.cfg"
    path.write_text(SITE, encoding="utf-8")
    return path


@pytest.fixture
def bound_site(config_file, site):
    """The helper as a suite's fixture uses it."""
    with config_file.bound_config(site, overrides={"train": {"batch_size": "32"}}) as parser:
        yield parser


def test_a_fixture_binds_the_file_for_a_test(proc_conf, bound_site):
    assert proc_conf.g_cfg is bound_site
    assert (proc_conf.get_epoch(), proc_conf.get_batch_size()) == (7, 32)


@pytest.mark.parametrize("raised", [None, KeyError], ids=["ends", "raises"])
def test_the_binding_before_comes_back(proc_conf, config_file, site, raised):
    before = proc_conf.g_cfg
    with pytest.raises(raised) if raised else contextlib.nullcontext():
        with config_file.bound_config(site):
            assert proc_conf.get_epoch() == 7
            if raised:
                raise raised
    assert proc_conf.g_cfg is before


def test_nested_bindings_unwind_in_order(proc_conf, config_file, site, tmp_path):
    before = proc_conf.g_cfg
    other = tmp_path / "other.cfg"
    other.write_text("[train]\nepoch = 9\n", encoding="utf-8")
    with config_file.bound_config(site) as outer:
        with config_file.bound_config(other):
            assert proc_conf.get_epoch() == 9
        assert proc_conf.g_cfg is outer
    assert proc_conf.g_cfg is before


def test_an_unbound_g_cfg_is_unbound_again(proc_conf, config_file, site, monkeypatch):
    monkeypatch.delattr(proc_conf, "g_cfg")
    with config_file.bound_config(site):
        assert proc_conf.get_epoch() == 7
    assert not hasattr(proc_conf, "g_cfg")


def test_overrides_replace_and_add_without_writing_the_file(proc_conf, config_file, site):
    overrides = {"train": {"epoch": "3"}, "rl": {"gamma": "0.5"}}
    with config_file.bound_config(site, overrides=overrides):
        assert (proc_conf.get_epoch(), proc_conf.get_batch_size()) == (3, 16)
        assert proc_conf.get_gamma() == 0.5
    assert site.read_text(encoding="utf-8") == SITE


def test_without_a_path_the_modules_own_file_is_read(proc_conf, config_file):
    shipped = configparser.ConfigParser()
    shipped.read(SHIPPED_CONFIG, encoding="utf-8")
    with config_file.bound_config(overrides={"train": {"epoch": "5"}}):
        assert proc_conf.get_learning_rate() == shipped.getfloat("train", "learning_rate")
        assert proc_conf.get_epoch() == 5


def fifo(tmp_path):
    path = tmp_path / "fifo.cfg"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("make, error", [
    (lambda tmp_path: tmp_path / "missing.cfg", FileNotFoundError),
    (lambda tmp_path: tmp_path, IsADirectoryError),
    (fifo, OSError),
    (lambda tmp_path: _write(tmp_path, "epoch = 7\n"), configparser.MissingSectionHeaderError),
    (lambda tmp_path: _write(tmp_path, "[train]\nepoch = 7\n[train]\n"),
     configparser.DuplicateSectionError),
], ids=["missing", "directory", "fifo", "no section header", "section twice"])
def test_a_file_that_cannot_be_read_binds_nothing(proc_conf, config_file, tmp_path, make, error):
    before = proc_conf.g_cfg
    path = make(tmp_path)
    # A FIFO without a writer would block an open() for ever; the helper must not open it.
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(_raised(config_file, path)),
                              daemon=True)
    worker.start()
    worker.join(30)
    assert outcome, "the helper blocked"
    assert isinstance(outcome[0], error), outcome
    assert proc_conf.g_cfg is before


def test_an_override_the_interpolation_refuses_binds_nothing(proc_conf, config_file, site):
    before = proc_conf.g_cfg
    with pytest.raises(ValueError, match="invalid interpolation syntax"):
        with config_file.bound_config(site, overrides={"train": {"epoch": "50%"}}):
            pass
    assert proc_conf.g_cfg is before


def _write(tmp_path, text):
    path = tmp_path / "broken.cfg"
    path.write_text(text, encoding="utf-8")
    return path


def _raised(config_file, path):
    try:
        with config_file.bound_config(path):
            return None
    except Exception as error:  # the test judges the type
        return error


def test_the_readmes_fixture_runs_as_written(proc_conf, config_file, tmp_path):
    """The README's example, pasted into a suite whose tests/site.cfg is the sample."""
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    (example,) = [block for block in readme.split("```python\n")[1:]
                  if "bound_config" in block.split("```")[0]]
    (tmp_path / "tests").mkdir()
    shutil.copy2(SHIPPED_CONFIG, tmp_path / "tests" / "site.cfg")
    (tmp_path / "test_example.py").write_text(example.split("```")[0], encoding="utf-8")
    root = Path(proc_conf.__file__).parents[2]
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_example.py"],
        cwd=str(tmp_path), env={**os.environ, "PYTHONPATH": str(root)}, capture_output=True,
        text=True, timeout=120)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert "1 passed" in completed.stdout
