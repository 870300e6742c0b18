"""The facts that the README and docs/ both state agree with each other and with the files they
come from: the glibc minimum, the interpreters tested and the pinned pyspark releases."""
import re

import pytest

from conftest import REPO
from test_dist import GLIBC_CEILING

# The versions that docs/performance.md lists are those of its figures, not claims of support.
DOCUMENTS = ["README.md", "CONTRIBUTING.md",
             *sorted(f"docs/{path.name}" for path in (REPO / "docs").glob("*.md")
                     if path.name != "performance.md")]


def texts():
    # Prose wraps anywhere; a fact is read across the line break.
    return {name: re.sub(r"\s+", " ", (REPO / name).read_text(encoding="utf-8"))
            for name in DOCUMENTS}


def found(pattern):
    """(document, match) of every place a pattern matches."""
    return [(name, match) for name, text in texts().items()
            for match in re.finditer(pattern, text)]


def minor(text):
    return int(text.split(".")[1])


def listed(text):
    """The versions of "3.13, 3.14 and 3.15"."""
    return [minor(version) for version in re.findall(r"3\.\d+", text)]


PYENV = [minor(line) for line in (REPO / ".python-version").read_text().split()]
README = texts()["README.md"]
DEBIAN = listed(re.search(r"Debian's ((?:3\.\d+, )*3\.\d+ and 3\.\d+)", README).group(1))


def pins():
    return {match.group(1) for path in REPO.glob("requirements-spark*.txt")
            for match in re.finditer(r"^pyspark==(\S+)", path.read_text(), re.MULTILINE)}


def test_every_glibc_minimum_is_the_one_the_builds_are_held_to():
    minimum = "%d.%d" % GLIBC_CEILING
    stated = found(r"glibc (\d+\.\d+) or later") + found(r"manylinux_(\d+_\d+)")
    assert {name for name, _ in stated} >= {"README.md", "docs/spark.md", "docs/wheels.md"}
    assert {(name, match.group(1).replace("_", ".")) for name, match in stated} == {
        (name, minimum) for name, _ in stated}


def test_every_range_of_interpreters_ends_where_a_tested_one_does():
    assert PYENV == list(range(PYENV[0], PYENV[-1] + 1)) and DEBIAN
    ranges = found(r"\b(?:CPython |pyenv's |cp)?3\.?9 to (?:3\.|cp3)(\d+)")
    assert {name for name, _ in ranges} >= {"README.md", "docs/description.md", "docs/wheels.md"}
    for name, match in ranges:
        assert int(match.group(1)) in (PYENV[-1], DEBIAN[-1]), (name, match.group())
    pyenv = re.search(r"pyenv's 3\.(\d+) to 3\.(\d+)", README)
    assert [int(pyenv.group(1)), int(pyenv.group(2))] == [PYENV[0], PYENV[-1]]
    assert re.search(rf"CPython 3\.9 to 3\.{DEBIAN[-1]}\b", README)


def test_every_list_of_interpreters_is_pyenvs_or_the_readmes_latest():
    lists = found(r"(?:3\.\d+, )+3\.\d+ and 3\.\d+")
    assert {name for name, _ in lists} >= {"README.md", "docs/internals.md", "CONTRIBUTING.md"}
    for name, match in lists:
        assert listed(match.group()) in (PYENV, PYENV[1:], DEBIAN), (name, match.group())


def test_the_wheels_classifiers_name_the_pyenv_interpreters():
    pyproject = (REPO / "pyproject.toml").read_text()
    classified = [minor(version) for version in
                  re.findall(r'"Programming Language :: Python :: (3\.\d+)"', pyproject)]
    assert classified == PYENV


@pytest.mark.parametrize("pattern", [r"pyspark (\d+\.\d+\.\d+)", r"pyspark==(\d+\.\d+\.\d+)"])
def test_every_pyspark_release_named_is_a_pinned_one(pattern):
    named = found(pattern)
    assert {match.group(1) for _, match in named} <= pins(), named
    readme = {match.group(1) for name, match in named if name == "README.md"}
    assert not readme or readme == pins()
