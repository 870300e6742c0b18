"""The Makefile's front: an interpreter outside the supported range refused in one line naming
the range before anything is made or fetched (and by pip, through requires-python), `make help`
and `make clean`, which removes what the targets made and no file a user wrote."""
import glob
import os
import shutil
import subprocess
import time

import pytest

from conftest import REPO

# pyenv keeps every release it built; any CPython before 3.9 will do.
OLD = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.[5-8].*/bin/python3.[5-8]")))
needs_old = pytest.mark.skipif(not OLD, reason="no CPython before 3.9 installed by pyenv")
RANGE = "CPython 3.9 or later"


# Make and its shells run as a user's would: outside the make that runs the suite, and without
# the sanitizer lane's runtime, which is for the interpreter alone.
def clean_environment():
    return {key: value for key, value in os.environ.items()
            if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHON", "LD_PRELOAD",
                           "ASAN_OPTIONS", "UBSAN_OPTIONS")}


@needs_old
@pytest.mark.parametrize("target", ["run", "test", "dist", "spark-env", ""])
def test_make_refuses_in_one_line_and_makes_nothing(target):
    old = OLD[-1]
    tag = subprocess.run([old, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                         check=True, capture_output=True, text=True).stdout.strip()
    started = time.monotonic()
    completed = subprocess.run(["make", "--no-print-directory", "-C", str(REPO), *filter(None, [target]),
                                f"PYTHON={old}"], env=clean_environment(),
                               capture_output=True, text=True, timeout=60)
    assert time.monotonic() - started < 10
    assert completed.returncode != 0
    (line,) = completed.stderr.splitlines()
    assert RANGE in line and f"CPython {tag};" in line
    assert completed.stdout == ""
    assert not (REPO / f".venv-{tag}").exists() and not (REPO / f".venv-{tag}-spark").exists()


@needs_old
def test_make_help_and_clean_need_no_supported_interpreter():
    plan = subprocess.run(["make", "-n", "-C", str(REPO), "help", "clean", f"PYTHON={OLD[-1]}"],
                          env=clean_environment(), capture_output=True, text=True, timeout=60)
    assert plan.returncode == 0, plan.stderr


@needs_old
def test_pip_refuses_by_requires_python_without_fetching(tmp_path):
    """--no-index: the refusal needs nothing from a package index."""
    tree = tmp_path / "tree"
    shutil.copytree(REPO / "tools" / "backend", tree / "tools" / "backend")
    shutil.copy2(REPO / "pyproject.toml", tree / "pyproject.toml")
    before = sorted(path.relative_to(tree) for path in tree.rglob("*"))
    completed = subprocess.run([OLD[-1], "-m", "pip", "install", "--no-index", "--dry-run",
                                "--disable-pip-version-check", str(tree)],
                               env=clean_environment(), capture_output=True, text=True,
                               timeout=120)
    assert completed.returncode != 0
    errors = [line for line in completed.stderr.splitlines() if line.startswith("ERROR")]
    assert len(errors) == 1 and "requires a different Python" in errors[0], completed.stderr
    assert "not in '>=3.9'" in errors[0]
    assert sorted(path.relative_to(tree) for path in tree.rglob("*")
                  if "__pycache__" not in path.parts) == before


def test_make_help_has_one_line_per_target():
    listed = subprocess.run(["make", "-s", "-C", str(REPO), "help"], env=clean_environment(),
                            check=True, capture_output=True, text=True, timeout=60).stdout
    targets = {line.split()[0] for line in listed.splitlines()[1:] if line.startswith("  ")
               and not line.startswith("   ")}
    phony = set()
    for line in (REPO / "Makefile").read_text().splitlines():
        if line.startswith(".PHONY:"):
            phony.update(line.split()[1:])
    internal = {"all", "check-python", "have-java", "have-valgrind"}
    assert targets == phony - internal


# What the targets leave (a file, or a directory as name/ with a file in it), and what a user
# may keep beside them: their own files and venvs, and the caches.
MADE = ["build/3.9/CMakeCache.txt", "build/wheel/cp39-cp39-linux_x86_64/CMakeCache.txt",
        "src/preprocessor/proc_conf.cpython-39-x86_64-linux-gnu.so",
        "src/preprocessor/proc_conf.cpython-312-x86_64-linux-gnu.so",
        "dist/proc_conf-1.0.0-cp39-linux_x86_64.tar.gz",
        "wheelhouse/proc_conf-1.0.0-cp39-cp39-manylinux_2_5_x86_64.whl",
        ".venv/.installed", ".venv-3.12/.installed", ".venv-spark/.installed",
        ".venv-3.12-spark/.installed", ".venv-wheels/.installed"]
KEPT = ["site.cfg", "typo.cfg", "notes.txt", "pipeline/config/varnelo_config.cfg",
        "pipeline-env.tar.gz", "proc-conf-env/pyvenv.cfg", ".venv-mine/pyvenv.cfg",
        "dist/site-notes.txt", "wheelhouse/other-1.0-py3-none-any.whl",
        "src/preprocessor/__pycache__/checker.cpython-39.pyc", ".pytest_cache/README.md",
        ".cache/latest/marker"]


def test_make_clean_removes_what_the_targets_made_and_keeps_every_other_file(tmp_path):
    """In a copy of the tracked files: the outputs go, the user's files and every tracked one stay,
    and dist/ goes only once it is empty."""
    tracked = [name for name in subprocess.run(
        ["git", "-C", str(REPO), "ls-files", "-z"], check=True, capture_output=True,
        text=True).stdout.split("\0") if name and (REPO / name).is_file()]
    subprocess.run(["cp", "--parents", "-t", str(tmp_path), *tracked], cwd=str(REPO), check=True)
    for name in MADE + KEPT:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("x")
    completed = subprocess.run(["make", "-s", "-C", str(tmp_path), "clean"],
                               env=clean_environment(), capture_output=True, text=True,
                               timeout=60)
    assert completed.returncode == 0, completed.stderr
    left = {path.relative_to(tmp_path).as_posix() for path in tmp_path.rglob("*")
            if path.is_file()}
    assert left == set(tracked) | set(KEPT)
    for directory in ["build", ".venv", ".venv-3.12", ".venv-3.12-spark", ".venv-wheels"]:
        assert not (tmp_path / directory).exists(), directory
    (tmp_path / "dist" / "site-notes.txt").unlink()
    subprocess.run(["make", "-s", "-C", str(tmp_path), "clean"], env=clean_environment(),
                   check=True, capture_output=True, timeout=60)
    assert not (tmp_path / "dist").exists() and (tmp_path / "wheelhouse").is_dir()
