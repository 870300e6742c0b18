"""pip's build of the tree (pyproject.toml): the wheel installs the package and the sample
configuration side by side in site-packages, where the module finds it two levels up.

The build runs offline, without build isolation, on the scikit-build-core and CMake of the test
environment (requirements-dev.txt)."""
import email.parser
import os
import subprocess
import sys
import zipfile

import pytest

from conftest import EXT_SUFFIX, REPO, SHIPPED_CONFIG
from test_builds import PROJECT_VERSION

pytestmark = pytest.mark.skipif(
    "PROC_CONF_EXTENSION" in os.environ,
    reason="the wheel compiles its own release extension, so a lane's build has nothing to add")

INSTALLED = sorted(
    ["config/varnelo_config.cfg", "src/__init__.py"]
    + [f"src/preprocessor/{name}" for name in [
        "__init__.py", "__main__.py", "builds.py", "checker.py", "config_file.py",
        "proc_conf.pyi", "py.typed", "report.py", "spark_conf.py"]]
)


def clean_environment():
    return {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}


def run(command, **options):
    completed = subprocess.run([str(part) for part in command], env=clean_environment(),
                               capture_output=True, text=True, timeout=600, **options)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    return completed


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    output = tmp_path_factory.mktemp("wheel")
    run([sys.executable, "-m", "pip", "wheel", REPO, "--no-build-isolation", "--no-deps",
         "--no-index", "--quiet", "--disable-pip-version-check", "--wheel-dir", output])
    (built,) = output.glob("*.whl")
    return built


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """The Python of a fresh virtual environment with nothing but the wheel installed."""
    environment = tmp_path_factory.mktemp("env")
    run([sys.executable, "-m", "venv", "--without-pip", environment])
    python = environment / "bin" / "python"
    run([sys.executable, "-m", "pip", "--python", python, "install", "--no-index", "--no-deps",
         "--quiet", "--disable-pip-version-check", wheel])
    return python


def test_wheel_holds_the_installation_tree(wheel):
    tag = "cp%d%d" % sys.version_info[:2]
    # A debug interpreter's ABI tag and extension suffix carry its flags.
    assert wheel.name.startswith("proc_conf-") and f"-{tag}-{tag}{sys.abiflags}-" in wheel.name
    with zipfile.ZipFile(wheel) as opened:
        names = [name for name in opened.namelist() if ".dist-info/" not in name]
    extension = [name for name in names if name.endswith(".so")]
    assert extension == [f"src/preprocessor/proc_conf{EXT_SUFFIX}"]
    assert sorted(set(names) - set(extension)) == INSTALLED


def test_wheel_metadata(wheel, installed):
    with zipfile.ZipFile(wheel) as opened:
        info = "proc_conf-1.0.0.dist-info/"
        metadata = email.parser.Parser().parsestr(opened.read(info + "METADATA").decode("utf-8"))
        assert opened.read(info + "licenses/LICENSE") == (REPO / "LICENSE").read_bytes()
    assert (REPO / "LICENSE").read_text().split()[:4] == ["Apache", "License", "Version", "2.0,"]
    assert metadata["Summary"].startswith("Typed readers of the data pipeline's settings")
    assert metadata["License"] == "Apache-2.0"
    classifiers = metadata.get_all("Classifier")
    assert {"License :: OSI Approved :: Apache Software License",
            "Operating System :: POSIX :: Linux", "Programming Language :: C++",
            "Programming Language :: Python :: Implementation :: CPython"} <= set(classifiers)
    tested = [f"Programming Language :: Python :: {'.'.join(line.split('.')[:2])}"
              for line in (REPO / ".python-version").read_text().split()]
    assert set(tested) <= set(classifiers)
    assert metadata["Requires-Python"] == ">=3.9"
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload() == (REPO / "docs/description.md").read_text(encoding="utf-8")
    # What pip shows of the installed wheel.
    shown = run([sys.executable, "-m", "pip", "--python", installed, "show", "proc_conf"]).stdout
    assert f"\nSummary: {metadata['Summary']}\n" in shown
    assert "\nLicense: Apache-2.0\n" in shown


def test_installed_module_reads_the_configuration_beside_its_package(installed, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    located = run([installed, "-c", "from src.preprocessor import checker; "
                   "print(checker.shipped_path())"], cwd=elsewhere).stdout.strip()
    site = run([installed, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
               cwd=elsewhere).stdout.strip()
    assert located == f"{site}/config/varnelo_config.cfg"
    with open(located, "rb") as opened:
        assert opened.read() == SHIPPED_CONFIG.read_bytes()
    checked = run([installed, "-m", "src.preprocessor", "--check"], cwd=elsewhere)
    assert checked.stdout.startswith(f"config: {located} (exists)\nall "), checked.stdout
    assert checked.stdout.endswith(" readings succeeded\n"), checked.stdout
    version = run([installed, "-m", "src.preprocessor", "--version"], cwd=elsewhere).stdout
    assert version == f"proc_conf {PROJECT_VERSION}\n"
