"""A tree whose extension was built for another interpreter, or holds none: every entry point says
so in one line that names both interpreters, and a tree built for this one imports as it did with
empty parent packages.

The import system picks an extension by its file name alone, so a copy of the extension under
another interpreter's name is such a tree: python3.12 in a clone built by python3.9."""
import json
import os
import re
import shutil
import subprocess
import sys

try:
    import tomllib
except ModuleNotFoundError:  # before 3.11
    import tomli as tomllib

import pytest

from conftest import EXTENSION, MODULE, REPO, SHIPPED_CONFIG, InstallTree, lay_out_tree

with open(REPO / "pyproject.toml", "rb") as stream:
    PROJECT_VERSION = tomllib.load(stream)["project"]["version"]
PACKAGE_SOURCES = sorted(path.name for path in (REPO / "src" / "preprocessor").glob("*.py"))
MINE = "%d.%d" % sys.version_info[:2]
# An interpreter other than the running one.
OTHER = "3.12" if MINE == "3.9" else "3.9"


def extension_name(version):
    return f"proc_conf.cpython-{version.replace('.', '')}-x86_64-linux-gnu.so"


def tree_with(root, versions):
    """An installation tree with the package's modules, the Spark step and an extension under the
    name of each version."""
    tree = InstallTree(lay_out_tree(root, SHIPPED_CONFIG.read_text(encoding="utf-8")))
    for name in PACKAGE_SOURCES:
        shutil.copy2(REPO / "src" / "preprocessor" / name, tree.package / name)
    shutil.copy2(REPO / "examples" / "spark_step.py", root / "spark_step.py")
    built = tree.package / EXTENSION.name
    for version in versions:
        if version != MINE:
            shutil.copy2(built, tree.package / extension_name(version))
    if MINE not in versions:
        built.unlink()
    return tree


def run(tree, *arguments):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    return subprocess.run([sys.executable, *arguments], cwd=str(tree.root), env=env,
                          capture_output=True, text=True, timeout=120)


def explanation(root, versions):
    tag = "cp" + MINE.replace(".", "")
    remedy = (f"this is CPython {MINE} ({tag}): build it with `make build PYTHON=python{MINE}`, "
              f"or use the {tag} wheel or release archive")
    if not versions:
        return f"{root} holds no built extension; {remedy}"
    tags = ", ".join("cp" + version.replace(".", "") for version in versions)
    return f"{root} holds the extension for CPython {', '.join(versions)} ({tags}); {remedy}"


# What each entry point prints around the line of explanation: (arguments, stdout, stderr), with
# {root} the tree's root; each exits 1. The imports end Python's traceback with the line.
ENTRY_POINTS = {
    "import": (["-c", "from src.preprocessor import proc_conf"], "", "ImportError: {line}"),
    "spark properties": (["-c", "from src.preprocessor import spark_conf"], "",
                         "ImportError: {line}"),
    "spark step": (["spark_step.py"], "", "spark_step.py: {line}"),
    "report": (["-m", "src.preprocessor"], "", f"cannot import {MODULE}: ImportError: {{line}}"),
    "checker": (["-m", "src.preprocessor", "--check"],
                "config: {root}/config/varnelo_config.cfg (exists)\n"
                f"cannot import {MODULE}: ImportError: {{line}}", ""),
}


@pytest.mark.parametrize("versions", [[OTHER], [], ["3.9", "3.10", "3.11"]],
                         ids=["another", "none", "several others"])
@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_every_entry_point_names_both_interpreters(tmp_path, versions, entry):
    versions = [version for version in versions if version != MINE]
    tree = tree_with(tmp_path / "R", versions)
    arguments, stdout, stderr = ENTRY_POINTS[entry]
    completed = run(tree, *arguments)
    assert completed.returncode == 1, completed.stderr
    shown = {"root": tree.root, "line": explanation(tree.root, versions)}
    assert completed.stdout.rstrip("\n") == stdout.format(**shown)
    errors = completed.stderr.rstrip("\n")
    if entry in ("import", "spark properties"):
        errors = errors.splitlines()[-1]
    assert errors == stderr.format(**shown)


def test_the_checker_s_json_names_both_interpreters(tmp_path):
    tree = tree_with(tmp_path / "R", [OTHER])
    completed = run(tree, "-m", "src.preprocessor", "--check", "--json")
    assert completed.returncode == 1
    error = json.loads(completed.stdout)["error"]
    assert error == {"stage": "import", "type": "ImportError",
                     "message": explanation(tree.root, [OTHER])}


IMPORTS = """
import importlib, sys, traceback
before = set(sys.modules)
for attempt in range(2):
    try:
        {statement}
        outcome = ["imported", src.preprocessor.proc_conf.get_epoch()]
    except Exception as error:
        outcome = [traceback.format_exception_only(type(error), error),
                   [entry.name for entry in traceback.extract_tb(error.__traceback__)]]
    report(outcome)
report(sorted(set(sys.modules) - before))
"""


@pytest.mark.parametrize("statement", ["from src.preprocessor import proc_conf; import src",
                                       "import src.preprocessor.proc_conf"])
@pytest.mark.parametrize("config", ["[train]\nepoch = 7\n", "[train]\n[train]\n"],
                         ids=["loads", "fails"])
def test_a_correct_build_imports_as_with_empty_parent_packages(tmp_path, statement, config):
    """The same outcome, traceback entries and modules loaded, also beside another
    interpreter's build; a failed import runs again in full."""
    outcomes = []
    for name, package in [("empty", None), ("ours", REPO / "src" / "preprocessor")]:
        tree = InstallTree(lay_out_tree(tmp_path / name / "R", config))
        if package is not None:
            shutil.copy2(package / "__init__.py", tree.package / "__init__.py")
            shutil.copy2(EXTENSION, tree.package / extension_name(OTHER))
        result = tree.run(IMPORTS.format(statement=statement))
        outcomes.append(json.loads(json.dumps(result.reports).replace(str(tmp_path / name), "")))
    assert outcomes[0] == outcomes[1]
    first, second, _ = outcomes[1]
    assert first == second


def test_the_package_hook_answers_other_names_as_a_module_does(tmp_path):
    tree = tree_with(tmp_path / "R", [MINE])
    result = tree.run("""
        import src.preprocessor as package
        try:
            package.missing
        except AttributeError as error:
            report(str(error))
        """)
    assert result.report == "module 'src.preprocessor' has no attribute 'missing'"


# ---- The project's version --------------------------------------------------------------------

METADATA = "Metadata-Version: 2.1\nName: proc_conf\nVersion: 9.8.9\n"
# Files that give a tree its version, and what --version prints from them.
VERSION_SOURCES = {
    "clone": ({"pyproject.toml": None}, f"proc_conf {PROJECT_VERSION}"),
    "archive": ({"MANIFEST": "proc_conf 9.8.7\ninterpreter: CPython\n"}, "proc_conf 9.8.7"),
    "installed": ({"proc_conf-9.8.9.dist-info/METADATA": METADATA,
                   "other-2.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: other\n"
                                                   "Version: 2.0\n",
                   "pyproject.toml": None}, "proc_conf 9.8.9"),
}


@pytest.mark.parametrize("case", list(VERSION_SOURCES))
def test_version_from_the_tree_s_own_source(tmp_path, case):
    """Any interpreter answers: the tree holds only another one's build."""
    tree = tree_with(tmp_path / "R", [OTHER])
    files, shown = VERSION_SOURCES[case]
    for name, text in files.items():
        (tree.root / name).parent.mkdir(parents=True, exist_ok=True)
        if text is None:
            shutil.copy2(REPO / name, tree.root / name)
        else:
            (tree.root / name).write_text(text, encoding="utf-8")
    completed = run(tree, "-m", "src.preprocessor", "--version")
    assert (completed.returncode, completed.stdout, completed.stderr) == (0, shown + "\n", "")


def test_version_where_the_tree_gives_none(tmp_path):
    tree = tree_with(tmp_path / "R", [MINE])
    completed = run(tree, "-m", "src.preprocessor", "--version")
    assert (completed.returncode, completed.stdout) == (1, "")
    assert completed.stderr == (f"proc_conf: {tree.root} holds no metadata, MANIFEST or "
                                "pyproject.toml that gives its version\n")


def test_the_changelog_starts_at_the_project_s_version():
    """A release changes the version in pyproject.toml and heads the changelog with it."""
    headings = re.findall(r"^## (\S+)", (REPO / "CHANGELOG.md").read_text(encoding="utf-8"),
                          flags=re.MULTILINE)
    released = [heading for heading in headings if heading != "Unreleased"]
    assert released[0] == PROJECT_VERSION and released[-1] == "1.0.0"
