"""The release archive of `make dist` (tools/dist.py): the installation tree and nothing else,
the same bytes for the same commit, a site's configuration shipped only when the checker passes
it under a name of its own, and an extension that needs nothing but the C library."""
import hashlib
import os
import platform
import re
import subprocess
import sys
import sysconfig
import tarfile

import pytest

from conftest import EXTENSION, REPO, SHIPPED_CONFIG, InstallTree
from test_builds import PROJECT_VERSION
from test_checker import edit

DIST = REPO / "tools" / "dist.py"
PACKAGE_FILES = ["__init__.py", "__main__.py", "builds.py", "checker.py", "config_file.py",
                 "proc_conf.pyi", "py.typed", "report.py", "spark_conf.py"]
TREE = sorted(
    ["MANIFEST", "config", "config/varnelo_config.cfg", "src", "src/__init__.py",
     "src/preprocessor", f"src/preprocessor/{EXTENSION.name}"]
    + [f"src/preprocessor/{name}" for name in PACKAGE_FILES]
)
# The newest glibc symbol version the extension may ask for: what the manylinux_2_5 tag of the
# wheels promises, and the minimum the README states.
GLIBC_CEILING = (2, 5)


def pack(output, *args, epoch=None, cwd=None):
    """Runs tools/dist.py on the extension under test; epoch sets SOURCE_DATE_EPOCH."""
    env = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    return subprocess.run(
        [sys.executable, str(DIST), "--extension", str(EXTENSION), "--output", str(output), *args],
        env=env, capture_output=True, text=True, timeout=120, cwd=cwd)


def packed(output, *args, epoch=None):
    completed = pack(output, *args, epoch=epoch)
    assert completed.returncode == 0, completed.stderr
    (archive,) = output.iterdir()
    assert completed.stdout == f"{archive}\n"
    return archive


def git(*args):
    return subprocess.run(["git", "-C", str(REPO), *args], check=True, capture_output=True,
                          text=True).stdout.strip()


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    return packed(tmp_path_factory.mktemp("dist"))


def members(archive):
    with tarfile.open(archive) as opened:
        return opened.getmembers()


def read_member(archive, name):
    with tarfile.open(archive) as opened:
        return opened.extractfile(name).read()


def test_archive_is_named_for_the_interpreter(archive):
    tag = "cp%d%d" % sys.version_info[:2]
    platform_tag = sysconfig.get_platform().replace("-", "_")
    assert re.fullmatch(rf"proc_conf-\d+\.\d+\.\d+-{tag}-{platform_tag}\.tar\.gz", archive.name)


def test_archive_holds_the_installation_tree_in_order(archive):
    entries = members(archive)
    assert [entry.name for entry in entries] == TREE
    commit_time = int(git("log", "-1", "--format=%ct"))
    for entry in entries:
        assert (entry.uid, entry.gid, entry.uname, entry.gname) == (0, 0, "", ""), entry.name
        assert entry.mtime == commit_time, entry.name
        assert entry.isdir() or entry.isfile(), entry.name
    modes = {entry.name: entry.mode for entry in entries}
    assert modes[f"src/preprocessor/{EXTENSION.name}"] == modes["src"] == 0o755
    assert modes["config/varnelo_config.cfg"] == 0o644


def test_files_are_those_of_the_checkout(archive):
    assert read_member(archive, "config/varnelo_config.cfg") == SHIPPED_CONFIG.read_bytes()
    assert read_member(archive, f"src/preprocessor/{EXTENSION.name}") == EXTENSION.read_bytes()
    for name in PACKAGE_FILES:
        source = REPO / "src" / "preprocessor" / name
        assert read_member(archive, f"src/preprocessor/{name}") == source.read_bytes(), name


def test_manifest_gives_every_file_its_digest_and_the_origin(archive):
    header, _, digests = read_member(archive, "MANIFEST").decode("utf-8").partition("\n\n")
    files = [entry.name for entry in members(archive) if entry.isfile()][1:]  # after MANIFEST
    expected = [f"{hashlib.sha256(read_member(archive, name)).hexdigest()}  {name}"
                for name in files]
    assert digests.splitlines() == expected
    assert f"{platform.python_implementation()} {platform.python_version()}" in header
    assert sysconfig.get_config_var("SOABI") in header
    assert f"commit {git('rev-parse', 'HEAD')}" in header
    digest = hashlib.sha256(SHIPPED_CONFIG.read_bytes()).hexdigest()
    assert f"\nconfiguration: config/varnelo_config.cfg (the sample), sha256 {digest}" in header


def test_packing_again_gives_the_same_bytes(archive, tmp_path):
    again = packed(tmp_path)
    assert again.read_bytes() == archive.read_bytes()
    header = archive.read_bytes()[:10]
    assert header[4:8] == b"\0\0\0\0"  # no time in the gzip header
    assert not header[3] & 0x08  # and no file name


def test_source_date_epoch_sets_every_time(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    archives = [packed(output, epoch=1234567890) for output in (first, second)]
    assert archives[0].read_bytes() == archives[1].read_bytes()
    assert {entry.mtime for entry in members(archives[0])} == {1234567890}


@pytest.mark.parametrize("option, output", [("--check", "succeeded\n"),
                                            ("--version", f"proc_conf {PROJECT_VERSION}\n")])
def test_extracted_archive_checks_its_configuration_and_names_its_version(archive, tmp_path,
                                                                          option, output):
    root = tmp_path / "installed"
    with tarfile.open(archive) as opened:
        opened.extractall(root, filter="data")
    result = InstallTree(root).run(
        "import runpy; runpy.run_module('src.preprocessor', run_name='__main__')",
        cwd=tmp_path, args=[option])
    assert result.stdout.endswith(output), result.stdout


def test_site_configuration_ships_in_place_of_the_sample(tmp_path):
    site = tmp_path / "site.cfg"
    site.write_text(edit("spark_master = yarn", "spark_master = spark://head:7077"))
    archive = packed(tmp_path / "dist", "--config", str(site))
    assert read_member(archive, "config/varnelo_config.cfg") == site.read_bytes()
    digest = hashlib.sha256(site.read_bytes()).hexdigest()
    assert archive.name.endswith(f"-site-{digest[:8]}.tar.gz")
    header = read_member(archive, "MANIFEST").decode("utf-8").partition("\n\n")[0]
    assert f"\nconfiguration: {site.resolve()}, sha256 {digest}" in header


@pytest.mark.parametrize("config, name, suffix", [
    ("sample", None, ""),
    ("copy of the sample", None, ""),
    ("site", None, "-site-{digest}"),
    ("site", "berlin_2", "-berlin_2"),
    ("sample", "v1.2", "-v1.2"),
])
def test_archive_name_tells_a_site_archive_apart(tmp_path, config, name, suffix):
    texts = {"sample": None, "copy of the sample": SHIPPED_CONFIG.read_text(),
             "site": edit("epoch = 20", "epoch = 21")}
    args = []
    if texts[config] is not None:
        path = tmp_path / "given.cfg"
        path.write_text(texts[config])
        args = ["--config", str(path)]
        digest = hashlib.sha256(path.read_bytes()).hexdigest()[:8]
    if name is not None:
        args += ["--name", name]
    archive = packed(tmp_path / "dist", *args)
    tag = "cp%d%d" % sys.version_info[:2]
    platform_tag = sysconfig.get_platform().replace("-", "_")
    expected = f"-{tag}-{platform_tag}" + suffix.format(digest=texts[config] and digest)
    assert re.fullmatch(rf"proc_conf-\d+\.\d+\.\d+{re.escape(expected)}\.tar\.gz", archive.name)
    printed = pack(tmp_path / "unused", "--print-name", *args)
    assert printed.stdout == archive.name + "\n"
    assert not (tmp_path / "unused").exists()


def test_a_configuration_named_relative_to_where_packing_starts(tmp_path):
    (tmp_path / "site.cfg").write_text(edit("epoch = 20", "epoch = 30"))
    completed = pack(tmp_path / "dist", "--config", "site.cfg", "--name", "here", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    with tarfile.open(completed.stdout.strip()) as archive:
        shipped = archive.extractfile("config/varnelo_config.cfg").read().decode()
    assert "epoch = 30\n" in shipped


@pytest.mark.parametrize("name", ["", "-x", "a-b", "a/b", "ü"])
def test_site_name_that_would_not_split_is_refused(tmp_path, name):
    completed = pack(tmp_path / "dist", f"--name={name}")
    assert completed.returncode == 2
    assert "a site's name is letters, digits" in completed.stderr
    assert not (tmp_path / "dist").exists()


def test_no_lane_packs_into_dist():
    """What a user built in dist/ stays: every packing step of a lane writes under build/."""
    # Neither the calling make's flags nor a lane's preloaded runtime belong to the dry run.
    env = {key: value for key, value in os.environ.items()
           if key not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "LD_PRELOAD")}
    plan = subprocess.run(["make", "-n", "-C", str(REPO), "test-spark"], check=True, env=env,
                          capture_output=True, text=True).stdout
    packing = [line for line in plan.splitlines()
               if "tools/dist.py" in line and "--print-name" not in line]
    assert packing
    for line in packing:
        assert re.search(r"--output build/\S+", line), line


@pytest.mark.parametrize("text, report", [
    pytest.param(edit("epoch = 20", "epoch = twenty"),
                 ["get_epoch()  [train] epoch  line ",
                  "ValueError: invalid literal for int() with base 10: 'twenty'"],
                 id="not a number"),
    pytest.param(edit("gamma = 0.95\n", ""),
                 ["get_gamma()  [rl] gamma  line ",
                  "configparser.NoOptionError: No option 'gamma' in section: 'rl'"],
                 id="missing key"),
    pytest.param(edit("[modle_pre]", "[train]"),
                 ["cannot load it: configparser.DuplicateSectionError"], id="duplicate section"),
])
def test_faulty_configuration_is_refused_with_the_checkers_report(tmp_path, text, report):
    site = tmp_path / "site.cfg"
    site.write_text(text)
    output = tmp_path / "dist"
    completed = pack(output, "--config", str(site))
    assert completed.returncode == 1
    assert completed.stdout == ""
    assert f"config: {site} (exists)\n" in completed.stderr
    for line in report:
        assert line in completed.stderr
    assert not output.exists() or not list(output.iterdir())


@pytest.mark.skipif("PROC_CONF_EXTENSION" in os.environ,
                    reason="a lane's own build links its sanitizer runtimes")
def test_extension_needs_only_the_c_library():
    dynamic = subprocess.run(["readelf", "-d", str(EXTENSION)], check=True, capture_output=True,
                             text=True).stdout
    # The C library at most: an extension that calls none of it needs nothing at all.
    assert set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)) <= {"libc.so.6"}
    versions = subprocess.run(["readelf", "--version-info", str(EXTENSION)], check=True,
                              capture_output=True, text=True).stdout
    needed = versions.partition("'.gnu.version_r'")[2]
    glibc = [tuple(map(int, version.split(".")))
             for version in re.findall(r"Name: GLIBC_([\d.]+)", needed)]
    assert max(glibc, default=(0,)) <= GLIBC_CEILING, needed
    assert set(re.findall(r"File: (\S+)", needed)) <= {"libc.so.6"}, needed
