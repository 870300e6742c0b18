"""The type stub against the module and its users: every result has its declared type, mypy
accepts the example pipeline and flags misuse."""
import ast
import configparser
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import FUNCTION_NAMES, REPO
from readers_table import BY_NAME, arguments

PACKAGE = REPO / "src" / "preprocessor"
STUB = PACKAGE / "proc_conf.pyi"
EXAMPLE = REPO / "examples" / "pipeline.py"


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def declared_functions():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.FunctionDef)}


def conforms(value, annotation, namespace):
    """Whether value has exactly the type that the annotation names (`tuple[...]` by element)."""
    if isinstance(annotation, ast.Subscript):
        assert ast.unparse(annotation.value) == "tuple"
        elements = annotation.slice.elts
        return (type(value) is tuple and len(value) == len(elements)
                and all(conforms(v, e, namespace) for v, e in zip(value, elements)))
    return type(value) is eval(ast.unparse(annotation), namespace)


def calls_of(name, proc_conf):
    """Argument lists that exercise every selection of a function."""
    return [(), *(tuple(arguments(proc_conf, [choice[0]])) for choice in BY_NAME[name].choices)]


def test_every_result_has_its_declared_type(proc_conf):
    namespace = {"str": str, "int": int, "float": float, "configparser": configparser,
                 "DataType": proc_conf.DataType}
    for name, node in declared_functions().items():
        for call_arguments in calls_of(name, proc_conf):
            value = getattr(proc_conf, name)(*call_arguments)
            assert conforms(value, node.returns, namespace), (name, call_arguments, value)


def test_stub_declares_the_enumeration_and_the_binding_order(proc_conf):
    declared = next(node for node in stub_tree().body
                    if isinstance(node, ast.ClassDef) and node.name == "DataType")
    members = {statement.targets[0].id: ast.literal_eval(statement.value)
               for statement in declared.body}
    assert members == {member.name: member.value for member in proc_conf.DataType}
    assert list(declared_functions()) == FUNCTION_NAMES


# Uses of the module, each with the mypy error code it must draw (None: accepted).
USES = [
    ("rate: float = proc_conf.get_learning_rate()", None),
    ("paths = [proc_conf.get_result_path(m) for m in proc_conf.DataType]", None),
    ("proc_conf.get_model_save_path(replace_query=False).upper()", None),
    ("parser: configparser.ConfigParser = proc_conf.init_config()", None),
    ("proc_conf.g_cfg = configparser.ConfigParser()", None),
    ("start, end = proc_conf.get_query_mv_log_timestamp()", None),
    ("base: type[proc_conf.Enum] = proc_conf.DataType", None),
    ("here = proc_conf.os.path.dirname(proc_conf.configparser.__name__)", None),
    ('proc_conf.get_epoch() + "x"', "operator"),
    ("proc_conf.get_filter_ratio().upper()", "attr-defined"),
    ("path: int = proc_conf.get_sqls_path()", "assignment"),
    ("proc_conf.get_gamma(1)", "call-arg"),
    ("proc_conf.get_result_path(proc_conf.DataType.Q, 2)", "call-arg"),
    ("proc_conf.get_result_path(kind=proc_conf.DataType.MV)", "call-arg"),
    ("proc_conf.get_result_path(0)", "arg-type"),
    ('proc_conf.get_result_path("Q")', "arg-type"),
    ("proc_conf.get_model_save_path(proc_conf.DataType.Q)", "arg-type"),
    ("a, b, c = proc_conf.get_query_log_timestamp()", "misc"),
    ("proc_conf.DataType.Q == 0", "comparison-overlap"),
    ("proc_conf.g_cfg = None", "assignment"),
    ("proc_conf.get_unknown()", "attr-defined"),
]
USES_HEADER = "import configparser\nfrom src.preprocessor import proc_conf\n"
ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs strict mypy in a directory; the runs of this module share one cache."""
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(*arguments, cwd):
        completed = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), *arguments],
            cwd=str(cwd), capture_output=True, text=True, timeout=300,
        )
        assert not completed.stderr, completed.stderr
        return completed

    return run


@pytest.fixture(scope="module")
def mypy_errors(mypy, tmp_path_factory):
    """Errors of one mypy run over the example and a module of USES, by file name."""
    uses = tmp_path_factory.mktemp("mypy") / "uses.py"
    uses.write_text(USES_HEADER + "".join(code + "\n" for code, _ in USES))
    completed = mypy(str(EXAMPLE), str(uses), cwd=REPO)
    errors = {}
    for line in completed.stdout.splitlines():
        found = ERROR.match(line)
        if found:
            errors.setdefault(found["file"].rsplit("/", 1)[-1], []).append(
                (int(found["line"]), found["code"]))
    return errors, completed.stdout


def test_mypy_accepts_the_example_pipeline(mypy_errors):
    errors, output = mypy_errors
    assert "pipeline.py" not in errors, output


def test_mypy_flags_each_misuse_and_only_those(mypy_errors):
    errors, output = mypy_errors
    first = USES_HEADER.count("\n") + 1
    expected = [(first + index, code) for index, (_, code) in enumerate(USES) if code]
    assert sorted(errors.get("uses.py", [])) == expected, output


@pytest.mark.parametrize("site", [False, True], ids=["own file", "a file given"])
def test_example_pipeline_runs_against_an_installed_tree(install_tree, tmp_path, site):
    example = install_tree.root / "examples" / "pipeline.py"
    example.parent.mkdir()
    shutil.copy2(PACKAGE / "config_file.py", install_tree.package)
    example.write_text(EXAMPLE.read_text(encoding="utf-8"), encoding="utf-8")
    shipped = configparser.ConfigParser()
    shipped.read(install_tree.root / "config" / "varnelo_config.cfg", encoding="utf-8")
    given = []
    if site:
        shipped.set("train", "epoch", "77")
        with open(tmp_path / "site.cfg", "w", encoding="utf-8") as stream:
            shipped.write(stream)
        given = [str(tmp_path / "site.cfg")]
    result = install_tree.run(textwrap.dedent(
        """\
        import runpy, sys
        sys.argv = sys.argv[1:]
        runpy.run_path(sys.argv[0], run_name="__main__")
        """), args=[str(example), *given])
    assert "Component Version: 1.0.0" in result.stdout
    assert f"training {shipped.get('train', 'epoch')} epochs" in result.stdout
    for key, name in [("query_csv", "Q"), ("mv_csv", "MV"), ("q_mv_csv", "Q_MV")]:
        assert f"{name} results: {shipped.get('csv', key)}\n" in result.stdout


def test_marker_lets_mypy_read_the_stub_of_an_installed_tree(mypy, install_tree, tmp_path):
    """A tree reached through site-packages (here by a .pth file) counts as installed: mypy
    reads the stub of an installed package only when the package carries py.typed."""
    for name in ["proc_conf.pyi", "py.typed"]:
        shutil.copy2(PACKAGE / name, install_tree.package / name)
    environment = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(environment)], check=True)
    site = environment / "lib" / ("python%d.%d" % sys.version_info[:2]) / "site-packages"
    (site / "tree.pth").write_text(f"{install_tree.root}\n")
    (tmp_path / "use.py").write_text(USES_HEADER + "path: int = proc_conf.get_sqls_path()\n")
    completed = mypy("--python-executable", str(environment / "bin" / "python"), "use.py",
                     cwd=tmp_path)
    assert ERROR.match(completed.stdout.splitlines()[0])["code"] == "assignment", completed.stdout
    assert completed.stdout.count("error:") == 1, completed.stdout
