"""Shared fixtures: throwaway installation trees and the module under test.

The module initialises once per process, so anything about import or loading runs in a fresh
interpreter inside an installation tree laid out like a deployment:

    R/src/__init__.py
    R/src/preprocessor/__init__.py
    R/src/preprocessor/proc_conf<EXT_SUFFIX>   (a copy of the extension under test)
    R/config/varnelo_config.cfg

PROC_CONF_EXTENSION names the extension under test (the sanitizer lane and the plain build point
it at their own); by default it is the one built in place beside the sources. Whether it is a
plain build the file itself says, in a text that module.cpp embeds for the tests.
"""
import configparser
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest
from hypothesis import settings

# The exported functions in definition order, which is also their binding order, and those that
# read at least one setting; readers_table.py holds what each one reads.
from readers_table import FUNCTION_NAMES, READER_NAMES  # noqa: F401

# Property tests get a bounded budget by default; `make fuzz` selects the long one.
settings.register_profile("ci", max_examples=100, deadline=None, database=None, print_blob=True)
settings.register_profile("fuzz", max_examples=2000, deadline=None, print_blob=True)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

REPO = Path(__file__).resolve().parent.parent
SHIPPED_CONFIG = REPO / "config" / "varnelo_config.cfg"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
EXTENSION = Path(
    os.environ.get("PROC_CONF_EXTENSION")
    or REPO / "src" / "preprocessor" / f"proc_conf{EXT_SUFFIX}"
)
MODULE = "src.preprocessor.proc_conf"


def build_kind(extension):
    """"fast" or "plain", as the extension file says of itself."""
    data = extension.read_bytes()
    kinds = [kind for kind in ("fast", "plain") if b"proc_conf build: %s\0" % kind.encode() in data]
    assert len(kinds) == 1, "%s names no single kind of build" % extension
    return kinds[0]


# The plain build (`make test PLAIN=1`, and the fallback of interpreters the fast paths are not
# written for) has no fast path: its readers always call get.
PLAIN = EXTENSION.is_file() and build_kind(EXTENSION) == "plain"

# What public macros and inline functions of the headers expand to; the debug interpreters'
# reference counts add their own.
PUBLIC_EXPANSIONS = {
    "_Py_Dealloc": "Py_DECREF",
    "_Py_NoneStruct": "Py_None",
    "_Py_TrueStruct": "Py_True",
    "_Py_FalseStruct": "Py_False",
    "_Py_EllipsisObject": "Py_Ellipsis",
    "_PyObject_GC_New": "PyObject_GC_New",
    "_PyObject_MakeTpCall": "PyObject_Vectorcall, inline up to 3.10",
    "_Py_CheckFunctionResult": "PyObject_Vectorcall, inline up to 3.10",
    "_Py_BuildValue_SizeT": "Py_BuildValue with PY_SSIZE_T_CLEAN",
    "_Py_RefTotal": "Py_INCREF and Py_DECREF under Py_REF_DEBUG, up to 3.11",
    "_Py_INCREF_IncRefTotal": "Py_INCREF under Py_REF_DEBUG, from 3.12 on",
    "_Py_DECREF_DecRefTotal": "Py_DECREF under Py_REF_DEBUG, from 3.12 on",
    "_Py_NegativeRefcount": "Py_DECREF under Py_REF_DEBUG",
}

# Lets a script report values back to the test as JSON lines.
PRELUDE = textwrap.dedent(
    """\
    import json as _json
    def report(value):
        print("REPORT " + _json.dumps(value), flush=True)
    """
)


def entry_names(error):
    """The code names of the traceback entries of `error`, outermost first."""
    names, traceback = [], error.__traceback__
    while traceback:
        names.append(traceback.tb_frame.f_code.co_name)
        traceback = traceback.tb_next
    return names


def lay_out_tree(root, config=None):
    """Builds an installation tree at root; config is text, bytes, or None for no file."""
    package = root / "src" / "preprocessor"
    package.mkdir(parents=True, exist_ok=True)
    (root / "src" / "__init__.py").touch()
    (package / "__init__.py").touch()
    shutil.copy2(EXTENSION, package / EXTENSION.name)
    if config is not None:
        write_config(root, config)
    return root


def write_config(root, config):
    path = root / "config" / "varnelo_config.cfg"
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(config, bytes):
        path.write_bytes(config)
    else:
        path.write_text(config, encoding="utf-8")
    return path


class Result:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.reports = [
            json.loads(line[len("REPORT "):])
            for line in completed.stdout.splitlines()
            if line.startswith("REPORT ")
        ]

    @property
    def report(self):
        assert len(self.reports) == 1, self.reports
        return self.reports[0]


class InstallTree:
    def __init__(self, root):
        self.root = root
        self.package = root / "src" / "preprocessor"

    def write_config(self, config):
        return write_config(self.root, config)

    def run(self, code, cwd=None, check=True, pythonpath=None, args=(), timeout=120, env=None):
        """Runs code in a fresh interpreter that can import the tree's package; env adds to the
        environment."""
        env = {**os.environ, **(env or {})}
        env["PYTHONPATH"] = str(self.root if pythonpath is None else pythonpath)
        env.pop("PYTHONSTARTUP", None)
        completed = subprocess.run(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(code), *args],
            cwd=str(cwd or self.root),
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        result = Result(completed)
        if check:
            assert completed.returncode == 0, completed.stderr
        return result


@pytest.fixture
def install_tree(tmp_path):
    """A tree holding the extension and a copy of the shipped configuration."""
    root = tmp_path / "R"
    lay_out_tree(root, SHIPPED_CONFIG.read_text(encoding="utf-8"))
    return InstallTree(root)


@pytest.fixture(scope="session")
def native_hooks_directory(tmp_path_factory):
    """The directory of tests/native/hooks.c built for the running interpreter."""
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if not compiler:
        pytest.skip("no C compiler to build the test helper with")
    directory = tmp_path_factory.mktemp("native-hooks")
    # The sanitizer lane preloads its runtime into every process; the compiler needs none.
    environment = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", "-I", sysconfig.get_paths()["include"],
         "-o", str(directory / ("hooks" + EXT_SUFFIX)), str(REPO / "tests/native/hooks.c")],
        check=True, capture_output=True, text=True, env=environment)
    return directory


@pytest.fixture(scope="session")
def native_hooks(native_hooks_directory):
    """tests/native/hooks.c built for the running interpreter and imported."""
    directory = native_hooks_directory
    sys.path.insert(0, str(directory))
    try:
        import hooks
    finally:
        sys.path.remove(str(directory))
    return hooks


@pytest.fixture(scope="session")
def proc_conf(tmp_path_factory):
    """The module imported into this test process, from a tree with the shipped file."""
    root = lay_out_tree(tmp_path_factory.mktemp("installed"), SHIPPED_CONFIG.read_text("utf-8"))
    sys.path.insert(0, str(root))
    for name in [MODULE, "src.preprocessor", "src"]:
        sys.modules.pop(name, None)
    import importlib

    module = importlib.import_module(MODULE)
    assert Path(module.__file__).parent == root / "src" / "preprocessor"
    return module


@pytest.fixture
def bind_config(proc_conf):
    """Binds a parser read from the given text to g_cfg; the original comes back afterwards."""
    saved = dict(proc_conf.__dict__)

    def bind(text):
        parser = configparser.ConfigParser()
        parser.read_string(textwrap.dedent(text))
        proc_conf.g_cfg = parser
        return parser

    yield bind
    proc_conf.__dict__.clear()
    proc_conf.__dict__.update(saved)
