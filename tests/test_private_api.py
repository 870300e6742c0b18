"""The interpreter's private functions and structure fields are read under src/preprocessor/fast/
alone, so that the plain build, which leaves fast/ out, uses the public C API only and a port to a
new CPython touches one place. Each row is a pattern of private access, found in the sources."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PLAIN, PUBLIC_EXPANSIONS, REPO

SOURCES = REPO / "src" / "preprocessor"
FAST = SOURCES / "fast"

# pattern: what it reads
PRIVATE = {
    r"\b_Py[A-Za-z]\w*": "the interpreter's private functions and types",
    r"\bPyUnstable_\w+": "the interpreter's unstable functions",
    r"\bPy_BUILD_CORE\b": "the interpreter's internal headers",
    r"\bpycore_\w+": "the interpreter's internal headers",
    r"\btp_version_tag\b|\bPy_TPFLAGS_VALID_VERSION_TAG\b": "type version tags",
    r"\bma_version_tag\b": "dictionary versions",
    r"\btp_dictoffset\b": "where instances keep their dictionaries",
    r"\beval_breaker\b|\beval_frame\b": "the interpreter's loop state",
    r"\bc_tracefunc\b|\bc_profilefunc\b|\b_co_monitoring\b|\bmonitors\b": "tracing and monitoring",
    r"\bmonitoring_tool_names\b|\bactive_monitors\b": "the tools of sys.monitoring in use",
    r"\bdict_state\b|\btype_watchers\b|\bfunc_watchers\b": "the callbacks at each watcher id",
    r"\b\w*recursion_(depth|remaining)\b|\boverflowed\b": "the thread's recursion counters",
    r"\bfunc_(qualname|builtins)\b": "function fields without a public accessor",
    r"\bf_builtins\b": "frame fields",
    r"\bht_cached_keys\b|\bdk_\w+": "shared keys of instance dictionaries",
}

# (pattern, file): the one private field the plain build writes, since a 3.9 frame made for a
# native module's traceback entry has no public way to get the interpreter's builtins; and where
# 3.9's static function type keeps its instances' dictionaries, which PyType_FromSpec sets later.
ALLOWED = {(r"\bf_builtins\b", "compat.hpp"), (r"\btp_dictoffset\b", "compat.hpp")}


def outside_fast():
    return sorted(path for path in SOURCES.rglob("*") if path.suffix in (".c", ".cpp", ".hpp")
                  and FAST not in path.parents)


def code_of(path):
    """The text without comments, which may name what they explain."""
    text = path.read_text(encoding="utf-8")
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.DOTALL)


@pytest.mark.parametrize("pattern", PRIVATE, ids=PRIVATE.values())
def test_private_access_stands_in_fast_only(pattern):
    found = [(path.name, match.group()) for path in outside_fast()
             for match in re.finditer(pattern, code_of(path))
             if (pattern, path.name) not in ALLOWED]
    assert not found, f"{PRIVATE[pattern]} read outside fast/: {found}"


def test_the_table_sees_what_fast_reads():
    """Every row but the allowed one matches in fast/, so that a pattern that matches nothing,
    through a typo, does not pass silently."""
    fast_code = "".join(code_of(path) for path in FAST.iterdir() if path.suffix in
                        (".c", ".cpp", ".hpp"))
    unmatched = [pattern for pattern in PRIVATE if not re.search(pattern, fast_code)]
    assert unmatched == [r"\bf_builtins\b"]


# The objects of the build under test: `make test` names its build directory; a run of pytest
# alone looks where `make build` puts it for this interpreter.
BUILD = Path(os.environ.get("PROC_CONF_BUILD") or REPO / "build" / (
    "%d.%d" % sys.version_info[:2] + ("-plain" if PLAIN else "")))


def private_references(obj):
    listed = subprocess.run(["nm", "--undefined-only", str(obj)], check=True,
                            capture_output=True, text=True).stdout
    return {line.split()[-1] for line in listed.splitlines()
            if line.split()[-1].startswith("_Py")} - PUBLIC_EXPANSIONS.keys()


def test_no_object_outside_fast_references_a_private_symbol():
    """What the source check cannot see: a header of fast/ whose inline code a unit outside it
    expands."""
    objects = sorted((BUILD / "CMakeFiles" / "proc_conf.dir").rglob("*.o"))
    if not objects:
        pytest.skip(f"no objects under {BUILD}: build with make")
    outside = {obj.name: private_references(obj) for obj in objects if "fast" not in obj.parts}
    assert outside and not {name: found for name, found in outside.items() if found}
    inside = set().union(*(private_references(obj) for obj in objects if "fast" in obj.parts))
    assert bool(inside) is not PLAIN


# The units of fast/ that tell interpreter versions apart: what they read, and how the marks and
# the proofs' validity are kept on each. The units that prove and answer go through them.
VERSIONED = {"internals.hpp", "internals.c", "marks.hpp", "marks.cpp"}


def test_versions_are_told_apart_in_internals_and_marks_only():
    found = sorted(path.name for path in FAST.iterdir() if path.suffix in (".c", ".cpp", ".hpp")
                   and path.name not in VERSIONED and "PY_VERSION_HEX" in code_of(path))
    assert not found, f"a test of the interpreter's version outside {sorted(VERSIONED)}: {found}"
